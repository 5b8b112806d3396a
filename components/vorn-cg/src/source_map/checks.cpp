// Checks of a source before it is mapped: a periodic cell that cannot serve it, residues that no
// bead can hold, and the atom budget.

#include "vorn_cg/source_map/mapping.hpp"

#include "quor_core/geometry.hpp"
#include "quor_core/unit_cell.hpp"
#include "vorn_cg/model/molecule.hpp"
#include "vorn_common/text_util.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace vorn_cg::source_map {

namespace {

constexpr double kRadToDeg = 57.29577951308232;

using quor_core::cross;
using quor_core::dot;
using quor_core::Vec3d;

double norm(const Vec3d& v) { return std::sqrt(dot(v, v)); }

double angle_degrees(const Vec3d& a, const Vec3d& b) {
    const double n = norm(a) * norm(b);
    if (!(n > 0.0)) return 0.0;
    return std::acos(std::clamp(dot(a, b) / n, -1.0, 1.0)) * kRadToDeg;
}

// Rounded to 1e-3 for the report.
double rounded(double v) { return std::isfinite(v) ? std::round(v * 1000.0) / 1000.0 : v; }

}  // namespace

std::optional<Json> unusable_source_cell(const Mat3& box, const std::vector<AtomRecord>& atoms, std::string_view origin) {
    quor_core::Mat3d v{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) v[r][c] = box[r][c];
    const double a = norm(v[0]), b = norm(v[1]), c = norm(v[2]);
    const double alpha = angle_degrees(v[1], v[2]), beta = angle_degrees(v[0], v[2]), gamma = angle_degrees(v[0], v[1]);
    Json warning{{"code", "vorn_cg.source_cell_ignored"},
                 {"severity", "warning"},
                 {"cell_source", std::string(origin)},
                 {"cell_lengths_angstrom", {rounded(a), rounded(b), rounded(c)}},
                 {"cell_angles_degrees", {rounded(alpha), rounded(beta), rounded(gamma)}}};
    if (quor_core::is_placeholder_cell(a, b, c, alpha, beta, gamma)) {
        warning["reason"] = "placeholder_cell";
        warning["message"] =
            "the source's unit cell of 1 x 1 x 1 A is the PDB placeholder for a structure without one; the source is "
            "mapped without a periodic box";
        return warning;
    }
    // The perpendicular widths of the cell; the minimum image finds a bond of length d only when
    // every width exceeds 2 d.
    const double volume = std::fabs(dot(v[0], cross(v[1], v[2])));
    double width = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k) {
        const double face = norm(cross(v[(k + 1) % 3], v[(k + 2) % 3]));
        width = std::min(width, face > 0.0 ? volume / face : 0.0);
    }
    float radius = 0.0f;
    for (const auto& atom : atoms) radius = std::max(radius, covalent_radius_angstrom(source_atom_element(atom)));
    const double longest_bond = std::max(2.0 * radius + 0.45, 0.4);
    if (std::isfinite(width) && width >= 2.0 * longest_bond) return std::nullopt;
    warning["reason"] = "cell_too_small";
    warning["smallest_width_angstrom"] = rounded(std::isfinite(width) ? width : 0.0);
    warning["required_width_angstrom"] = rounded(2.0 * longest_bond);
    warning["message"] =
        "the source's unit cell is too small to hold its bonds (its smallest width is less than twice the longest bond "
        "between its elements); the source is mapped without a periodic box";
    return warning;
}

bool bead_can_hold(const AtomRecord& atom) { return symbol_to_atomic_number(source_atom_element(atom)) >= 2; }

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

BeadlessResidues beadless_residue_report(const std::vector<AtomRecord>& atoms, const std::vector<SourceResidue>& residues,
                                         const std::vector<std::size_t>& beadless,
                                         const std::optional<std::string>& selection) {
    BeadlessResidues out;
    out.residues = Json::array();
    std::set<std::size_t> flagged(beadless.begin(), beadless.end());
    // A name every residue of which is flagged is left out by name; other residues one by one.
    std::map<std::string, bool> whole_name;
    for (std::size_t r = 0; r < residues.size(); ++r) {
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
        if (k < kListed) {
            if (!listed.empty()) listed += ", ";
            std::string element_list;
            for (const auto& e : elements) element_list += (element_list.empty() ? "" : " ") + e;
            listed += residue.resname + " (chain " + chain_text(residue.chain) + ", residue " + std::to_string(residue.resid) +
                      ", elements " + element_list + ")";
        }
        if (whole_name.at(residue.resname)) {
            if (std::find(names.begin(), names.end(), residue.resname) == names.end()) names.push_back(residue.resname);
        } else {
            std::string term = "(resname " + residue.resname + " and resid " + std::to_string(residue.resid);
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
    if (terms.size() > 1) left_out = "(" + left_out + ")";
    out.selection = selection && !vorn_common::text::trim(*selection).empty() ? "(" + *selection + ") and not " + left_out
                                                                                 : "not " + left_out;
    out.message = "source residues hold no atom that a coarse-grained bead can hold (beads hold C, N, O, F, P, S, Cl, "
                  "Br and I): " +
                  listed + "; leave them out with the source selection \"" + out.selection + "\"";
    return out;
}

std::optional<std::string> source_atom_budget_error(std::string_view field, std::string_view path, std::uint64_t atoms) {
    if (atoms <= kMaxSourceAtoms) return std::nullopt;
    return std::string(field) + ": " + std::string(path) + " holds " + std::to_string(atoms) +
           " atoms, more than the budget of " + std::to_string(kMaxSourceAtoms) + " atoms for a source structure";
}

}  // namespace vorn_cg::source_map
