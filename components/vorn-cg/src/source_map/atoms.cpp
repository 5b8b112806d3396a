// Source atoms: elements, masses and radii, residues, bond resolution, atom-group checks, the
// source selection and the CRYST1 box fallback.

#include "vorn_cg/source_map/mapping.hpp"
#include "quor_core/elements.hpp"
#include "quor_core/pbc_math.hpp"

#include "source_map/util.hpp"
#include "vorn_common/text_util.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/trajectory/whole.hpp"
#include "vorn_structure/projection.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>
#include <tuple>
#include <unordered_map>
#include "quor_core/math.hpp"
#include "quor_core/element_tables.hpp"
#include "quor_core/unit_cell.hpp"

namespace vorn_cg::source_map {

namespace {

// Trimming and upper-casing the symbol first lets "Cl", "CL" and " cl " reach the same table row.
// The result is null for a symbol outside the table, so callers test it before reading mass or
// radius.
const quor_core::element_tables::MassAndRadius* element_row(std::string_view symbol) {
    const std::string key = detail::ascii_upper(quor_core::trim_ascii(symbol));
    return quor_core::find_element_row(quor_core::element_tables::kSourceMapElements, key);
}

}  // namespace

// The element field wins whenever it is not blank and comes back trimmed, with its case unchanged.
// Otherwise the first ASCII letter of the atom name stands in, upper-cased: "1HB2" gives "H" and
// "CA" gives "C", so a two-letter symbol is never recovered from a name.
std::string source_atom_element(const AtomRecord& atom) {
    const auto element = quor_core::trim_ascii(atom.element);
    if (!element.empty()) return std::string(element);
    for (const char c : atom.name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            return std::string(1, static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c));
    }
    // "X" marks an atom with neither an element nor a letter in its name. resolve_bonds counts
    // exactly this value as an unknown element.
    return "X";
}

// The source-map table is asked first, then the general element masses after normalizing the
// symbol. An element unknown to both gets 1.0 rather than zero, so it still carries weight in a
// mass-weighted sum.
double element_mass(std::string_view symbol) {
    if (const auto* row = element_row(symbol)) return row->mass;
    const auto normal = quor_core::normalize_element(symbol);
    const float mass = normal ? quor_core::mass_for_element(*normal) : 0.0f;
    return mass > 0.0f ? static_cast<double>(mass) : 1.0;
}

// Zero means "no known radius", not a small atom: the bond searches below skip every atom whose
// radius is not positive.
float covalent_radius_angstrom(std::string_view symbol) {
    const auto* row = element_row(symbol);
    return row ? row->radius : 0.0f;
}

// This table is separate from the covalent radii and also answers whether an element counts as a
// metal here: residue_metal_bonds treats a value above zero as "metal" and zero as "not a metal".
float residue_metal_radius_angstrom(std::string_view symbol) {
    const std::string key = detail::ascii_upper(quor_core::trim_ascii(symbol));
    return quor_core::element_value_or(quor_core::element_tables::kSourceMapMetalRadii, key, 0.0f);
}

// Atoms are grouped by chain, residue number and residue name, and the groups come out in order of
// their first atom. The atoms of a group need not be adjacent in the input, and each index list is
// ascending because atoms are visited in order.
std::vector<SourceResidue> source_residues(const std::vector<AtomRecord>& atoms) {
    std::vector<SourceResidue> out;
    std::map<std::tuple<char32_t, std::int32_t, std::string>, std::size_t> index;
    for (std::size_t k = 0; k < atoms.size(); ++k) {
        const auto& atom = atoms[k];
        std::string resname(quor_core::trim_ascii(atom.resname));
        // The defaults are applied before the key is built, so a blank chain and chain A with the
        // same number and name fall into one residue, as do a blank name and "MOL".
        if (resname.empty()) resname = "MOL";
        const char32_t chain = atom.chain == U' ' ? U'A' : atom.chain;
        auto key = std::make_tuple(chain, atom.resid, resname);
        const auto found = index.find(key);
        if (found != index.end()) {
            out[found->second].atom_indices.push_back(k);
            continue;
        }
        // The position is recorded before the push, while out.size() is still the index the new
        // residue will take. The key holds its own copy of the name, so resname can still be moved
        // into the residue afterwards.
        index.emplace(std::move(key), out.size());
        out.push_back(SourceResidue{std::move(resname), chain, atom.resid, {k}});
    }
    return out;
}

