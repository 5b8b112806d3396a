#include "vorn_common/gromacs_topology.hpp"

#include <array>

#include "text_support.hpp"

namespace vorn_common {

namespace {

using detail::split_fields;
using Fields = std::vector<std::string_view>;

// Where a line stands, for messages: "line {n}" of the text, or "line {n} of '{file}'" when the
// text came from files. Built only when a message needs it.
struct LinePlace {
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
    const Fields& f;
    LinePlace line_number;
    std::string_view molecule_name;

    std::uint64_t u64(std::size_t i, std::string_view label) const {
        return parse_field_at<std::uint64_t>(f[i], label, line_number, molecule_name);
    }
    float f32(std::size_t i, std::string_view label) const {
        return parse_field_at<float>(f[i], label, line_number, molecule_name);
    }
    std::optional<float> opt_f32(std::size_t i, std::string_view label) const {
        if (i >= f.size()) return std::nullopt;
        return f32(i, label);
    }
    std::uint64_t function_or(std::size_t i, std::string_view label, std::uint64_t fallback) const {
        return i < f.size() ? u64(i, label) : fallback;
    }
};

GromacsAtomTopology atom_line(const LineReader& r) {
    if (r.f.size() < 7) fail_short("atoms", "fewer than 7 fields", r.line_number, r.molecule_name);
    GromacsAtomTopology a;
    a.nr = r.u64(0, "atom nr");
    a.atom_type = std::string(r.f[1]);
    a.residue_nr = r.u64(2, "residue nr");
    a.residue_name = std::string(r.f[3]);
    a.atom_name = std::string(r.f[4]);
    a.charge_group = r.u64(5, "charge group");
    a.charge = r.f32(6, "charge");
    return a;
}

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
    if (periodic && r.f.size() > 7) d.multiplicity = r.u64(7, "dihedral multiplicity");
    return d;
}

GromacsVirtualSiteTopology virtual_site_n_line(const LineReader& r) {
    const std::size_t n = r.f.size();
    if (n < 3) fail_short("virtual_sitesn", "fewer than 3 fields", r.line_number, r.molecule_name);
    GromacsVirtualSiteTopology v;
    v.kind.assign(1, 'n');  // (assigning a literal trips a false -Wrestrict in GCC 12)
    v.site_atom = r.u64(0, "virtual site atom");
    v.function = r.u64(1, "virtual site function");
    if (v.function == 3) {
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
    v.function = r.u64(function_column, "virtual site function");
    v.parameters.reserve(r.f.size() - function_column - 1);
    for (std::size_t i = function_column + 1; i < r.f.size(); ++i) {
        v.parameters.push_back(r.f32(i, "virtual site parameter"));
    }
    return v;
}

enum class Section { Other, MoleculeType, Atoms, Bonds, Constraints, Angles, Dihedrals, Vsites2, Vsites3, Vsites4, VsitesN };

Section section_of(std::string_view name) noexcept {
    static constexpr std::array<std::pair<std::string_view, Section>, 10> kSections{{
        {"moleculetype", Section::MoleculeType},
        {"atoms", Section::Atoms},
        {"bonds", Section::Bonds},
        {"constraints", Section::Constraints},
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

}  // namespace

template <class T>
T parse_gromacs_field(std::string_view field_text, std::string_view label, std::uint64_t line_number,
                      std::string_view molecule_name) {
    return parse_field_at<T>(field_text, label, LinePlace{nullptr, line_number}, molecule_name);
}

template float parse_gromacs_field<float>(std::string_view, std::string_view, std::uint64_t, std::string_view);
template std::uint64_t parse_gromacs_field<std::uint64_t>(std::string_view, std::string_view, std::uint64_t,
                                                          std::string_view);

GromacsBondTopology parse_gromacs_bond_topology_line(std::string_view line, std::uint64_t line_number,
                                                     std::string_view molecule_name) {
    Fields fields;
    split_fields(line, fields);
    return bond_line(LineReader{fields, LinePlace{nullptr, line_number}, molecule_name});
}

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

GromacsMoleculeTopology parse_gromacs_molecule_topology(const PreprocessedTopology& topology,
                                                        std::string_view molecule_name) {
    GromacsMoleculeTopology mol;
    mol.name = std::string(molecule_name);
    Section section = Section::Other;
    detail::MoleculeTypeTracker tracker(molecule_name);
    Fields fields;
    fields.reserve(16);

    const auto on_header = [&](const std::string& header, std::string_view) {
        section = section_of(header);
        tracker.header(header);
    };
    detail::walk_topology_lines(topology.text, on_header, [&](std::string_view line, std::string_view, std::uint64_t number) {
        const LinePlace place{&topology, number};
        if (tracker.naming()) return tracker.name_line(line, [&] { return place.text(); });
        if (section == Section::Other || !tracker.in_wanted()) return;

        split_fields(line, fields);
        const LineReader r{fields, place, molecule_name};
        switch (section) {
            case Section::Atoms: mol.atoms.push_back(atom_line(r)); break;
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

    if (!tracker.found()) {
        throw ChargeError("molecule type '" + std::string(molecule_name) + "' was not found in topology");
    }
    if (mol.atoms.empty()) {
        throw ChargeError("molecule type '" + std::string(molecule_name) + "' has no [ atoms ] topology");
    }
    return mol;
}

GromacsMoleculeTopology parse_gromacs_molecule_topology(std::string_view text, std::string_view molecule_name) {
    return parse_gromacs_molecule_topology(preprocess_gromacs_topology_text(text), molecule_name);
}

GromacsMoleculeTypeText gromacs_molecule_type_text(const PreprocessedTopology& topology,
                                                   std::string_view molecule_name) {
    (void)parse_gromacs_molecule_topology(topology, molecule_name);
    GromacsMoleculeTypeText out;
    out.name = std::string(molecule_name);
    detail::MoleculeTypeTracker tracker(molecule_name);
    const auto on_header = [&](const std::string& header, std::string_view raw) {
        tracker.header(header);
        if (tracker.in_wanted() && !tracker.naming()) out.lines.emplace_back(detail::trim(raw));
    };
    detail::walk_topology_lines(topology.text, on_header, [&](std::string_view line, std::string_view raw, std::uint64_t) {
        if (!tracker.naming()) {
            if (tracker.in_wanted()) out.lines.emplace_back(detail::trim(raw));
            return;
        }
        tracker.name_line(line, [] { return std::string(); });
        if (!tracker.in_wanted()) return;
        Fields fields;
        split_fields(line, fields);
        out.nrexcl = fields.size() > 1 ? std::string(fields[1]) : std::string();
    });
    return out;
}

std::vector<std::pair<std::string, std::uint64_t>> gromacs_system_molecules(const PreprocessedTopology& topology) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    bool in_molecules = false;
    Fields fields;
    const auto on_header = [&](const std::string& header, std::string_view) { in_molecules = header == "molecules"; };
    detail::walk_topology_lines(topology.text, on_header, [&](std::string_view line, std::string_view, std::uint64_t number) {
        if (!in_molecules) return;
        split_fields(line, fields);
        if (fields.size() < 2) {
            throw ChargeError("topology molecules " + topology.place(number) + " has fewer than 2 fields");
        }
        out.emplace_back(std::string(fields[0]),
                         parse_field_at<std::uint64_t>(fields[1], "molecule count", LinePlace{&topology, number}, fields[0]));
    });
    return out;
}

}  // namespace vorn_common
