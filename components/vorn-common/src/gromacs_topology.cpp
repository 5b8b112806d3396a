/*
 * Turns preprocessed GROMACS topology text into typed records for one molecule type, and lists the
 * entries of the system's molecule section. A shared line walker hands headers and data lines to
 * callbacks; a header sets the current section, and each data line is then split into fields and
 * read by the function for that section. Bad input ends in a ChargeError that names the line and,
 * in most cases, the molecule. Charges and masses missing from atom lines are filled in after the
 * walk, since the atom types are collected in that same pass. The text extraction runs the full
 * parse first, so what it returns comes from a molecule that has parsed without error.
 */
#include "vorn_common/gromacs_topology.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "text_support.hpp"
#include "quor_core/ascii_text.hpp"

namespace vorn_common {

namespace {

using detail::split_fields;
using Fields = std::vector<std::string_view>;

// Where a line stands, for messages: "line {n}" of the text, or "line {n} of '{file}'" when the
// text came from files. Built only when a message needs it.
struct LinePlace {
    // Not owned. Null means the number counts lines of a bare text and is printed as it is;
    // otherwise the topology translates it back to its file, so the topology has to outlive this
    // object.
    const PreprocessedTopology* topology = nullptr;
    std::uint64_t line_number = 0;

    std::string text() const {
        return topology ? topology->place(line_number) : "line " + std::to_string(line_number);
    }
};

std::string line_context(const LinePlace& place, std::string_view molecule_name) {
    return place.text() + " for molecule '" + std::string(molecule_name) + "'";
}

[[noreturn]] void fail_short(std::string_view section, std::string_view requirement, const LinePlace& place,
                             std::string_view molecule_name) {
    throw ChargeError("topology " + std::string(section) + " " + line_context(place, molecule_name) + " has " +
                      std::string(requirement));
}

// Shared by all the readers, so each numeric error has the same wording: place, molecule, label,
// the text as written and the parser's reason. It handles float and uint64_t; another type stops
// at the static_assert.
template <class T>
T parse_field_at(std::string_view field_text, std::string_view label, const LinePlace& place,
                 std::string_view molecule_name) {
    const char* reason = nullptr;
    T value{};
    if constexpr (std::is_same_v<T, float>) {
        if (detail::parse_f32(field_text, value)) return value;
        reason = detail::kFloatReason;
    } else {
        static_assert(std::is_same_v<T, std::uint64_t>);
        const detail::UintStatus status = detail::parse_u64(field_text, value);
        if (status == detail::UintStatus::Ok) return value;
        reason = detail::uint_reason(status);
    }
    throw ChargeError("topology " + line_context(place, molecule_name) + " has invalid " + std::string(label) + " '" +
                      std::string(field_text) + "': " + reason);
}

// Reads the fields of one data line in increasing field order, so the first bad field is the
// one reported.
struct LineReader {
    // A reference to the caller's field buffer, which is refilled for the next line. A reader is
    // therefore good for one line, and the records copy their text into strings instead of keeping
    // views.
    const Fields& f;
    LinePlace line_number;
    std::string_view molecule_name;

