// Surface plans: bounding box, Shrake-Rupley accessible surface and LCPO.

#include "quor_engine/plans/solvent/surf.hpp"
#include "quor_core/cancel.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include "quor_core/element_tables.hpp"
#include "quor_core/error.hpp"
#include "quor_gpu/context.hpp"
#include "quor_core/math.hpp"
#include "quor_core/spatial_hash.hpp"
#include "quor_core/ascii_text.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

namespace {

// Lower bound on a squared distance, so it cuts in at a separation of about 1.5e-8. The LCPO terms
// divide by the distance, and pairs that coincide must be dropped before that.
constexpr double kSurfTiny = 2.220446049250313e-16;

// Yields the name trimmed and in upper case, which lets the callers compare it with plain
// upper-case literals. An index past the name table, or an id that does not resolve, gives an
// empty string and no error.
std::string atom_name(const System& system, std::size_t atom) {
    const auto ids = system.atom_name_ids();
    if (atom >= ids.size()) return {};
    const auto text = system.resolve(ids[atom]);
    return text ? quor_core::ascii_upper(quor_core::trim_ascii(*text)) : std::string();
}

// The symbol from the atom name: "CL" / "MG" prefixes, else the first character.
std::string symbol_from_name(const System& system, std::size_t atom) {
    const std::string name = atom_name(system, atom);
    if (name.rfind("CL", 0) == 0) return "CL";
    if (name.rfind("MG", 0) == 0) return "MG";
    // "CA" and "CB" both give "C", "CLA" has already left as "CL", and an empty name gives an
    // empty symbol because substr(0, 1) accepts an empty string.
    return name.substr(0, 1);
}

// Symbols without a row in the table take the shared "other" radius, so an empty or unknown symbol
// still gets a value. The two lookups below work the same way.
double gb_table(const std::string& s) {
    namespace et = quor_core::element_tables;
    return quor_core::element_value_or(et::kSurfaceGbRadii, s, et::kSurfaceGbRadiusOther);
}

double parse_table(const std::string& s) {
    namespace et = quor_core::element_tables;
    return quor_core::element_value_or(et::kSurfaceParseRadii, s, et::kSurfaceParseRadiusOther);
}

double surf_covalent_radius(const std::string& s) {
    namespace et = quor_core::element_tables;
    return quor_core::element_value_or(et::kSurfaceCovalentRadii, s, et::kSurfaceCovalentRadiusOther);
}

// One LCPO parameter row: r0 is the bare radius, before offset and probe; p1 weighs the free
// sphere area, and p2 to p4 weigh the three overlap sums in lcpo_frame_area.
struct LcpoType {
    double r0, p1, p2, p3, p4;
};

// Picks the row by symbol first, then by bond counts or the start of the name. `all` counts every
// partner and `heavy` those that are not hydrogen. A methyl carbon (all 4, heavy 1) passes the
// three tests for four partners and gets p1 = 0.77887; a ring carbon with one hydrogen (all 3,
// heavy 2) gets 0.51245.
LcpoType lcpo_type(const std::string& sym, const std::string& name, std::size_t all, std::size_t heavy) {
    const std::string key = name.substr(0, 2);
    if (sym == "C") {
        if (all == 4) {
            if (heavy == 2) return {1.7, 0.56482, -0.19608, -0.0010219, 0.0002658};
            if (heavy == 3) return {1.7, 0.23348, -0.072627, -0.00020079, 0.00007967};
            // A carbon with four heavy partners adds no area of its own, yet it keeps its 1.7
            // radius and so still covers its neighbours.
            if (heavy == 4) return {1.7, 0, 0, 0, 0};
            return {1.7, 0.77887, -0.28063, -0.0012968, 0.00039328};
        }
        if (heavy == 3) return {1.7, 0.070344, -0.019015, -0.000022009, 0.000016875};
        if (heavy == 2) return {1.7, 0.51245, -0.15966, -0.00019781, 0.00016392};
        return {1.7, 0.77887, -0.28063, -0.0012968, 0.00039328};
    }
    if (sym == "N") {
        // The name decides before the counts here: "N3" uses its own three rows, and other
        // nitrogens go by the heavy count alone.
        if (key == "N3") {
            if (heavy == 3) return {1.65, 0.051481, -0.012603, -0.00032006, 0.000024774};
            if (heavy == 2) return {1.65, 0.22599, -0.036648, -0.0012297, 0.000080038};
            return {1.65, 0.078602, -0.29198, -0.0006537, 0.00036247};
        }
        if (heavy == 1) return {1.65, 0.73511, -0.22116, -0.00089148, 0.0002523};
        if (heavy == 2) return {1.65, 0.41102, -0.12254, -0.000075448, 0.00011804};
        if (heavy == 3) return {1.65, 0.062577, -0.017874, -0.00008312, 0.000019849};
        return {1.65, 0.078602, -0.29198, -0.0006537, 0.00036247};
    }
    if (sym == "O") {
        // The order matters: the full name "O" and the "O2" prefix win over the heavy count, so an
        // atom named "O" with two heavy partners still takes this row.
        if (name == "O") return {1.6, 0.68563, -0.1868, -0.00135573, 0.00023743};
        if (key == "O2") return {1.6, 0.88857, -0.33421, -0.0018683, 0.00049372};
        if (heavy == 2) return {1.6, 0.49392, -0.16038, -0.00015512, 0.00016453};
        return {1.6, 0.77914, -0.25262, -0.0016056, 0.00035071};
    }
    if (sym == "F") return {1.47, 0.68563, -0.1868, -0.00135573, 0.00023743};
    if (sym == "P") {
        if (heavy == 4) return {1.9, 0.03873, -0.0089339, 0.0000083582, 0.0000030381};
        return {1.9, 0.3865, -0.18249, -0.0036598, 0.0004264};
    }
    if (sym == "S") {
        if (key == "SH") return {1.9, 0.7722, -0.26393, 0.0010629, 0.0002179};
        return {1.9, 0.54581, -0.19477, -0.0012873, 0.00029247};
    }
    if (sym == "MG") return {1.18, 0.49392, -0.16038, -0.00015512, 0.00016453};
    // A zero row gives no area. With offset 0 and probe 1.4 the inflated radius is 1.4, which a
    // threshold of 2.5 in build_lcpo_workspace keeps out of the neighbour list as well.
    if (sym == "H" || sym == "Z") return {0, 0, 0, 0, 0};
    // Symbols not handled above are treated like the carbon row with two heavy partners.
    return {1.7, 0.51245, -0.15966, -0.00019781, 0.00016392};
}

// Throws at the first index that is not below n; an empty list passes. It has to run before the
// indices are used on per-atom arrays, which are read without a bounds check.
void surf_check_indices(std::span<const std::uint32_t> atoms, std::size_t n, const char* message) {
    for (const std::uint32_t a : atoms)
        if (a >= n) throw TrajError::mismatch(message);
}

// Working copy of a position in double, so that differences and squares do not lose digits in
// single precision.
struct Vec3 {
    double x, y, z;
};

Vec3 pos(const Row4& r) { return {r[0], r[1], r[2]}; }

double dist2(const Vec3& a, const Vec3& b) {
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// For every reported atom, the context atoms whose inflated spheres reach its own (the only ones
// that can bury any of its test points). A cell grid of twice the
// largest radius finds them; non-finite positions fall back to taking every atom.
std::vector<std::vector<std::uint32_t>> burial_candidates(std::span<const Vec3> x, std::span<const double> r,
                                                          std::span<const std::size_t> slots) {
    // `x` and `r` are parallel, one entry per context atom. `slots` and the returned indices are
    // positions in those two, not atom numbers of the system.
    const std::size_t n = x.size();
    std::vector<std::vector<std::uint32_t>> out(slots.size());
    double rmax = 0.0;
    bool finite = true;
    Vec3 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::infinity()};
    // The box starts inside out, from +infinity to -infinity, so the first atom sets both corners.
    Vec3 hi{-lo.x, -lo.y, -lo.z};
    for (std::size_t m = 0; m < n; ++m) {
        rmax = std::max(rmax, r[m]);
        finite = finite && std::isfinite(x[m].x) && std::isfinite(x[m].y) && std::isfinite(x[m].z);
        lo = {std::min(lo.x, x[m].x), std::min(lo.y, x[m].y), std::min(lo.z, x[m].z)};
        hi = {std::max(hi.x, x[m].x), std::max(hi.y, x[m].y), std::max(hi.z, x[m].z)};
    }
    auto may_bury = [&](std::size_t k, std::size_t m) {
        // An atom does not bury itself, and a sphere without a positive radius cannot cover
        // anything. The negated test also drops a NaN radius.
        if (m == k || !(r[m] > 0.0)) return false;
        const double reach = r[k] + r[m];
        return !(dist2(x[k], x[m]) >= reach * reach);  // NaN distances stay candidates
    };
    quor_core::CancelPoll poll(std::uint64_t{1} << 22);  // pairs looked at
    // The grid needs finite corners to compute cell numbers and a positive radius to have a cell
    // width. Below 64 atoms the plain scan over the pairs is used.
    if (!finite || n < 64 || !(rmax > 0.0)) {
        for (std::size_t s = 0; s < slots.size(); ++s)
            for (std::size_t m = (poll.tick(n), 0); m < n; ++m)
                if (may_bury(slots[s], m)) out[s].push_back(static_cast<std::uint32_t>(m));
        return out;
    }
    // Twice the largest radius is at least r[k] + r[m] for every pair, so a sphere that reaches
    // atom k lies in k's cell or one directly beside it. With a largest radius of 3.1 the cell is
    // 6.2 wide. A narrower cell would make the 3 x 3 x 3 search below miss candidates.
    double cell = 2.0 * rmax;
    // Reads `cell` by reference, so the loop below sees the new counts after each doubling. An
    // extent of 20 with cells of 6.2 gives 4 cells; an extent of 0 gives 1. Doubling limits the
    // memory for widely scattered atoms and keeps the search valid, since wider cells still cover
    // the reach.
    auto dim = [&](double extent) { return static_cast<long>(std::floor(extent / cell)) + 1; };
    while (static_cast<double>(dim(hi.x - lo.x)) * dim(hi.y - lo.y) * dim(hi.z - lo.z) > 4e6) cell *= 2.0;
    const long nx = dim(hi.x - lo.x), ny = dim(hi.y - lo.y), nz = dim(hi.z - lo.z);
    // The subtraction of `lo` keeps the indices at or above zero, and the clamp holds an atom on
    // the upper face within the last cell.
    auto cell_of = [&](const Vec3& p) {
        return std::array<long, 3>{std::min(static_cast<long>((p.x - lo.x) / cell), nx - 1),
                                   std::min(static_cast<long>((p.y - lo.y) / cell), ny - 1),
                                   std::min(static_cast<long>((p.z - lo.z) / cell), nz - 1)};
    };
    // Counting sort of the atoms by cell: once filled, cell c owns members[start[c]] up to, but
    // not including, members[start[c + 1]]. The extra entry gives the last cell an end.
    std::vector<std::size_t> start(static_cast<std::size_t>(nx * ny * nz) + 1, 0), members(n);
    std::vector<std::size_t> flat(n);
    for (std::size_t m = 0; m < n; ++m) {
        const auto c = cell_of(x[m]);
        // z runs fastest in this numbering; the lookup in the search loop must use the same
        // formula.
        flat[m] = static_cast<std::size_t>((c[0] * ny + c[1]) * nz + c[2]);
        // Counting one place to the right makes the running sum below turn counts into start
        // positions. Counts of 2, 0, 3 are stored as 0, 2, 0, 3 and become 0, 2, 2, 5.
        ++start[flat[m] + 1];
    }
    for (std::size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
    // A separate write position per cell, because `start` must stay intact for the search.
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t m = 0; m < n; ++m) members[fill[flat[m]]++] = m;  // ascending within each cell
    for (std::size_t s = 0; s < slots.size(); ++s) {
        const std::size_t k = slots[s];
        const auto c = cell_of(x[k]);
        std::uint64_t scanned = 1;
        // The clamped bounds stop at the edge of the grid, so cells at the border look at fewer
        // than 27 cells.
        for (long i = std::max(c[0] - 1, 0L); i <= std::min(c[0] + 1, nx - 1); ++i)
            for (long j = std::max(c[1] - 1, 0L); j <= std::min(c[1] + 1, ny - 1); ++j)
                for (long l = std::max(c[2] - 1, 0L); l <= std::min(c[2] + 1, nz - 1); ++l) {
                    const std::size_t cc = static_cast<std::size_t>((i * ny + j) * nz + l);
                    scanned += start[cc + 1] - start[cc];
                    // Candidates come out cell by cell, not in ascending order overall. sasa_frame
                    // sorts them by distance, so it does not depend on this order.
                    for (std::size_t q = start[cc]; q < start[cc + 1]; ++q)
                        if (may_bury(k, members[q])) out[s].push_back(static_cast<std::uint32_t>(members[q]));
                }
        poll.tick(scanned);
    }
    return out;
}

}  // namespace

