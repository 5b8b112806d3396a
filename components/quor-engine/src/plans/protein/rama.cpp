// Ramachandran angles per residue and frame.

#include "quor_engine/plans/protein/rama.hpp"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "quor_core/geometry.hpp"
#include "quor_core/math.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/protein/secondary_structure.hpp"

namespace quor_engine::plans {

using quor_core::Vec3d;

namespace {

// Measures phi and psi for each selected residue in each frame and returns them as a matrix with
// one row per frame. init finds the backbone atoms and chain neighbours once and keeps two
// parallel residue lists, one indexed by system atom and one by place in the reduced atom list.
// The two chunk routes differ only in which list they pass to measure, which appends angles in
// residue order. finalize shapes that flat run into rows, so measure must push exactly two values
// per residue and frame.
bool name_is(std::string_view text, std::string_view want) {
    if (text.size() != want.size()) return false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        char ch = text[k];
        // Only text is folded to capitals, so want must already be in capitals.
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        if (ch != want[k]) return false;
    }
    return true;
}

}  // namespace

// Works on the raw coordinates without wrapping, so the four atoms must already lie in the same
// periodic image. The angle is in degrees, and nullopt when the torsion is undefined.
std::optional<double> dihedral(const quor_core::FrameChunk& chunk, std::size_t frame, std::size_t a, std::size_t b,
                               std::size_t c, std::size_t d) {
    const auto at = [&](std::size_t atom) -> Vec3d {
        const auto& r = chunk.coords[frame * chunk.n_atoms + atom];
        return {static_cast<double>(r[0]), static_cast<double>(r[1]), static_cast<double>(r[2])};
    };
    // Exactly zero lengths only are degenerate here.
    return torsion_angle(at(a), at(b), at(c), at(d), 0.0);
}

void RamaPlan::init(const quor_core::System& system, const executor::Device&) {
    residues_.clear();
    local_residues_.clear();
    read_atoms_.clear();
    labels_.clear();
    angles_.clear();
    n_frames_ = 0;
    if (system.n_atoms() == 0) return;
    const auto sel = selection_.view();
    const std::unordered_set<std::uint32_t> set(sel.begin(), sel.end());
    const auto& atoms = system.atoms();
    // Every residue of the system, so that a selected residue finds its neighbours in the chain
    // even when they are not selected.
    struct Entry {
        Residue atoms;
        std::uint32_t chain = 0;
        std::size_t first = 0;
        bool taken = false;
    };
    std::vector<Entry> all;
    for (const auto& [first, end] : topology_residue_ranges(system)) {
        Entry e;
        e.first = first;
        e.chain = atoms.chain_ids[first];
        // An empty selection takes every residue. Otherwise one selected atom takes the whole
        // residue, and its unselected backbone atoms are used too.
        e.taken = set.empty();
        for (std::size_t a = first; a < end && !e.taken; ++a) e.taken = set.count(static_cast<std::uint32_t>(a)) != 0;
        for (std::size_t a = first; a < end; ++a) {
            const auto text = system.interner().resolve(atoms.atom_name_ids[a]);
            if (!text) continue;
            // These are plain assignments, so when a name occurs twice in a residue the last atom
            // wins.
            if (name_is(*text, "N")) e.atoms.n = a;
            if (name_is(*text, "CA")) e.atoms.ca = a;
            if (name_is(*text, "C")) e.atoms.c = a;
        }
        all.push_back(e);
    }
    for (std::size_t k = 0; k < all.size(); ++k) {
        if (!all[k].taken) continue;
        Residue r = all[k].atoms;
        // Only order and chain are compared here. Whether the two residues are really bonded is
        // decided per frame in measure, so a gap in the chain still gets a candidate neighbour.
        if (k >= 1 && all[k - 1].chain == all[k].chain) r.prev_c = all[k - 1].atoms.c;
        if (k + 1 < all.size() && all[k + 1].chain == all[k].chain) r.next_n = all[k + 1].atoms.n;
        residues_.push_back(r);
        labels_.push_back(residue_label(system, all[k].first));
    }
    // The atoms the angles read, in first-use order, and each residue's atoms as places in that list.
    AtomUnion read;
    const auto place = [&](std::optional<std::size_t>& atom) {
        if (!atom) return;
        const std::uint32_t a = static_cast<std::uint32_t>(*atom);
        atom = read.add(std::span<const std::uint32_t>(&a, 1)).front();
    };
    // For a first residue with N 10, CA 11, C 15 and next N 20, the read list starts 10, 11, 15,
    // 20 and the local copy holds 0, 1, 2, 3. residues_ keeps the system indices for full chunks.
    local_residues_ = residues_;
    for (Residue& r : local_residues_) {
        place(r.n);
        place(r.ca);
        place(r.c);
        place(r.prev_c);
        place(r.next_n);
    }
    read_atoms_ = read.take();
}

