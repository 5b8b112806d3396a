/*
 * Turns a bead mapping with its bonded statistics or grouped targets into topology text and the
 * JSON documents that describe it. A term's value and force start from its sampled mean and
 * spread, and a tuning report may replace them by name, so the topology rows and the parameter map
 * share the same name and value functions. Rows are first written for one molecule type with
 * 1-based bead numbers; split_molecule_types then cuts that text into one type per connected part
 * and records where each bead went, which the parameter map reads. The closing functions measure
 * bonded terms on a single structure, to give targets without a sampled trajectory.
 */
#include "vorn_cg/agent/render/render.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "quor_core/ascii_text.hpp"
#include "quor_core/math.hpp"
#include "source_map/util.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/source_map/mapping.hpp"
#include "vorn_common/text_util.hpp"

namespace vorn_cg::agent {

namespace {

using Json = nlohmann::json;

// The tests compare plain ranges and ignore the locale. Bytes of multi-byte characters fail them,
// so labels and names come out the same on each machine.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_alpha(c) || ascii_digit(c); }

// Number of UTF-8 code points (continuation bytes not counted).
std::size_t char_count(std::string_view text) {
    // The two bytes of "é" count as one: the second matches the bit pattern 10xxxxxx and is
    // skipped.
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// max(value, floor) where a NaN value yields the floor.
double floored(double value, double floor) { return value > floor ? value : floor; }

// A NaN passes through both comparisons unchanged, so the force functions below remove it first
// with floored.
double clamped(double value, double lo, double hi) { return std::min(std::max(value, lo), hi); }

// A narrow distribution gives a stiff bond: the force is one over the squared spread. A spread of
// 0.1 gives 100, and 2 gives 0.25, which is raised to 1. Zero or NaN is taken as 0.02, giving
// 2500.
double bond_force_from_std(double std) {
    const double s = floored(std, 0.02);
    return clamped(1.0 / (s * s), 1.0, 5000.0);
}
double angle_force_from_std(double std) {
    const double s = floored(std, 1.0);
    return clamped(10000.0 / (s * s), 1.0, 500.0);
}
// Ten times softer than the angle rule before clamping: a spread of 10 degrees gives 10. A spread
// of 1 or less gives the limit of 100, and a very wide one ends at 0.1.
double dihedral_force_from_std(double std) {
    const double s = floored(std, 1.0);
    return clamped(1000.0 / (s * s), 0.1, 100.0);
}

// Visits the report's pairs in order: a value-name match sets the value, else a force-name match
// sets the force.
void apply_overrides(const OptimizationReport* report, const std::optional<std::string>& value_name,
                     const std::optional<std::string>& force_name, double& value, double& force) {
    // No report means no tuning, and the values derived from the statistics stand.
    if (report == nullptr) return;
    for (const auto& [name, v] : report->best_parameters) {
        // An absent name matches nothing, which is how constraints keep their force. If a name
        // occurs twice in the report, the later entry wins.
        if (value_name && name == *value_name)
            value = v;
        else if (force_name && name == *force_name)
            force = v;
    }
}

// The separator keeps index lists apart: {1, 12} gives "1_12" and {11, 2} gives "11_2", which
// would otherwise both read "112".
std::string join_indices(std::initializer_list<std::uint64_t> indices) {
    std::string out;
    for (const auto i : indices) {
        if (!out.empty()) out += '_';
        out += std::to_string(i);
    }
    return out;
}

// The number of beads a term of this kind needs. Code that indexes a member tuple compares its
// size with this first, since members are lists of free length.
std::size_t arity(ReferenceTermKind kind) {
    switch (kind) {
        case ReferenceTermKind::Constraint:
        case ReferenceTermKind::Bond: return 2;
        case ReferenceTermKind::Angle: return 3;
        case ReferenceTermKind::Dihedral: return 4;
    }
    return 2;
}

// A class without a label is named after its first member, so the order of members matters for the
// parameter name. The target's own beads serve when there are no members.
const reference::BeadList& naming_tuple(const ReferenceDistributionTarget& target) {
    return target.members.empty() ? target.beads : target.members.front();
}

// An empty label counts as none; otherwise it would end up as the fallback name of
// parameter_safe_label.
bool has_label(const ReferenceDistributionTarget& target) { return target.label && !target.label->empty(); }

// Blanks and case are ignored, so " NM " is accepted. The callers treat each other unit text as
// ångström.
bool nanometre_units(std::string_view units) {
    const auto u = quor_core::ascii_lower(quor_core::trim_ascii(units));
    return u == "nm" || u == "nanometer" || u == "nanometers";
}

Json bond_stats_value(const BondStats& s) {
    return Json{{"bead_i", s.bead_i}, {"bead_j", s.bead_j}, {"mean", s.mean}, {"std", s.std}, {"samples", s.samples}};
}
Json angle_stats_value(const AngleStats& s) {
    return Json{{"bead_i", s.bead_i}, {"bead_j", s.bead_j},   {"bead_k", s.bead_k},
                {"mean_deg", s.mean_deg}, {"std_deg", s.std_deg}, {"samples", s.samples}};
}
Json dihedral_stats_value(const DihedralStats& s) {
    return Json{{"bead_i", s.bead_i},     {"bead_j", s.bead_j},   {"bead_k", s.bead_k}, {"bead_l", s.bead_l},
                {"mean_deg", s.mean_deg}, {"std_deg", s.std_deg}, {"samples", s.samples}};
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The units of the values the topology holds: angles are written with funct 2, whose energy
// ½k(cos θ − cos θ0)² takes k in kJ mol^-1.
Json units_value() {
    return Json{{"bond_length", "nm"},        {"bond_force", "kJ mol^-1 nm^-2"}, {"angle", "degree"},
                {"angle_force", "kJ mol^-1"}, {"dihedral_phase", "degree"}, {"dihedral_force", "kJ mol^-1"}};
}

Json members_value(const ReferenceDistributionTarget& target) {
    Json members = Json::array();
    for (const auto& m : target.members) members.push_back(m);
    return members;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parameter names and values

std::string parameter_safe_label(std::string_view label) {
    // Each run of other characters becomes one underscore, then underscores at both ends are cut:
    // "P4 (ring)" becomes "P4_ring_" and then "P4_ring".
    std::string out;
    bool in_run = false;
    for (const char c : label) {
        if (ascii_alnum(c) || c == '_' || c == '-' || c == '.') {
            out += c;
            in_run = false;
        } else if (!in_run) {
            // A multi-byte character is one run with its neighbours: only the first byte opens it.
            out += '_';
            in_run = true;
        }
    }
    const auto first = out.find_first_not_of('_');
    // Nothing usable was left, as for an empty label or "***", so a fixed name is given instead of
    // an empty one.
    if (first == std::string::npos) return "bonded_class";
    const auto last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

// The unit is part of the parameter's name. It uses the same test as grouped_length_nm, so a value
// tuned under a "length_angstrom" name is also the one divided by ten.
std::string grouped_length_parameter_key(std::string_view units) {
    return nanometre_units(units) ? "length_nm" : "length_angstrom";
}

// A length of 4.7 in ångström becomes 0.47; one already in nanometres passes unchanged.
double grouped_length_nm(std::string_view units, double value) { return nanometre_units(units) ? value : value / 10.0; }

// Builds the name under which a tuning report holds this class's value. A label comes first;
// without one, the kind and the zero-based beads of the first member are used, so a bond of beads
// 3 and 7 in nm gives "bond_3_7_length_nm". The beads keep their stored order.
std::optional<std::string> grouped_value_name(const ReferenceDistributionTarget& target) {
    if (has_label(target)) {
        const auto s = parameter_safe_label(*target.label);
        switch (target.kind) {
            case ReferenceTermKind::Constraint:
            case ReferenceTermKind::Bond: return s + "_" + grouped_length_parameter_key(target.units);
            case ReferenceTermKind::Angle: return s + "_angle_deg";
            case ReferenceTermKind::Dihedral: return s + "_phase_deg";
        }
    }
    const auto& t = naming_tuple(target);
    // The tuple is indexed up to the kind's size below. One that is too short gives no name, and
    // so no tuned value can match it.
    if (t.size() < arity(target.kind)) return std::nullopt;
    const auto key = grouped_length_parameter_key(target.units);
    switch (target.kind) {
        case ReferenceTermKind::Constraint: return "constraint_" + join_indices({t[0], t[1]}) + "_" + key;
        case ReferenceTermKind::Bond: return "bond_" + join_indices({t[0], t[1]}) + "_" + key;
        case ReferenceTermKind::Angle: return "angle_" + join_indices({t[0], t[1], t[2]}) + "_angle_deg";
        case ReferenceTermKind::Dihedral: return "dihedral_" + join_indices({t[0], t[1], t[2], t[3]}) + "_phase_deg";
    }
    return std::nullopt;
}

// Constraints have a fixed length and no force, so they have no name here, and apply_overrides
// leaves their zero alone.
std::optional<std::string> grouped_force_name(const ReferenceDistributionTarget& target) {
    if (target.kind == ReferenceTermKind::Constraint) return std::nullopt;
    if (has_label(target)) return parameter_safe_label(*target.label) + "_force";
    const auto& t = naming_tuple(target);
    if (t.size() < arity(target.kind)) return std::nullopt;
    switch (target.kind) {
        case ReferenceTermKind::Bond: return "bond_" + join_indices({t[0], t[1]}) + "_force";
        case ReferenceTermKind::Angle: return "angle_" + join_indices({t[0], t[1], t[2]}) + "_force";
        case ReferenceTermKind::Dihedral: return "dihedral_" + join_indices({t[0], t[1], t[2], t[3]}) + "_force";
        case ReferenceTermKind::Constraint: break;
    }
    return std::nullopt;
}

// The lower bead must come first. Both callers here sort the pair, so the connections (3, 7) and
// (7, 3) lead to the same parameter.
std::string bond_value_name(std::size_t lo, std::size_t hi) { return "bond_" + join_indices({lo, hi}) + "_length_angstrom"; }
std::string bond_force_name(std::size_t lo, std::size_t hi) { return "bond_" + join_indices({lo, hi}) + "_force"; }
// Angle and dihedral names take the beads in the order the statistics hold them, without sorting.
std::string angle_value_name(const AngleStats& s) {
    return "angle_" + join_indices({s.bead_i, s.bead_j, s.bead_k}) + "_angle_deg";
}
std::string angle_force_name(const AngleStats& s) { return "angle_" + join_indices({s.bead_i, s.bead_j, s.bead_k}) + "_force"; }
std::string dihedral_value_name(const DihedralStats& s) {
    return "dihedral_" + join_indices({s.bead_i, s.bead_j, s.bead_k, s.bead_l}) + "_phase_deg";
}
std::string dihedral_force_name(const DihedralStats& s) {
    return "dihedral_" + join_indices({s.bead_i, s.bead_j, s.bead_k, s.bead_l}) + "_force";
}

// Gives length in nanometres and force for one connection. The statistics hold lengths in
// ångström: a mean of 3.6 with a spread of 0.1 gives 0.36 and 100.
std::pair<double, double> bonded_pair_parameters(std::size_t a, std::size_t b, const std::vector<BondStats>& stats,
                                                 const OptimizationReport* report) {
    const std::size_t lo = std::min(a, b), hi = std::max(a, b);
    // These values stand for a connection without statistics, which still needs a row: 4.7
    // ångström becomes 0.47 nm.
    double length = 4.7, force = 1250.0;
    // The match relies on the statistics storing the lower bead first; the order in the connection
    // itself does not matter.
    const auto found = std::find_if(stats.begin(), stats.end(),
                                    [&](const BondStats& s) { return s.bead_i == lo && s.bead_j == hi; });
    if (found != stats.end()) {
        length = found->mean;
        force = bond_force_from_std(found->std);
    }
    // Tuned values are applied before the division below, because the parameter's name says
    // ångström.
    apply_overrides(report, bond_value_name(lo, hi), bond_force_name(lo, hi), length, force);
    return {length / 10.0, force};
}

// There are no defaults as for bonds: an angle gets a row because a statistic exists for it, and
// that statistic is the starting point.
std::pair<double, double> bonded_angle_parameters(const AngleStats& stats, const OptimizationReport* report) {
    double angle = stats.mean_deg, force = angle_force_from_std(stats.std_deg);
    apply_overrides(report, angle_value_name(stats), angle_force_name(stats), angle, force);
    return {angle, force};
}

// The returned phase is the angle at which the energy is lowest. It is turned into the phase of
// the written function later, by funct1_phase_deg.
std::pair<double, double> bonded_dihedral_parameters(const DihedralStats& stats, const OptimizationReport* report) {
    double phase = stats.mean_deg, force = dihedral_force_from_std(stats.std_deg);
    apply_overrides(report, dihedral_value_name(stats), dihedral_force_name(stats), phase, force);
    return {phase, force};
}

// The class shares one value and one force among its members. A length stays in the target's own
// unit, since its tuned value is in that unit too; callers convert it with grouped_length_nm
// afterwards.
std::pair<double, double> grouped_target_parameters(const ReferenceDistributionTarget& target,
                                                    const OptimizationReport* report) {
    double value = target.mean, force = 0.0;
    switch (target.kind) {
        case ReferenceTermKind::Constraint: force = 0.0; break;
        case ReferenceTermKind::Bond: force = bond_force_from_std(target.std); break;
        case ReferenceTermKind::Angle: force = angle_force_from_std(target.std); break;
        case ReferenceTermKind::Dihedral: force = dihedral_force_from_std(target.std); break;
    }
    apply_overrides(report, grouped_value_name(target), grouped_force_name(target), value, force);
    return {value, force};
}

// ---------------------------------------------------------------------------------------------
// Text helpers

std::string fixed(double value, int precision) {
    // These are spelled out because printf's own text for them can differ between platforms, down
    // to a sign on NaN.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The first call measures and the second writes. The size passed then includes the terminator,
    // which lands on the string's own closing null: fixed(0.47, 5) gives "0.47000".
    const int n = std::snprintf(nullptr, 0, "%.*f", precision, value);
    std::string out(static_cast<std::size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, "%.*f", precision, value);
    return out;
}

// Width is counted in characters and not in bytes, so names with non-ASCII letters still line up.
// Longer text is kept whole.
std::string pad_left(std::string_view text, std::size_t width) {
    const auto n = char_count(text);
    std::string out;
    if (n < width) out.assign(width - n, ' ');
    out += text;
    return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const auto n = char_count(text);
    if (n < width) out.append(width - n, ' ');
    return out;
}

// The loop stops where character number count + 1 would begin, so a multi-byte character is not
// cut: one character of "éa" gives both bytes of "é".
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t chars = 0, i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == count) break;
            ++chars;
        }
    }
    return std::string(text.substr(0, i));
}

// ---------------------------------------------------------------------------------------------
// Topology text

std::string topology_molecule_name(std::string_view name) {
    // Letters become upper case, a hyphen becomes an underscore, and other characters are dropped:
    // "peo-10 mer" gives "PEO_10MER". The result is cut at 12 characters.
    std::string out;
    for (const char c : name) {
        if (out.size() == 12) break;
        if (ascii_alpha(c))
            out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        else if (ascii_digit(c))
            out += c;
        else if (c == '-' || c == '_')
            out += '_';
    }
    // A molecule type needs a name, so a request name with nothing usable falls back to this one.
    return out.empty() ? "MOL" : out;
}

// Up to three letters or digits of the bead's name are followed by the last digit of its 1-based
// number, four characters at most. Bead 11 named "SC1" becomes "SC12". Beads of one name repeat
// after ten numbers.
std::string pdb_atom_name(std::string_view bead_name, std::size_t bead_index) {
    std::string out;
    for (const char c : bead_name) {
        if (out.size() == 3) break;
        if (ascii_alnum(c)) out += c;
    }
    if (out.empty()) out = "B";
    out += static_cast<char>('0' + (bead_index + 1) % 10);
    return out;
}

// Written ahead of the rows of a class. The line starts with a semicolon, so split_molecule_types
// handles it as a comment and not as a row.
void push_class_comment(std::string& out, const ReferenceDistributionTarget& target) {
    if (has_label(target)) out += "; class: " + *target.label + "\n";
}

void push_moleculetype(std::string& out, std::string_view request_name, std::string_view exclusion_mode) {
    out += "; Generated by vorn-cg\n[ moleculetype ]\n; name  nrexcl\n";
    // With the mode "none" the engine's automatic exclusion of bonded neighbours is switched off
    // as well; in other modes neighbours one bond apart are excluded.
    out += pad_right(topology_molecule_name(request_name), 16) + " " + (exclusion_mode == "none" ? "0" : "1") + "\n\n";
}

void push_atoms_header(std::string& out) { out += "[ atoms ]\n; nr  type  resnr  residue  atom  cgnr  charge\n"; }

void push_atom_row(std::string& out, std::size_t nr, std::string_view type, std::int64_t resnr, std::string_view residue,
                   std::string_view atom, double charge) {
    // The number fills two columns, nr and cgnr, as each bead is its own charge group.
    // is_index_field lists both, so a split renumbers them together.
    const auto n = std::to_string(nr);
    out += pad_left(n, 5) + " " + pad_right(type, 6) + " " + pad_left(std::to_string(resnr), 5) + " " +
           pad_right(residue, 8) + " " + pad_right(atom, 6) + " " + pad_left(n, 5) + " " + pad_left(fixed(charge, 3), 8) +
           "\n";
}

void push_bonds_header(std::string& out) { out += "\n[ bonds ]\n; i  j  funct  length(nm)  force\n"; }
// The bead numbers are expected to be 1-based already; the callers add one. The same holds for the
// angle and dihedral rows.
void push_bond_row(std::string& out, std::size_t i, std::size_t j, double length_nm, double force) {
    out += pad_left(std::to_string(i), 5) + " " + pad_left(std::to_string(j), 5) + " " + pad_left("1", 5) + " " +
           pad_left(fixed(length_nm, 5), 10) + " " + pad_left(fixed(force, 3), 10) + "\n";
}
void push_angles_header(std::string& out) { out += "\n[ angles ]\n; i  j  k  funct  angle(deg)  force\n"; }
// The function type 2 is also written in the JSON map entries and decides the force unit in
// units_value, so these have to change together.
void push_angle_row(std::string& out, std::size_t i, std::size_t j, std::size_t k, double angle_deg, double force) {
    out += pad_left(std::to_string(i), 5) + " " + pad_left(std::to_string(j), 5) + " " + pad_left(std::to_string(k), 5) +
           " " + pad_left("2", 5) + " " + pad_left(fixed(angle_deg, 4), 10) + " " + pad_left(fixed(force, 3), 10) + "\n";
}
void push_dihedrals_header(std::string& out) {
    out += "\n[ dihedrals ]\n; i  j  k  l  funct  angle(deg)  force  multiplicity\n";
}
// The written function k(1 + cos(φ − φs)) is lowest half a turn away from φs, so the wanted
// minimum is shifted by 180 degrees and brought into −180 up to but not including 180. A minimum
// at 60 gives 240 and then −120; one at −170 gives 10.
double funct1_phase_deg(double minimum_deg) {
    // Infinity would turn into NaN in fmod; it is handed back as it is, so the text shows the
    // value that came in.
    if (!std::isfinite(minimum_deg)) return minimum_deg;
    // fmod keeps the sign of its input, so the result lies between −360 and 360 and one correction
    // below is enough.
    double phase = std::fmod(minimum_deg + 180.0, 360.0);
    if (phase >= 180.0) phase -= 360.0;
    if (phase < -180.0) phase += 360.0;
    return phase;
}

void push_dihedral_row(std::string& out, std::size_t i, std::size_t j, std::size_t k, std::size_t l, double minimum_deg,
                       double force) {
    // Callers pass the minimum, and the shift happens here. The parameter map calls the same
    // function, so both show the same phase.
    const double phase_deg = funct1_phase_deg(minimum_deg);
    out += pad_left(std::to_string(i), 5) + " " + pad_left(std::to_string(j), 5) + " " + pad_left(std::to_string(k), 5) +
           " " + pad_left(std::to_string(l), 5) + " " + pad_left("1", 5) + " " + pad_left(fixed(phase_deg, 4), 10) + " " +
           pad_left(fixed(force, 3), 10) + " " + pad_left("1", 5) + "\n";
}

// Writes the sections from grouped targets: one value and force is worked out per class and
// repeated on each member's row. A kind without targets gets no section header, and bead indices
// change from zero-based to 1-based here.
void render_grouped_bonded_sections(std::string& out, const ReferenceTargetSet& targets, const OptimizationReport* report,
                                    bool include_dihedrals) {
    if (!targets.constraints.empty()) {
        out += "\n[ constraints ]\n; i  j  funct  length(nm)\n";
        for (const auto& t : targets.constraints) {
            push_class_comment(out, t);
            const auto [value, force] = grouped_target_parameters(t, report);
            (void)force;
            const double nm = grouped_length_nm(t.units, value);
            for (const auto& m : t.members) {
                // Members with too few beads get no row. RowPlace::members_value skips the same
                // ones, so the parameter map lists the rows that exist.
                if (m.size() < 2) continue;
                out += pad_left(std::to_string(m[0] + 1), 5) + " " + pad_left(std::to_string(m[1] + 1), 5) + " " +
                       pad_left("1", 5) + " " + pad_left(fixed(nm, 5), 10) + "\n";
            }
        }
    }
    if (!targets.bonds.empty()) {
        push_bonds_header(out);
        for (const auto& t : targets.bonds) {
            push_class_comment(out, t);
            const auto [value, force] = grouped_target_parameters(t, report);
            const double nm = grouped_length_nm(t.units, value);
            for (const auto& m : t.members)
                if (m.size() >= 2) push_bond_row(out, m[0] + 1, m[1] + 1, nm, force);
        }
    }
    if (!targets.angles.empty()) {
        push_angles_header(out);
        for (const auto& t : targets.angles) {
            push_class_comment(out, t);
            const auto [value, force] = grouped_target_parameters(t, report);
            for (const auto& m : t.members)
                if (m.size() >= 3) push_angle_row(out, m[0] + 1, m[1] + 1, m[2] + 1, value, force);
        }
    }
    if (include_dihedrals && !targets.dihedrals.empty()) {
        push_dihedrals_header(out);
        for (const auto& t : targets.dihedrals) {
            push_class_comment(out, t);
            const auto [value, force] = grouped_target_parameters(t, report);
            for (const auto& m : t.members)
                if (m.size() >= 4) push_dihedral_row(out, m[0] + 1, m[1] + 1, m[2] + 1, m[3] + 1, value, force);
        }
    }
}

// Writes one row per term instead of per class. Bonds follow the connections, so one without
// statistics still appears with default values; angles and dihedrals appear only where a statistic
// exists.
void render_per_term_bonded_sections(std::string& out, const BeadPairs& connections, const BondedStats& stats,
                                     const OptimizationReport* report, bool include_dihedrals) {
    if (!connections.empty()) {
        push_bonds_header(out);
        for (const auto& [i, j] : connections) {
            // The length is already in nanometres here, unlike the value that
            // grouped_target_parameters returns.
            const auto [length, force] = bonded_pair_parameters(i, j, stats.bonds, report);
            push_bond_row(out, i + 1, j + 1, length, force);
        }
    }
    if (!stats.angles.empty()) {
        push_angles_header(out);
        for (const auto& a : stats.angles) {
            const auto [angle, force] = bonded_angle_parameters(a, report);
            push_angle_row(out, a.bead_i + 1, a.bead_j + 1, a.bead_k + 1, angle, force);
        }
    }
    if (include_dihedrals && !stats.dihedrals.empty()) {
        push_dihedrals_header(out);
        for (const auto& d : stats.dihedrals) {
            const auto [phase, force] = bonded_dihedral_parameters(d, report);
            push_dihedral_row(out, d.bead_i + 1, d.bead_j + 1, d.bead_k + 1, d.bead_l + 1, phase, force);
        }
    }
}

namespace {

// Appends `number` right-aligned in five columns (wider numbers are written whole).
void append_number_5(std::string& out, std::size_t number) {
    // The longest 64-bit number has 20 digits, so the buffer cannot be too short. The digits are
    // written without a temporary string, as this runs twice for each exclusion row.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    const auto n = static_cast<std::size_t>(end - digits);
    if (n < 5) out.append(5 - n, ' ');
    out.append(digits, n);
}

// Appends one exclusion row: both bead numbers, 1-based.
void append_exclusion_row(std::string& out, std::size_t i, std::size_t j) {
    // Two five-character numbers, a blank and a line end make 12 characters, the size that
    // render_exclusions reserves for a row.
    append_number_5(out, i + 1);
    out += ' ';
    append_number_5(out, j + 1);
    out += '\n';
}

}  // namespace

// Groups the beads into connected parts. Beads are visited in ascending order, so each part is
// sorted and the parts are ordered by their lowest bead: five beads with bonds (0, 2) and (3, 4)
// give {0, 2}, {1} and {3, 4}. split_molecule_types depends on this order.
std::vector<std::vector<std::size_t>> bead_graph_parts(std::size_t bead_count, const BeadPairs& bonds) {
    const auto root = detail::part_roots(bead_count, bonds);
    std::vector<std::vector<std::size_t>> parts;
    // The largest value marks a root whose part has not been opened yet; the first bead met under
    // that root opens it.
    std::vector<std::size_t> part_of_root(bead_count, static_cast<std::size_t>(-1));
    for (std::size_t b = 0; b < bead_count; ++b) {
        auto& k = part_of_root[root[b]];
        if (k == static_cast<std::size_t>(-1)) {
            k = parts.size();
            parts.emplace_back();
        }
        parts[k].push_back(b);
    }
    return parts;
}

namespace {

std::string exclusion_budget_message(std::size_t rows, std::string_view mode) {
    return "output.exclusions.mode=" + std::string(mode) + " would write " + std::to_string(rows) +
           " exclusion rows, more than the budget of " + std::to_string(kMaxExclusionRows) +
           "; use output.exclusions.mode=explicit_nhop or none for systems this large";
}

// Rows of "explicit_all_intra": every pair of one molecule (a connected part of the bead graph).
std::size_t all_intra_rows(const std::vector<std::vector<std::size_t>>& parts) {
    std::size_t rows = 0;
    // A part holds at least one bead, so the subtraction cannot wrap. Parts of four and three
    // beads give 6 + 3 = 9 rows.
    for (const auto& part : parts) rows += part.size() * (part.size() - 1) / 2;
    return rows;
}

// The pairs of "explicit_nhop" in ascending order, or the count at which the budget was passed.
std::variant<std::vector<std::pair<std::size_t, std::size_t>>, std::size_t> nhop_pairs(std::size_t bead_count,
                                                                                        const BeadPairs& bonds,
                                                                                        std::size_t n_hops) {
    std::vector<std::vector<std::size_t>> adjacency(bead_count);
    for (const auto& [i, j] : bonds) {
        // Bonds that name a bead outside the mapping are left out, as they would index past the
        // lists.
        if (i >= bead_count || j >= bead_count) continue;
        adjacency[i].push_back(j);
        adjacency[j].push_back(i);
    }
    // Reach within n hops is symmetric: each pair is taken from the search of its lower bead, and
    // the searches in ascending order give the pairs in ascending order.
    std::vector<std::pair<std::size_t, std::size_t>> found;
    // The marks are shared by the searches and cleared at the end of each one by walking its
    // queue, so a search costs what it reached and not the full bead count.
    std::vector<char> visited(bead_count, 0);
    std::vector<std::pair<std::size_t, std::size_t>> queue;  // bead and depth, in search order
    for (std::size_t s = 0; s < bead_count; ++s) {
        const std::size_t first = found.size();
        queue.assign(1, {s, 0});
        visited[s] = 1;
        for (std::size_t q = 0; q < queue.size(); ++q) {
            // The entry is copied, since the queue grows inside the loop and a reference could be
            // left pointing to freed memory.
            const auto [node, depth] = queue[q];
            // Beads at the last depth are reached but not expanded. With zero hops nothing beyond
            // the start is visited and no pairs result.
            if (depth >= n_hops) continue;
            for (const auto next : adjacency[node]) {
                if (visited[next]) continue;
                visited[next] = 1;
                // A lower bead is not recorded, as its own search already gave the pair, but it is
                // still queued: with bonds (0, 1) and (0, 2), bead 1 reaches bead 2 only through
                // bead 0.
                if (next > s) {
                    found.emplace_back(s, next);
                    // Stopping here bounds the memory used on dense or large graphs. The number
                    // returned is the count at that moment, one above the budget, and not the full
                    // total.
                    if (found.size() > kMaxExclusionRows) return found.size();
                }
                queue.emplace_back(next, depth + 1);
            }
        }
        for (const auto& entry : queue) visited[entry.first] = 0;
        // The search finds beads by distance and not by number, so this bead's own slice is
        // sorted; earlier slices are already in place.
        std::sort(found.begin() + static_cast<std::ptrdiff_t>(first), found.end());
    }
    return found;
}

}  // namespace

// Lets a caller refuse a request before rendering. It counts with the same functions as
// render_exclusions, so both reach the same verdict and text. Modes other than the two explicit
// ones write no rows and give no error.
std::optional<std::string> exclusion_budget_error(std::size_t bead_count, const BeadPairs& bonds, std::string_view mode,
                                                  std::size_t n_hops) {
    if (mode == "explicit_all_intra") {
        const std::size_t rows = all_intra_rows(bead_graph_parts(bead_count, bonds));
        if (rows > kMaxExclusionRows) return exclusion_budget_message(rows, mode);
    } else if (mode == "explicit_nhop") {
        const auto pairs = nhop_pairs(bead_count, bonds, n_hops);
        if (const auto* rows = std::get_if<std::size_t>(&pairs)) return exclusion_budget_message(*rows, mode);
    }
    return std::nullopt;
}

// Appends the exclusion section for the two explicit modes. The budget is checked before anything
// is added, so the text is unchanged when this throws.
void render_exclusions(std::string& out, std::size_t bead_count, const BeadPairs& bonds, std::string_view mode,
                       std::size_t n_hops) {
    if (mode == "explicit_all_intra") {
        // Every pair of one molecule, written as it is counted: no list of pairs is held.
        const auto parts = bead_graph_parts(bead_count, bonds);
        const std::size_t rows = all_intra_rows(parts);
        // When no molecule has more than one bead there are no pairs, and an empty section header
        // is avoided.
        if (rows == 0) return;
        if (rows > kMaxExclusionRows) throw CgError(exclusion_budget_message(rows, mode));
        out += "\n[ exclusions ]\n; i  j\n";
        // The 12 characters per row hold for numbers of up to five digits; with longer ones the
        // string simply grows further.
        out.reserve(out.size() + rows * 12);
        for (const auto& part : parts)
            for (std::size_t x = 0; x < part.size(); ++x)
                for (std::size_t y = x + 1; y < part.size(); ++y) append_exclusion_row(out, part[x], part[y]);
        return;
    }
    if (mode != "explicit_nhop") return;
    auto found = nhop_pairs(bead_count, bonds, n_hops);
    if (const auto* rows = std::get_if<std::size_t>(&found)) throw CgError(exclusion_budget_message(*rows, mode));
    const auto& pairs = std::get<0>(found);
    if (pairs.empty()) return;
    out += "\n[ exclusions ]\n; i  j\n";
    for (const auto& [i, j] : pairs) append_exclusion_row(out, i, j);
}

namespace {

// The text of a line with its whitespace-separated fields.
struct Fields {
    // Positions are kept instead of copies, so that renumbered can carry over the blanks between
    // the fields.
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // start, length
};

Fields fields_of(std::string_view line) {
    Fields f;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        f.spans.emplace_back(start, i - start);
    }
    return f;
}

// Which fields of a data row of `section` are bead numbers.
bool is_index_field(std::string_view section, std::size_t field) {
    if (section == "atoms") return field == 0 || field == 5;
    if (section == "bonds" || section == "constraints" || section == "pairs") return field < 2;
    if (section == "angles") return field < 3;
    if (section == "dihedrals") return field < 4;
    return section == "exclusions";
}

// The line with every bead number shifted down by `offset`; in [ atoms ] rows the residue number
// (third field) is counted from `first_residue` as 1. A renumbered field is written as the
// writers write it: right-aligned in five characters.
std::string renumbered(std::string_view line, std::string_view section, std::size_t offset,
                       std::optional<std::int64_t> first_residue = std::nullopt) {
    const Fields f = fields_of(line);
    std::string out;
    std::size_t at = 0;
    for (std::size_t k = 0; k < f.spans.size(); ++k) {
        const auto [start, length] = f.spans[k];
        const std::string_view token = line.substr(start, length);
        std::optional<std::string> text;
        if (is_index_field(section, k)) {
            std::size_t value = 0;
            const auto parsed = std::from_chars(token.data(), token.data() + token.size(), value);
            // The token must be a number from end to end and above the offset, so the result is at
            // least 1: with offset 4, bead 7 becomes 3. Anything else is copied as it stands.
            if (parsed.ec == std::errc{} && parsed.ptr == token.data() + token.size() && value > offset)
                text = std::to_string(value - offset);
        } else if (section == "atoms" && k == 2 && first_residue) {
            // Residue numbers restart at 1 in each molecule: with a first residue of 12, residue
            // 14 becomes 3.
            std::int64_t value = 0;
            const auto parsed = std::from_chars(token.data(), token.data() + token.size(), value);
            if (parsed.ec == std::errc{} && parsed.ptr == token.data() + token.size() && value >= *first_residue)
                text = std::to_string(value - *first_residue + 1);
        }
        if (text) {
            // The blanks before the field, less the padding that right-aligned the old number.
            const std::string_view blanks = line.substr(at, start - at);
            // In "   12    13" four blanks precede the 13, and three of them are its padding to
            // five characters. One is kept and the new number is padded again, so the columns stay
            // aligned.
            const std::size_t padding = length < 5 ? 5 - length : 0;
            const std::size_t keep = blanks.size() > padding ? blanks.size() - padding : 0;
            out.append(blanks.substr(0, keep));
            // Text with narrower spacing, such as "1 2", has no blank left after that subtraction;
            // one is added so that the fields do not run together.
            if (k > 0 && keep == 0) out += ' ';
            out += pad_left(*text, 5);
        } else {
            out.append(line.substr(at, start - at));
            out.append(token);
        }
        at = start + length;
    }
    // What follows the last field, such as trailing blanks, is kept.
    out.append(line.substr(at));
    return out;
}

}  // namespace

// Lists the links that hold a molecule together for the split: the connections plus those implied
// by each written term. With them, the beads of a term fall into one part, as its row has to fit
// into a single molecule type.
BeadPairs molecule_links(const BeadPairs& connections, const ReferenceTargetSet* targets, const BondedStats& stats,
                         bool include_dihedrals) {
    BeadPairs out = connections;
    // Linking neighbours in the tuple is enough to join all its beads: (a, b, c) adds a–b and b–c.
    // Tuples that are too short have no row and add no link.
    const auto chain = [&](const auto& tuple, std::size_t size) {
        if (tuple.size() < size) return;
        for (std::size_t k = 1; k < size; ++k) out.emplace_back(tuple[k - 1], tuple[k]);
    };
    // Targets replace the statistics here, matching the choice between grouped and per-term rows.
    if (targets != nullptr) {
        for (const auto& t : targets->constraints)
            for (const auto& m : t.members) chain(m, 2);
        for (const auto& t : targets->bonds)
            for (const auto& m : t.members) chain(m, 2);
        for (const auto& t : targets->angles)
            for (const auto& m : t.members) chain(m, 3);
        // Dihedrals join beads only when they are written; otherwise an unwritten term could merge
        // two separate molecules.
        if (include_dihedrals)
            for (const auto& t : targets->dihedrals)
                for (const auto& m : t.members) chain(m, 4);
        return out;
    }
    for (const auto& a : stats.angles) chain(std::array<std::size_t, 3>{a.bead_i, a.bead_j, a.bead_k}, 3);
    if (include_dihedrals)
        for (const auto& d : stats.dihedrals) chain(std::array<std::size_t, 4>{d.bead_i, d.bead_j, d.bead_k, d.bead_l}, 4);
    return out;
}

// Cuts the text of one molecule type into one type per connected part, with identical parts
// sharing a type. It reads the rows back, sorts them by part, renumbers them and compares the
// results. Whenever the text cannot be cut cleanly, the input comes back unchanged as one
// molecule.
SplitTopology split_molecule_types(const std::string& itp, std::string_view request_name, std::size_t bead_count,
                                   const BeadPairs& links) {
    const std::string base = topology_molecule_name(request_name);
    // This is the answer for the early exits below: the text as given, one molecule, and each bead
    // at its own 1-based number.
    SplitTopology whole{itp, {{base, 1}}, {}};
    for (std::size_t b = 0; b < bead_count; ++b) whole.places.push_back({base, 1, b + 1});
    const auto parts = bead_graph_parts(bead_count, links);
    if (parts.size() < 2) return whole;
    // Consecutive ranges only: part k holds beads first[k] .. first[k + 1] - 1.
    std::vector<std::size_t> part_of(bead_count), first;
    for (std::size_t k = 0, next = 0; k < parts.size(); ++k) {
        // Renumbering subtracts one offset per part, which works only for unbroken ranges. The
        // beads of a part are sorted, so its first and last one settle this: {0, 2} beside {1}
        // ends at 2 instead of 1, and the text stays whole.
        if (parts[k].front() != next || parts[k].back() != next + parts[k].size() - 1) return whole;
        first.push_back(next);
        for (const auto b : parts[k]) part_of[b] = k;
        next += parts[k].size();
    }

    // Header (up to the first section after the molecule type), then sections.
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < itp.size();) {
        const std::size_t end = itp.find('\n', at);
        const std::size_t stop = end == std::string::npos ? itp.size() : end;
        // The lines, and the comments collected from them, are views into the input text, which
        // must stay unchanged until the function returns.
        lines.emplace_back(itp.data() + at, stop - at);
        at = stop + 1;
    }
    std::string nrexcl = "1";
    std::vector<std::string> bodies(parts.size());
    std::string section;
    std::vector<std::string> section_head;  // the section line and the comment lines right after it
    std::vector<char> opened(parts.size(), 0);
    std::vector<std::string_view> comments;  // comments before the next row
    // Zero means that no comment block was written to this part yet; the blocks are numbered from
    // 1.
    std::vector<std::size_t> comment_serial(parts.size(), 0);
    std::vector<std::optional<std::int64_t>> residue_base(parts.size());  // first residue number per part
    std::size_t serial = 0;
    bool in_head = false;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string_view line = lines[n];
        const auto trimmed = quor_core::trim_ascii(line);
        if (trimmed.starts_with("[")) {
            // A new section starts for all parts at once. Its head is only remembered here and
            // written when a part's first row arrives, so parts without rows get no empty section.
            section = std::string(quor_core::trim_ascii(trimmed.substr(1, trimmed.find(']') - 1)));
            section_head = {std::string(line)};
            std::fill(opened.begin(), opened.end(), 0);
            comments.clear();
            in_head = true;
            continue;
        }
        if (section.empty()) continue;  // the file's own header comment
        if (section == "moleculetype") {
            const Fields f = fields_of(line);
            // From this section only the exclusion count is kept; the name is chosen again once
            // the number of types is known.
            if (!trimmed.empty() && !trimmed.starts_with(";") && f.spans.size() >= 2)
                nrexcl = std::string(line.substr(f.spans[1].first, f.spans[1].second));
            continue;
        }
        if (trimmed.empty()) {
            in_head = false;
            continue;
        }
        if (trimmed.starts_with(";")) {
            // Comments directly below the section line are column titles and go with the head.
            // Later ones describe the rows that follow and are collected as a numbered block.
            if (in_head) {
                section_head.emplace_back(line);
            } else {
                if (comments.empty()) ++serial;
                comments.push_back(line);
            }
            continue;
        }
        in_head = false;
        const Fields f = fields_of(line);
        std::size_t bead = 0;
        const std::string_view token = line.substr(f.spans[0].first, f.spans[0].second);
        std::from_chars(token.data(), token.data() + token.size(), bead);
        // A failed parse leaves the number at zero, so this also covers rows that do not begin
        // with a bead number.
        if (bead == 0 || bead > bead_count) return whole;
        const std::size_t k = part_of[bead - 1];
        // A row that joins two parts would not fit one molecule type: keep the text whole.
        for (std::size_t field = 1; field < f.spans.size(); ++field) {
            if (!is_index_field(section, field)) continue;
            std::size_t other = 0;
            const std::string_view t = line.substr(f.spans[field].first, f.spans[field].second);
            const auto parsed = std::from_chars(t.data(), t.data() + t.size(), other);
            if (parsed.ec != std::errc{} || parsed.ptr != t.data() + t.size() || other == 0 || other > bead_count ||
                part_of[other - 1] != k)
                return whole;
        }
        std::string& body = bodies[k];
        if (!opened[k]) {
            // A blank line separates the sections of one part, but none comes before the first.
            if (!body.empty()) body += '\n';
            for (const auto& head : section_head) body += head + '\n';
            opened[k] = 1;
        }
        // Each part that has rows after a comment block gets the block once, however many of the
        // rows are its own.
        if (!comments.empty() && comment_serial[k] != serial) {
            for (const auto c : comments) body.append(c) += '\n';
            comment_serial[k] = serial;
        }
        std::optional<std::int64_t> first_residue;
        if (section == "atoms" && f.spans.size() > 2) {
            // The part's first atom row sets the number its residues are counted from. Without
            // this, equal molecules with different residue numbers would not compare as equal.
            if (!residue_base[k]) {
                std::int64_t r = 0;
                const std::string_view t = line.substr(f.spans[2].first, f.spans[2].second);
                if (std::from_chars(t.data(), t.data() + t.size(), r).ec == std::errc{}) residue_base[k] = r;
            }
            first_residue = residue_base[k];
        }
        body += renumbered(line, section, first[k], first_residue) + '\n';
        // A comment block belongs to the rows that follow it until the next comment.
        if (n + 1 < lines.size() && quor_core::trim_ascii(lines[n + 1]).starts_with(";")) comments.clear();
    }

    // Identical parts share one type; consecutive molecules of one type share one row.
    std::vector<std::size_t> type_of(parts.size());
    std::vector<std::size_t> type_text;  // per type, the part holding its text
    // The keys are views into the bodies, so those strings must not be changed or moved while the
    // map is in use.
    std::unordered_map<std::string_view, std::size_t> type_by_text;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // A text seen before returns the type it was given then; a new one takes the next number,
        // and its part supplies the text.
        const auto [at, fresh] = type_by_text.try_emplace(bodies[k], type_text.size());
        if (fresh) type_text.push_back(k);
        type_of[k] = at->second;
    }
    // A single type keeps the plain name. Several are numbered from 1, as in "PEO_1" and "PEO_2".
    const auto type_name = [&](std::size_t t) { return type_text.size() == 1 ? base : base + "_" + std::to_string(t + 1); };
    SplitTopology out;
    out.itp = "; Generated by vorn-cg\n";
    for (std::size_t t = 0; t < type_text.size(); ++t)
        out.itp += (t ? "\n" : "") + std::string("[ moleculetype ]\n; name  nrexcl\n") + pad_right(type_name(t), 16) + " " +
                   nrexcl + "\n\n" + bodies[type_text[t]];
    out.places.resize(bead_count);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::string name = type_name(type_of[k]);
        // Rows follow the bead order, which the coordinates share, so only neighbours are merged:
        // types 1, 1, 2, 1 give three rows with counts 2, 1 and 1.
        if (k > 0 && type_of[k] == type_of[k - 1]) ++out.molecules.back().count;
        else out.molecules.push_back({name, 1});
        // The molecule number runs over the whole system, while the atom number restarts in each
        // molecule.
        for (std::size_t x = 0; x < parts[k].size(); ++x) out.places[parts[k][x]] = {name, k + 1, x + 1};
    }
    return out;
}