// ---- Radii, symbols, sphere points ---------------------------------------------------------------

namespace surf {

// The element stored in the system is used when the covalent table knows it; otherwise the symbol
// is read from the atom name. Bond counting, LCPO typing and the PARSE fallback go through here
// and so agree on the symbol.
std::string atom_symbol(const System& system, std::size_t atom) {
    const std::string element = system.atom_symbol(atom);
    if (quor_core::find_element_row(quor_core::element_tables::kSurfaceCovalentRadii, element)) return element;
    return symbol_from_name(system, atom);
}

// Returns one radius per entry of `atoms`, in the same order, without the probe. Explicit radii
// take precedence over the mode and are matched by position, not by atom number. The offset is
// added in each branch and the result stops at zero: 1.7 with an offset of -0.3 gives 1.4, and
// with -2 it gives 0.
std::vector<double> resolve_radii_with_offset(const System& system, std::span<const std::uint32_t> atoms,
                                              const std::optional<std::vector<float>>& radii, RadiiMode mode,
                                              double offset) {
    std::vector<double> out;
    out.reserve(atoms.size());
    if (radii) {
        if (radii->size() != atoms.size()) throw TrajError::parse("surf radii length must match selected atom count");
        for (const float v : *radii) out.push_back(std::max(static_cast<double>(v) + offset, 0.0));
        return out;
    }
    for (const std::uint32_t a : atoms) {
        double value = 0.0;
        if (mode == RadiiMode::Gb) {
            // Radii carried by the system come first, and the table is the fallback. Here the name
            // is consulted only when the element is empty; an element the table does not know
            // takes the "other" radius, unlike the PARSE branch, which goes through atom_symbol.
            if (a < system.gb_radius().size()) {
                value = system.gb_radius()[a];
            } else {
                const std::string element = system.atom_symbol(a);
                value = gb_table(element.empty() ? symbol_from_name(system, a) : element);
            }
        } else if (mode == RadiiMode::Parse) {
            value = a < system.parse_radius().size() ? system.parse_radius()[a] : parse_table(atom_symbol(system, a));
        } else {
            // The remaining mode has no table to fall back on, so a missing van der Waals radius
            // is an error.
            if (a >= system.vdw_radius().size())
                throw TrajError::parse("vdw radii requested but system does not carry nonbonded vdW radii");
            value = system.vdw_radius()[a];
        }
        out.push_back(std::max(value + offset, 0.0));
    }
    return out;
}

// Spreads n unit vectors over the sphere in a spiral. Each point stands for an equal share of the
// area, which is why sasa_frame can simply count them. Fewer than 8 points are raised to 8.
std::vector<std::array<double, 3>> fibonacci_sphere(std::size_t n) {
    n = std::max<std::size_t>(n, 8);
    std::vector<std::array<double, 3>> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Equal steps in z cut the sphere into bands of equal area, and the half step keeps points
        // off the poles. For n = 8, z runs from 0.875 down to -0.875 in steps of 0.25.
        const double z = 1.0 - 2.0 * (static_cast<double>(i) + 0.5) / static_cast<double>(n);
        // The radius of the circle at height z; the clamp keeps rounding from putting a negative
        // number under the root.
        const double rho = std::sqrt(std::max(1.0 - z * z, 0.0));
        // Each point turns by about 222.5 degrees from the one before, so points of neighbouring
        // bands do not line up.
        const double phi = static_cast<double>(i) * (2.0 * quor_core::kPi<double>) / 1.618033988749895;
        out[i] = {rho * std::cos(phi), rho * std::sin(phi), z};
    }
    return out;
}

