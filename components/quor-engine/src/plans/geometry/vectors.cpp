// Vectors and velocities.

#include "quor_engine/plans/geometry/vectors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif

#include "quor_core/centers.hpp"
#include "quor_core/cpu_features.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/math.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {

using executor::Matrix;
using quor_core::Row4;

namespace {

// Appends x, y and z in turn, so in VectorPlan and MultiVectorPlan the order of the calls is the
// layout of the output matrix. Arithmetic stays in double up to this point and is narrowed to
// float32 only here.
void push_vec(std::vector<float>& values, const Vec3d& v) {
    for (const double x : v) values.push_back(static_cast<float>(x));
}

// c_b - c_a, reduced to the minimum image of the frame's box when `pbc`.
Vec3d centre_vector(const Vec3d& ca, const Vec3d& cb, const FrameChunk& chunk, std::size_t f, bool pbc) {
    return frame_minimum_image(chunk, f, pbc).delta(ca, cb);
}

}  // namespace

// The match is exact, so other spellings, other letter case and an empty text all throw instead of
// falling back to a default.
bool parse_vector_pbc(std::string_view text) {
    if (text == "orthorhombic") return true;
    if (text == "none") return false;
    throw std::runtime_error("pbc must be 'orthorhombic' or 'none'");
}

// Entries of `local` are row numbers within the chunk, while `masses` is indexed by topology atom;
// `atoms[k]` translates one into the other. An empty list, or one whose rows all lie outside the
// chunk, gives the origin.
Vec3d center_of_local_selection(const FrameChunk& chunk, std::size_t frame, std::span<const std::uint32_t> local,
                                std::span<const std::uint32_t> atoms, std::span<const float> masses,
                                bool mass_weighted) noexcept {
    if (local.empty()) return {0.0, 0.0, 0.0};
    // Frames lie one after another, n_atoms rows each, so frame 2 of a 100-atom chunk starts at
    // row 200.
    const Row4* rows = chunk.coords.data() + frame * chunk.n_atoms;
    // The weighted sums when the centre is weighted; the plain ones only where it is not, or where
    // the weights come to nothing (each sum in the list's order).
    if (mass_weighted) {
        double x = 0.0, y = 0.0, z = 0.0, total = 0.0;
        for (const std::uint32_t k : local) {
            if (k >= chunk.n_atoms) continue;
            // An atom without a mass entry counts with weight 1, whereas a NaN or negative mass
            // gives weight 0. One bad mass therefore drops its atom and does not turn the whole
            // centre into NaN.
            double w = 1.0;
            if (k < atoms.size() && atoms[k] < masses.size()) {
                const double m = masses[atoms[k]];
                w = std::isnan(m) || m < 0.0 ? 0.0 : m;
            }
            x += w * static_cast<double>(rows[k][0]);
            y += w * static_cast<double>(rows[k][1]);
            z += w * static_cast<double>(rows[k][2]);
            total += w;
        }
        // Weights 1 and 3 at x = 0 and x = 4 give 12 / 4 = 3. A zero total would divide by zero,
        // so that case goes on to the plain mean below, which gives 2 for the same points.
        if (total > 0.0) return {x / total, y / total, z / total};
    }
    double x = 0.0, y = 0.0, z = 0.0;
    std::size_t n = 0;
    for (const std::uint32_t k : local) {
        if (k >= chunk.n_atoms) continue;
        x += static_cast<double>(rows[k][0]);
        y += static_cast<double>(rows[k][1]);
        z += static_cast<double>(rows[k][2]);
        // Counts the rows really summed, not local.size(), because rows beyond the chunk were
        // skipped.
        ++n;
    }
    if (n == 0) return {0.0, 0.0, 0.0};
    const double inv = 1.0 / static_cast<double>(n);
    return {x * inv, y * inv, z * inv};
}