std::optional<std::span<const std::uint32_t>> RamaPlan::io_selection() const {
    // With no atoms to read, nullopt is returned instead of an empty span.
    if (read_atoms_.empty()) return std::nullopt;
    return std::span<const std::uint32_t>(read_atoms_);
}

void RamaPlan::process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System&, const executor::Device&) {
    measure(chunk, residues_);
}

// The chunk must hold its atoms in the order io_selection gave, because local_residues_ addresses
// them by place and the atoms argument is not consulted.
void RamaPlan::process_chunk_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t>,
                                      const quor_core::System&, const executor::Device&) {
    measure(chunk, local_residues_);
}

void RamaPlan::measure(const quor_core::FrameChunk& chunk, const std::vector<Residue>& residues) {
    const std::size_t n = residues.size();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const auto store = [&](const std::optional<double>& angle) {
        if (!angle) {
            angles_.push_back(kNaN);
            return;
        }
        double v = *angle;
        // Moves the negative half up, so -60 becomes 300 while 120 stays as it is.
        if (range360_ && v < 0.0) v += 360.0;
        angles_.push_back(static_cast<float>(v));
    };
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const FrameWrap wrap(chunk.box_of(f));
        const auto rows = chunk.frame(f);
        const auto bond = [&](std::size_t from, std::size_t to) -> Vec3d {
            const auto& p = rows[from];
            const auto& q = rows[to];
            return wrap(Vec3d{static_cast<double>(q[0]) - p[0], static_cast<double>(q[1]) - p[1],
                              static_cast<double>(q[2]) - p[2]});
        };
        // Compares squares to spare the root. A NaN coordinate makes the comparison false, so the
        // pair counts as not bonded.
        const auto peptide = [&](std::size_t c, std::size_t n_atom) {
            const Vec3d d = bond(c, n_atom);
            return quor_core::dot(d, d) <= kPeptideBondMax * kPeptideBondMax;
        };
        // The torsion of a-b-c-d from its three bonds, each at its nearest image.
        const auto torsion = [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
            // The points are chained from a at the origin, so a residue cut by the cell is still
            // measured in one piece. In a box 10 long, atoms at 9.8 and 1.2 give a step of 1.4 and
            // not -8.6.
            const Vec3d p1 = bond(a, b);
            const Vec3d p2 = quor_core::add(p1, bond(b, c));
            const Vec3d p3 = quor_core::add(p2, bond(c, d));
            return torsion_angle(Vec3d{0.0, 0.0, 0.0}, p1, p2, p3, 0.0);
        };
        for (std::size_t r = 0; r < n; ++r) {
            const Residue& res = residues[r];
            // Both columns are filled even when a backbone atom is missing. Skipping them would
            // shift the angles of all later residues.
            if (!res.n || !res.ca || !res.c) {
                angles_.push_back(kNaN);
                angles_.push_back(kNaN);
                continue;
            }
            std::optional<double> phi, psi;
            // phi and psi fail independently: the first residue of a chain has no phi but can have
            // psi, and a bond too long in one frame gives NaN in that frame only.
            if (res.prev_c && peptide(*res.prev_c, *res.n)) phi = torsion(*res.prev_c, *res.n, *res.ca, *res.c);
            if (res.next_n && peptide(*res.c, *res.next_n)) psi = torsion(*res.n, *res.ca, *res.c, *res.next_n);
            store(phi);
            store(psi);
        }
        ++n_frames_;
    }
}

executor::PlanOutput RamaPlan::finalize() {
    executor::Matrix out;
    out.cols = 2 * residues_.size();
    // Three residues over ten frames give 10 rows of 6 columns, ordered phi, psi per residue.
    // Without residues the matrix is 0 by 0, however many frames were counted.
    out.rows = residues_.empty() ? 0 : n_frames_;
    out.data = std::move(angles_);
    angles_ = {};
    n_frames_ = 0;
    return out;
}

}  // namespace quor_engine::plans
