// Checks of a source before it is mapped: a periodic cell that cannot serve it, residues that no
// bead can hold, and the atom budget.

#include "vorn_cg/source_map/mapping.hpp"

#include "quor_core/geometry.hpp"
#include "quor_core/unit_cell.hpp"
#include "vorn_cg/model/molecule.hpp"
#include "vorn_common/text_util.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include "quor_core/math.hpp"

namespace vorn_cg::source_map {

namespace {

using quor_core::cross;
using quor_core::dot;
using quor_core::Vec3d;

// A zero-length vector, or a NaN in either one, fails the n > 0 test and gives 0 degrees instead
// of a division by zero. The clamp matters for parallel vectors: rounding can push the cosine
// slightly past 1, where acos would return NaN.
double checks_angle_degrees(const Vec3d& a, const Vec3d& b) {
    const double n = quor_core::norm(a) * quor_core::norm(b);
    if (!(n > 0.0)) return 0.0;
    return std::acos(std::clamp(dot(a, b) / n, -1.0, 1.0)) * quor_core::kRadToDeg<double>;
}

// Rounded to 1e-3 for the report.
double rounded(double v) { return std::isfinite(v) ? std::round(v * 1000.0) / 1000.0 : v; }

}  // namespace

namespace {

// The cell's vectors, its perpendicular widths with the unit normals of its face pairs, and the
// start of the "vorn_cg.source_cell_ignored" warning that describes it.
struct CellShape {
    quor_core::Mat3d vectors{};
    std::array<double, 3> widths{};
    // Entry k belongs to the face pair spanned by the other two vectors, as does widths[k]. Both
    // stay zero when those two vectors are parallel or zero.
    std::array<Vec3d, 3> normals{};
    std::array<double, 6> lengths_and_angles{};  // a, b, c, alpha, beta, gamma
    // Holds code, severity, origin and cell dimensions only; the check that rejects the cell adds
    // the reason and the message.
    Json warning;
};

// Rows of box are the cell vectors. Nothing is judged here: a flat or zero cell still yields a
// shape, with widths of 0 that the callers' comparisons then reject.
CellShape cell_shape(const Mat3& box, std::string_view origin) {
    CellShape out;
    auto& v = out.vectors;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) v[r][c] = box[r][c];
    const double a = quor_core::norm(v[0]), b = quor_core::norm(v[1]), c = quor_core::norm(v[2]);
    const double alpha = checks_angle_degrees(v[1], v[2]), beta = checks_angle_degrees(v[0], v[2]), gamma = checks_angle_degrees(v[0], v[1]);
    out.lengths_and_angles = {a, b, c, alpha, beta, gamma};
    const double volume = std::fabs(dot(v[0], cross(v[1], v[2])));
    for (int k = 0; k < 3; ++k) {
        // The indices wrap, so k = 1 crosses vectors 2 and 0. Volume over face area is the
        // distance between the two faces, which in a skewed cell is shorter than the edge: with a
        // = (10, 0, 0), b = (5, 8, 0) and c = (0, 0, 10) the volume is 800, the b-c face about
        // 94.3, and the first width about 8.48 although a is 10 long.
        const Vec3d face = cross(v[(k + 1) % 3], v[(k + 2) % 3]);
        const double area = quor_core::norm(face);
        out.widths[k] = area > 0.0 ? volume / area : 0.0;
        out.normals[k] = area > 0.0 ? Vec3d{face[0] / area, face[1] / area, face[2] / area} : Vec3d{0.0, 0.0, 0.0};
    }
    out.warning = Json{{"code", "vorn_cg.source_cell_ignored"},
                       {"severity", "warning"},
                       {"cell_source", std::string(origin)},
                       {"cell_lengths_angstrom", {rounded(a), rounded(b), rounded(c)}},
                       {"cell_angles_degrees", {rounded(alpha), rounded(beta), rounded(gamma)}}};
    return out;
}

// The longest bond the distance rule admits between the atoms' elements, a metal's within its
// residue included.
double longest_bond(const std::vector<AtomRecord>& atoms) {
    float radius = 0.0f, metal = 0.0f;
    for (const auto& atom : atoms) {
        const std::string element = source_atom_element(atom);
        radius = std::max(radius, covalent_radius_angstrom(element));
        metal = std::max(metal, residue_metal_radius_angstrom(element));
    }
    // The widest atom is paired with either a second one like it or the largest metal radius,
    // whichever reaches further. With a largest radius of 0.8 and no larger metal, this gives 1.6
    // and the function returns 1.6 + 0.45 = 2.05. Without atoms, or with radii of 0 throughout, it
    // returns 0.45.
    const double reach = radius > 0.0f ? double(radius) + std::max(radius, metal) : 0.0;
    return std::max(reach + 0.45, 0.4);
}

}  // namespace