// Does the index checks and mass lookups of center_of_local_selection once, so that centre() can
// run per frame without them. The result holds only for chunks with this same atom mapping and row
// count.
void LocalCentre::prepare(std::span<const std::uint32_t> local, std::span<const std::uint32_t> chunk_atoms,
                          std::size_t chunk_rows, std::span<const float> masses, bool mass_weighted) {
    // Pointer and sizes record which mapping the lists were built for. The pointer is not owned.
    atoms = chunk_atoms.data();
    n_mapped = chunk_atoms.size();
    n_atoms = chunk_rows;
    rows.clear();
    weights.clear();
    total = 0.0;
    for (const std::uint32_t k : local) {
        if (k >= chunk_rows) continue;
        // `rows` and `weights` grow together, entry i of one belonging to entry i of the other;
        // listed_row_sums relies on this pairing.
        rows.push_back(k);
        double w = 1.0;
        if (k < chunk_atoms.size() && chunk_atoms[k] < masses.size()) {
            const double m = masses[chunk_atoms[k]];
            w = std::isnan(m) || m < 0.0 ? 0.0 : m;
        }
        weights.push_back(w);
        total += w;
    }
    // Empty `weights` is the signal for the plain mean. centre() can then divide by `total`
    // whenever weights exist, since it is known to be above zero. Writing the test as !(total >
    // 0.0) also catches NaN.
    if (!mass_weighted || !(total > 0.0)) weights.clear();
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Row list[i] widened to four doubles by one instruction, times weights[i] where there are weights.
__attribute__((target("avx2"), always_inline)) inline __m256d listed_row_avx2(const Row4* frame_rows,
                                                                             const std::uint32_t* list,
                                                                             const double* weights, std::size_t i) {
    // Loads all four floats of the row. The fourth lane goes through the sums too, but lanes do
    // not mix, so its content cannot reach x, y or z.
    const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(frame_rows[list[i]].data()));
    return weights ? _mm256_mul_pd(r, _mm256_broadcast_sd(weights + i)) : r;
}

// listed_row_sums with AVX2: the same products and sums in the same order, and so the same values.
__attribute__((target("avx2"))) void listed_row_sums_avx2(const Row4* frame_rows, const std::uint32_t* list,
                                                         const double* weights, std::size_t n, double* out) noexcept {
    // One register per partial sum, each holding x, y, z and the unused fourth lane side by side.
    __m256d p0 = _mm256_setzero_pd(), p1 = p0, p2 = p0, p3 = p0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        p0 = _mm256_add_pd(p0, listed_row_avx2(frame_rows, list, weights, i));
        p1 = _mm256_add_pd(p1, listed_row_avx2(frame_rows, list, weights, i + 1));
        p2 = _mm256_add_pd(p2, listed_row_avx2(frame_rows, list, weights, i + 2));
        p3 = _mm256_add_pd(p3, listed_row_avx2(frame_rows, list, weights, i + 3));
    }
    // At most three atoms are left, and i is a multiple of 4 here, so they belong to partials 0, 1
    // and 2 in turn, just as i % 4 assigns them in the scalar loop. With n = 6, atom 4 goes to p0
    // and atom 5 to p1. Changing this assignment would make the two versions round differently.
    if (i < n) p0 = _mm256_add_pd(p0, listed_row_avx2(frame_rows, list, weights, i++));
    if (i < n) p1 = _mm256_add_pd(p1, listed_row_avx2(frame_rows, list, weights, i++));
    if (i < n) p2 = _mm256_add_pd(p2, listed_row_avx2(frame_rows, list, weights, i++));
    alignas(32) double total[4];
    // The grouping (p0 + p1) + (p2 + p3) must match the scalar version's, because floating-point
    // addition is not associative.
    _mm256_store_pd(total, _mm256_add_pd(_mm256_add_pd(p0, p1), _mm256_add_pd(p2, p3)));
    // Copies three lanes only, as callers pass an array of three doubles.
    for (int c = 0; c < 3; ++c) out[c] = total[c];
}
#endif