// ---- LCPO ----------------------------------------------------------------------------------------

namespace {

// Bond counts for the LCPO typing. A bond list from the file (CONECT records, a topology) counts for
// the atoms it names; atoms it leaves out get their bonds from covalent distances in the reference
// coordinates, towards any atom (so a file listing only its disulfides or a ligand still types the
// rest of the protein as bonded). Bonds between two listed atoms come from the list alone. A water (a
// residue of one oxygen and two hydrogens, with any massless sites) takes distance bonds within itself
// only: a water beside a protein, however close, is not bonded to it. The
// distances are those of the system's reference coordinates, else of the `frame` given (a system made
// from arrays without coordinates takes them from the first frame analysed).
class BondCounter {
public:
    // The counter keeps a reference to the system and a view of the coordinates, so both must
    // outlive it. The constructor does the work once for the whole system, and counts() then only
    // reads. Without reference coordinates and without a frame, the listed bonds are the sole
    // source.
    explicit BondCounter(const System& system, std::span<const Row4> frame = {})
        : system_(system), ref_(reference_rows(system, frame)) {
        const std::size_t n = system.n_atoms();
        radius_.reserve(n);
        hydrogen_.reserve(n);
        for (std::size_t a = 0; a < n; ++a) {
            const std::string symbol = atom_symbol(system, a);
            radius_.push_back(surf_covalent_radius(symbol));
            hydrogen_.push_back(symbol == "H");
        }
        residue_ = quor_core::residue_runs(system.atoms());
        std::vector<int> oxygens, hydrogens, others;
        const auto& masses = system.atoms().masses;
        // A mass of zero marks a site without mass only if some other atom has a positive mass.
        // When no masses are known, that test would wrongly excuse every atom.
        const bool has_masses = std::any_of(masses.begin(), masses.end(), [](float m) { return m > 0.0f; });
        for (std::size_t a = 0; a < n; ++a) {
            const std::uint32_t r = residue_[a];
            // The tallies grow as new residue runs appear, and new entries start at zero.
            if (r >= oxygens.size()) {
                oxygens.resize(r + 1, 0);
                hydrogens.resize(r + 1, 0);
                others.resize(r + 1, 0);
            }
            const std::string symbol = atom_symbol(system, a);
            const bool massless_site = has_masses && a < masses.size() && !(masses[a] > 0.0f);
            // Oxygen and hydrogen are counted before mass is considered. A water with one extra
            // massless site therefore tallies 1 oxygen, 2 hydrogens and 0 others and is still
            // recognised, while an extra atom with mass makes it something else.
            if (symbol == "O")
                ++oxygens[r];
            else if (symbol == "H")
                ++hydrogens[r];
            else if (!massless_site)
                ++others[r];
        }
        water_.resize(oxygens.size());
        for (std::size_t r = 0; r < oxygens.size(); ++r) water_[r] = oxygens[r] == 1 && hydrogens[r] == 2 && others[r] == 0;
        has_bonds_ = !system.bonds().empty();
        listed_.assign(n, 0);
        if (has_bonds_) {
            // An atom counts as listed when the list gives it at least one bond. Atoms without one
            // rely on distances in counts().
            for (std::size_t a = 0; a < n; ++a) listed_[a] = system.bonded_neighbor_count(a, false).value_or(0) > 0;
        }
        // The candidates of the distance test come from cubic cells as wide as the longest bond
        // the radii allow, so the counts take time in step with the atoms, not their square.
        double widest = 0.0;
        for (const double r : radius_) widest = std::max(widest, r);
        // No pair can have a larger limit in bonded_by_distance, so partners lie in the atom's own
        // cell or an adjacent one. The 0.45 here must match the tolerance there.
        limit_ = 2.0 * widest + 0.45;
        cells_ = quor_core::SpatialHash::with_capacity(ref_.size(), static_cast<float>(limit_));
        for (std::size_t m = ref_.size(); m-- > 0;)
            if (finite_row(ref_[m])) cells_.insert(m, point(m));
    }