// Refines the grouping by identity with the bonds: a residue whose atoms belong to several
// molecules, such as solvent copies that share one number, is split into one residue per molecule.
std::vector<SourceResidue> source_residues(const std::vector<AtomRecord>& atoms, const std::vector<BondPair>& bonds) {
    const std::size_t n = atoms.size();
    // The root serves as a molecule label: two atoms of a residue go to the same piece exactly
    // when their roots are equal.
    const auto root_of = detail::part_roots(n, bonds);
    // An unbonded atom would look like a molecule of its own, so it is flagged here and kept from
    // opening a piece. Bonds that point past the atom list are ignored.
    std::vector<char> bonded(n, 0);
    for (const auto& [a, b] : bonds)
        if (a < n && b < n) bonded[a] = bonded[b] = 1;
    std::vector<SourceResidue> out;
    for (auto& residue : source_residues(atoms)) {
        // Pieces by molecule, in order of first atom; unbonded atoms go to the first piece.
        std::vector<std::size_t> roots;
        std::vector<SourceResidue> pieces;
        // Unbonded atoms met before any piece exists wait here and are handed to the first piece
        // when it opens. With atom 4 unbonded and 5 and 6 bonded to each other, 4 waits and the
        // piece starts as {4, 5}, then takes 6.
        std::vector<std::uint64_t> loose;
        for (const auto atom : residue.atom_indices) {
            if (!bonded[atom]) {
                if (pieces.empty()) loose.push_back(atom);
                else pieces.front().atom_indices.push_back(atom);
                continue;
            }
            // roots and pieces grow in step, so the position of a root in the first is the
            // position of its piece in the second.
            const std::size_t root = root_of[atom];
            const auto at = std::find(roots.begin(), roots.end(), root);
            if (at == roots.end()) {
                roots.push_back(root);
                pieces.push_back(SourceResidue{residue.resname, residue.chain, residue.resid, {}});
                if (pieces.size() == 1) pieces.back().atom_indices = std::move(loose);
                pieces.back().atom_indices.push_back(atom);
            } else {
                pieces[static_cast<std::size_t>(at - roots.begin())].atom_indices.push_back(atom);
            }
        }
        // Without a single bonded atom there is nothing to split by, and the residue passes
        // through whole. It is still intact at this point because the loop above only copied from
        // it.
        if (pieces.empty()) {
            out.push_back(std::move(residue));
            continue;
        }
        // A piece without a heavy atom (hydrogens the bonds left apart) makes no bead of its own:
        // it stays with the first piece.
        for (std::size_t k = pieces.size(); k-- > 1;) {
            // The walk runs from the last piece down to index 1, so an erase shifts only pieces
            // already handled and the first piece is never dissolved. members refers into
            // pieces[k], which is why its atoms are copied to the front before the erase.
            const auto& members = pieces[k].atom_indices;
            // Only the exact symbol "H" counts as hydrogen; any other symbol, "X" included, makes
            // the piece heavy enough to stand alone.
            const bool heavy = std::any_of(members.begin(), members.end(),
                                           [&](std::uint64_t a) { return source_atom_element(atoms[a]) != "H"; });
            if (heavy) continue;
            pieces.front().atom_indices.insert(pieces.front().atom_indices.end(), members.begin(), members.end());
            pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(k));
        }
        // Late unbonded atoms and merged hydrogens were appended at the end, so order is restored
        // here. The final sort relies on it when it takes front() as the lowest atom index of a
        // residue.
        for (auto& piece : pieces) std::sort(piece.atom_indices.begin(), piece.atom_indices.end());
        for (auto& piece : pieces) out.push_back(std::move(piece));
    }
    // Pieces of one residue may have atoms of other residues between them. If one residue splits
    // into pieces starting at atoms 0 and 10 and another starts at 5, the result runs 0, 5, 10. No
    // list is empty here, so front() is valid.
    std::stable_sort(out.begin(), out.end(),
                     [](const SourceResidue& x, const SourceResidue& y) { return x.atom_indices.front() < y.atom_indices.front(); });
    return out;
}

namespace {

// Covalent radius of every atom (0 outside the element table).
std::vector<float> atom_radii(const std::vector<AtomRecord>& atoms) {
    std::vector<float> radius(atoms.size());
    for (std::size_t i = 0; i < atoms.size(); ++i) radius[i] = covalent_radius_angstrom(source_atom_element(atoms[i]));
    return radius;
}

// The distance rule of bond inference, in single precision.
inline bool distance_bonded(const std::array<float, 3>& pi, const std::array<float, 3>& pj, float ri, float rj) {
    const float dx = pi[0] - pj[0], dy = pi[1] - pj[1], dz = pi[2] - pj[2];
    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The lower bound keeps atoms that practically coincide from being bonded. The upper one is
    // the sum of the radii plus a tolerance: radii of 0.76 and 0.66 reach 1.87. A NaN distance
    // fails the comparison and gives no bond.
    return d > 0.1f && d <= std::max(ri + rj + 0.45f, 0.4f);
}

}  // namespace

// Tests every pair once, with a cost that grows with the square of the atom count. It is the
// fallback of infer_distance_bonds for very wide coordinates, and its output order, ascending by
// first and then second index, is the one the grid search reproduces.
std::vector<BondPair> infer_distance_bonds_all_pairs(const std::vector<AtomRecord>& atoms) {
    const std::vector<float> radius = atom_radii(atoms);
    std::vector<BondPair> bonds;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        if (radius[i] <= 0.0f) continue;
        for (std::size_t j = i + 1; j < atoms.size(); ++j)
            if (radius[j] > 0.0f && distance_bonded(atoms[i].position, atoms[j].position, radius[i], radius[j]))
                bonds.emplace_back(i, j);
    }
    return bonds;
}