// The sums of w[i] * rows[list[i]] over the list (each weight 1 without `weights`), x, y, z, into
// out[0..2]. Four partial sums, the i-th atom added to partial i mod 4 in list order, are added as
// (p0 + p1) + (p2 + p3) at the end: four independent add chains in place of one. The order differs
// from one sum in list order by the rounding of doubles alone, below the float32 the centres are
// given in but for the rare last bit.
void listed_row_sums(const Row4* frame_rows, const std::uint32_t* list, const double* weights, std::size_t n,
                     double* out) noexcept {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    // The choice is made at run time, so the binary still works on x86-64 processors without AVX2,
    // which use the scalar loop below.
    if (quor_core::have_avx2()) return listed_row_sums_avx2(frame_rows, list, weights, n, out);
#endif
    double p[4][3] = {};
    const auto add = [&](std::size_t k, std::size_t i) {
        const Row4& r = frame_rows[list[i]];
        for (int c = 0; c < 3; ++c)
            p[k][c] += weights ? static_cast<double>(r[c]) * weights[i] : static_cast<double>(r[c]);
    };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t k = 0; k < 4; ++k) add(k, i + k);
    // Starts at a multiple of 4, so i % 4 continues the same round of partials as the main loop.
    for (; i < n; ++i) add(i % 4, i);
    for (int c = 0; c < 3; ++c) out[c] = (p[0][c] + p[1][c]) + (p[2][c] + p[3][c]);
}

}  // namespace

// Needs prepare() first, and a frame with at least the row count given there, since the stored row
// numbers are not checked again. Weighted sums are divided by the stored mass total, plain ones by
// the number of kept rows; an empty list gives the origin.
Vec3d LocalCentre::centre(const Row4* frame_rows) const noexcept {
    double s[3];
    if (!weights.empty()) {
        listed_row_sums(frame_rows, rows.data(), weights.data(), rows.size(), s);
        return {s[0] / total, s[1] / total, s[2] / total};
    }
    if (rows.empty()) return {0.0, 0.0, 0.0};
    listed_row_sums(frame_rows, rows.data(), nullptr, rows.size(), s);
    const double inv = 1.0 / static_cast<double>(rows.size());
    return {s[0] * inv, s[1] * inv, s[2] * inv};
}

// ---- VectorPlan -------------------------------------------------------------------------------------

VectorPlan::VectorPlan(Selection sel_a, Selection sel_b, bool mass_weighted, bool pbc)
    : sel_a_(std::move(sel_a)), sel_b_(std::move(sel_b)), mass_weighted_(mass_weighted), pbc_(pbc) {}

// Both selections are added to one union, which becomes the list of atoms to read; local_a_ and
// local_b_ keep each selection's positions in it. An atom in both selections is then read once.
// The union is taken only after both adds, so that it holds the atoms of both.
void VectorPlan::init(const System&, const Device&) {
    AtomUnion atoms;
    local_a_ = atoms.add(sel_a_.view());
    local_b_ = atoms.add(sel_b_.view());
    preferred_atoms_ = atoms.take();
    // Resetting the prepared centres drops row lists built from the selections' positions in an
    // earlier run.
    centre_a_ = {};
    centre_b_ = {};
    values_.clear();
    n_frames_ = 0;
}

// An empty union is reported as no preference, not as a request for zero atoms. The span views
// preferred_atoms_, so it is valid only until init() replaces that list.
std::optional<std::span<const std::uint32_t>> VectorPlan::io_selection() const {
    if (preferred_atoms_.empty()) return std::nullopt;
    return std::span<const std::uint32_t>(preferred_atoms_);
}