    // (all partners, heavy partners).
    std::pair<std::size_t, std::size_t> counts(std::size_t atom) const {
        // Starts from the bonds in the list; the search below adds distance bonds to these two
        // numbers.
        std::size_t all = has_bonds_ ? system_.bonded_neighbor_count(atom, false).value_or(0) : 0;
        std::size_t heavy = has_bonds_ ? system_.bonded_neighbor_count(atom, true).value_or(0) : 0;
        // An atom without a usable reference position keeps its listed bonds and gains none by
        // distance.
        if (atom >= ref_.size() || !finite_row(ref_[atom])) return {all, heavy};
        // A listed atom takes distance bonds towards the atoms the list leaves out only.
        const bool towards_unlisted_only = listed_[atom] != 0;
        const quor_core::CellKey home = quor_core::spatial_cell_key(point(atom), cells_.cell_size);
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const quor_core::CellKey key{home[0] + dx, home[1] + dy, home[2] + dz};
                    for (std::size_t m = cells_.head(key); m != quor_core::kSpatialNone; m = cells_.next[m]) {
                        // For a listed atom, partners that are listed too are skipped: the list
                        // has already settled those pairs, and a bond found by distance as well
                        // would be counted twice.
                        if (m == atom || (towards_unlisted_only && listed_[m]) || across_water(atom, m) ||
                            !bonded_by_distance(atom, m))
                            continue;
                        ++all;
                        // Heavy means that the symbol is not exactly "H", so an atom with an
                        // unknown symbol counts as heavy.
                        if (!hydrogen_[m]) ++heavy;
                    }
                }
        return {all, heavy};
    }

private:
    static bool finite_row(const Row4& r) { return std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]); }
    std::array<float, 3> point(std::size_t m) const { return {ref_[m][0], ref_[m][1], ref_[m][2]}; }

    // Two atoms of different residues, one of them a water.
    bool across_water(std::size_t a, std::size_t m) const {
        const std::uint32_t ra = residue_[a], rm = residue_[m];
        return ra != rm && (water_[ra] || water_[rm]);
    }

    // Bonded when the distance is at most the sum of both covalent radii plus 0.45. For radii of
    // 0.76 and 0.31 that is 1.52. Squares are compared, which spares the root.
    bool bonded_by_distance(std::size_t a, std::size_t m) const {
        const Row4& xa = ref_[a];
        const Row4& xm = ref_[m];
        double d2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double d = static_cast<double>(xa[k] - xm[k]);
            d2 += d * d;
        }
        const double limit = radius_[a] + radius_[m] + 0.45;
        return d2 <= limit * limit;
    }

    // The system's own reference coordinates win over the frame, so the typing does not depend on
    // the trajectory when they exist.
    static std::span<const Row4> reference_rows(const System& system, std::span<const Row4> frame) {
        if (system.positions0()) return *system.positions0();
        return frame;
    }

    const System& system_;
    std::span<const Row4> ref_;
    std::vector<double> radius_;  // covalent radius by symbol
    std::vector<char> hydrogen_;  // symbol exactly "H"
    std::vector<std::uint32_t> residue_;  // residue run of every atom
    std::vector<char> water_;             // per residue run: a water
    bool has_bonds_ = false;
    std::vector<char> listed_;
    double limit_ = 0.0;                 // the longest bond the radii allow
    quor_core::SpatialHash cells_;       // every atom with a finite reference position
};

}  // namespace

// Builds a whole BondCounter for one answer, so the cost grows with the system. To type many
// atoms, share one counter as build_lcpo_workspace does. No frame is passed, so without reference
// coordinates the result holds the listed bonds only.
std::size_t inferred_bond_count(const System& system, std::size_t atom, bool heavy_only) {
    if (atom >= system.n_atoms()) return 0;
    const auto [all, heavy] = BondCounter(system).counts(atom);
    return heavy_only ? heavy : all;
}

// Prepares what stays the same from frame to frame: the inflated radii, the parameters of the
// target atoms and a constant area. Of the participants, atoms above the threshold enter the
// neighbour list, and those of them that are also selected become targets. A selected atom outside
// the solute is not visited and adds nothing.
LcpoWorkspace build_lcpo_workspace(const System& system, std::span<const std::uint32_t> selection,
                                   std::optional<std::span<const std::uint32_t>> solute, double offset,
                                   double probe_radius, double threshold, std::span<const Row4> frame) {
    LcpoWorkspace ws;
    const std::size_t n = system.n_atoms();
    std::vector<char> selected(n, 0);
    surf_check_indices(selection, n, "surf selection contains atom index outside system");
    for (const std::uint32_t a : selection) selected[a] = 1;
    // The atoms that take part in the overlaps: the solute when one is given, else the selection
    // itself (as for the point surface), so that the solvent of a solvated system does not bury it.
    std::vector<std::uint32_t> participants;
    if (solute) {
        surf_check_indices(*solute, n, "surf solutemask contains atom index outside system");
        participants.assign(solute->begin(), solute->end());
    } else {
        participants.assign(selection.begin(), selection.end());
    }
    // With the threshold at zero or above, every radius that passes r > t is positive.
    const double t = std::max(threshold, 0.0);
    const BondCounter bonds(system, frame);
    std::size_t done = 0;
    for (const std::uint32_t a : participants) {
        // Typing a large system takes time, so cancellation is checked after each 4096 atoms.
        if (++done % 4096 == 0) quor_core::poll_cancel();
        const auto [all, heavy] = bonds.counts(a);
        const LcpoType type = lcpo_type(atom_symbol(system, a), atom_name(system, a), all, heavy);
        // The offset changes the bare radius, which stops at zero before the probe is added.
        // Carbon with r0 = 1.7, offset 0 and probe 1.4 gives 3.1.
        const double r = std::max(type.r0 + offset, 0.0) + std::max(probe_radius, 0.0);
        if (r > t) {
            ws.neighbour_atoms.push_back(a);
            ws.neighbour_radii.push_back(r);
            // Targets are appended in the same pass as the neighbour atoms and so keep their
            // order. lcpo_frame_area relies on this when it walks both lists with one cursor.
            if (selected[a]) ws.targets.push_back({a, r, type.p1, type.p2, type.p3, type.p4});
        } else if (selected[a]) {
            // A selected atom at or below the threshold takes part in no overlaps. Its free-sphere
            // term does not change with the coordinates, so it is summed here once and added to
            // every frame.
            ws.constant_area += type.p1 * (4.0 * quor_core::kPi<double>) * r * r;
        }
    }
    // Tells process_chunk that typing is done; even a workspace without targets must not be built
    // again.
    ws.built = true;
    return ws;
}