// Writes the top-level topology. Force-field includes come before the molecule's own file, because
// that file uses bead types which have to be defined first.
std::string render_martini_top(std::string_view name, std::string_view itp_file_name,
                               const std::vector<std::string>& include_entries,
                               const std::vector<MoleculeCount>& molecules) {
    const auto molecule = topology_molecule_name(name);
    std::string out = "; Generated by vorn-cg\n";
    if (include_entries.empty()) {
        out += "; Include the Martini force-field file used by your simulation engine before this molecule include.\n";
    } else {
        out += "; Martini force-field includes resolved by vorn-cg\n";
        for (const auto& entry : include_entries) out += "#include \"" + entry + "\"\n";
    }
    out += "#include \"" + std::string(itp_file_name) + "\"\n\n";
    out += "[ system ]\n" + molecule + " coarse-grained system\n\n";
    out += "[ molecules ]\n; molecule  count\n";
    // Without a list the topology holds one copy of the one molecule type, named as
    // push_moleculetype names it.
    if (molecules.empty()) out += pad_right(molecule, 16) + " 1\n";
    for (const auto& m : molecules) out += pad_right(m.name, 16) + " " + std::to_string(m.count) + "\n";
    return out;
}

// ---------------------------------------------------------------------------------------------
// Documents

std::string RequestIdentity::mapping_mode_or_default() const {
    // The same word that run_source_request puts into its summary when the request has no mapping
    // section.
    return mapping_mode ? *mapping_mode : std::string("small_molecule_auto");
}