// Handles chunks whose rows are addressed by the selections' own atom indices.
// process_chunk_selected() is the counterpart for chunks reduced to the atoms of io_selection(),
// and both append one row per frame to the same values_.
void VectorPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device&) {
    const std::span<const float> masses = system.atoms().masses;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const Vec3d ca = quor_core::center_of_selection(chunk, f, sel_a_.view(), masses, mass_weighted_);
        const Vec3d cb = quor_core::center_of_selection(chunk, f, sel_b_.view(), masses, mass_weighted_);
        push_vec(values_, centre_vector(ca, cb, chunk, f, pbc_));
        ++n_frames_;
    }
}

void VectorPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                        const System& system, const Device&) {
    const std::span<const float> masses = system.atoms().masses;
    // The two centres are prepared together from the same mapping, so testing the first answers
    // for both. Later chunks with an unchanged mapping skip the preparation.
    if (!centre_a_.prepared_for(atoms, chunk.n_atoms)) {
        centre_a_.prepare(local_a_, atoms, chunk.n_atoms, masses, mass_weighted_);
        centre_b_.prepare(local_b_, atoms, chunk.n_atoms, masses, mass_weighted_);
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const Row4* rows = chunk.coords.data() + f * chunk.n_atoms;
        push_vec(values_, centre_vector(centre_a_.centre(rows), centre_b_.centre(rows), chunk, f, pbc_));
        ++n_frames_;
    }
}

// Moves the values out and leaves values_ empty, giving n_frames_ rows of 3 columns. init() resets
// the frame count before another run.
PlanOutput VectorPlan::finalize() { return Matrix{std::exchange(values_, {}), n_frames_, 3}; }

// ---- MultiVectorPlan --------------------------------------------------------------------------------

MultiVectorCommand MultiVectorCommand::center(Selection selection, bool mass_weighted) {
    // A centre has no second selection and sets pbc to false, so it does not make the plan ask for
    // a box.
    return {Kind::Center, std::move(selection), Selection{}, mass_weighted, false};
}

MultiVectorCommand MultiVectorCommand::vector(Selection sel_a, Selection sel_b, bool mass_weighted, bool pbc) {
    return {Kind::Vector, std::move(sel_a), std::move(sel_b), mass_weighted, pbc};
}

MultiVectorPlan::MultiVectorPlan(std::vector<MultiVectorCommand> commands) : commands_(std::move(commands)) {
    // Only a vector with pbc needs the box. The scan reads commands_, not the constructor's
    // argument, which has already been moved from.
    needs_box_ = std::any_of(commands_.begin(), commands_.end(), [](const MultiVectorCommand& c) {
        return c.kind == MultiVectorCommand::Kind::Vector && c.pbc;
    });
}

void MultiVectorPlan::set_frames_hint(std::optional<std::size_t> hint) {
    if (!hint || commands_.empty()) return;
    const std::size_t per_frame = commands_.size() * 3;
    // Dividing the limit instead of multiplying the hint keeps the test itself from overflowing. A
    // hint too large for the address range is ignored, since reserving affects speed and not
    // results.
    if (*hint > std::numeric_limits<std::size_t>::max() / per_frame / sizeof(float)) return;
    values_.reserve(*hint * per_frame);
}

// Has to come after init(), which replaces the union and would discard atoms added before it.
void MultiVectorPlan::add_preferred(std::span<const std::uint32_t> atoms) { preferred_.add(atoms); }

void MultiVectorPlan::init(const System&, const Device&) {
    // Walking the commands in order adds their atoms in first-use order; the positions of a list
    // are those of each atom's first occurrence.
    preferred_ = AtomUnion();
    local_commands_.clear();
    for (const MultiVectorCommand& c : commands_) {
        // Selections {7, 3} and {3, 9} give the union 7, 3, 9 and the positions {0, 1} and {1, 2}.
        // These positions, not the atom indices, are what process_chunk_selected() uses to find
        // rows.
        LocalCommand local{c.kind, preferred_.add(c.sel_a.view()), {}, c.mass_weighted, c.pbc};
        if (c.kind == MultiVectorCommand::Kind::Vector) local.b = preferred_.add(c.sel_b.view());
        local_commands_.push_back(std::move(local));
    }
    values_.clear();
    n_frames_ = 0;
}

