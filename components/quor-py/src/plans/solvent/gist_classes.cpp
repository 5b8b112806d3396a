// The grid inhomogeneous solvation classes: PyGistGridPlan counts water oxygens and their dipole
// orientations per voxel, PyGistDirectPlan adds the direct solute-water and water-water energies.
// Both choose their frames when they are built, so their run() has no frame list: every frame is
// read and the plan skips the ones it was not asked for.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "run/plan_class.hpp"
#include "run/py_arrays.hpp"
#include "plans/protein/structure_classes.hpp"
#include "quor_engine/plans/solvent/gist.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;
namespace gist = quor_engine::plans::gist;

namespace quor_py::correlation {
namespace {

using namespace plan_class;

// Non-negative integers, each kept to its low 32 bits.
struct Low32List {
    static std::string py_type() { return "collections.abc.Sequence[int]"; }
    std::vector<std::uint32_t> v;
    Low32List(nb::handle h, const char* name) {
        // The narrowing is modulo 2^32 and raises nothing here: 4294967301 is stored as 5. The
        // item order is kept, since the per-water lists (oxygen, hydrogens, orientation flags)
        // refer to the same water by position.
        for (std::size_t x : count_list_arg(h, name))
            v.push_back(static_cast<std::uint32_t>(x));
    }
};

// Atom indices that every frame must hold, each kept to its low 32 bits. (A water's hydrogens may
// lie outside the system; its orientation is then not counted.)
struct Low32Atoms : Low32List {
    using Low32List::Low32List;
    // Hands over the narrowed values, the same numbers that are later moved into the plan, not the
    // integers Python passed. Low32List itself has no such method, so choosing between the two
    // types in a constructor's argument list decides whether an index list is reported here as
    // atoms.
    void atoms(AtomLists& out) const { add_atoms(out, v); }
};

// Flags in the order given. The storage is vector<bool>, which packs bits and has no plain bool
// array behind it, so it is moved into the plan as a whole and cannot be passed as a pointer.
struct FlagList {
    static std::string py_type() { return "collections.abc.Sequence[bool]"; }
    std::vector<bool> v;
    FlagList(nb::handle h, const char* name) {
        for_each_item(h, name, [&](nb::handle item) { v.push_back(flag_arg(item, name)); });
    }
};

// Pair exceptions, each a tuple (i, j, charge_product, sigma, epsilon).
struct Exceptions {
    static std::string py_type() { return "collections.abc.Sequence[tuple[int, int, float, float, float]]"; }
    std::vector<gist::GistException> v;
    Exceptions(nb::handle h, const char* name) {
        for_each_item(h, name, [&](nb::handle item) {
            // This has to come before the item reads below: PyTuple_GET_ITEM checks neither that
            // the object is a tuple nor that the position exists.
            require_tuple(item, name, 5);
            // Gives a borrowed reference. No count is taken, so the handle is good only while
            // `item` keeps the tuple alive, which covers the reads in this lambda.
            const auto at = [&](Py_ssize_t k) { return nb::handle(PyTuple_GET_ITEM(item.ptr(), k)); };
            gist::GistException e;
            // The limit is the full 64-bit range and the cast then keeps the low 32 bits, so
            // exception indices are narrowed the same way as those in the atom lists and still
            // name the same atoms.
            e.atom_i = static_cast<std::uint32_t>(unsigned_arg(at(0), name, UINT64_MAX));
            e.atom_j = static_cast<std::uint32_t>(unsigned_arg(at(1), name, UINT64_MAX));
            e.charge_product = real_arg(at(2), name);
            // Stored as given: `length_scale` is not applied to sigma here, so it has to be in the
            // scaled length unit already, like the per-atom sigmas.
            e.sigma = real_arg(at(3), name);
            e.epsilon = real_arg(at(4), name);
            v.push_back(e);
        });
    }
};

// The orientation bin count, at most 32 unsigned bits.
struct Bins {
    static std::string py_type() { return "int"; }
    std::uint32_t v;
    // The limit matches the width of the member, so the cast drops no bits; the index lists above
    // are cut to 32 bits instead.
    Bins(nb::handle h, const char* name) : v(static_cast<std::uint32_t>(unsigned_arg(h, name, UINT32_MAX))) {}
};

// Keeps None and an empty list apart: None leaves `v` without a value, while [] gives it a list of
// no entries, which apply_frames still passes to the plan. The entries are read as signed so that
// a negative one gets as far as apply_frames and its error message.
struct OptFrameList {
    static std::string py_type() { return "collections.abc.Sequence[int] | None"; }
    std::optional<std::vector<std::int64_t>> v;
    OptFrameList(nb::handle h, const char* name) {
        if (!h.is_none())
            v = signed_list_arg(h, name);
    }
};

// The settings both plans take after construction.
template <class Plan>
void apply_frames(Plan& plan, double length_scale, const OptCount& max_frames, const OptFrameList& frames) {
    // Set in every case, so the argument's default of 1.0 replaces whatever value the plan was
    // built with.
    plan.length_scale = length_scale;
    // With None the plan's own limit is left as it was built.
    if (max_frames.v)
        plan.max_frames = static_cast<std::size_t>(*max_frames.v);
    // Tests whether a list was given, not whether it has entries: an empty list also reaches
    // with_frame_indices.
    if (frames.v) {
        std::vector<std::uint64_t> list;
        list.reserve(frames.v->size());
        for (std::int64_t f : *frames.v) {
            // Must precede the cast to unsigned, where -1 would turn into 18446744073709551615 and
            // look like a very distant frame.
            if (f < 0)
                throw std::runtime_error("gist frame_indices must be non-negative");
            list.push_back(static_cast<std::uint64_t>(f));
        }
        plan.with_frame_indices(std::move(list));
    }
}

nb::tuple origin_to_py(const quor_core::Vec3d& o) {
    return nb::make_tuple(o[0], o[1], o[2]);
}

// Where the voxel with flat number v (x fastest) stands in a row-major (nx, ny, nz) array, so
// that grid[ix, iy, iz] is the voxel (ix, iy, iz).
std::size_t grid_position(std::size_t v, std::size_t nx, std::size_t ny, std::size_t nz) {
    // Worked case with (nx, ny, nz) = (2, 3, 4) and v = 9: ix = 9 % 2 = 1, iy = 4 % 3 = 1, iz = 9
    // / 6 = 1, and the result is (1 * 3 + 1) * 4 + 1 = 17. iz is not wrapped, so v must be below
    // nx * ny * nz. A zero nx or ny would divide by zero; the callers only get here from loops
    // over voxels, which do not run for an empty grid.
    const std::size_t ix = v % nx, iy = (v / nx) % ny, iz = v / (nx * ny);
    return (ix * ny + iy) * nz + iz;
}

// A per-voxel list in flat voxel order as a float64 (nx, ny, nz) array indexed by voxel.
nb::object voxel_grid(const std::vector<double>& flat, std::size_t nx, std::size_t ny, std::size_t nz,
                      const char* mismatch) {
    // The loop below writes wherever grid_position points, which stays inside `grid` only if the
    // list has exactly one value per voxel.
    if (flat.size() != nx * ny * nz)
        throw std::runtime_error(mismatch);
    // A second buffer is used because `flat` belongs to the plan and is const;
    // voxels_to_grid_order does the same rearrangement in place for lists the caller owns.
    std::vector<double> grid(flat.size());
    for (std::size_t v = 0; v < flat.size(); ++v)
        grid[grid_position(v, nx, ny, nz)] = flat[v];
    return to_array(std::move(grid), {nx, ny, nz});
}

// The count and orientation columns of the plan's matrix as (nx, ny, nz) and (nx, ny, nz, bins)
// arrays indexed by voxel: counts[ix, iy, iz] is the voxel (ix, iy, iz).
template <class Plan>
std::pair<nb::object, nb::object> counts_to_py(const Plan& plan, ex::PlanOutput&& output, const char* mismatch) {
    // Each row of the matrix is one voxel in flat order, x fastest. Column 0 is its count and
    // columns 1 to `bins` are its orientation histogram.
    ex::Matrix m = expect_output<ex::Matrix>(std::move(output));
    const auto [nx, ny, nz] = plan.dims();
    const std::size_t bins = plan.orientation_bins();
    // The last test ties the storage to the stated shape, since the loop below walks raw pointers
    // into it. An empty grid passes with zero rows, but the matrix must still have bins + 1
    // columns.
    if (m.rows != nx * ny * nz || m.cols != bins + 1 || m.data.size() != m.rows * m.cols)
        throw std::runtime_error(mismatch);
    std::vector<float> counts(m.rows), orientation(m.rows * bins);
    for (std::size_t r = 0; r < m.rows; ++r) {
        const float* row = m.data.data() + r * m.cols;
        // One position serves both arrays, which keeps a voxel's count and histogram under the
        // same [ix, iy, iz].
        const std::size_t at = grid_position(r, nx, ny, nz);
        counts[at] = row[0];
        // A voxel's bins stay together, making them the last axis. With 12 bins, the voxel at
        // position 17 fills elements 204 to 215.
        std::copy(row + 1, row + m.cols, orientation.begin() + static_cast<std::ptrdiff_t>(at * bins));
    }
    return {to_array(std::move(counts), {nx, ny, nz}), to_array(std::move(orientation), {nx, ny, nz, bins})};
}

// Reorders, in place, a per-voxel list of `width` values per voxel from flat voxel order to the
// row-major (nx, ny, nz) order of grid_position: each cycle of the permutation is followed once,
// carrying one voxel's values, with one bit per voxel to mark those already placed.
void voxels_to_grid_order(std::vector<std::uint32_t>& values, std::size_t nx, std::size_t ny, std::size_t nz,
                          std::size_t width) {
    // `values` must hold n * width entries; that is not tested here, and GridOut compares the
    // sizes before it calls.
    const std::size_t n = nx * ny * nz;
    // Counts the axes longer than one voxel. With at most one such axis the flat number is the
    // same either way: in (1, 5, 1), v = 3 gives iy = 3 and position 3. A grid of shape (0, 0, 0)
    // also leaves here.
    const int wide = (nx > 1) + (ny > 1) + (nz > 1);
    if (wide <= 1 || width == 0)
        return;  // the two orders are the same
    std::vector<bool> placed(n, false);
    std::vector<std::uint32_t> carry(width);
    // Looks for the first voxel of each cycle not yet followed. In a (2, 3, 1) grid, voxels 0 and
    // 5 stay where they are and the rest form one cycle, 1 to 3 to 4 to 2 and back to 1.
    for (std::size_t start = 0; start < n; ++start) {
        if (placed[start])
            continue;
        // Marked before the walk. The slot's old values remain in it until the cycle comes round
        // and overwrites them.
        placed[start] = true;
        std::size_t next = grid_position(start, nx, ny, nz);
        if (next == start)
            continue;
        // Takes a copy of the first voxel's values, so that its slot can be filled last without
        // losing them.
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(start * width), width, carry.begin());
        for (;;) {
            // `carry` holds the values that belong at `next`; those there move on to theirs.
            std::swap_ranges(carry.begin(), carry.end(), values.begin() + static_cast<std::ptrdiff_t>(next * width));
            // When the swap has just filled `start`, `carry` receives the old values left there.
            // Those were already put in place by the first swap, so the cycle is closed and
            // `carry` can be reused.
            placed[next] = true;
            if (next == start)
                break;
            // The values now in `carry` came from `next`, so their own destination is computed
            // from that voxel number.
            next = grid_position(next, nx, ny, nz);
        }
    }
}

// Unsigned counts as a float32 array of `shape`, converted in their own storage (both are four
// bytes wide), which the array then owns: the counts are never held twice.
nb::object counts_as_float_array(std::vector<std::uint32_t>&& values, std::initializer_list<std::size_t> shape) {
    // The conversion below writes each float over the integer it came from, which works only while
    // both have the same size.
    static_assert(sizeof(float) == sizeof(std::uint32_t));
    // The vector moves to the heap because its buffer must outlive this call; moving it keeps the
    // same buffer, so no counts are copied.
    auto* holder = new std::vector<std::uint32_t>(std::move(values));
    unsigned char* bytes = reinterpret_cast<unsigned char*>(holder->data());
    for (std::size_t i = 0; i < holder->size(); ++i) {
        // Each integer is read before its four bytes are overwritten, and later elements are still
        // untouched integers. A float32 holds whole numbers exactly up to 16777216; above that a
        // count is rounded, so 16777217 becomes 16777216.
        const float f = static_cast<float>((*holder)[i]);
        std::memcpy(bytes + i * sizeof(float), &f, sizeof(float));
    }
    // From here the capsule owns the vector and deletes it when the last reference goes. The array
    // is given the capsule as its owner, so the buffer lives as long as the array does.
    nb::capsule owner(holder, [](void* p) noexcept { delete static_cast<std::vector<std::uint32_t>*>(p); });
    // The product of `shape` must equal the number of values. It is not tested here; GridOut has
    // compared both sizes beforehand.
    return nb::cast(nb::ndarray<nb::numpy, float>(reinterpret_cast<float*>(bytes), shape.size(), shape.begin(), owner));
}

// The grid plan hands its histograms over instead of copying them into its matrix, counted z
// fastest on the host (reordered here where the device counted them); they are converted where
// they lie, so that the run holds the grid's values once.
struct GridOut {
    static std::string py_result() { return "tuple[typing.Any, ...]"; }
    template <class H>
    void prepare(H& self) const {
        // Has to be set before the plan runs, because the call operator below takes its values
        // from take_histograms and not from the matrix.
        self.plan.keep_histograms = true;
    }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& output) const {
        (void)expect_output<ex::Matrix>(std::move(output));
        // The matrix was only checked for its type and dropped. The reference is not const because
        // take_histograms moves the counts out of the plan.
        gist::GistGridPlan& plan = self.plan;
        gist::GistHistograms h = plan.take_histograms();
        const auto [nx, ny, nz] = plan.dims();
        const std::size_t bins = plan.orientation_bins();
        const char* mismatch = "gist grid output shape mismatch";
        std::size_t n = 0, n_orient = 0;
        // The products are checked for overflow because a wrapped one could match a small list:
        // 2^32 by 2^32 voxels would give 0 and agree with empty histograms. The bins are included,
        // as the orientation list is the longest.
        if (__builtin_mul_overflow(nx, ny, &n) || __builtin_mul_overflow(n, nz, &n) ||
            __builtin_mul_overflow(n, bins, &n_orient))
            throw std::runtime_error(mismatch);
        // No grid placed (no frame used) gives empty arrays of the grid's (zero) shape.
        if (h.counts.size() != n || h.orientation.size() != n_orient)
            throw std::runtime_error(mismatch);
        // Without this flag the lists are in x-fastest order. Both are rearranged, with one value
        // per voxel for the counts and `bins` for the orientations, and this is done while they
        // are still integers, as voxels_to_grid_order expects.
        if (!h.z_fastest) {
            voxels_to_grid_order(h.counts, nx, ny, nz, 1);
            voxels_to_grid_order(h.orientation, nx, ny, nz, bins);
        }
        // The lists are moved from here on, so the size checks and the reordering have to be
        // finished by now.
        nb::object counts = counts_as_float_array(std::move(h.counts), {nx, ny, nz});
        nb::object orientation = counts_as_float_array(std::move(h.orientation), {nx, ny, nz, bins});
        return nb::make_tuple(counts, orientation, origin_to_py(plan.origin()), plan.n_frames());
    }
};