std::vector<BeadRecord> bead_records(const MappingResult& mapping) {
    // Types and atom lists are read side by side, so the shorter one sets the number of records.
    const auto n = std::min(mapping.bead_types.size(), mapping.bead_atoms.size());
    std::vector<BeadRecord> out;
    out.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        BeadRecord bead;
        bead.index = j;
        bead.name = mapping.bead_types[j];
        bead.atom_indices.assign(mapping.bead_atoms[j].begin(), mapping.bead_atoms[j].end());
        // Features and charges may be shorter than the bead list; beads beyond their end keep the
        // record's initial values.
        if (j < mapping.bead_features.size()) bead.features = mapping.bead_features[j];
        if (j < mapping.bead_formal_charges.size()) bead.formal_charge = mapping.bead_formal_charges[j];
        out.push_back(std::move(bead));
    }
    return out;
}

Json bead_value(const BeadRecord& bead) {
    return Json{{"index", bead.index},
                {"name", bead.name},
                {"atom_indices", bead.atom_indices},
                {"features", bead.features},
                {"formal_charge", bead.formal_charge}};
}

Json mapping_json(const RequestIdentity& request, const MappingResult& mapping) {
    Json beads = Json::array();
    for (const auto& b : bead_records(mapping)) beads.push_back(bead_value(b));
    Json connections = Json::array();
    for (const auto& [a, b] : mapping.connections) connections.push_back(Json::array({a, b}));
    return Json{{"schema_version", "vorn-cg.agent.v1"},
                {"kind", "martini_mapping"},
                {"name", request.name},
                {"smiles", optional_text(request.smiles)},
                {"repeat_smiles", optional_text(request.repeat_smiles)},
                {"source", request.source},
                {"mapping_mode", request.mapping_mode_or_default()},
                {"bead_count", mapping.bead_types.size()},
                {"beads", std::move(beads)},
                {"connections", std::move(connections)}};
}

