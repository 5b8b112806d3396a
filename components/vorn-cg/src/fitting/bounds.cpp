/*
 * Turns bonded statistics or reference targets into named search ranges for the fitting
 * parameters. Each value range is centred on the mean and reaches four standard deviations to
 * either side, with a floor on the deviation and a clamp to the physical limits, while force
 * ranges are fixed per kind of term. Names are built from a cleaned label when the target has one
 * and from bead indices otherwise. The text helpers at the end decode UTF-8 by hand, so that
 * labels and units with non-ASCII characters are treated by character and not by byte.
 */
#include "vorn_cg/fitting/bounds.hpp"
#include "quor_core/ascii_text.hpp"

#include <algorithm>
#include <cmath>

namespace vorn_cg::optimize {

using reference::ReferenceDistributionTarget;
using reference::ReferenceTermKind;

namespace {

// max(s, floor) where a NaN spread yields the floor.
double spread(double s, double floor) { return s > floor ? s : floor; }
// A NaN fails both comparisons and is returned as it is.
double clamp(double x, double a, double b) { return x < a ? a : (x > b ? b : x); }

// Keeps the range from having zero width, for instance when both ends are clamped to 180. The
// upper end then lies 0.000001 above the limit.
ParameterBound widened(std::string name, double lo, double hi) {
    return {std::move(name), lo, std::max(hi, lo + 0.000001)};
}

std::string join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '_';
        out += p;
    }
    return out;
}

std::string idx(std::uint64_t i) { return std::to_string(i); }

// The bead list that names a target, padded with zeros to `need` entries.
std::vector<std::uint64_t> naming_beads(const ReferenceDistributionTarget& t, std::size_t need) {
    // The first member's beads take precedence over the target's own list. Padding with zeros lets
    // callers index the result without checking its length.
    std::vector<std::uint64_t> b = !t.members.empty() ? t.members.front() : t.beads;
    if (b.size() < need) b.resize(need, 0);
    return b;
}

bool usable_label(const ReferenceDistributionTarget& t) { return t.label && !t.label->empty(); }

}  // namespace

// Gives two bounds per term, value then force, with bonds first, then angles, then dihedrals. Code
// that matches parameters by position depends on this order.
std::vector<ParameterBound> default_bounds(const vorn_cg::BondedStats& stats) {
    std::vector<ParameterBound> out;
    out.reserve(2 * (stats.bonds.size() + stats.angles.size() + stats.dihedrals.size()));
    for (const auto& b : stats.bonds) {
        // A mean of 4.7 with deviation 0.01 uses the floor of 0.05, so the range is 4.5 to 4.9.
        // The lower end is held at 0.01, as a length must stay positive.
        const double w = 4.0 * spread(b.std, 0.05);
        out.push_back({join({"bond", idx(b.bead_i), idx(b.bead_j), "length_angstrom"}), std::max(b.mean - w, 0.01), b.mean + w});
        out.push_back({join({"bond", idx(b.bead_i), idx(b.bead_j), "force"}), 1.0, 5000.0});
    }
    for (const auto& a : stats.angles) {
        // Clamping can make the range lopsided: mean 170 and deviation 5 give 150 to 180.
        const double w = 4.0 * spread(a.std_deg, 5.0);
        out.push_back(widened(join({"angle", idx(a.bead_i), idx(a.bead_j), idx(a.bead_k), "angle_deg"}),
                              clamp(a.mean_deg - w, 0.0, 180.0), clamp(a.mean_deg + w, 0.0, 180.0)));
        out.push_back({join({"angle", idx(a.bead_i), idx(a.bead_j), idx(a.bead_k), "force"}), 1.0, 500.0});
    }
    for (const auto& d : stats.dihedrals) {
        // Periodic angles are cut at ±180 and not wrapped: mean 170 and deviation 10 give 130 to
        // 180.
        const double w = 4.0 * spread(d.std_deg, 10.0);
        out.push_back(widened(join({"dihedral", idx(d.bead_i), idx(d.bead_j), idx(d.bead_k), idx(d.bead_l), "phase_deg"}),
                              clamp(d.mean_deg - w, -180.0, 180.0), clamp(d.mean_deg + w, -180.0, 180.0)));
        out.push_back({join({"dihedral", idx(d.bead_i), idx(d.bead_j), idx(d.bead_k), idx(d.bead_l), "force"}), 0.1, 100.0});
    }
    return out;
}

// Constraints come first and add one bound each, since they have no force constant; every other
// target adds a value and a force bound.
std::vector<ParameterBound> reference_target_bounds(const reference::ReferenceTargetSet& set) {
    std::vector<ParameterBound> out;
    for (const auto& t : set.constraints) out.push_back(term_value_bound(t));
    for (const auto* group : {&set.bonds, &set.angles, &set.dihedrals}) {
        for (const auto& t : *group) {
            out.push_back(term_value_bound(t));
            out.push_back(term_force_bound(t));
        }
    }
    return out;
}

// The spread floors here are 0.02, 1 and 5, tighter than the 0.05, 5 and 10 of default_bounds.
ParameterBound term_value_bound(const ReferenceDistributionTarget& t) {
    std::string name = reference_target_value_name(t);
    switch (t.kind) {
    case ReferenceTermKind::Constraint:
    case ReferenceTermKind::Bond: {
        const double w = 4.0 * spread(t.std, 0.02);
        // Both ends are held at 0.01 or more, so a mean near or below zero still gives a positive
        // range.
        return widened(std::move(name), std::max(t.mean - w, 0.01), std::max(t.mean + w, 0.01));
    }
    case ReferenceTermKind::Angle: {
        const double w = 4.0 * spread(t.std, 1.0);
        return widened(std::move(name), clamp(t.mean - w, 0.0, 180.0), clamp(t.mean + w, 0.0, 180.0));
    }
    // Dihedrals are handled after the switch, so that each path through the function returns a
    // value.
    case ReferenceTermKind::Dihedral: break;
    }
    const double w = 4.0 * spread(t.std, 5.0);
    return widened(std::move(name), clamp(t.mean - w, -180.0, 180.0), clamp(t.mean + w, -180.0, 180.0));
}