// With `keep` false the result is an empty array of the same element type, so the returned tuple
// has the same length and types whatever was recorded. With `keep` true the values are copied, and
// the plan keeps its own.
template <class T>
nb::object copy_array(const std::vector<T>& values, bool keep) {
    return flat_array(keep ? std::vector<T>(values) : std::vector<T>{});
}

// Unlike GridOut, this reads the counts and orientations from the matrix and everything else from
// the plan, which it leaves unchanged.
struct DirectOut {
    static std::string py_result() { return "tuple[typing.Any, ...]"; }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& output) const {
        const gist::GistDirectPlan& p = self.plan;
        auto [counts, orientation] = counts_to_py(p, std::move(output), "gist direct output shape mismatch");
        const auto [nx, ny, nz] = p.dims();
        const char* mismatch = "gist direct output shape mismatch";
        // The energies are rearranged exactly as the counts are, so that one index [ix, iy, iz]
        // means the same voxel in all four grids.
        nb::object sw = voxel_grid(p.energy_sw_direct(), nx, ny, nz, mismatch);
        nb::object ww = voxel_grid(p.energy_ww_direct(), nx, ny, nz, mismatch);
        // The first flag governs six of the arrays below, the second the last two.
        const bool frames = p.record_frame_energies, totals = p.record_pme_frame_totals;
        // The order is fixed by the `returns` text of PyGistDirectPlan. The voxel numbers from
        // frame_cells are passed on in flat order, not rearranged: in a (2, 3, 4) grid the voxel
        // (1, 1, 1) is listed as 9, though its value lies at position 17 of the row-major arrays.
        return nb::make_tuple(counts, orientation, sw, ww, origin_to_py(p.origin()), p.n_frames(),
                              p.direct_sw_total(), p.direct_ww_total(), copy_array(p.direct_sw_frame(), frames),
                              copy_array(p.direct_ww_frame(), frames), copy_array(p.frame_offsets(), frames),
                              copy_array(p.frame_cells(), frames), copy_array(p.frame_sw(), frames),
                              copy_array(p.frame_ww(), frames), copy_array(p.native_pme_sw_frame(), totals),
                              copy_array(p.native_pme_ww_frame(), totals));
    }
};

}  // namespace