// Describes one bond or constraint class: the names a tuning uses, the target it came from and the
// numbers in the topology. The numbers come from the same call as the rows, so both agree.
Json grouped_bond_map_entry(const ReferenceDistributionTarget& target, const OptimizationReport* report, bool constraint) {
    const auto [value, force] = grouped_target_parameters(target, report);
    Json names = Json::object();
    // The key follows the target's unit, while the topology value below is in nanometres in either
    // case.
    names[grouped_length_parameter_key(target.units)] = optional_text(grouped_value_name(target));
    if (const auto f = grouped_force_name(target)) names["force"] = *f;
    return Json{{"itp_section", constraint ? "constraints" : "bonds"},
                {"class_label", optional_text(target.label)},
                {"members_zero_based", members_value(target)},
                {"parameter_names", std::move(names)},
                {"source_target", reference::target_value(target)},
                {"itp_values", {{"funct", 1}, {"length_nm", grouped_length_nm(target.units, value)}, {"force", force}}}};
}

Json grouped_angle_map_entry(const ReferenceDistributionTarget& target, const OptimizationReport* report) {
    const auto [value, force] = grouped_target_parameters(target, report);
    return Json{{"itp_section", "angles"},
                {"class_label", optional_text(target.label)},
                {"members_zero_based", members_value(target)},
                {"parameter_names",
                 {{"angle_deg", optional_text(grouped_value_name(target))}, {"force", optional_text(grouped_force_name(target))}}},
                {"source_target", reference::target_value(target)},
                {"itp_values", {{"funct", 2}, {"angle_deg", value}, {"force", force}}}};
}