namespace {

// The neighbour atoms of every target, as indices into the neighbour list in ascending order (the
// order the overlap sums run in), with their distances: atoms j with eps < d_ij^2 < (r_i + r_j)^2.
// Cubic cells of the largest reach find them; positions that are not finite make every atom a
// candidate, as a plain scan would.
class LcpoNeighbours {
public:
    // Keeps views of `x` and `r`, which must stay alive and unchanged for as long as find() is
    // called.
    void build(std::span<const Vec3> x, std::span<const double> r) {
        x_ = x;
        r_ = r;
        const std::size_t n = x.size();
        double rmax = 0.0;
        finite_ = true;
        lo_ = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
               std::numeric_limits<double>::infinity()};
        Vec3 hi{-lo_.x, -lo_.y, -lo_.z};
        for (std::size_t m = 0; m < n; ++m) {
            rmax = std::max(rmax, r[m]);
            finite_ = finite_ && std::isfinite(x[m].x) && std::isfinite(x[m].y) && std::isfinite(x[m].z);
            lo_ = {std::min(lo_.x, x[m].x), std::min(lo_.y, x[m].y), std::min(lo_.z, x[m].z)};
            hi = {std::max(hi.x, x[m].x), std::max(hi.y, x[m].y), std::max(hi.z, x[m].z)};
        }
        // Without the grid, find() scans the whole list. Cell numbers need finite positions and a
        // positive, finite cell width.
        grid_ = finite_ && n >= 64 && rmax > 0.0 && std::isfinite(rmax);
        if (!grid_) return;
        // As wide as the longest reach of two spheres, so the cells next to an atom hold its
        // neighbours. Doubling the width later keeps that true.
        cell_ = 2.0 * rmax;
        const auto dim = [&](double extent) { return static_cast<long>(std::floor(extent / cell_)) + 1; };
        // Far-flung atoms: coarser cells keep the grid's size in step with the atom count.
        while (static_cast<double>(dim(hi.x - lo_.x)) * dim(hi.y - lo_.y) * dim(hi.z - lo_.z) >
               8.0 * static_cast<double>(n) + 64.0)
            cell_ *= 2.0;
        nx_ = dim(hi.x - lo_.x);
        ny_ = dim(hi.y - lo_.y);
        nz_ = dim(hi.z - lo_.z);
        start_.assign(static_cast<std::size_t>(nx_ * ny_ * nz_) + 1, 0);
        flat_.resize(n);
        for (std::size_t m = 0; m < n; ++m) {
            const auto c = cell_of(x[m]);
            // x runs fastest here, so that the three cells side by side in x lie next to each
            // other in members_ and find() can read them as one stretch.
            flat_[m] = static_cast<std::size_t>((c[2] * ny_ + c[1]) * nx_ + c[0]);
            ++start_[flat_[m] + 1];
        }
        for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
        fill_.assign(start_.begin(), start_.end() - 1);
        members_.resize(n);
        for (std::size_t m = 0; m < n; ++m) members_[fill_[flat_[m]]++] = static_cast<std::uint32_t>(m);
    }

    // The neighbours of neighbour-list entry `i` (radius ri) into `set` and `d`; returns how many
    // atoms were looked at.
    std::size_t find(std::size_t i, double ri, std::vector<std::uint32_t>& set, std::vector<double>& d) {
        set.clear();
        d.clear();
        const Vec3& xi = x_[i];
        const auto test = [&](std::uint32_t j) {
            if (j == i) return;
            const double d2 = dist2(xi, x_[j]);
            const double reach = ri + r_[j];
            // Spheres that merely touch are not neighbours. A NaN distance fails both comparisons,
            // so an atom with a NaN position has no partners.
            if (d2 > kSurfTiny && d2 < reach * reach) set.push_back(j);
        };
        std::size_t looked = 0;
        if (!grid_) {
            for (std::size_t j = 0; j < x_.size(); ++j) test(static_cast<std::uint32_t>(j));
            looked = x_.size();
        } else {
            const auto c = cell_of(xi);
            for (long z = std::max(c[2] - 1, 0L); z <= std::min(c[2] + 1, nz_ - 1); ++z)
                for (long y = std::max(c[1] - 1, 0L); y <= std::min(c[1] + 1, ny_ - 1); ++y) {
                    // Cells x - 1 .. x + 1 of one row are contiguous.
                    const std::size_t row = static_cast<std::size_t>((z * ny_ + y) * nx_);
                    const std::size_t first = start_[row + static_cast<std::size_t>(std::max(c[0] - 1, 0L))];
                    // The + 1 selects the start of the cell after the last one, which is where
                    // that cell ends.
                    const std::size_t last = start_[row + static_cast<std::size_t>(std::min(c[0] + 1, nx_ - 1)) + 1];
                    for (std::size_t q = first; q < last; ++q) test(members_[q]);
                    looked += last - first;
                }
            // The cells deliver indices out of order. Sorting gives the same sequence as the plain
            // scan, so the floating-point sums add up in the same order on either path.
            std::sort(set.begin(), set.end());
        }
        // Distances are taken after the sort so that they stay aligned with `set`.
        for (const std::uint32_t j : set) d.push_back(std::sqrt(dist2(xi, x_[j])));
        return looked;
    }

private:
    std::array<long, 3> cell_of(const Vec3& p) const {
        return {std::min(static_cast<long>((p.x - lo_.x) / cell_), nx_ - 1),
                std::min(static_cast<long>((p.y - lo_.y) / cell_), ny_ - 1),
                std::min(static_cast<long>((p.z - lo_.z) / cell_), nz_ - 1)};
    }

    std::span<const Vec3> x_;
    std::span<const double> r_;
    bool finite_ = true, grid_ = false;
    Vec3 lo_{};
    double cell_ = 1.0;
    long nx_ = 1, ny_ = 1, nz_ = 1;
    std::vector<std::size_t> start_, fill_, flat_;
    std::vector<std::uint32_t> members_;
};

}  // namespace

// Makes two passes over the frame: the first stores the partners and overlaps of each neighbour
// atom, the second sums the LCPO terms of each target from them. `rows` must be the full frame,
// because it is indexed by atom number. The workspace is not changed.
double lcpo_frame_area(const LcpoWorkspace& ws, std::span<const Row4> rows) {
    const std::size_t nn = ws.neighbour_atoms.size();
    std::vector<Vec3> x(nn);
    for (std::size_t j = 0; j < nn; ++j) x[j] = pos(rows[ws.neighbour_atoms[j]]);
    LcpoNeighbours neighbours;
    neighbours.build(x, ws.neighbour_radii);
    quor_core::CancelPoll poll(std::uint64_t{1} << 22);  // neighbour distances looked at
    // Every neighbour atom's overlapping partners k (ascending) with d_jk and the overlap term
    // A_jk = pi r_j (2 r_j - d_jk - (r_j^2 - r_k^2) / d_jk), once per frame.
    std::vector<std::size_t> first(nn + 1, 0);
    // The partners of atom j occupy positions first[j] to first[j + 1] - 1 in these three parallel
    // arrays.
    std::vector<std::uint32_t> partner;
    std::vector<double> distance, overlap;
    std::vector<std::uint32_t> set;
    std::vector<double> d;
    for (std::size_t j = 0; j < nn; ++j) {
        const double rj = ws.neighbour_radii[j];
        poll.tick(neighbours.find(j, rj, set, d));
        for (std::size_t p = 0; p < set.size(); ++p) {
            const double rk = ws.neighbour_radii[set[p]], djk = d[p];
            partner.push_back(set[p]);
            distance.push_back(djk);
            // The area of sphere j that lies inside sphere k. With both radii 3.1 and a distance
            // of 4 it is pi * 3.1 * 2.2, about 21.4. It is not symmetric: for radii 3.1 and 3.0
            // the larger sphere loses about 19.9 and the smaller about 20.3. Both directions are
            // stored, each under its own atom.
            overlap.push_back(quor_core::kPi<double> * rj * (2.0 * rj - djk - (rj * rj - rk * rk) / djk));
        }
        first[j + 1] = partner.size();
    }
    double total = ws.constant_area;
    // mark[k] == target number + 1: k is a neighbour of that target.
    std::vector<std::size_t> mark(nn, 0);
    // Position of each target in the neighbour list (targets are neighbour atoms, in order).
    std::size_t cursor = 0, stamp = 0;
    for (const LcpoTarget& t : ws.targets) {
        while (ws.neighbour_atoms[cursor] != t.atom) ++cursor;
        const double ri = t.radius;
        const std::size_t b = first[cursor], e = first[cursor + 1];
        // A new stamp makes the marks of earlier targets stale without clearing the array. It is
        // raised before use because `mark` starts at zero.
        ++stamp;
        for (std::size_t p = b; p < e; ++p) mark[partner[p]] = stamp;
        double sum_a = 0.0, sum_b = 0.0, sum_ab = 0.0;
        std::uint64_t looked = 0;
        for (std::size_t p = b; p < e; ++p) {
            const std::size_t j = partner[p];
            const double rj = ws.neighbour_radii[j], dij = distance[p];
            // The area of the target covered by j, by the same formula as the stored overlap, with
            // the factor 2 moved outside the bracket.
            const double aij = (2.0 * quor_core::kPi<double>) * ri * (ri - dij / 2.0 - (ri * ri - rj * rj) / (2.0 * dij));
            // B_j: the overlaps of j with the target's other neighbours, in ascending order.
            double bj = 0.0;
            // The target is not its own partner and carries no current mark, so the part of j that
            // the target itself covers stays out of the sum.
            for (std::size_t q = first[j]; q < first[j + 1]; ++q)
                if (mark[partner[q]] == stamp) bj += overlap[q];
            looked += first[j + 1] - first[j];
            sum_a += aij;
            sum_b += bj;
            sum_ab += aij * bj;
        }
        poll.tick(looked + 1);
        // Free sphere, covered area, overlaps among the neighbours, and their product, each with
        // its fitted weight. For p1 = 0.77887, p2 = -0.28063, radius 3.1 and one neighbour of
        // equal size at distance 4, B is zero and the atom gives 94.06 - 6.01, about 88.0.
        total += t.p1 * (4.0 * quor_core::kPi<double>) * ri * ri + t.p2 * sum_a + t.p3 * sum_b + t.p4 * sum_ab;
    }
    // The fitted pair terms can overshoot on a deeply buried selection (a protein with its water as
    // solute) and take the sum below zero; no surface is smaller than none.
    return std::max(total, 0.0);
}

}  // namespace surf