// Each define_plan call joins a description, a lambda that builds the plan from Python arguments
// and an object that turns the output into a Python result. The names, defaults and readers of the
// arguments stand in the lambda's parameter types.
void register_gist_classes(nb::module_& m) {
    // The tuple made by GridOut, the wording of `what` and the JSON in `returns` describe the same
    // result, so a change to its entries or their order has to be made in all three.
    define_plan<"PyGistGridPlan", without_frames>(
        m,
        {.what = "GIST grid accumulation (water counts and orientations per voxel). Returns (counts, "
                 "orientation, origin, frames): counts is a float32 array of shape (nx, ny, nz) and "
                 "orientation one of shape (nx, ny, nz, bins), both indexed by voxel: counts[ix, iy, iz] is "
                 "the voxel whose lower corner lies at origin + spacing (ix, iy, iz). In a frame with a box "
                 "each water is counted at its image nearest the grid's centre, whole about its oxygen, "
                 "whichever image the frame holds it at; the grid is placed about the solute's positions as "
                 "read, so frames whose molecules the cell cuts must be made whole first (the guide's recipe, "
                 "Analyses on periodic frames).",
         .options = {{"spacing", "voxel size"},
                     {"orientation_bins", "orientation bins"},
                     {"oxygen_indices", "oxygen atom of each water"},
                     {"hydrogen1_indices", "first hydrogen of each water"},
                     {"hydrogen2_indices", "second hydrogen of each water"},
                     {"orientation_valid", "per water, whether its orientation is counted"},
                     {"solute_selection", "the solute the grid surrounds"},
                     {"padding", "margin added around the solute (Å)"},
                     {"origin", "lower corner of the grid (None: from the solute and padding)"},
                     {"dims", "voxels per axis (None: from the solute and padding)"}},
         .returns = R"~(["tuple", [["float32", "(nx, ny, nz)"], ["float32", "(nx, ny, nz, )~"
                    R"~(orientation_bins)"], ["tuple[float]", "3"], ["int", null]]])~",
         .analysis = "gist"},
        [](Arg<"oxygen_indices", Low32Atoms> oxygen, Arg<"hydrogen1_indices", Low32List> hydrogen1,
           Arg<"hydrogen2_indices", Low32List> hydrogen2, Arg<"orientation_valid", FlagList> valid,
           Arg<"solute_selection", SelOrNone> solute, Arg<"spacing", Real> spacing,
           Arg<"orientation_bins", Bins, "12"> bins, Arg<"length_scale", Real, "1.0"> length_scale,
           Arg<"padding", Real, "0.5"> padding, Arg<"origin", OptTuple<3>, "None"> origin,
           Arg<"dims", OptCountTuple<3>, "None"> dims, Arg<"frame_indices", OptFrameList, "None"> frame_indices,
           Arg<"max_frames", OptCount, "None"> max_frames) {
            // The choice below looks at `origin` alone and then dereferences `dims`, so this test
            // is what guarantees that `dims` has a value there.
            if (origin.v.has_value() != dims.v.has_value())
                throw std::runtime_error("gist grid requires both origin+dims or neither");
            const std::uint32_t n_bins = bins.v;
            // With an explicit origin and dims, `padding` is not used; otherwise make_auto
            // receives it in their place. Only one branch is evaluated, so the lists are moved
            // once.
            gist::GistGridPlan plan =
                origin.v ? gist::GistGridPlan::make(std::move(oxygen.v), std::move(hydrogen1.v),
                                                    std::move(hydrogen2.v), std::move(valid.v), std::move(solute.v),
                                                    spacing.v, quor_core::Vec3d{(*origin.v)[0], (*origin.v)[1],
                                                                                (*origin.v)[2]},
                                                    *dims.v, n_bins)
                         : gist::GistGridPlan::make_auto(std::move(oxygen.v), std::move(hydrogen1.v),
                                                         std::move(hydrogen2.v), std::move(valid.v),
                                                         std::move(solute.v), spacing.v, padding.v, n_bins);
            apply_frames(plan, length_scale.v, max_frames, frame_indices);
            return plan;
        },
        GridOut{});
    // The conditional entries in `returns` follow the same two flags that DirectOut tests, so an
    // array moved from one flag to the other must change in both places.
    define_plan<"PyGistDirectPlan", without_frames>(
        m,
        {.what = "GIST with direct solute-water and water-water energies per voxel. Returns a tuple of 16: "
                 "counts (nx, ny, nz), orientation histograms (nx, ny, nz, bins), the solute-water and "
                 "water-water energies per voxel (float64, summed over waters and frames), the grid origin, "
                 "the frame count, the two total energies, then the per-frame totals inside the grid, the "
                 "sparse per-frame offsets, voxel numbers and energies (with `record_frame_energies`), and the "
                 "per-frame totals over all waters (with `record_pme_frame_totals`); empty arrays where not "
                 "asked. Energies are in the unit the inputs imply: kJ/mol for lengths in nm (`length_scale` "
                 "0.1 for Å input), charges in e, `sigmas` in nm and `epsilons` in kJ/mol. The grids are "
                 "indexed by voxel as in PyGistGridPlan; the sparse per-frame voxel numbers are ix + nx (iy + "
                 "ny iz), so `numpy.unravel_index(v, counts.shape, order=\"F\")` gives the voxel.",
         .options = {{"oxygen_indices", "oxygen atom of each water"},
                     {"hydrogen1_indices", "first hydrogen of each water"},
                     {"hydrogen2_indices", "second hydrogen of each water"},
                     {"orientation_valid", "per water, whether its orientation is counted"},
                     {"water_offsets", "where each water starts in `water_atoms`, with the total last"},
                     {"water_atoms", "the atoms of every water, water after water"},
                     {"solute_indices", "the solute's atoms"},
                     {"charges", "partial charge per atom (e)"},
                     {"sigmas", "Lennard-Jones sigma per atom (nm: the lengths after `length_scale`: nm for Å input with 0.1)"},
                     {"epsilons", "Lennard-Jones epsilon per atom (kJ/mol)"},
                     {"exceptions", "(i, j, charge product, sigma, epsilon) pair exceptions (e², nm, kJ/mol)"},
                     {"spacing", "voxel edge (nm: the lengths after `length_scale`: nm for Å input with 0.1)"},
                     {"cutoff", "interaction cutoff (nm: the lengths after `length_scale`: nm for Å input with 0.1)"},
                     {"periodic", "minimum-image interactions in the frame's box"},
                     {"orientation_bins", "orientation histogram bins per voxel"},
                     {"length_scale", "factor applied to coordinates before the analysis, whose lengths are nm: 0.1 "
                                      "for Å input (every reader's, `from_numpy` of Å arrays), 1.0 for nm arrays"},
                     {"padding", "margin added around the solute (nm: the lengths after `length_scale`: nm for Å input with 0.1)"},
                     {"record_frame_energies", "keep the energies of every frame"},
                     {"record_pme_frame_totals", "keep per-frame totals for PME rescaling"}},
         .returns = R"~(["tuple", [["float32", "(nx, ny, nz)"], ["float32", "(nx, ny, nz, )~"
                    R"~(orientation_bins)"], ["float64", "(nx, ny, nz)"], ["float64", "(nx, ny, nz)"], )~"
                    R"~(["tuple[float]", "3"], ["int", null], ["float", null], ["float", null], ["when", )~"
                    R"~([["record_frame_energies", ["float64", "(frames,)"]], [null, ["float64", "(0,)"]]]], )~"
                    R"~(["when", [["record_frame_energies", ["float64", "(frames,)"]], [null, ["float64", )~"
                    R"~("(0,)"]]]], ["when", [["record_frame_energies", ["uint64", "(frames + 1,)"]], [null, )~"
                    R"~(["uint64", "(0,)"]]]], ["when", [["record_frame_energies", ["uint32", "(entries,)"]], )~"
                    R"~([null, ["uint32", "(0,)"]]]], ["when", [["record_frame_energies", ["float64", )~"
                    R"~("(entries,)"]], [null, ["float64", "(0,)"]]]], ["when", [["record_frame_energies", )~"
                    R"~(["float64", "(entries,)"]], [null, ["float64", "(0,)"]]]], ["when", )~"
                    R"~([["record_pme_frame_totals", ["float64", "(frames,)"]], [null, ["float64", )~"
                    R"~("(0,)"]]]], ["when", [["record_pme_frame_totals", ["float64", "(frames,)"]], [null, )~"
                    R"~(["float64", "(0,)"]]]]]])~",
         .analysis = "gist"},
        [](Arg<"oxygen_indices", Low32Atoms> oxygen, Arg<"hydrogen1_indices", Low32List> hydrogen1,
           Arg<"hydrogen2_indices", Low32List> hydrogen2, Arg<"orientation_valid", FlagList> valid,
           Arg<"water_offsets", Low32List> offsets, Arg<"water_atoms", Low32Atoms> water_atoms,
           Arg<"solute_indices", Low32Atoms> solute, Arg<"charges", RealList> charges, Arg<"sigmas", RealList> sigmas,
           Arg<"epsilons", RealList> epsilons, Arg<"exceptions", Exceptions> exceptions, Arg<"spacing", Real> spacing,
           Arg<"cutoff", Real> cutoff, Arg<"periodic", Flag> periodic, Arg<"orientation_bins", Bins, "12"> bins,
           Arg<"length_scale", Real, "1.0"> length_scale, Arg<"padding", Real, "0.5"> padding,
           Arg<"frame_indices", OptFrameList, "None"> frame_indices, Arg<"max_frames", OptCount, "None"> max_frames,
           Arg<"record_frame_energies", Flag, "False"> record_frame_energies,
           Arg<"record_pme_frame_totals", Flag, "False"> record_pme_frame_totals) {
            // The grid is placed automatically in every case, as this class takes no origin or
            // dims. Many neighbouring arguments share a type, such as the three lengths or the
            // charge, sigma and epsilon lists, so two in the wrong order would still compile.
            gist::GistDirectPlan plan = gist::GistDirectPlan::make_auto(
                std::move(oxygen.v), std::move(hydrogen1.v), std::move(hydrogen2.v), std::move(valid.v),
                std::move(offsets.v), spacing.v, padding.v, cutoff.v, std::move(water_atoms.v), std::move(solute.v),
                std::move(charges.v), std::move(sigmas.v), std::move(epsilons.v), exceptions.v,
                bins.v, periodic.v);
            // Both flags are set while the plan is being built, so they hold for the whole run;
            // DirectOut reads them back afterwards to decide which arrays to fill.
            plan.record_frame_energies = record_frame_energies.v;
            plan.record_pme_frame_totals = record_pme_frame_totals.v;
            apply_frames(plan, length_scale.v, max_frames, frame_indices);
            return plan;
        },
        DirectOut{});
}

}  // namespace quor_py::correlation