Json grouped_dihedral_map_entry(const ReferenceDistributionTarget& target, const OptimizationReport* report) {
    const auto [value, force] = grouped_target_parameters(target, report);
    // Only the topology value carries the shifted phase. The source target still shows the
    // minimum: a mean of 60 appears beside a phase_deg of −120.
    return Json{{"itp_section", "dihedrals"},
                {"class_label", optional_text(target.label)},
                {"members_zero_based", members_value(target)},
                {"parameter_names",
                 {{"phase_deg", optional_text(grouped_value_name(target))}, {"force", optional_text(grouped_force_name(target))}}},
                {"source_target", reference::target_value(target)},
                {"itp_values", {{"funct", 1}, {"phase_deg", funct1_phase_deg(value)}, {"force", force}, {"multiplicity", 1}}}};
}

namespace {

// Where the beads of one topology row stand: the molecule type, the molecule and the atom numbers
// within the type.
struct RowPlace {
    // Borrowed from the caller and null when no split was made; it has to outlive this object.
    const std::vector<BeadPlace>* places;
    std::string whole;  // the one molecule type when no split is known

    Json place_value(std::initializer_list<std::uint64_t> beads) const { return value_of(std::vector<std::uint64_t>(beads)); }
    Json value_of(const std::vector<std::uint64_t>& beads) const {
        Json atoms = Json::array();
        std::string type = whole;
        std::size_t molecule = 1;
        for (std::size_t k = 0; k < beads.size(); ++k) {
            const auto b = beads[k];
            const bool known = places != nullptr && b < places->size();
            // The first bead sets the type and the molecule for the whole row, since the split
            // puts no row across two molecules.
            if (k == 0 && known) {
                type = (*places)[b].molecule_type;
                molecule = (*places)[b].molecule;
            }
            // Without a known place the text is one molecule type, and the atom number is simply
            // the bead's index plus one.
            atoms.push_back(known ? (*places)[b].atom : b + 1);
        }
        return Json{{"molecule_type", type}, {"molecule", molecule}, {"itp_atoms_one_based", std::move(atoms)}};
    }
    Json members_value(const ReferenceDistributionTarget& target, std::size_t size) const {
        Json out = Json::array();
        for (const auto& m : target.members) {
            // Members without a topology row are left out, so this list can be shorter than
            // members_zero_based.
            if (m.size() < size) continue;
            out.push_back(value_of(std::vector<std::uint64_t>(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(size))));
        }
        return out;
    }
};

}  // namespace