// An empty result means that the cell passed both tests here; otherwise the finished warning is
// returned. Residue extents are not looked at, which is left to residue_exceeding_cell.
std::optional<Json> unusable_source_cell(const Mat3& box, const std::vector<AtomRecord>& atoms, std::string_view origin) {
    CellShape cell = cell_shape(box, origin);
    Json& warning = cell.warning;
    const auto& [a, b, c, alpha, beta, gamma] = cell.lengths_and_angles;
    // Tested before the widths, because a cell of 1 x 1 x 1 would also fail the width test and be
    // reported as too small rather than as a placeholder.
    if (quor_core::is_placeholder_cell(a, b, c, alpha, beta, gamma)) {
        warning["reason"] = "placeholder_cell";
        warning["message"] =
            "the source's unit cell of 1 x 1 x 1 A is the PDB placeholder for a structure without one; the source is "
            "mapped without a periodic box";
        return warning;
    }
    // The minimum image finds a bond of length d only when every width exceeds 2 d.
    const double width = *std::min_element(cell.widths.begin(), cell.widths.end());
    const double bond = longest_bond(atoms);
    // With a longest bond of 2.05 the smallest width must reach 4.1. A non-finite smallest width
    // is rejected as well and reported as 0.
    if (std::isfinite(width) && width >= 2.0 * bond) return std::nullopt;
    warning["reason"] = "cell_too_small";
    warning["smallest_width_angstrom"] = rounded(std::isfinite(width) ? width : 0.0);
    warning["required_width_angstrom"] = rounded(2.0 * bond);
    warning["message"] =
        "the source's unit cell is too small to hold its bonds (its smallest width is less than twice the longest bond "
        "between its elements); the source is mapped without a periodic box";
    return warning;
}

// Serves the case where there are no cell dimensions to report, so the length and angle fields are
// absent. It shares its code with the other cell warnings, and the reason tells them apart. The
// refusal text opens the message and is continued after a semicolon, so it should not end in a
// full stop.
Json refused_source_cell(std::string_view refusal, std::string_view origin) {
    return Json{{"code", "vorn_cg.source_cell_ignored"},
                {"severity", "warning"},
                {"cell_source", std::string(origin)},
                {"reason", "no_cell"},
                {"message", std::string(refusal) + "; the source is mapped without a periodic box"}};
}

// Positions must already have each residue whole: one split across a boundary would show an extent
// close to the full cell and be reported wrongly. The search stops at the first residue that does
// not fit, so the warning names just that one.
std::optional<Json> residue_exceeding_cell(const Mat3& box, const std::vector<AtomRecord>& atoms,
                                           const std::vector<SourceResidue>& residues, std::string_view origin) {
    CellShape cell = cell_shape(box, origin);
    const double bond = longest_bond(atoms);
    for (const auto& residue : residues) {
        // A residue's copy lies one cell vector away; every cell vector crosses at least one face
        // pair by a whole width, so the copy is further than a bond from the residue when the
        // residue's extent across every face pair leaves more than a bond of the width.
        for (int k = 0; k < 3; ++k) {
            // The inverted start values mark a residue without usable atoms: hi stays below lo,
            // and the test after the loop skips it.
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            for (const auto a : residue.atom_indices) {
                if (a >= atoms.size()) continue;
                const auto& p = atoms[a].position;
                // Projecting on the unit normal measures the extent in the same direction as the
                // width, which keeps the comparison valid in skewed cells.
                const double along = dot(Vec3d{p[0], p[1], p[2]}, cell.normals[k]);
                lo = std::min(lo, along);
                hi = std::max(hi, along);
            }
            // With a width of 10 and a longest bond of 2, an extent of 7.5 passes (9.5 < 10) while
            // 8.5 is reported with a required width of 10.5. A flat cell has zero normals and
            // widths, so the extent is 0 and the bond alone already exceeds the width.
            if (!(hi >= lo) || hi - lo + bond < cell.widths[k]) continue;
            Json& warning = cell.warning;
            warning["reason"] = "cell_too_small";
            warning["smallest_width_angstrom"] = rounded(cell.widths[k]);
            warning["required_width_angstrom"] = rounded(hi - lo + bond);
            warning["residue"] = Json{{"resname", residue.resname}, {"chain", chain_text(residue.chain)}, {"resid", residue.resid}};
            warning["message"] = "the source's unit cell is too small to hold its residue " + residue.resname + " " +
                                 std::to_string(residue.resid) +
                                 " (the residue, made whole, and its next periodic image come closer than a bond); the "
                                 "source is mapped without a periodic box";
            return warning;
        }
    }
    return std::nullopt;
}

// Hydrogen, atomic number 1, falls below the threshold, so a residue made of hydrogens alone
// counts as beadless.
bool bead_can_hold(const AtomRecord& atom) { return symbol_to_atomic_number(source_atom_element(atom)) >= 2; }