// The span looks into the union's own storage, so it should be fetched again after init() or
// add_preferred().
std::optional<std::span<const std::uint32_t>> MultiVectorPlan::io_selection() const {
    if (preferred_.atoms().empty()) return std::nullopt;
    return std::span<const std::uint32_t>(preferred_.atoms());
}

void MultiVectorPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device&) {
    const std::span<const float> masses = system.atoms().masses;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        // Commands form the inner loop, so a frame is one row and command i fills columns 3i to 3i
        // + 2; the z of command 2 is in column 8. Both processing methods must keep this order.
        for (const MultiVectorCommand& c : commands_) {
            const Vec3d ca = quor_core::center_of_selection(chunk, f, c.sel_a.view(), masses, c.mass_weighted);
            if (c.kind == MultiVectorCommand::Kind::Center) {
                push_vec(values_, ca);
                continue;
            }
            const Vec3d cb = quor_core::center_of_selection(chunk, f, c.sel_b.view(), masses, c.mass_weighted);
            push_vec(values_, centre_vector(ca, cb, chunk, f, c.pbc));
        }
        ++n_frames_;
    }
}

// Reads local_commands_, so init() must have run, and the chunk's rows must follow the order of
// the union. `atoms` serves only to find masses.
void MultiVectorPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                                             const System& system, const Device&) {
    const std::span<const float> masses = system.atoms().masses;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        for (const LocalCommand& c : local_commands_) {
            const Vec3d ca = center_of_local_selection(chunk, f, c.a, atoms, masses, c.mass_weighted);
            if (c.kind == MultiVectorCommand::Kind::Center) {
                push_vec(values_, ca);
                continue;
            }
            const Vec3d cb = center_of_local_selection(chunk, f, c.b, atoms, masses, c.mass_weighted);
            push_vec(values_, centre_vector(ca, cb, chunk, f, c.pbc));
        }
        ++n_frames_;
    }
}

PlanOutput MultiVectorPlan::finalize() {
    // The column count comes from commands_, so a plan without commands returns rows of width 0.
    return Matrix{std::exchange(values_, {}), n_frames_, 3 * commands_.size()};
}

// ---- GetVelocityPlan --------------------------------------------------------------------------------

GetVelocityPlan::GetVelocityPlan(Selection selection) : selection_(std::move(selection)) {}

// Forgets the previous frame as well as the output, so the first frame of a new run is not
// differenced against the last one of an old run.
void GetVelocityPlan::init(const System&, const Device&) {
    prev_positions_.assign(selection_.size(), Vec3d{});
    has_prev_ = false;
    prev_time_.reset();
    values_.clear();
    n_frames_ = 0;
}

// Takes row j of the chunk to be atom j of the selection. The previous positions and time live in
// the object, so the first frame of a chunk is differenced against the last frame of the chunk
// before.
void GetVelocityPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>, const System&,
                                             const Device&) {
    const std::size_t n = selection_.size();
    if (prev_positions_.size() != n) {
        prev_positions_.assign(n, Vec3d{});
        has_prev_ = false;
        prev_time_.reset();
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        std::optional<double> t;
        if (chunk.time_ps && f < chunk.time_ps->size()) t = (*chunk.time_ps)[f];
        double dt = time_scale_;
        // With times 10 and 12 and a time_scale_ of 1, dt is 2, and a move of 3 gives a velocity
        // of 1.5. Without a usable, increasing pair of times, one frame counts as time_scale_.
        if (t && prev_time_ && *t > *prev_time_) dt = (*t - *prev_time_) * time_scale_;
        if (dt == 0.0 || !std::isfinite(dt)) dt = time_scale_;
        for (std::size_t j = 0; j < n; ++j) {
            const Vec3d r = j < chunk.n_atoms ? chunk_point(chunk, f, j) : Vec3d{};
            if (has_prev_) {
                for (int c = 0; c < 3; ++c) values_.push_back(static_cast<float>((r[c] - prev_positions_[j][c]) / dt));
            } else {
                // The first frame has nothing to be compared with; zeros keep the matrix at one
                // row per frame.
                values_.insert(values_.end(), 3, 0.0f);
            }
            prev_positions_[j] = r;
        }
        if (t) prev_time_ = t;
        has_prev_ = true;
        ++n_frames_;
    }
}