// Has two forms. With targets it lists classes and their members and does not use the statistics;
// without them it lists one entry per connection, angle and dihedral. The choice must match the
// renderer that wrote the topology.
Json bonded_parameter_map_json(const RequestIdentity& request, const MappingResult& mapping, const BondedStats& given_stats,
                               const ReferenceTargetSet* targets, const OptimizationReport* report,
                               const std::vector<BeadPlace>* places, bool include_dihedrals) {
    // The map lists what the topology holds: no dihedral entries when none are written.
    BondedStats stats = given_stats;
    // Declared outside the branch because targets may point to it until the function ends. The
    // caller's own set is not changed.
    std::optional<ReferenceTargetSet> without_dihedrals;
    if (!include_dihedrals) {
        stats.dihedrals.clear();
        if (targets != nullptr) {
            without_dihedrals = *targets;
            without_dihedrals->dihedrals.clear();
            targets = &*without_dihedrals;
        }
    }
    const RowPlace where{places, topology_molecule_name(request.name)};
    Json doc{{"schema_version", "vorn-cg.bonded-parameter-map.v1"},
             {"name", request.name},
             {"smiles", optional_text(request.smiles)},
             {"repeat_smiles", optional_text(request.repeat_smiles)},
             {"source", request.source},
             {"mapping_mode", request.mapping_mode_or_default()},
             {"itp", request.name + "_martini.itp"},
             {"units", units_value()}};
    if (targets != nullptr) {
        const auto instances = [](const std::vector<ReferenceDistributionTarget>& list) {
            std::size_t n = 0;
            for (const auto& t : list) n += t.members.size();
            return n;
        };
        // Two counts are given: members and classes. One bond class with 20 members shows as 20
        // raw instances and 1 class.
        doc["bonded_parameter_classing"] = Json{
            {"enabled", true},
            {"class_source", "reference_targets"},
            {"raw_instance_counts",
             {{"constraints", instances(targets->constraints)},
              {"bonds", instances(targets->bonds)},
              {"angles", instances(targets->angles)},
              {"dihedrals", instances(targets->dihedrals)}}},
            {"class_counts",
             {{"constraints", targets->constraints.size()},
              {"bonds", targets->bonds.size()},
              {"angles", targets->angles.size()},
              {"dihedrals", targets->dihedrals.size()}}}};
        Json constraints = Json::array(), bonds = Json::array(), angles = Json::array(), dihedrals = Json::array();
        // Each member's rows in the topology: molecule type, molecule and atom numbers within it.
        const auto placed = [&](Json entry, const ReferenceDistributionTarget& t, std::size_t size) {
            entry["itp_members"] = where.members_value(t, size);
            return entry;
        };
        for (const auto& t : targets->constraints) constraints.push_back(placed(grouped_bond_map_entry(t, report, true), t, 2));
        for (const auto& t : targets->bonds) bonds.push_back(placed(grouped_bond_map_entry(t, report, false), t, 2));
        for (const auto& t : targets->angles) angles.push_back(placed(grouped_angle_map_entry(t, report), t, 3));
        for (const auto& t : targets->dihedrals) dihedrals.push_back(placed(grouped_dihedral_map_entry(t, report), t, 4));
        doc["constraints"] = std::move(constraints);
        doc["bonds"] = std::move(bonds);
        doc["angles"] = std::move(angles);
        doc["dihedrals"] = std::move(dihedrals);
        doc["bead_count"] = mapping.bead_types.size();
        return doc;
    }
    Json bonds = Json::array(), angles = Json::array(), dihedrals = Json::array();
    for (const auto& [a, b] : mapping.connections) {
        // Names and statistics use the sorted pair, while the entry keeps the beads in the
        // connection's order, as the topology row does.
        const std::size_t lo = std::min(a, b), hi = std::max(a, b);
        const auto [length, force] = bonded_pair_parameters(a, b, stats.bonds, report);
        const auto stat = std::find_if(stats.bonds.begin(), stats.bonds.end(),
                                       [&](const BondStats& s) { return s.bead_i == lo && s.bead_j == hi; });
        // A null source_stat tells the reader that the length and force began as defaults and not
        // as measured values.
        bonds.push_back(Json{
            {"itp_section", "bonds"},
            {"beads_zero_based", {a, b}},
            {"parameter_names", {{"length_angstrom", bond_value_name(lo, hi)}, {"force", bond_force_name(lo, hi)}}},
            {"source_stat", stat == stats.bonds.end() ? Json(nullptr) : bond_stats_value(*stat)},
            {"itp_values", {{"funct", 1}, {"length_nm", length}, {"force", force}}}});
        // Adds the molecule type, molecule number and atom numbers as further keys of the entry
        // just appended.
        bonds.back().update(where.place_value({a, b}));
    }
    for (const auto& s : stats.angles) {
        const auto [angle, force] = bonded_angle_parameters(s, report);
        angles.push_back(Json{{"itp_section", "angles"},
                              {"beads_zero_based", {s.bead_i, s.bead_j, s.bead_k}},
                              {"parameter_names", {{"angle_deg", angle_value_name(s)}, {"force", angle_force_name(s)}}},
                              {"source_stat", angle_stats_value(s)},
                              {"itp_values", {{"funct", 2}, {"angle_deg", angle}, {"force", force}}}});
        angles.back().update(where.place_value({s.bead_i, s.bead_j, s.bead_k}));
    }
    for (const auto& s : stats.dihedrals) {
        const auto [phase, force] = bonded_dihedral_parameters(s, report);
        // The phase is shifted exactly as in the topology row, while source_stat keeps the
        // measured mean.
        dihedrals.push_back(Json{
            {"itp_section", "dihedrals"},
            {"beads_zero_based", {s.bead_i, s.bead_j, s.bead_k, s.bead_l}},
            {"parameter_names", {{"phase_deg", dihedral_value_name(s)}, {"force", dihedral_force_name(s)}}},
            {"source_stat", dihedral_stats_value(s)},
            {"itp_values", {{"funct", 1}, {"phase_deg", funct1_phase_deg(phase)}, {"force", force}, {"multiplicity", 1}}}});
        dihedrals.back().update(where.place_value({s.bead_i, s.bead_j, s.bead_k, s.bead_l}));
    }
    doc["bonds"] = std::move(bonds);
    doc["angles"] = std::move(angles);
    doc["dihedrals"] = std::move(dihedrals);
    return doc;
}