// Returns ascending indices into residues, the form beadless_residue_report takes. One atom that a
// bead can hold is enough to keep a residue; a residue with no atoms, or only out-of-range
// indices, is listed.
std::vector<std::size_t> beadless_residues(const std::vector<AtomRecord>& atoms, const std::vector<SourceResidue>& residues) {
    std::vector<std::size_t> out;
    for (std::size_t r = 0; r < residues.size(); ++r) {
        const auto& members = residues[r].atom_indices;
        const bool held = std::any_of(members.begin(), members.end(),
                                      [&](std::uint64_t a) { return a < atoms.size() && bead_can_hold(atoms[a]); });
        if (!held) out.push_back(r);
    }
    return out;
}

// Builds three things from the flagged residues: a JSON entry for each, a selection that leaves
// them out, and a message quoting that selection. Entries of beadless must be valid indices into
// residues, since they are used unchecked.
BeadlessResidues beadless_residue_report(const std::vector<AtomRecord>& atoms, const std::vector<SourceResidue>& residues,
                                         const std::vector<std::size_t>& beadless,
                                         const std::optional<std::string>& selection) {
    BeadlessResidues out;
    out.residues = Json::array();
    std::set<std::size_t> flagged(beadless.begin(), beadless.end());
    // A name every residue of which is flagged is left out by name; other residues one by one.
    std::map<std::string, bool> whole_name;
    for (std::size_t r = 0; r < residues.size(); ++r) {
        // Each name starts as wholly flagged, and a single unflagged residue clears it for good.
        // This covers all residues, so the later whole_name.at() finds every name.
        const auto [at, fresh] = whole_name.try_emplace(residues[r].resname, true);
        if (!flagged.contains(r)) at->second = false;
    }
    std::vector<std::string> names, single;
    std::string listed;
    constexpr std::size_t kListed = 10;
    for (std::size_t k = 0; k < beadless.size(); ++k) {
        const auto& residue = residues[beadless[k]];
        std::set<std::string> elements;
        char32_t chain = U' ';
        for (const auto a : residue.atom_indices) {
            if (a >= atoms.size()) continue;
            elements.insert(source_atom_element(atoms[a]));
            chain = atoms[a].chain;
        }
        out.residues.push_back(Json{{"resname", residue.resname},
                                    {"chain", chain_text(residue.chain)},
                                    {"resid", residue.resid},
                                    {"elements", std::vector<std::string>(elements.begin(), elements.end())}});
        // Only the message text is capped: for 12 residues it lists 10 and adds "and 2 more",
        // while the JSON array and the selection still cover all 12.
        if (k < kListed) {
            if (!listed.empty()) listed += ", ";
            std::string element_list;
            for (const auto& e : elements) element_list += (element_list.empty() ? "" : " ") + e;
            listed += residue.resname + " (chain " + chain_text(residue.chain) + ", residue " + std::to_string(residue.resid) +
                      ", elements " + element_list + ")";
        }
        if (whole_name.at(residue.resname)) {
            // Several residues can share a name, so it is added once, in order of first
            // appearance.
            if (std::find(names.begin(), names.end(), residue.resname) == names.end()) names.push_back(residue.resname);
        } else {
            std::string term = "(resname " + residue.resname + " and resid " + std::to_string(residue.resid);
            // A blank chain is left out of the term, which then matches on name and number alone.
            if (chain != U' ') term += " and chain " + chain_text(chain);
            single.push_back(term + ")");
        }
    }
    if (beadless.size() > kListed) listed += " and " + std::to_string(beadless.size() - kListed) + " more";
    std::vector<std::string> terms;
    if (!names.empty()) {
        std::string term = "resname";
        for (const auto& n : names) term += " " + n;
        terms.push_back(std::move(term));
    }
    terms.insert(terms.end(), single.begin(), single.end());
    std::string left_out;
    for (const auto& t : terms) left_out += (left_out.empty() ? "" : " or ") + t;
    // "not" binds tighter than "or", so several terms need parentheses. If both H2 residues are
    // flagged but only residue 5 of two LIG, the result is "not (resname H2 or (resname LIG and
    // resid 5 and chain A))".
    if (terms.size() > 1) left_out = "(" + left_out + ")";
    // The caller's selection is parenthesised too, so that an "or" inside it cannot escape the
    // exclusion. A selection of blanks counts as none.
    out.selection = selection && !quor_core::trim_ascii(*selection).empty() ? "(" + *selection + ") and not " + left_out
                                                                                 : "not " + left_out;
    out.message = "source residues hold no atom that a coarse-grained bead can hold (beads hold C, N, O, F, P, S, Cl, "
                  "Br and I): " +
                  listed + "; leave them out with the source selection \"" + out.selection + "\"";
    return out;
}

// The budget is inclusive: exactly kMaxSourceAtoms atoms pass. An empty result means within
// budget; otherwise the text starts with the field, so the reader can tell which input to change.
std::optional<std::string> source_atom_budget_error(std::string_view field, std::string_view path, std::uint64_t atoms) {
    if (atoms <= kMaxSourceAtoms) return std::nullopt;
    return std::string(field) + ": " + std::string(path) + " holds " + std::to_string(atoms) +
           " atoms, more than the budget of " + std::to_string(kMaxSourceAtoms) + " atoms for a source structure";
}

}  // namespace vorn_cg::source_map