PlanOutput GetVelocityPlan::finalize() { return Matrix{std::exchange(values_, {}), n_frames_, 3 * selection_.size()}; }

// ---- SetVelocityPlan --------------------------------------------------------------------------------

namespace {

// The Boltzmann constant in g/mol * Å^2 / ps^2 per kelvin: sqrt(kB T / m) with m in g/mol is then a
// velocity in Å/ps.
constexpr double kBoltzmannAngstromPs = 0.831446261815324;

// sqrt(-2 ln u), with u = 0 taken as 1e-12.
double box_muller_radius(double u) {
    constexpr double kRadiusAtZero = 7.4338443776996765;
    return u == 0.0 ? kRadiusAtZero : std::sqrt(-2.0 * std::log(u));
}

}  // namespace

SetVelocityPlan::SetVelocityPlan(Selection selection, double temperature, std::uint64_t seed)
    : selection_(std::move(selection)), temperature_(temperature), seed_(seed), rng_(seed) {}

void SetVelocityPlan::init(const System&, const Device&) {
    values_.clear();
    n_frames_ = 0;
    // Starting the generator again from the seed makes a repeated run over the same input draw the
    // same velocities.
    rng_ = SeededDraws(seed_);
}

// Velocities are drawn, not derived from the coordinates; the chunk supplies only the number of
// frames. The draws run on from chunk to chunk, so how frames are split into chunks does not
// change the result.
void SetVelocityPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device&) {
    const double t = temperature_ > 0.0 ? temperature_ : 0.0;  // NaN gives 0
    const std::vector<float>& masses = system.atoms().masses;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        for (const std::uint32_t a : selection_.view()) {
            // A missing, NaN or negative mass becomes 0, which further down means zero velocity
            // and not a division by zero.
            double m = a < masses.size() ? masses[a] : 0.0;
            if (std::isnan(m) || m < 0.0) m = 0.0;
            // Four draws are made per atom whatever its mass, so an atom without a valid mass does
            // not shift the random sequence of those after it. Reordering the draws would change
            // the output for a given seed.
            const double u1 = rng_.uniform(), u2 = rng_.uniform();
            const double r1 = box_muller_radius(u1);
            // One Box-Muller pair: cosine and sine of the same angle with the same radius give two
            // independent standard normal values. The third component uses a second pair and only
            // its cosine.
            const double z1 = r1 * std::cos((2.0 * quor_core::kPi<double>) * u2), z2 = r1 * std::sin((2.0 * quor_core::kPi<double>) * u2);
            const double u3 = rng_.uniform(), u4 = rng_.uniform();
            const double z3 = box_muller_radius(u3) * std::cos((2.0 * quor_core::kPi<double>) * u4);
            // For mass 12 at 300 K this is sqrt(0.8314 * 300 / 12), about 4.56 Å/ps per component.
            const double sigma = m > 0.0 ? std::sqrt(kBoltzmannAngstromPs * t / m) : 0.0;
            values_.push_back(static_cast<float>(z1 * sigma));
            values_.push_back(static_cast<float>(z2 * sigma));
            values_.push_back(static_cast<float>(z3 * sigma));
        }
        ++n_frames_;
    }
}

PlanOutput SetVelocityPlan::finalize() { return Matrix{std::exchange(values_, {}), n_frames_, 3 * selection_.size()}; }

}  // namespace quor_engine::plans