// Wraps the general map for a source run. Given targets are used as they are; if there are none
// but the mapping has bonded terms, classes are measured on the source structure itself.
Json source_bonded_parameter_map_json(const RequestIdentity& request, const source_map::SourceMapping& mapping,
                                      const BondedStats& stats, const ReferenceTargetSet* targets,
                                      const OptimizationReport* report, const std::vector<BeadPlace>* places,
                                      bool include_dihedrals) {
    // Kept at function level, since targets points into it during the call below.
    std::optional<ReferenceTargetSet> derived;
    if (targets == nullptr && mapping.bonded_terms) {
        derived = reference_targets_from_source_terms(mapping, *mapping.bonded_terms);
        targets = &*derived;
    }
    Json doc = bonded_parameter_map_json(request, mapping.mapping, stats, targets, report, places, include_dihedrals);
    // The general function labels its classes as reference targets. For derived ones the label is
    // corrected, and the map says that no sampled distribution stands behind them.
    if (derived && doc.contains("bonded_parameter_classing")) {
        doc["bonded_parameter_classing"]["class_source"] = "source_mapping.bonded_terms";
        doc["bonded_parameter_classing"]["reference_distribution_available"] = false;
    }
    doc["source_mapping_templates"] = mapping.mapping_document;
    doc["mapping_provenance"] = mapping.provenance;
    return doc;
}