// ---- SurfPlan ------------------------------------------------------------------------------------

struct SurfGpuState {
    // The selection in the form the GPU context hands out, made once in init and reused for each
    // chunk.
    quor_gpu::GpuSelection selection;
};

SurfPlan::SurfPlan(quor_core::Selection selection, SurfOptions options)
    : selection_(std::move(selection)), opt_(std::move(options)) {}
// The destructor and the moves are defined here, after SurfGpuState, because destroying the owned
// state needs its complete type.
SurfPlan::~SurfPlan() = default;
SurfPlan::SurfPlan(SurfPlan&&) noexcept = default;
SurfPlan& SurfPlan::operator=(SurfPlan&&) noexcept = default;

// The with_ methods work on an expiring plan: they change it in place and move it on, so calls can
// be chained and the plan they were called on must not be used afterwards.
SurfPlan SurfPlan::with_radii(std::optional<std::vector<float>> radii) && {
    opt_.radii = std::move(radii);
    return std::move(*this);
}

SurfPlan SurfPlan::with_n_sphere_points(std::size_t n) && {
    // The same floor as in fibonacci_sphere, so the stored option equals the number of points
    // really used.
    opt_.n_sphere_points = std::max<std::size_t>(n, 8);
    return std::move(*this);
}

SurfPlan SurfPlan::with_solute_selection(std::optional<quor_core::Selection> solute) && {
    opt_.solute_selection = std::move(solute);
    return std::move(*this);
}

// The atoms whose spheres can bury a test point: the solute when given, else the selection. radii_
// runs parallel to this list, and slots_ holds positions in it.
std::span<const std::uint32_t> SurfPlan::context() const {
    return opt_.solute_selection ? opt_.solute_selection->view() : selection_.view();
}

// Offers the selection for reduced reads while init's flag allows it; an empty result means that
// full frames are needed.
std::optional<std::span<const std::uint32_t>> SurfPlan::io_selection() const {
    if (selected_io_) return selection_.view();
    return std::nullopt;
}

// "bbox" and "sasa": the selection, count and list, in every run. "lcpo": the count while the
// selected-reads flag is on (on a new plan; init never sets it for "lcpo"), no list.
executor::ChunkSizing SurfPlan::chunk_sizing() const {
    if (options().algorithm != SurfAlgorithm::Lcpo) return executor::ChunkSizing::count_and_list(selection().view());
    const auto atoms = io_selection();
    return atoms ? executor::ChunkSizing::count(*atoms) : executor::ChunkSizing{};
}

// Must run before chunks are processed. It drops the results and tables of an earlier run, checks
// the options and indices, then prepares what the chosen algorithm needs.
void SurfPlan::init(const System& system, const executor::Device& device) {
    total_.clear();
    atom_area_.clear();
    volume_.clear();
    residue_area_.clear();
    radii_.clear();
    points_.clear();
    slots_.clear();
    residue_ids_.clear();
    residue_of_.clear();
    lcpo_ = {};
    n_frames_ = 0;
    gpu_.reset();
    // Reading only the selected atoms works on the CPU when no solute is given. A solute brings in
    // atoms outside the selection, and LCPO frames are indexed by system atom number.
    selected_io_ = device.gpu() == nullptr && !opt_.solute_selection && opt_.algorithm != SurfAlgorithm::Lcpo;
    if (details() && opt_.algorithm != SurfAlgorithm::Sasa)
        throw TrajError::parse("surface detail output requires the sasa algorithm");
    surf_check_indices(selection_.view(), system.n_atoms(), "surf selection contains atom index outside system");
    if (opt_.solute_selection)
        surf_check_indices(opt_.solute_selection->view(), system.n_atoms(), "surf solutemask contains atom index outside system");
    if (opt_.algorithm == SurfAlgorithm::Lcpo) {
        // LCPO parameters are fitted together with their own radii, so explicit ones are refused
        // rather than ignored.
        if (opt_.radii)
            throw TrajError::parse("lcpo surface uses LCPO atom parameters; custom radii are only supported for sasa");
        std::optional<std::span<const std::uint32_t>> solute;
        if (opt_.solute_selection) solute = opt_.solute_selection->view();
        // Without reference coordinates the bonds the file does not list come from the first frame.
        if (system.positions0() || system.n_atoms() == 0)
            lcpo_ = surf::build_lcpo_workspace(system, selection_.view(), solute, opt_.offset, opt_.probe_radius, opt_.nbrcut);
    } else if (opt_.algorithm == SurfAlgorithm::Sasa) {
        points_ = surf::fibonacci_sphere(opt_.n_sphere_points);
        const auto sel = selection_.view();
        if (opt_.solute_selection) {
            const auto solute = opt_.solute_selection->view();
            for (const std::uint32_t a : sel) {
                const auto it = std::find(solute.begin(), solute.end(), a);
                if (it == solute.end()) throw TrajError::mismatch("surface selection must be contained in solutemask");
                // A slot is the position of a selected atom within the context. With solute {4, 7,
                // 9} and selection {9, 4} the slots are {2, 0}. The output keeps the order of the
                // selection.
                slots_.push_back(static_cast<std::size_t>(it - solute.begin()));
            }
        } else {
            // Without a solute the context is the selection itself, so slot and position coincide.
            for (std::size_t k = 0; k < sel.size(); ++k) slots_.push_back(k);
        }
        // Explicit radii are one per context atom: the solute's when it is given.
        if (opt_.radii && opt_.solute_selection && opt_.radii->size() != context().size())
            throw TrajError::parse("surf radii length must match solute_selection atom count");
        // The probe is not included yet; sasa_frame and the GPU path add it.
        radii_ = surf::resolve_radii_with_offset(system, context(), opt_.radii, opt_.radii_mode, opt_.offset);
        if (opt_.residue_area) {
            // Residues as runs of atoms: numbers that wrap or recur in another chain stay apart.
            const std::vector<std::uint32_t> runs = quor_core::residue_runs(system.atoms());
            std::vector<std::uint32_t> keys;
            for (const std::uint32_t a : sel) {
                // Keyed by run, while the number reported is the residue number of the first
                // selected atom in that run. Numbers can therefore repeat in residue_ids_.
                const std::uint32_t key = runs[a];
                auto it = std::find(keys.begin(), keys.end(), key);
                if (it == keys.end()) {
                    keys.push_back(key);
                    residue_ids_.push_back(system.residue_numbers()[a]);
                    it = keys.end() - 1;
                }
                // Runs parallel to slots_: it gives the output column of each selected atom.
                // Columns follow the order in which residues first appear in the selection.
                residue_of_.push_back(static_cast<std::size_t>(it - keys.begin()));
            }
        }
    }
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        gpu_ = std::make_unique<SurfGpuState>(SurfGpuState{gpu->selection(selection_.view())});
        selected_io_ = false;
    }
}