    // The index is not checked here. Each line function compares the field count with its required
    // columns before the first read.
    std::uint64_t u64(std::size_t i, std::string_view label) const {
        return parse_field_at<std::uint64_t>(f[i], label, line_number, molecule_name);
    }
    float f32(std::size_t i, std::string_view label) const {
        return parse_field_at<float>(f[i], label, line_number, molecule_name);
    }
    // A charge or a mass: a number grompp would carry into the run as nan or inf is refused.
    float finite_f32(std::size_t i, std::string_view label) const {
        // The parse itself can succeed with nan or inf, so the value is tested again afterwards.
        // Parameters such as lengths and forces go through f32 and skip this test.
        const float v = f32(i, label);
        if (!std::isfinite(v)) {
            throw ChargeError("topology " + line_context(line_number, molecule_name) + " has invalid " +
                              std::string(label) + " '" + std::string(f[i]) + "': " + detail::kFiniteReason);
        }
        return v;
    }
    // Only a missing column gives an empty value. A column that is there but can't be parsed still
    // throws, so a typing error is not mistaken for an omitted parameter.
    std::optional<float> opt_f32(std::size_t i, std::string_view label) const {
        if (i >= f.size()) return std::nullopt;
        return f32(i, label);
    }
    // The fallback stands for a column left off the end of the line; a function number that is
    // present but malformed throws.
    std::uint64_t function_or(std::size_t i, std::string_view label, std::uint64_t fallback) const {
        return i < f.size() ? u64(i, label) : fallback;
    }
};

// grompp's residue number: an optional sign, digits, and at most one letter after them, the
// insertion code pdb2gmx writes ("163A"); the number fits grompp's int.
void residue_field(const LineReader& r, GromacsAtomTopology& a) {
    std::string_view text = r.f[2];
    if (text.size() > 1) {
        const char last = text.back();
        const bool letter = (last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z');
        // The letter is split off only when a digit stands before it: "163A" gives insertion code
        // A and leaves "163". "12AB" and a lone "A" keep their letters and go to the number parser
        // unchanged.
        if (letter && text[text.size() - 2] >= '0' && text[text.size() - 2] <= '9') {
            a.insertion_code = last;
            text.remove_suffix(1);
        }
    }
    const bool negative = !text.empty() && text.front() == '-';
    std::uint64_t magnitude = 0;
    // The parser is unsigned, so the minus sign is taken off first and put back at the end.
    detail::UintStatus status = detail::parse_u64(negative ? text.substr(1) : text, magnitude);
    // A plus after the minus would be a second sign, so "-+5" is refused whatever the parser made
    // of "+5". The empty test comes first because a lone "-" has no second character to look at.
    if (negative && !text.substr(1).empty() && text[1] == '+') status = detail::UintStatus::InvalidDigit;
    // The range of a 32-bit signed int is not symmetric: 2147483648 is accepted with a minus sign,
    // while 2147483647 is the largest value without one.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    if (status == detail::UintStatus::Ok && magnitude > limit) status = detail::UintStatus::TooLarge;
    if (status != detail::UintStatus::Ok) {
        // Quotes the field as it stood in the line, with any sign and insertion code, because the
        // local view may have been shortened.
        throw ChargeError("topology " + line_context(r.line_number, r.molecule_name) + " has invalid residue nr '" +
                          std::string(r.f[2]) + "': " + detail::uint_reason(status));
    }
    // The magnitude is at most 2^31 here, so the cast to int64_t and the negation can't overflow.
    a.residue_nr = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

// An `[ atoms ]` line; `charge_given` tells whether it has a charge column (a line of six fields
// takes its charge from the atom type once the types are known).
GromacsAtomTopology atom_line(const LineReader& r, bool& charge_given) {
    if (r.f.size() < 6) fail_short("atoms", "fewer than 6 fields", r.line_number, r.molecule_name);
    GromacsAtomTopology a;
    a.nr = r.u64(0, "atom nr");
    a.atom_type = std::string(r.f[1]);
    residue_field(r, a);
    a.residue_name = std::string(r.f[3]);
    a.atom_name = std::string(r.f[4]);
    a.charge_group = r.u64(5, "charge group");
    charge_given = r.f.size() > 6;
    // Without this column the charge keeps its default until the caller fills it from the atom
    // type. A caller that ignores charge_given would take that default for a real charge.
    if (charge_given) a.charge = r.finite_f32(6, "charge");
    // The mass may be missing even when the charge is given. The empty optional is what tells the
    // caller to look for it in the atom type.
    if (r.f.size() > 7) a.mass = r.finite_f32(7, "mass");
    return a;
}

GromacsSettleTopology settle_line(const LineReader& r) {
    if (r.f.size() < 2) fail_short("settles", "fewer than 2 fields", r.line_number, r.molecule_name);
    GromacsSettleTopology s;
    s.atom = r.u64(0, "settle atom");
    s.function = r.u64(1, "settle function");
    s.oh_distance = r.opt_f32(2, "settle O-H distance");
    s.hh_distance = r.opt_f32(3, "settle H-H distance");
    return s;
}

// Two atoms are enough: "1 2" gives function 1 with no length and no force. The columns count by
// position, so a force can't be given without a length before it.
GromacsBondTopology bond_line(const LineReader& r) {
    if (r.f.size() < 2) fail_short("bonds", "fewer than 2 fields", r.line_number, r.molecule_name);
    GromacsBondTopology b;
    b.atom_i = r.u64(0, "bond atom i");
    b.atom_j = r.u64(1, "bond atom j");
    b.function = r.function_or(2, "bond function", 1);
    b.length = r.opt_f32(3, "bond length");
    b.force = r.opt_f32(4, "bond force");
    return b;
}

GromacsConstraintTopology constraint_line(const LineReader& r) {
    if (r.f.size() < 2) fail_short("constraints", "fewer than 2 fields", r.line_number, r.molecule_name);
    GromacsConstraintTopology c;
    c.atom_i = r.u64(0, "constraint atom i");
    c.atom_j = r.u64(1, "constraint atom j");
    c.function = r.function_or(2, "constraint function", 1);
    c.length = r.opt_f32(3, "constraint length");
    return c;
}

GromacsAngleTopology angle_line(const LineReader& r) {
    if (r.f.size() < 3) fail_short("angles", "fewer than 3 fields", r.line_number, r.molecule_name);
    GromacsAngleTopology a;
    a.atom_i = r.u64(0, "angle atom i");
    a.atom_j = r.u64(1, "angle atom j");
    a.atom_k = r.u64(2, "angle atom k");
    a.function = r.function_or(3, "angle function", 2);
    a.value = r.opt_f32(4, "angle value");
    a.force = r.opt_f32(5, "angle force");
    return a;
}

GromacsDihedralTopology dihedral_line(const LineReader& r) {
    if (r.f.size() < 4) fail_short("dihedrals", "fewer than 4 fields", r.line_number, r.molecule_name);
    GromacsDihedralTopology d;
    d.atom_i = r.u64(0, "dihedral atom i");
    d.atom_j = r.u64(1, "dihedral atom j");
    d.atom_k = r.u64(2, "dihedral atom k");
    d.atom_l = r.u64(3, "dihedral atom l");
    d.function = r.function_or(4, "dihedral function", 1);
    d.phase = r.opt_f32(5, "dihedral phase");
    d.force = r.opt_f32(6, "dihedral force");
    // Only the periodic types (1, 4, 9) have a multiplicity; the eighth column of the others is
    // a coefficient (Ryckaert-Bellemans, Fourier), not a count.
    const bool periodic = d.function == 1 || d.function == 4 || d.function == 9;
    // The function must be read before this point, as it decides what the column means. With
    // function 3, for instance, the column is left alone and the multiplicity stays unset, even if
    // the text there is not an integer.
    if (periodic && r.f.size() > 7) d.multiplicity = r.u64(7, "dihedral multiplicity");
    return d;
}

// The number of defining atoms varies, so it comes from the length of the line. For function 3 the
// fields after the function alternate between atom and weight; for other functions they are all
// atoms and parameters stays empty.
GromacsVirtualSiteTopology virtual_site_n_line(const LineReader& r) {
    const std::size_t n = r.f.size();
    if (n < 3) fail_short("virtual_sitesn", "fewer than 3 fields", r.line_number, r.molecule_name);
    GromacsVirtualSiteTopology v;
    v.kind.assign(1, 'n');  // (assigning a literal trips a false -Wrestrict in GCC 12)
    v.site_atom = r.u64(0, "virtual site atom");
    v.function = r.u64(1, "virtual site function");
    if (v.function == 3) {
        // Site and function take two fields and each pair two more, so a complete line has an even
        // count. "10 3 1 0.5 2 0.5" has six fields and gives atoms 1 and 2 with weights 0.5 and
        // 0.5; with the last weight missing it is refused. Together with the minimum of three
        // fields this leaves at least one pair.
        if (n % 2 != 0) fail_short("virtual_sitesn", "unmatched atom/weight pairs", r.line_number, r.molecule_name);
        v.defining_atoms.reserve((n - 2) / 2);
        v.parameters.reserve((n - 2) / 2);
        for (std::size_t i = 2; i + 1 < n; i += 2) {
            v.defining_atoms.push_back(r.u64(i, "virtual site defining atom"));
            v.parameters.push_back(r.f32(i + 1, "virtual site weight"));
        }
    } else {
        v.defining_atoms.reserve(n - 2);
        for (std::size_t i = 2; i < n; ++i) v.defining_atoms.push_back(r.u64(i, "virtual site defining atom"));
    }
    return v;
}

// Reads the kinds with a fixed number of defining atoms: site, atoms, function, then parameters to
// the end of the line. The one length test covers the atom columns too, provided function_column
// is not smaller than defining_atom_count. The parameter count is not checked against the
// function.
GromacsVirtualSiteTopology virtual_site_fields(const LineReader& r, std::string_view kind,
                                               std::size_t defining_atom_count, std::size_t function_column) {
    if (r.f.size() <= function_column) {
        throw ChargeError("topology virtual_sites" + std::string(kind) + " " +
                          line_context(r.line_number, r.molecule_name) + " has too few fields");
    }
    GromacsVirtualSiteTopology v;
    v.kind = std::string(kind);
    v.site_atom = r.u64(0, "virtual site atom");
    v.defining_atoms.reserve(defining_atom_count);
    for (std::size_t i = 1; i <= defining_atom_count; ++i) {
        v.defining_atoms.push_back(r.u64(i, "virtual site defining atom"));
    }
    // A minus sign on the function of a three-atom site asks grompp for the mirror image of the
    // out-of-plane types: the angle of type 3 becomes 360 - angle, the factor c of type 4 is negated.
    std::string_view function_text = r.f[function_column];
    // Only the exact texts "-3" and "-4" on kind "3" count as mirrored. The sign is dropped before
    // the unsigned parse and not stored, so the parameters must carry its effect: "-3" with an
    // angle of 120 is kept as function 3 with 240.
    const bool mirrored = kind == "3" && (function_text == "-3" || function_text == "-4");
    if (mirrored) function_text.remove_prefix(1);
    v.function = parse_field_at<std::uint64_t>(function_text, "virtual site function", r.line_number, r.molecule_name);
    v.parameters.reserve(r.f.size() - function_column - 1);
    for (std::size_t i = function_column + 1; i < r.f.size(); ++i) {
        v.parameters.push_back(r.f32(i, "virtual site parameter"));
    }
    if (mirrored && v.function == 3 && !v.parameters.empty()) v.parameters[0] = 360.0f - v.parameters[0];
    // The factor c is the third parameter, so a shorter list has nothing to negate and is left as
    // read.
    if (mirrored && v.function == 4 && v.parameters.size() > 2) v.parameters[2] = -v.parameters[2];
    return v;
}

// Other is both the starting state and the result for a header not in the table below; data lines
// under it are skipped.
enum class Section { Other, MoleculeType, Atoms, Bonds, Constraints, Settles, Angles, Dihedrals, Vsites2, Vsites3, Vsites4, VsitesN };

Section section_of(std::string_view name) noexcept {
    // Names are compared exactly, letter case included. The array size has to follow the number of
    // entries: if it is larger, the spare slots hold empty names that would match an empty header.
    static constexpr std::array<std::pair<std::string_view, Section>, 11> kSections{{
        {"moleculetype", Section::MoleculeType},
        {"atoms", Section::Atoms},
        {"bonds", Section::Bonds},
        {"constraints", Section::Constraints},
        {"settles", Section::Settles},
        {"angles", Section::Angles},
        {"dihedrals", Section::Dihedrals},
        {"virtual_sites2", Section::Vsites2},
        {"virtual_sites3", Section::Vsites3},
        {"virtual_sites4", Section::Vsites4},
        {"virtual_sitesn", Section::VsitesN},
    }};
    for (const auto& [key, section] : kSections) {
        if (key == name) return section;
    }
    return Section::Other;
}

// One `[ atomtypes ]` line into `out` (a later line of a type replaces an earlier one).
void read_atom_type_line(const Fields& f, std::unordered_map<std::string, detail::AtomTypeValues>& out) {
    // The particle type is one letter in either case. It serves as the anchor for finding mass and
    // charge, because the number of columns before it varies.
    const auto is_ptype = [](std::string_view s) {
        return s.size() == 1 && std::string_view("ASVDBNasvdbn").find(s.front()) != std::string_view::npos;
    };
    detail::AtomTypeValues values;
    // Counts back from the end of the line, first for two trailing parameters and then for three.
    // In "CA 6 12.01 0.1 A 0.3 0.4" there are 7 fields, so p is 7 - 2 - 1 = 4, where the A stands;
    // mass is field 2, charge field 3 and atomic number field 1.
    for (const std::size_t params : {std::size_t{2}, std::size_t{3}}) {
        // With at least params + 4 fields p is 3 or more, so p - 2 can't reach back to the name in
        // field 0.
        if (f.size() < params + 4) continue;
        const std::size_t p = f.size() - params - 1;
        if (!is_ptype(f[p])) continue;
        float v = 0.0f;
        // A number that can't be parsed leaves the value unset and doesn't throw here. A type that
        // no atom depends on can thus be malformed without stopping the parse.
        if (detail::parse_f32(f[p - 2], v)) values.mass = v;
        if (detail::parse_f32(f[p - 1], v)) values.charge = v;
        // Before the mass: the name, then a bond type, an atomic number or both; a lone column
        // after the name is the atomic number when it is an integer.
        if (p == 4 || p == 5) {
            const std::string_view at_num = f[p - 3];
            std::uint64_t z = 0;
            const bool negative = !at_num.empty() && at_num.front() == '-';
            // A bond type such as "CT" fails the integer parse and leaves the atomic number unset.
            // Values above 118, the last known element, are ignored in the same way.
            if (detail::parse_u64(negative ? at_num.substr(1) : at_num, z) == detail::UintStatus::Ok && z <= 118)
                values.atomic_number = negative ? -static_cast<std::int64_t>(z) : static_cast<std::int64_t>(z);
        }
        break;
    }
    // Stored even if no particle type was found, with the values at their defaults. The whole
    // entry is replaced, so a value missing from the later line is not carried over from the
    // earlier one.
    if (!f.empty()) out.insert_or_assign(std::string(f[0]), values);
}


}  // namespace

template <class T>
T parse_gromacs_field(std::string_view field_text, std::string_view label, std::uint64_t line_number,
                      std::string_view molecule_name) {
    return parse_field_at<T>(field_text, label, LinePlace{nullptr, line_number}, molecule_name);
}

// The template body lives in this source file, so other files can link only against the types
// instantiated here.
template float parse_gromacs_field<float>(std::string_view, std::string_view, std::uint64_t, std::string_view);
template std::uint64_t parse_gromacs_field<std::uint64_t>(std::string_view, std::string_view, std::uint64_t,
                                                          std::string_view);

// Reads a single line without a topology behind it, so errors give the bare line number passed in.
GromacsBondTopology parse_gromacs_bond_topology_line(std::string_view line, std::uint64_t line_number,
                                                     std::string_view molecule_name) {
    Fields fields;
    split_fields(line, fields);
    return bond_line(LineReader{fields, LinePlace{nullptr, line_number}, molecule_name});
}

// The caller supplies the column layout. The full parser below uses 2 atoms with the function in
// column 3, 3 with column 4, and 4 with column 5; a mismatched pair would read atoms from the
// wrong columns.
GromacsVirtualSiteTopology parse_gromacs_virtual_site_topology_line(std::string_view line, std::uint64_t line_number,
                                                                    std::string_view molecule_name,
                                                                    std::string_view kind,
                                                                    std::size_t defining_atom_count,
                                                                    std::size_t function_column) {
    Fields fields;
    split_fields(line, fields);
    return virtual_site_fields(LineReader{fields, LinePlace{nullptr, line_number}, molecule_name}, kind,
                               defining_atom_count, function_column);
}

// Makes one pass over the text, then resolves what depends on atom types. The tracker decides
// which lines belong to the wanted molecule, while atom types are collected from the whole text.
GromacsMoleculeTopology parse_gromacs_molecule_topology(const PreprocessedTopology& topology,
                                                        std::string_view molecule_name) {
    GromacsMoleculeTopology mol;
    mol.name = std::string(molecule_name);
    Section section = Section::Other;
    detail::MoleculeTypeTracker tracker(molecule_name);
    Fields fields;
    fields.reserve(16);
    // An atom line that lacks a charge, a mass or both. It holds an index because mol.atoms can
    // reallocate as it grows, and the line number so that a later error can still point to the
    // source.
    struct TypedAtom {
        std::size_t index;
        std::uint64_t line;
        bool charge_given;
    };
    std::vector<TypedAtom> typed;

    // The atom types, read in the same pass: their charges, masses and atomic numbers.
    std::unordered_map<std::string, detail::AtomTypeValues> types;
    bool in_atomtypes = false;
    const auto on_header = [&](const std::string& header, std::string_view) {
        section = section_of(header);
        in_atomtypes = header == "atomtypes";
        tracker.header(header);
    };
    detail::walk_topology_lines(topology.text, on_header, [&](std::string_view line, std::string_view, std::uint64_t number) {
        const LinePlace place{&topology, number};
        // Tested before the tracker, because atom types stand outside a molecule type and the
        // filter below would drop them.
        if (in_atomtypes) {
            split_fields(line, fields);
            return read_atom_type_line(fields, types);
        }
        // The first thing under a molecule type header is its name. It must go to the tracker
        // before the section filter, as until then it is not known whether the lines that follow
        // are wanted.
        if (tracker.naming()) return tracker.name_line(line, [&] { return place.text(); });
        if (section == Section::Other || !tracker.in_wanted()) return;

        split_fields(line, fields);
        const LineReader r{fields, place, molecule_name};
        switch (section) {
            case Section::Atoms: {
                bool charge_given = true;
                mol.atoms.push_back(atom_line(r, charge_given));
                // An atom with both columns is complete and is not queued, so its own charge and
                // mass take precedence over those of its type.
                if (!charge_given || !mol.atoms.back().mass) typed.push_back({mol.atoms.size() - 1, number, charge_given});
                break;
            }
            case Section::Settles: mol.settles.push_back(settle_line(r)); break;
            case Section::Bonds: mol.bonds.push_back(bond_line(r)); break;
            case Section::Constraints: mol.constraints.push_back(constraint_line(r)); break;
            case Section::Angles: mol.angles.push_back(angle_line(r)); break;
            case Section::Dihedrals: mol.dihedrals.push_back(dihedral_line(r)); break;
            case Section::Vsites2: mol.virtual_sites.push_back(virtual_site_fields(r, "2", 2, 3)); break;
            case Section::Vsites3: mol.virtual_sites.push_back(virtual_site_fields(r, "3", 3, 4)); break;
            case Section::Vsites4: mol.virtual_sites.push_back(virtual_site_fields(r, "4", 4, 5)); break;
            case Section::VsitesN: mol.virtual_sites.push_back(virtual_site_n_line(r)); break;
            default: break;
        }
    });

    // Two separate failures: the name does not occur at all, or it does but no atom lines were
    // read for it.
    if (!tracker.found()) {
        throw ChargeError("molecule type '" + std::string(molecule_name) + "' was not found in topology");
    }
    if (mol.atoms.empty()) {
        throw ChargeError("molecule type '" + std::string(molecule_name) + "' has no [ atoms ] topology");
    }
    // Charges and masses the atom lines leave to their atom types, and the types' atomic numbers.
    for (GromacsAtomTopology& atom : mol.atoms) {
        // Done for all atoms, not just the queued ones, since an atom line has no column for the
        // atomic number. An unknown type is not an error here.
        if (const auto it = types.find(atom.atom_type); it != types.end()) atom.atomic_number = it->second.atomic_number;
    }
    if (!typed.empty()) {
        for (const TypedAtom& t : typed) {
            GromacsAtomTopology& atom = mol.atoms[t.index];
            const auto it = types.find(atom.atom_type);
            if (!t.charge_given) {
                // A charge is required, so a missing type or a type without a charge stops the
                // parse. A mass that can't be found is left empty instead.
                if (it == types.end() || !it->second.charge) {
                    throw ChargeError("topology atoms " + line_context(LinePlace{&topology, t.line}, molecule_name) +
                                      " has no charge column and atom type '" + atom.atom_type +
                                      "' has no charge in [ atomtypes ]");
                }
                atom.charge = *it->second.charge;
            }
            if (!atom.mass && it != types.end()) atom.mass = it->second.mass;
            // The type table is read without a finite test, so inherited values are tested here. A
            // charge from the atom line has passed finite_f32 already and is left out.
            const bool bad_charge = !t.charge_given && !std::isfinite(atom.charge);
            if (bad_charge || (atom.mass && !std::isfinite(*atom.mass))) {
                throw ChargeError("topology atoms " + line_context(LinePlace{&topology, t.line}, molecule_name) +
                                  " takes its " + (bad_charge ? "charge" : "mass") + " from atom type '" +
                                  atom.atom_type + "', whose " + (bad_charge ? "charge" : "mass") + " in [ atomtypes ] is " +
                                  detail::kFiniteReason);
            }
        }
    }
    return mol;
}

// The preprocessed topology is a temporary that lasts until the inner call has returned, long
// enough for error messages to look up places in it.
GromacsMoleculeTopology parse_gromacs_molecule_topology(std::string_view text, std::string_view molecule_name) {
    return parse_gromacs_molecule_topology(preprocess_gromacs_topology_text(text), molecule_name);
}

// Gives the name, the nrexcl text and the trimmed raw lines of one molecule type. The parsed
// result is thrown away; the call is there for its exceptions, so a missing molecule or a
// malformed line ends here before any text is collected.
GromacsMoleculeTypeText gromacs_molecule_type_text(const PreprocessedTopology& topology,
                                                   std::string_view molecule_name) {
    (void)parse_gromacs_molecule_topology(topology, molecule_name);
    GromacsMoleculeTypeText out;
    out.name = std::string(molecule_name);
    detail::MoleculeTypeTracker tracker(molecule_name);
    const auto on_header = [&](const std::string& header, std::string_view raw) {
        tracker.header(header);
        // While the tracker waits for a name, neither the header nor the name line is copied, so
        // lines starts with what follows them. Headers of later sections are kept, because the
        // data lines would mean nothing without them.
        if (tracker.in_wanted() && !tracker.naming()) out.lines.emplace_back(quor_core::trim_ascii(raw));
    };
    detail::walk_topology_lines(topology.text, on_header, [&](std::string_view line, std::string_view raw, std::uint64_t) {
        if (!tracker.naming()) {
            if (tracker.in_wanted()) out.lines.emplace_back(quor_core::trim_ascii(raw));
            return;
        }
        // The place text can be empty because the parse above has already taken these name lines
        // through a tracker with real places.
        tracker.name_line(line, [] { return std::string(); });
        if (!tracker.in_wanted()) return;
        Fields fields;
        split_fields(line, fields);
        // Kept as text, without a numeric check; empty when the name stands alone on its line.
        out.nrexcl = fields.size() > 1 ? std::string(fields[1]) : std::string();
    });
    return out;
}

namespace {

}  // namespace

// Returns the entries in text order, and a name listed twice stays as two entries. Names are
// matched after the walk, when all the defined types are known.
std::vector<GromacsSystemMolecule> gromacs_system_molecule_lines(const PreprocessedTopology& topology) {
    std::vector<GromacsSystemMolecule> out;
    std::vector<std::string> types;  // every molecule type the text defines, in order
    bool in_molecules = false;
    bool in_moleculetype = false;
    Fields fields;
    const auto on_header = [&](const std::string& header, std::string_view) {
        in_molecules = header == "molecules";
        in_moleculetype = header == "moleculetype";
    };
    detail::walk_topology_lines(topology.text, on_header, [&](std::string_view line, std::string_view, std::uint64_t number) {
        if (in_moleculetype) {
            types.emplace_back(detail::first_field(line));
            return;
        }
        if (!in_molecules) return;
        split_fields(line, fields);
        if (fields.size() < 2) {
            throw ChargeError("topology molecules " + topology.place(number) + " has fewer than 2 fields");
        }
        // The line number is kept with the entry so that the name matching below can still report
        // where it stood.
        out.push_back({std::string(fields[0]),
                       parse_field_at<std::uint64_t>(fields[1], "molecule count", LinePlace{&topology, number}, fields[0]),
                       number});
    });
    // grompp takes the type of the exact name, else the single type that differs only in case.
    for (GromacsSystemMolecule& m : out) {
        // An exact match wins even if other types differ from it only in case. With "SOL" defined,
        // "sol" is renamed to "SOL"; with both "SOL" and "Sol" defined, "sol" is refused. A name
        // that matches nothing passes through unchanged.
        if (std::find(types.begin(), types.end(), m.name) != types.end()) continue;
        // Pointers into types stay valid because the vector no longer grows. The none_of test
        // counts a type defined twice under the same spelling once, so a repeated definition is
        // not reported as ambiguous.
        std::vector<const std::string*> matches;
        for (const std::string& t : types)
            if (quor_core::iequals_ascii(t, m.name) &&
                std::none_of(matches.begin(), matches.end(), [&](const std::string* p) { return *p == t; }))
                matches.push_back(&t);
        if (matches.size() == 1) {
            m.name = *matches.front();
        } else if (matches.size() > 1) {
            throw ChargeError("topology molecules " + topology.place(m.line) + " names molecule type '" + m.name +
                              "', which " + std::to_string(matches.size()) +
                              " molecule types match when letter case is ignored and none exactly");
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::uint64_t>> gromacs_system_molecules(const PreprocessedTopology& topology) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    // Drops the line numbers and moves the names out of the temporary list, which lives until the
    // loop ends.
    for (GromacsSystemMolecule& m : gromacs_system_molecule_lines(topology)) out.emplace_back(std::move(m.name), m.count);
    return out;
}


// Collects just the atom types of a text, for callers that need no molecule. It uses the same line
// reader as the full parse, so both give the same values for the same lines.
std::unordered_map<std::string, detail::AtomTypeValues> detail::atom_type_values(std::string_view text) {
    std::unordered_map<std::string, AtomTypeValues> out;
    bool in_atomtypes = false;
    Fields f;
    const auto on_header = [&](const std::string& header, std::string_view) { in_atomtypes = header == "atomtypes"; };
    walk_topology_lines(text, on_header, [&](std::string_view line, std::string_view, std::uint64_t) {
        if (!in_atomtypes) return;
        split_fields(line, f);
        read_atom_type_line(f, out);
    });
    return out;
}

}  // namespace vorn_common