// Only pairs in the same or neighbouring cells can be within the largest cutoff; the cell edge
// exceeds that cutoff by a margin far above the rounding of the single-precision distance. Atoms
// with a non-finite coordinate never satisfy the distance rule and are left out. For each atom the
// candidates of higher index are tested in ascending order, so the bonds come out exactly as from
// the all-pairs walk.
std::vector<BondPair> infer_distance_bonds(const std::vector<AtomRecord>& atoms) {
    const std::vector<float> radius = atom_radii(atoms);
    // Holds the atoms that take part in the grid, in ascending index order; the bond loop below
    // depends on that order for its output.
    std::vector<std::size_t> members;
    float max_radius = 0.0f;
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        if (radius[i] <= 0.0f) continue;
        const auto& p = atoms[i].position;
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
        for (int a = 0; a < 3; ++a) {
            // members is still empty only for the first accepted atom, which therefore sets both
            // bounds. The zeros in lo and hi never enter the result, even when all coordinates lie
            // far from the origin.
            lo[a] = members.empty() ? p[a] : std::min(lo[a], double(p[a]));
            hi[a] = members.empty() ? p[a] : std::max(hi[a], double(p[a]));
        }
        max_radius = std::max(max_radius, radius[i]);
        members.push_back(i);
    }
    if (members.size() < 2) return {};
    // With a largest radius of 0.76 the cutoff is 1.97 and the cell edge about 1.973. Any two
    // atoms within the cutoff then differ by at most one cell along each axis.
    const double cell = std::max(2.0 * max_radius + 0.45, 0.4) * 1.001 + 1e-3;
    // Each cell index must fit a 21-bit field of the key. An extent below 2^20 cells keeps indices
    // at 2^20 - 1 or less, and a neighbour at one more still fits. A single far-off atom can
    // exceed this, and then the all-pairs walk gives the same bonds.
    constexpr double kMaxCells = double(1 << 20);
    for (int a = 0; a < 3; ++a)
        if ((hi[a] - lo[a]) / cell >= kMaxCells) return infer_distance_bonds_all_pairs(atoms);

    const auto cell_of = [&](const std::array<float, 3>& p) {
        std::array<std::int64_t, 3> c{};
        // Measuring from the lower bound makes every atom's index zero or more, which the packing
        // into unsigned fields needs.
        for (int a = 0; a < 3; ++a) c[a] = static_cast<std::int64_t>(std::floor((double(p[a]) - lo[a]) / cell));
        return c;
    };
    const auto key_of = [](const std::array<std::int64_t, 3>& c) {
        // The three indices occupy separate bit ranges, so distinct cells get distinct keys: cell
        // (1, 2, 3) becomes 1 * 2^42 + 2 * 2^21 + 3.
        return (std::uint64_t(c[0]) << 42) | (std::uint64_t(c[1]) << 21) | std::uint64_t(c[2]);
    };
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
    keyed.reserve(members.size());
    for (const auto i : members) keyed.emplace_back(key_of(cell_of(atoms[i].position)), i);
    // Sorting by key brings the atoms of a cell together as one run, so a cell can be stored as a
    // pair of positions instead of a list of its own.
    std::sort(keyed.begin(), keyed.end());
    std::unordered_map<std::uint64_t, std::pair<std::size_t, std::size_t>> cells;
    cells.reserve(keyed.size());
    for (std::size_t k = 0; k < keyed.size();) {
        // The run is half-open: k is its first entry and e is one past its last, which is also
        // where the next cell begins.
        std::size_t e = k;
        while (e < keyed.size() && keyed[e].first == keyed[k].first) ++e;
        cells.emplace(keyed[k].first, std::make_pair(k, e));
        k = e;
    }

    std::vector<BondPair> bonds;
    std::vector<std::size_t> candidates;
    for (const auto i : members) {
        const auto c = cell_of(atoms[i].position);
        candidates.clear();
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    const std::array<std::int64_t, 3> n{c[0] + dx, c[1] + dy, c[2] + dz};
                    // A neighbour below the grid's edge must be dropped before packing, because a
                    // negative index would wrap and spill into the other fields of the key. Beyond
                    // the upper edge the lookup simply finds no cell.
                    if (n[0] < 0 || n[1] < 0 || n[2] < 0) continue;
                    const auto found = cells.find(key_of(n));
                    if (found == cells.end()) continue;
                    // Taking only higher indices yields each pair once, as (lower, higher), and
                    // also leaves out the atom itself.
                    for (std::size_t k = found->second.first; k < found->second.second; ++k)
                        if (keyed[k].second > i) candidates.push_back(keyed[k].second);
                }
        // Candidates arrive cell by cell, not by index; without this sort the bonds of an atom
        // would come out in grid order.
        std::sort(candidates.begin(), candidates.end());
        for (const auto j : candidates)
            if (distance_bonded(atoms[i].position, atoms[j].position, radius[i], radius[j])) bonds.emplace_back(i, j);
    }
    return bonds;
}

namespace {

quor_core::FrameBox source_frame_box(const Mat3& box) {
    quor_core::Mat3f matrix{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) matrix[r][c] = box[r][c];
    return quor_core::FrameBox::triclinic(matrix);
}

// The signed volume of the cell whose edge vectors are the rows of `box`.
double cell_volume(const Mat3& box) {
    // This is the triple product of the edges. Its sign depends only on their handedness, so
    // callers compare the absolute value; zero means the edges lie in a plane and enclose no cell.
    return static_cast<double>(box[0][0]) * (box[1][1] * box[2][2] - box[1][2] * box[2][1]) -
           static_cast<double>(box[0][1]) * (box[1][0] * box[2][2] - box[1][2] * box[2][0]) +
           static_cast<double>(box[0][2]) * (box[1][0] * box[2][1] - box[1][1] * box[2][0]);
}

}  // namespace