ParameterBound term_force_bound(const ReferenceDistributionTarget& t) {
    // The fallback name applies only to constraints, the one kind for which
    // reference_target_force_name returns nothing.
    std::string name = reference_target_force_name(t).value_or(reference_target_value_name(t) + "_force");
    switch (t.kind) {
    case ReferenceTermKind::Angle: return {std::move(name), 1.0, 500.0};
    case ReferenceTermKind::Dihedral: return {std::move(name), 0.1, 100.0};
    default: return {std::move(name), 1.0, 5000.0};
    }
}

// A non-empty label replaces both the kind prefix and the bead indices: "P1-P2 bond" in nm gives
// "P1-P2_bond_length_nm", while an unlabelled bond of beads 0 and 1 gives "bond_0_1_length_nm".
std::string reference_target_value_name(const ReferenceDistributionTarget& t) {
    const bool labelled = usable_label(t);
    const std::string safe = labelled ? parameter_safe_label(*t.label) : std::string();
    switch (t.kind) {
    case ReferenceTermKind::Constraint:
    case ReferenceTermKind::Bond: {
        const std::string suffix = reference_target_length_suffix(t.units);
        if (labelled) return join({safe, suffix});
        const auto b = naming_beads(t, 2);
        return join({t.kind == ReferenceTermKind::Bond ? "bond" : "constraint", idx(b[0]), idx(b[1]), suffix});
    }
    case ReferenceTermKind::Angle: {
        if (labelled) return safe + "_angle_deg";
        const auto b = naming_beads(t, 3);
        return join({"angle", idx(b[0]), idx(b[1]), idx(b[2]), "angle_deg"});
    }
    case ReferenceTermKind::Dihedral: break;
    }
    if (labelled) return safe + "_phase_deg";
    const auto b = naming_beads(t, 4);
    return join({"dihedral", idx(b[0]), idx(b[1]), idx(b[2]), idx(b[3]), "phase_deg"});
}

std::optional<std::string> reference_target_force_name(const ReferenceDistributionTarget& t) {
    if (t.kind == ReferenceTermKind::Constraint) return std::nullopt;
    if (usable_label(t)) return parameter_safe_label(*t.label) + "_force";
    switch (t.kind) {
    case ReferenceTermKind::Bond: {
        const auto b = naming_beads(t, 2);
        return join({"bond", idx(b[0]), idx(b[1]), "force"});
    }
    case ReferenceTermKind::Angle: {
        const auto b = naming_beads(t, 3);
        return join({"angle", idx(b[0]), idx(b[1]), idx(b[2]), "force"});
    }
    default: {
        const auto b = naming_beads(t, 4);
        return join({"dihedral", idx(b[0]), idx(b[1]), idx(b[2]), idx(b[3]), "force"});
    }
    }
}

namespace {

// Decodes one UTF-8 code point at `i` (advancing it); malformed bytes count as one character.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // The index must be inside the text. At least one byte is consumed on each call, so the
    // callers' loops end even on malformed input.
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length. Bytes C3 A9 form a pair: 0x03 shifted by 6,
    // joined with 0x29, gives 0xE9.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is read as a single byte, which keeps the loop
    // below from running past the end.
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// Covers the non-ASCII spaces too, such as the no-break space at 0xA0, which can come along with
// pasted units.
bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string reference_target_length_suffix(std::string_view units) {
    // Trim Unicode white space at both ends.
    std::size_t begin = 0, end = units.size();
    {
        std::size_t i = 0;
        while (i < units.size()) {
            // Decoding moves a copy of the index, so that i still points at the first character
            // that is not a space when the loop breaks.
            std::size_t j = i;
            if (!unicode_space(next_code_point(units, j))) break;
            i = j;
        }
        begin = i;
        std::size_t last_end = begin;
        i = begin;
        // The end is found by scanning forward, because characters vary in length. last_end
        // follows each non-space character, so " nm " gives the range 1 to 3.
        while (i < units.size()) {
            const char32_t c = next_code_point(units, i);
            if (!unicode_space(c)) last_end = i;
        }
        end = last_end;
    }
    std::string t(units.substr(begin, end - begin));
    if (t.empty()) return "length_angstrom";
    t = quor_core::ascii_lower(t);
    // Only the three spellings of nanometre, in either case, select nm; any other unit, like an
    // empty one, is named as angstrom.
    return (t == "nm" || t == "nanometer" || t == "nanometers") ? "length_nm" : "length_angstrom";
}

// Each run of other characters becomes a single underscore, so "C1 / C2" turns into "C1_C2".
// Underscores already in the label are kept and reset the run, so "a_ b" gives "a__b".
std::string parameter_safe_label(std::string_view label) {
    std::string out;
    bool replaced = false;
    std::size_t i = 0;
    while (i < label.size()) {
        const char32_t c = next_code_point(label, i);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                          c == '.';
        if (keep) {
            out += static_cast<char>(c);
            replaced = false;
        } else if (!replaced) {
            out += '_';
            replaced = true;
        }
    }
    const auto first = out.find_first_not_of('_');
    // A label with nothing but underscores or replaced characters would leave an empty name, so a
    // fixed one is used.
    if (first == std::string::npos) return "bonded_class";
    const auto last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

}  // namespace vorn_cg::optimize