// ---------------------------------------------------------------------------------------------
// Reference distributions on one source structure

namespace {
using V3 = quor_core::Vec3d;
constexpr double kEpsilon = 2.220446049250313e-16;
V3 widen(const std::array<float, 3>& p) { return {p[0], p[1], p[2]}; }
}  // namespace

// The angle at the middle point b, between the arms to a and c, from 0 to 180 degrees.
double angle_deg(const V3& a, const V3& b, const V3& c) {
    const V3 u = quor_core::sub(a, b), v = quor_core::sub(c, b);
    const double m = quor_core::norm(u) * quor_core::norm(v);
    // If two points coincide, an arm has no direction; the result is then 180 instead of a
    // division by zero.
    if (m <= kEpsilon) return 180.0;
    // Rounding can push the cosine just past 1 for points in a line, and acos would then return
    // NaN.
    const double q = std::clamp(quor_core::dot(u, v) / m, -1.0, 1.0);
    return quor_core::deg(std::acos(q));
}

// The signed angle around the axis from p1 to p2. Both outer arms are reduced to their part across
// the axis, and atan2 then gives −180 to 180: 0 when p0 and p3 lie on the same side, 180 when they
// are opposite.
double dihedral_deg(const V3& p0, const V3& p1, const V3& p2, const V3& p3) {
    const V3 b = quor_core::sub(p2, p1);
    const double l = quor_core::norm(b);
    // Without a distance between the middle points there is no axis to turn around, so a fixed
    // value is returned.
    if (l <= kEpsilon) return 180.0;
    const V3 n = quor_core::scale(b, 1.0 / l);
    const V3 b0 = quor_core::sub(p0, p1), b2 = quor_core::sub(p3, p2);
    const V3 v = quor_core::sub(b0, quor_core::scale(n, quor_core::dot(b0, n)));
    const V3 w = quor_core::sub(b2, quor_core::scale(n, quor_core::dot(b2, n)));
    return quor_core::deg(std::atan2(quor_core::dot(quor_core::cross(n, v), w), quor_core::dot(v, w)));
}

// Builds a target from one structure: each usable member gives one sample, so the spread shows how
// much the members differ from each other and not motion over time.
ReferenceDistributionTarget source_geometry_target(ReferenceTermKind kind, std::optional<std::string> label,
                                                   const std::vector<std::vector<std::uint64_t>>& members,
                                                   const std::vector<std::array<float, 3>>& positions,
                                                   const reference::ReferenceBinConfig& bins) {
    const std::size_t need = arity(kind);
    std::vector<double> samples;
    for (const auto& m : members) {
        // The size is tested first because the range test below reads that many entries. A skipped
        // member adds no sample but stays in the member list given to the target.
        if (m.size() < need) continue;
        if (!std::all_of(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(need),
                         [&](std::uint64_t i) { return i < positions.size(); }))
            continue;
        const auto p = [&](std::size_t k) { return widen(positions[m[k]]); };
        switch (kind) {
            case ReferenceTermKind::Constraint:
            case ReferenceTermKind::Bond: {
                // Positions are in ångström and the target in nanometres: 3.6 becomes 0.36.
                samples.push_back(quor_core::distance(p(0), p(1)) / 10.0);
                break;
            }
            case ReferenceTermKind::Angle: samples.push_back(angle_deg(p(0), p(1), p(2))); break;
            case ReferenceTermKind::Dihedral: samples.push_back(dihedral_deg(p(0), p(1), p(2), p(3))); break;
        }
    }
    // These are the settings for bonds and constraints; angles and dihedrals replace them below
    // with degrees and their own range.
    double lower = 0.0, upper = bins.bonded_max_range_nm, width = bins.bond_bin_width_nm;
    std::string units = "nm";
    bool periodic = false;
    if (kind == ReferenceTermKind::Angle) {
        upper = 180.0;
        width = bins.angle_bin_width_deg;
        units = "deg";
    } else if (kind == ReferenceTermKind::Dihedral) {
        lower = -180.0;
        upper = 180.0;
        width = bins.dihedral_bin_width_deg;
        units = "deg";
        // −180 and 180 are the same direction, so the distribution has to be treated as a ring.
        periodic = true;
    }
    // The first member stands for the class, the same choice that naming_tuple makes for
    // unlabelled names.
    reference::BeadList beads = members.empty() ? reference::BeadList{} : members.front();
    return ReferenceDistributionTarget::from_samples(kind, std::move(label), std::move(beads), members, samples, lower,
                                                     upper, width, std::move(units), periodic);
}

ReferenceTargetSet reference_targets_from_source_terms(const std::vector<std::array<float, 3>>& positions,
                                                       const BondedTermSet& terms) {
    const reference::ReferenceBinConfig bins{0.01, 1.0, 1.0, 3.0};
    ReferenceTargetSet set;
    set.version = 1;
    set.bin_config = bins;
    // The member tuples of each kind are copied into plain lists, so that one measuring function
    // serves all four kinds.
    const auto as_lists = [](const auto& members) {
        std::vector<std::vector<std::uint64_t>> out;
        out.reserve(members.size());
        for (const auto& m : members) out.emplace_back(m.begin(), m.end());
        return out;
    };
    for (const auto& g : terms.constraints)
        set.constraints.push_back(
            source_geometry_target(ReferenceTermKind::Constraint, g.label, as_lists(g.members), positions, bins));
    for (const auto& g : terms.bonds)
        set.bonds.push_back(source_geometry_target(ReferenceTermKind::Bond, g.label, as_lists(g.members), positions, bins));
    for (const auto& g : terms.angles)
        set.angles.push_back(source_geometry_target(ReferenceTermKind::Angle, g.label, as_lists(g.members), positions, bins));
    for (const auto& g : terms.dihedrals)
        set.dihedrals.push_back(
            source_geometry_target(ReferenceTermKind::Dihedral, g.label, as_lists(g.members), positions, bins));
    return set;
}

ReferenceTargetSet reference_targets_from_source_terms(const source_map::SourceMapping& mapping,
                                                       const BondedTermSet& terms) {
    // The beads are measured at the centres the mapping gave them, in bead order, so member
    // indices point to the right positions.
    std::vector<std::array<float, 3>> positions;
    positions.reserve(mapping.beads.size());
    for (const auto& b : mapping.beads) positions.push_back(b.center);
    return reference_targets_from_source_terms(positions, terms);
}

}  // namespace vorn_cg::agent