// Appends one frame of results. With `selected_rows` set, row m is already the m-th context atom,
// which holds only when there is no solute; otherwise the rows are a full frame indexed by atom
// number.
void SurfPlan::sasa_frame(std::span<const Row4> rows, bool selected_rows) {
    const auto ctx = context();
    const std::size_t n = ctx.size();
    const double probe = std::max(static_cast<double>(opt_.probe_radius), 0.0);
    std::vector<double> r(n), r2(n);
    std::vector<Vec3> x(n);
    for (std::size_t m = 0; m < n; ++m) {
        r[m] = std::max(radii_[m] + probe, 0.0);
        r2[m] = r[m] * r[m];
        x[m] = pos(rows[selected_rows ? m : ctx[m]]);
    }
    // The centre of the selected atoms serves as origin for the volume sum. A sampled surface does
    // not close perfectly, so a distant origin would let the volume change with the place of the
    // molecule in space.
    Vec3 c{0, 0, 0};
    for (const std::size_t k : slots_) c = {c.x + x[k].x, c.y + x[k].y, c.z + x[k].z};
    if (!slots_.empty()) {
        const double inv = 1.0 / static_cast<double>(slots_.size());
        c = {c.x * inv, c.y * inv, c.z * inv};
    }
    const auto candidates = burial_candidates(x, r, slots_);
    // At least 1, so that an empty point set does not cause a division by zero.
    const double n_points = static_cast<double>(std::max<std::size_t>(points_.size(), 1));
    double total = 0.0, volume = 0.0;
    std::vector<float> residues(residue_ids_.size(), 0.0f);
    // A candidate m buries the test point x_k + R_k u when |R_k u - d|^2 < R_m^2 with d = x_m - x_k,
    // that is when u . d > (R_k^2 + |d|^2 - R_m^2) / (2 R_k): one dot product per test.
    struct Burier {
        double dx, dy, dz, threshold, d2;
    };
    std::vector<Burier> near;
    quor_core::CancelPoll poll(std::uint64_t{1} << 22);  // point tests, at most
    for (std::size_t s = 0; s < slots_.size(); ++s) {
        const std::size_t k = slots_[s];
        poll.tick((candidates[s].size() + 1) * points_.size());
        double area = 0.0;
        // An atom with zero radius has no surface and would divide by zero below. It still gets
        // its entry of 0, so atom_area_ keeps one value per selected atom.
        if (r[k] > 0.0) {
            // Nearest candidates first, and the one that buried the last point before all others:
            // a buried point is found after a test or two. Which points are buried does not depend
            // on the order.
            near.clear();
            for (const std::uint32_t m : candidates[s]) {
                const double dx = x[m].x - x[k].x, dy = x[m].y - x[k].y, dz = x[m].z - x[k].z;
                const double d2 = dx * dx + dy * dy + dz * dz;
                // Two spheres of radius 3.1 at distance 4 give a threshold of 16 / 6.2, about
                // 2.58. Divided by the distance, that buries directions with a cosine above 0.645,
                // which is about 18 % of the sphere.
                near.push_back({dx, dy, dz, (r2[k] + d2 - r2[m]) / (2.0 * r[k]), d2});
            }
            std::stable_sort(near.begin(), near.end(), [](const Burier& a, const Burier& b) { return a.d2 < b.d2; });
            std::size_t last = 0;
            std::size_t open = 0;
            Vec3 sum{0, 0, 0};
            for (const auto& u : points_) {
                auto buries = [&](const Burier& b) { return u[0] * b.dx + u[1] * b.dy + u[2] * b.dz > b.threshold; };
                // `last` starts at 0, the nearest candidate, and is a valid index whenever `near`
                // is not empty.
                bool buried = !near.empty() && buries(near[last]);
                for (std::size_t q = 0; q < near.size() && !buried; ++q)
                    if (q != last && buries(near[q])) {
                        buried = true;
                        last = q;
                    }
                if (buried) continue;
                ++open;
                // Sums the outward normals of the exposed points, which the volume needs besides
                // their number.
                sum = {sum.x + u[0], sum.y + u[1], sum.z + u[2]};
            }
            // The exposed share of the points times the full sphere: 500 of 1000 points at radius
            // 3.1 give half of 120.8.
            area = static_cast<double>(open) / n_points * (4.0 * quor_core::kPi<double>) * r2[k];
            // Divergence theorem: volume is a third of the surface integral of position times
            // normal. A point at x_k + R u contributes R^2 (R + (x_k - c) . u), and the common
            // factor 4 pi / (3 n_points) follows after the loop. A lone sphere with all points
            // open comes to about 4/3 pi R^3.
            volume += r2[k] * (r[k] * static_cast<double>(open) +
                               ((x[k].x - c.x) * sum.x + (x[k].y - c.y) * sum.y + (x[k].z - c.z) * sum.z));
        }
        total += area;
        if (opt_.atom_area) atom_area_.push_back(static_cast<float>(area));
        if (opt_.residue_area) residues[residue_of_[s]] += static_cast<float>(area);
    }
    total_.push_back(static_cast<float>(total));
    // Each frame appends one block, with the residues in the order of residue_ids_.
    if (opt_.residue_area) residue_area_.insert(residue_area_.end(), residues.begin(), residues.end());
    if (opt_.volume) volume_.push_back(static_cast<float>((4.0 * quor_core::kPi<double>) * volume / (3.0 * n_points)));
}