// Finds only bonds that need a periodic image, and only within a residue or between residues that
// follow each other in source_residues order. A link between residues further apart in that order
// is not searched for. inferred_bonds adds the result to the plain distance bonds.
std::vector<BondPair> periodic_residue_bonds(const std::vector<AtomRecord>& atoms, const Mat3& box) {
    const double volume = cell_volume(box);
    // Written as a negated comparison so that a NaN volume is turned away together with a zero
    // one.
    if (!(std::fabs(volume) > 0.0)) return {};
    const quor_core::FrameBox frame_box = source_frame_box(box);
    // Within half the cell's smallest width the plain displacement is the minimum image: such
    // pairs are bonded, or not, by the plain rule alone.
    double half = std::numeric_limits<double>::infinity();
    // The width of the cell across one pair of faces is its volume divided by the area spanned by
    // the other two edges. For a 30 x 40 x 50 box and k = 0 that is 60000 / 2000 = 30, the
    // smallest of the three, so half ends at 15.
    for (int k = 0; k < 3; ++k) {
        const auto& u = box[(k + 1) % 3];
        const auto& v = box[(k + 2) % 3];
        const double cx = double(u[1]) * v[2] - double(u[2]) * v[1], cy = double(u[2]) * v[0] - double(u[0]) * v[2],
                     cz = double(u[0]) * v[1] - double(u[1]) * v[0];
        half = std::min(half, 0.5 * std::fabs(volume) / std::sqrt(cx * cx + cy * cy + cz * cz));
    }
    const std::vector<float> radius = atom_radii(atoms);
    std::vector<BondPair> out;
    // Atom pairs of `x` and `y` (or within `x` alone) that the distance rule joins through a face
    // of the cell: ring bonds that cross a face included, whatever else joins the two atoms.
    const auto look = [&](const std::vector<std::uint64_t>& x, const std::vector<std::uint64_t>* y) {
        // With no second list, pairs are taken within x and q starts after p, so each comes once.
        // With a second list every atom of x meets every atom of y.
        for (std::size_t p = 0; p < x.size(); ++p) {
            const std::size_t i = x[p];
            if (radius[i] <= 0.0f) continue;
            const auto& others = y ? *y : x;
            for (std::size_t q = y ? 0 : p + 1; q < others.size(); ++q) {
                const std::size_t j = others[q];
                if (radius[j] <= 0.0f) continue;
                const quor_core::Vec3d a{atoms[i].position[0], atoms[i].position[1], atoms[i].position[2]};
                const quor_core::Vec3d b{atoms[j].position[0], atoms[j].position[1], atoms[j].position[2]};
                const double plain = (b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]);
                // Squared distances avoid a root for the many near pairs. In a cubic box of edge
                // 30, atoms 28.5 apart along x pass this test, since 28.5 is at least 15, and
                // their image distance is 1.5. The negated form also skips NaN.
                if (!(plain >= half * half)) continue;
                const quor_core::Vec3d d = quor_core::minimum_image_vector(a, b, frame_box, 1.0);
                // The image displacement is measured from the origin, so the same distance rule as
                // for plain pairs decides, without moving an atom.
                const std::array<float, 3> origin{0.0f, 0.0f, 0.0f};
                const std::array<float, 3> image{static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])};
                if (distance_bonded(origin, image, radius[i], radius[j])) out.emplace_back(std::min(i, j), std::max(i, j));
            }
        }
    };
    const auto residues = source_residues(atoms);
    for (std::size_t r = 0; r < residues.size(); ++r) {
        look(residues[r].atom_indices, nullptr);
        // Pairing each residue with its successor catches chain links that cross a face, such as a
        // peptide bond; the last residue has no successor.
        if (r + 1 < residues.size()) look(residues[r].atom_indices, &residues[r + 1].atom_indices);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Bonds each metal to the non-metals of its own residue, using the metal table for one radius and
// the covalent table for the other. Residues are grouped by identity alone, as the bonds that
// could split them are still being determined.
std::vector<BondPair> residue_metal_bonds(const std::vector<AtomRecord>& atoms, const std::optional<Mat3>& box) {
    std::vector<float> metal(atoms.size());
    bool any = false;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        metal[i] = residue_metal_radius_angstrom(source_atom_element(atoms[i]));
        any = any || metal[i] > 0.0f;
    }
    // Most of the work below is pointless without a metal, so a source that has none returns
    // before residues are grouped.
    if (!any) return {};
    std::optional<quor_core::FrameBox> frame_box;
    // A box without volume is disregarded, not refused: metal bonds are then judged by the plain
    // displacement.
    if (box && std::fabs(cell_volume(*box)) > 0.0) frame_box = source_frame_box(*box);
    const std::vector<float> radius = atom_radii(atoms);
    std::vector<BondPair> out;
    for (const auto& residue : source_residues(atoms)) {
        for (const auto i : residue.atom_indices) {
            if (metal[i] <= 0.0f) continue;
            for (const auto j : residue.atom_indices) {
                // Metal to metal is no bond here: the irons of an iron-sulphur cluster lie within
                // the rule's reach of each other and are joined through their sulphurs.
                if (j == i || metal[j] > 0.0f || radius[j] <= 0.0f) continue;
                std::array<float, 3> d{atoms[j].position[0] - atoms[i].position[0], atoms[j].position[1] - atoms[i].position[1],
                                       atoms[j].position[2] - atoms[i].position[2]};
                // With a cell, the minimum image replaces the plain displacement for every pair,
                // so a metal and its ligand on opposite sides of the box are still joined.
                if (frame_box) {
                    const quor_core::Vec3d a{atoms[i].position[0], atoms[i].position[1], atoms[i].position[2]};
                    const quor_core::Vec3d b{atoms[j].position[0], atoms[j].position[1], atoms[j].position[2]};
                    const quor_core::Vec3d image = quor_core::minimum_image_vector(a, b, *frame_box, 1.0);
                    d = {static_cast<float>(image[0]), static_cast<float>(image[1]), static_cast<float>(image[2])};
                }
                if (distance_bonded({0.0f, 0.0f, 0.0f}, d, metal[i], radius[j])) out.emplace_back(std::min(i, j), std::max(i, j));
            }
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Rejoins molecules that the periodic box cut apart, changing positions in place. It follows bonds
// only, so the list must already contain those that cross a face, as inferred_bonds supplies them;
// atoms in no bond stay where they are.
void make_source_whole(std::vector<AtomRecord>& atoms, const std::vector<BondPair>& bonds, const Mat3& box) {
    const std::size_t n = atoms.size();
    Connections connections;
    connections.reserve(bonds.size());
    // Bonds with an end outside the atom list and bonds of an atom to itself are filtered out, so
    // the walk receives only valid point indices.
    for (const auto& [a, b] : bonds)
        if (a < n && b < n && a != b) connections.emplace_back(a, b);
    if (connections.empty()) return;
    std::vector<quor_core::Row3> points(n);
    for (std::size_t i = 0; i < n; ++i) points[i] = atoms[i].position;
    const auto whole = make_whole_by_bonded_connectivity(points, connections, source_frame_box(box));
    // An atom the walk reached without crossing a face is where it was, up to the rounding of the
    // steps that led to it: it keeps its own position. A moved atom moved by a whole cell vector.
    for (std::size_t i = 0; i < n; ++i) {
        // The largest change along any axis decides. A drift of 0.00001 stays below the threshold
        // and is discarded, while a move by a cell edge of 30 is taken over.
        float shift = 0.0f;
        for (int k = 0; k < 3; ++k) shift = std::max(shift, std::fabs(whole[i][k] - points[i][k]));
        if (shift > 1e-2f) atoms[i].position = whole[i];
    }
}

namespace {

// Distance bonds of every atom, with the minimum-image bonds of `box` (molecules wrapped into the
// periodic box keep the bonds that cross its faces, within a residue and between successive
// residues) and the bonds of metals within their residues.
std::vector<BondPair> inferred_bonds(const std::vector<AtomRecord>& atoms, const std::optional<Mat3>& box) {
    std::vector<BondPair> bonds = infer_distance_bonds(atoms);
    std::vector<BondPair> more = residue_metal_bonds(atoms, box);
    if (box) {
        const auto periodic = periodic_residue_bonds(atoms, *box);
        more.insert(more.end(), periodic.begin(), periodic.end());
    }
    // The searches overlap, since a metal bond may also satisfy the plain rule, so the union is
    // sorted and duplicates are removed. When nothing was added the list is already sorted and
    // unique, and the step is skipped.
    if (!more.empty()) {
        bonds.insert(bonds.end(), more.begin(), more.end());
        std::sort(bonds.begin(), bonds.end());
        bonds.erase(std::unique(bonds.begin(), bonds.end()), bonds.end());
    }
    return bonds;
}

// The warning of an inference: plain when every atom had a known element and a bond was found,
// else ambiguous under the request's policy (which may fail the run).
void report_inference(const agent::SourceRequest& request, std::size_t inferred, std::size_t unresolved, Json plain,
                      Warnings& warnings) {
    if (inferred > 0 && unresolved == 0) {
        warnings.push_back(std::move(plain));
        return;
    }
    // A request without a bonding section or without this setting falls back to "warn". The same
    // string goes out as the severity of the warning.
    const std::string policy =
        request.bonding && request.bonding->on_ambiguous ? *request.bonding->on_ambiguous : std::string("warn");
    detail::warn_or_fail(policy, Json{{"code", "vorn_cg.bond_inference_ambiguous"},
                                      {"severity", policy},
                                      {"message", "bond inference from coordinates is ambiguous"},
                                      {"inferred_bonds", inferred},
                                      {"unknown_element_atoms", unresolved}},
                         warnings);
}

}  // namespace

// Settles the bonds of the molecule and returns a label for where they came from. Explicit bonds
// are kept and at most extended; without any, the list is inferred outright or the call throws.
// The box only adds bonds through its faces, and no position is changed here.
std::string resolve_bonds(const agent::SourceRequest& request, MoleculeData& molecule, Warnings& warnings,
                          const std::optional<Mat3>& box) {
    const bool structure_source = request.source && request.source->kind == "structure";
    // An explicit infer_bonds setting decides either way. Left unset, inference is on for a source
    // of kind "structure" and off for the rest.
    const bool allowed = request.bonding && request.bonding->infer_bonds ? *request.bonding->infer_bonds : structure_source;
    const auto& atoms = molecule.atoms;

    if (!molecule.bonds.empty()) {
        // A topology lists every bond of its molecules; connectivity records of a coordinate file
        // (CONECT, an mmCIF's _struct_conn) often cover only ligands, links or disulfides. Once
        // they leave some atoms out, every atom gets the bonds that distances give it, where
        // inference is allowed, and the records add theirs: a record never takes a bond away, so
        // a residue that records name in part (a haem linked to its cysteines and histidines)
        // keeps its own bonds, as in the file without them.
        if (request.source && request.source->topology) return "explicit_topology";
        // One bond is enough to count an atom as covered, even if the records name only some of
        // its bonds.
        std::vector<char> covered(atoms.size(), 0);
        for (const auto& [a, b] : molecule.bonds) {
            if (a < atoms.size()) covered[a] = 1;
            if (b < atoms.size()) covered[b] = 1;
        }
        std::size_t uncovered = 0, unresolved = 0;
        for (std::size_t i = 0; i < atoms.size(); ++i) {
            if (covered[i]) continue;
            ++uncovered;
            // Only atoms without an explicit bond are counted as unresolved here; an unknown
            // element among the covered atoms does not make the inference ambiguous.
            if (source_atom_element(atoms[i]) == "X") ++unresolved;
        }
        if (uncovered == 0 || !allowed) return "coordinates_connectivity";
        const std::size_t explicit_count = molecule.bonds.size();
        // Records may list a pair in either order, while inferred pairs have the lower index
        // first. Normalizing the copies lets a record (7, 3) match an inferred (3, 7), so the bond
        // is not added twice; the records themselves keep their order.
        std::set<BondPair> given;
        for (const auto& [a, b] : molecule.bonds) given.emplace(std::min(a, b), std::max(a, b));
        std::vector<BondPair> added;
        for (const auto& bond : inferred_bonds(atoms, box))
            if (!given.count(bond)) added.push_back(bond);
        const std::size_t inferred = added.size();
        // Nothing new was found and every uncovered atom has an element, as with lone ions, so
        // there is nothing to warn about.
        if (inferred == 0 && unresolved == 0) return "coordinates_connectivity";
        auto& bonds = molecule.bonds;
        // Inferred bonds go after the explicit ones, so the combined list is not sorted as a
        // whole. explicit_count was taken before this step and still gives the number of records.
        bonds.insert(bonds.end(), added.begin(), added.end());
        report_inference(request, inferred, unresolved,
                         Json{{"code", "vorn_cg.bonds_inferred_from_coordinates"},
                              {"severity", "warning"},
                              {"message",
                               "explicit bonds covered only part of the source; bonds of the other atoms were inferred "
                               "from interatomic distances"},
                              {"explicit_bonds", explicit_count},
                              {"inferred_bonds", inferred},
                              {"atoms_without_explicit_bonds", uncovered}},
                         warnings);
        // When the policy lets an ambiguous result pass and no bond was added, the label stays
        // that of plain connectivity.
        return inferred > 0 ? "coordinates_connectivity_and_inferred_distance" : "coordinates_connectivity";
    }

    if (!allowed) throw CgError("source structure has no explicit bonds; set bonding.infer_bonds=true to infer bonds from coordinates");

    // Without explicit bonds every atom depends on inference, so unknown elements are counted over
    // the whole source.
    std::size_t unresolved = 0;
    for (const auto& atom : atoms)
        if (source_atom_element(atom) == "X") ++unresolved;
    molecule.bonds = inferred_bonds(atoms, box);
    const std::size_t inferred = molecule.bonds.size();
    report_inference(request, inferred, unresolved,
                     Json{{"code", "vorn_cg.bonds_inferred_from_coordinates"},
                          {"severity", "warning"},
                          {"message", "source had no explicit bonds; bonds were inferred from interatomic distances"},
                          {"inferred_bonds", inferred}},
                     warnings);
    return "inferred_distance";
}

// Describes the bonds inside a group by atom names instead of indices, so two copies of a residue
// can be compared whatever their atom numbering. Bonds that leave the group are ignored.
std::vector<std::pair<std::string, std::string>> atom_name_bonds_for_group(const std::vector<std::uint64_t>& group,
                                                                           const std::vector<AtomRecord>& atoms,
                                                                           const std::vector<BondPair>& bonds) {
    const std::set<std::uint64_t> members(group.begin(), group.end());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [a, b] : bonds) {
        if (!members.contains(a) || !members.contains(b)) continue;
        std::string na(quor_core::trim_ascii(atoms.at(a).name)), nb(quor_core::trim_ascii(atoms.at(b).name));
        // Ordering the names within a pair makes CB-CA and CA-CB the same entry, ("CA", "CB").
        // Bonds whose names coincide, for instance among equally named atoms, then collapse into
        // one in the final unique step.
        if (nb < na) std::swap(na, nb);
        out.emplace_back(std::move(na), std::move(nb));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Walks breadth-first from the first atom along bonds between members. A path through an outside
// atom does not count: the group {1, 3} with bonds 1-2 and 2-3 is not connected. Groups of no or
// one atom are connected by definition.
bool atom_group_is_connected(const std::vector<std::uint64_t>& group, const std::vector<BondPair>& bonds) {
    if (group.size() < 2) return true;
    const std::set<std::uint64_t> members(group.begin(), group.end());
    std::map<std::uint64_t, std::vector<std::uint64_t>> neighbours;
    for (const auto& [a, b] : bonds) {
        // Only members are entered as neighbours, so the walk cannot leave the group. An outside
        // atom may still appear as a key, but it is never looked up.
        if (members.contains(b)) neighbours[a].push_back(b);
        if (members.contains(a)) neighbours[b].push_back(a);
    }
    std::set<std::uint64_t> visited;
    std::deque<std::uint64_t> queue{group.front()};
    while (!queue.empty()) {
        const auto atom = queue.front();
        queue.pop_front();
        // An atom can be queued by several neighbours before its turn comes; only the first visit
        // is processed, which also ends the walk on rings.
        if (!visited.insert(atom).second) continue;
        const auto found = neighbours.find(atom);
        if (found == neighbours.end()) continue;
        for (const auto next : found->second)
            if (!visited.contains(next)) queue.push_back(next);
    }
    // visited holds distinct atoms while group.size() counts entries, so the indices in group must
    // be unique for this comparison to hold.
    return visited.size() == group.size();
}

// Chooses the system a selection is evaluated on. The indices it selects are later applied to
// molecule.atoms, so both must list the atoms in the same order.
quor_core::System source_selection_system(const std::string& path, const std::optional<std::string>& format,
                                          const MoleculeData& molecule) {
    std::string name;
    // A format that is present but blank counts as not given, and the file extension decides
    // instead.
    if (format && !quor_core::trim_ascii(*format).empty()) {
        name = detail::ascii_lower(quor_core::trim_ascii(*format));
    } else {
        const std::string extension = std::filesystem::path(path).extension().string();
        // The extension includes its dot, so a length above one means there is something after it;
        // ".PDB" becomes "pdb".
        if (extension.size() > 1) name = detail::ascii_lower(std::string_view(extension).substr(1));
    }
    // For these formats the file is read again from its path; for every other name, an empty one
    // included, the system is built from the molecule already in memory.
    static constexpr std::string_view kSystemFormats[] = {"pdb", "pdbqt", "gro", "prmtop", "top"};
    if (std::find(std::begin(kSystemFormats), std::end(kSystemFormats), name) != std::end(kSystemFormats))
        return vorn_structure::read_system_auto(path, format).system;
    return vorn_structure::system_from_molecule(molecule);
}

// A trajectory may hold either the whole source or just the selected atoms. With 1000 source and
// 300 mapped atoms, 1000 and 300 are accepted and 500 yields a message. The text is returned, not
// thrown, so the caller decides what a mismatch means.
std::optional<std::string> source_trajectory_atom_mismatch(std::uint64_t trajectory_atoms, std::uint64_t source_atoms,
                                                           std::uint64_t mapped_atoms) {
    if (trajectory_atoms == source_atoms || trajectory_atoms == mapped_atoms) return std::nullopt;
    const std::string held = "source.trajectory has " + std::to_string(trajectory_atoms) + " atoms";
    if (mapped_atoms == source_atoms)
        return held + " where the source coordinates have " + std::to_string(source_atoms);
    return held + ": neither the source's " + std::to_string(source_atoms) + " nor the " + std::to_string(mapped_atoms) +
           " atoms of the source selection";
}

// Reduces the molecule to the selected atoms and renumbers everything that refers to them. Without
// a selection, or when it covers every atom, the molecule returns unchanged, with no warning and
// with selected_out untouched; otherwise the original indices are appended to that list.
MoleculeData apply_source_selection(const agent::CgSourceSection& source, const agent::SourceHandoff& handoff,
                                    MoleculeData molecule, Warnings& warnings, std::vector<std::uint64_t>* selected_out) {
    // selection takes precedence; target_selection is consulted only when it is absent.
    const auto& text = source.selection ? source.selection : source.target_selection;
    if (!text) return molecule;

    std::vector<std::uint64_t> selected;
    {
        // The system lives only inside this block, so the indices are copied out of the selection
        // before it ends. Reading and selecting have separate handlers to tell an unreadable file
        // from a bad selection text.
        quor_core::System system;
        try {
            system = source_selection_system(handoff.coordinates, handoff.format, molecule);
        } catch (const std::exception& e) {
            throw CgError("failed to read source coordinates for selection: " + std::string(e.what()));
        }
        try {
            const auto selection = system.select(*text);
            selected.assign(selection.view().begin(), selection.view().end());
        } catch (const std::exception& e) {
            throw CgError("source selection '" + *text + "' failed: " + std::string(e.what()));
        }
    }
    // Ascending, unique indices keep the atoms in source order and let the position in this list
    // serve as the new atom number. The size comparison below also needs duplicates gone.
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    if (selected.empty()) throw CgError("source selection '" + *text + "' selected no atoms");
    if (selected.size() == molecule.atoms.size()) return molecule;

    // The warning reports the full atom count, so it has to be built before the molecule is moved
    // from.
    warnings.push_back(Json{{"code", "vorn_cg.source_selection_applied"},
                            {"severity", "info"},
                            {"message", "source selection was applied before CG mapping"},
                            {"selection", *text},
                            {"selected_atoms", selected.size()},
                            {"source_atoms", molecule.atoms.size()}});

    if (selected_out != nullptr)
        for (const auto index : selected)
            if (index < molecule.atoms.size()) selected_out->push_back(index);
    std::map<std::uint64_t, std::uint64_t> renumber;
    // Maps old to new indices: a selection {2, 5, 9} gives 2 to 0, 5 to 1 and 9 to 2. A bond 5-9
    // then becomes 1-2, while a bond 2-3 is dropped because 3 has no entry.
    for (std::size_t k = 0; k < selected.size(); ++k) renumber.emplace(selected[k], k);
    MoleculeData out = std::move(molecule);
    std::vector<AtomRecord> atoms;
    atoms.reserve(selected.size());
    for (const auto index : selected)
        if (index < out.atoms.size()) atoms.push_back(std::move(out.atoms[index]));
    out.atoms = std::move(atoms);

    std::vector<BondPair> bonds;
    std::vector<std::string> bond_types;
    // Types belong to bonds by position, so they are filtered along with them only when both lists
    // have the same length; otherwise the type list is left as it was.
    const bool typed = out.bond_types.size() == out.bonds.size();
    for (std::size_t k = 0; k < out.bonds.size(); ++k) {
        const auto a = renumber.find(out.bonds[k].first), b = renumber.find(out.bonds[k].second);
        if (a == renumber.end() || b == renumber.end()) continue;
        bonds.emplace_back(a->second, b->second);
        if (typed) bond_types.push_back(out.bond_types[k]);
    }
    out.bonds = std::move(bonds);
    if (typed) out.bond_types = std::move(bond_types);

    std::vector<std::uint64_t> ter_after;
    // A marker follows its own atom to the new number. If that atom was not selected the marker is
    // dropped, not moved to an earlier kept atom.
    for (const auto index : out.ter_after) {
        const auto found = renumber.find(index);
        if (found != renumber.end()) ter_after.push_back(found->second);
    }
    out.ter_after = std::move(ter_after);
    return out;
}

// Returns no box when there is no CRYST1 record or its numbers describe no cell, but throws when a
// field cannot be parsed, naming that field.
std::optional<Mat3> read_pdb_cryst1_box_vectors(std::string_view text, quor_core::CellsReadAsNone& noted) {
    std::optional<std::string_view> record;
    vorn_common::text::for_each_line(text, [&](std::string_view line) {
        // The check on record makes the first CRYST1 line win; later ones are ignored.
        if (!record && line.size() >= 6 && line.substr(0, 6) == "CRYST1") record = line;
    });
    if (!record) return std::nullopt;

    // Both positions are zero-based and inclusive, so {6, 14} takes nine characters, columns 7 to
    // 15 of the line.
    struct Field {
        std::size_t first, last;
        const char* label;
    };
    static constexpr Field fields[] = {{6, 14, "CRYST1 a"},      {15, 23, "CRYST1 b"},     {24, 32, "CRYST1 c"},
                                       {33, 39, "CRYST1 alpha"}, {40, 46, "CRYST1 beta"}, {47, 53, "CRYST1 gamma"}};
    float v[6];
    for (std::size_t k = 0; k < 6; ++k) {
        const auto& f = fields[k];
        std::string_view piece;
        // A field is read only if the line reaches its last column, so a cut-off number is never
        // taken as a shorter one. For the last field the line must have at least 54 characters.
        if (record->size() > f.last) piece = record->substr(f.first, f.last - f.first + 1);
        const auto value = detail::parse_f32(quor_core::trim_ascii(piece));
        if (!value) throw CgError("invalid " + std::string(f.label) + " field in source PDB CRYST1 record");
        v[k] = *value;
    }
    // Zero edges ("no cell") and numbers that make no cell read as no cell; the refusal is noted
    // for the mapping's warning.
    const auto box = quor_core::cell_read_from_parameters(v[0], v[1], v[2], v[3], v[4], v[5], noted);
    if (!box) return std::nullopt;
    return quor_core::box_rows(*box);
}

// Reads a box only from PDB-type coordinates; another format, or a file name that reveals none,
// means "no box", not an error. The format comes from the handoff if given, else from the
// extension, and is compared in lower case.
std::optional<Mat3> read_source_box_vectors(const agent::SourceHandoff& handoff, quor_core::CellsReadAsNone& noted) {
    std::string format;
    if (handoff.format) {
        format = *handoff.format;
    } else {
        const std::string file = std::filesystem::path(handoff.coordinates).filename().string();
        const auto dot = file.rfind('.');
        // A name without a dot, or with its only dot in front, has no extension. One ending in a
        // dot is caught just below, and "model.pdb.gz" yields "gz", which is not among the
        // accepted formats.
        if (dot == std::string::npos || dot == 0) return std::nullopt;
        format = file.substr(dot + 1);
        if (format.empty()) return std::nullopt;
    }
    format = detail::ascii_lower(format);
    if (format != "pdb" && format != "ent" && format != "brk") return std::nullopt;
    std::ifstream in(handoff.coordinates, std::ios::binary);
    // Once the format says PDB, a file that cannot be opened is an error; returning no box would
    // hide it.
    if (!in) {
        throw CgError("failed to read source coordinates for CRYST1 box: " +
                      std::error_code(errno, std::generic_category()).message());
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return read_pdb_cryst1_box_vectors(text, noted);
}

}  // namespace vorn_cg::source_map