// Appends the surface area of the axis-aligned box around the atom centres. Radii and probe play
// no part.
void SurfPlan::bbox_frame(std::span<const Row4> rows, bool selected_rows) {
    const auto sel = selection_.view();
    const std::size_t n = selected_rows ? rows.size() : sel.size();
    // An empty selection still records a value, so the series keeps one entry per frame.
    if (n == 0) {
        total_.push_back(0.0f);
        return;
    }
    double lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::numeric_limits<double>::infinity();
        hi[k] = -lo[k];
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Row4& row = rows[selected_rows ? i : sel[i]];
        for (int k = 0; k < 3; ++k) {
            // std::min and std::max keep the first argument when the second is NaN, so NaN
            // coordinates are passed over.
            lo[k] = std::min(lo[k], static_cast<double>(row[k]));
            hi[k] = std::max(hi[k], static_cast<double>(row[k]));
        }
    }
    // If no coordinate on an axis was usable, hi - lo is -infinity, and the clamp turns it into 0.
    const double dx = std::max(hi[0] - lo[0], 0.0), dy = std::max(hi[1] - lo[1], 0.0), dz = std::max(hi[2] - lo[2], 0.0);
    // Six faces in three pairs: a box of 2 x 3 x 4 gives 2 * (6 + 12 + 8) = 52.
    total_.push_back(static_cast<float>(2.0 * (dx * dy + dy * dz + dx * dz)));
}

// Handles full-frame chunks. Whichever path runs, it must append one total per frame and advance
// n_frames_ by the same number.
void SurfPlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device& device) {
    const quor_gpu::GpuContext* gpu = device.gpu();
    if (gpu && gpu_ && opt_.algorithm == SurfAlgorithm::Bbox) {
        const auto v = gpu->bbox_area(quor_gpu::convert_coords(chunk.coords), chunk.n_atoms, chunk.n_frames,
                                      gpu_->selection);
        total_.insert(total_.end(), v.begin(), v.end());
        n_frames_ += chunk.n_frames;
        return;
    }
    // The device returns totals only, so runs with details or a solute fall through to the CPU
    // loop below.
    if (gpu && gpu_ && opt_.algorithm == SurfAlgorithm::Sasa && !details() && !opt_.solute_selection) {
        // With nothing selected the totals are zero, and the device is not called.
        if (selection_.size() == 0) {
            total_.insert(total_.end(), chunk.n_frames, 0.0f);
        } else if (chunk.n_frames > 0) {
            const double probe = std::max(static_cast<double>(opt_.probe_radius), 0.0);
            std::vector<float> radii;
            // Same inflation as in sasa_frame: probe added, stopped at zero, then narrowed to
            // float for the device.
            for (const double b : radii_) radii.push_back(static_cast<float>(std::max(b + probe, 0.0)));
            std::vector<quor_gpu::Float4> points;
            for (const auto& u : points_)
                points.push_back({static_cast<float>(u[0]), static_cast<float>(u[1]), static_cast<float>(u[2]), 0.0f});
            const auto v = gpu->sasa_approx(quor_gpu::convert_coords(chunk.coords), chunk.n_atoms, chunk.n_frames,
                                            gpu_->selection, radii, points);
            total_.insert(total_.end(), v.begin(), v.end());
        }
        n_frames_ += chunk.n_frames;
        return;
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const std::span<const Row4> rows = chunk.frame(f);
        if (opt_.algorithm == SurfAlgorithm::Lcpo) {
            // Reached when init found no reference coordinates. The first frame then decides the
            // bonds, and the typing stays fixed for the frames after it.
            if (!lcpo_.built) {
                std::optional<std::span<const std::uint32_t>> solute;
                if (opt_.solute_selection) solute = opt_.solute_selection->view();
                lcpo_ = surf::build_lcpo_workspace(system, selection_.view(), solute, opt_.offset, opt_.probe_radius,
                                                   opt_.nbrcut, rows);
            }
            total_.push_back(static_cast<float>(surf::lcpo_frame_area(lcpo_, rows)));
        } else if (opt_.algorithm == SurfAlgorithm::Sasa) {
            sasa_frame(rows, false);
        } else {
            bbox_frame(rows, false);
        }
        ++n_frames_;
    }
}

// Handles chunks that hold just the selected atoms. The checks come before any frame is processed,
// so a mismatch leaves the results untouched.
void SurfPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t> atoms, const System&,
                                      const executor::Device&) {
    if (opt_.algorithm == SurfAlgorithm::Lcpo) throw TrajError::mismatch("lcpo surface requires full-frame coordinates");
    if (!selected_io_) throw TrajError::mismatch("surface selected chunk received while selected IO is disabled");
    const auto sel = selection_.view();
    // The order must match as well as the members, because radii and slots are tied to rows by
    // position alone.
    if (atoms.size() != sel.size() || !std::equal(atoms.begin(), atoms.end(), sel.begin()))
        throw TrajError::mismatch("surface selected chunk does not match expected selection");
    if (chunk.n_atoms != sel.size())
        throw TrajError::mismatch("surface selected chunk atom count does not match selection");
    if (opt_.algorithm == SurfAlgorithm::Sasa && radii_.size() != sel.size())
        throw TrajError::mismatch("surface selected radii length does not match selection");
    if (opt_.algorithm == SurfAlgorithm::Sasa && points_.empty()) points_ = surf::fibonacci_sphere(opt_.n_sphere_points);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        if (opt_.algorithm == SurfAlgorithm::Sasa) {
            sasa_frame(chunk.frame(f), true);
        } else {
            bbox_frame(chunk.frame(f), true);
        }
        ++n_frames_;
    }
}

executor::PlanOutput SurfPlan::finalize() {
    // Taking the results leaves the plan's vectors empty. Without details, the output is the plain
    // series of totals.
    if (!details()) return executor::Series{std::exchange(total_, {})};
    executor::SurfaceOutput out;
    // The number of frames is read from total_, so this has to come before total_ is moved out
    // below.
    out.n_frames = total_.size();
    out.n_atoms = selection_.size();
    out.n_residues = residue_ids_.size();
    out.total_area = std::exchange(total_, {});
    out.atom_area = std::exchange(atom_area_, {});
    out.volume = std::exchange(volume_, {});
    out.residue_area = std::exchange(residue_area_, {});
    // Copied, not moved: the ids belong to the setup made by init, not to the results of the run.
    if (opt_.residue_area) out.residue_ids = residue_ids_;
    out.with_atom_area = opt_.atom_area;
    out.with_volume = opt_.volume;
    out.with_residue_area = opt_.residue_area;
    return out;
}

MolSurfPlan::MolSurfPlan(quor_core::Selection selection, SurfOptions options)
    : inner_([&] {
          if (options.algorithm == SurfAlgorithm::Lcpo) throw TrajError::parse("algorithm must be 'bbox' or 'sasa'");
          options.nbrcut = 2.5f;
          return SurfPlan(std::move(selection), std::move(options));
      }()) {}

}  // namespace quor_engine::plans
