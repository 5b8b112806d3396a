// Output files of a membrane build: topology, coordinates, log, snapshot and manifest.

#include "vorn_membrane/output/writers.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <memory>
#include <set>
#include <span>
#include <tuple>
#include <vector>
#include <stdexcept>

#include "vorn_membrane/contract/validation.hpp"
#include "vorn_membrane/layout/lipid_counts.hpp"
#include "vorn_membrane/layout/lipids.hpp"
#include "vorn_common/files.hpp"
#include "vorn_common/gromacs_topology.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/pdb.hpp"
#include "vorn_structure/pdbx.hpp"
#include "quor_core/ascii_text.hpp"

namespace vorn_membrane {

namespace fs = std::filesystem;

namespace {

std::string format(const char* fmt, auto... args) {
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string out(static_cast<std::size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
}

std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

// The mass of one Martini bead, written in the mass column of the builder's own bead blocks: their
// atom types are the bead names, which no force-field file declares, so without the column a
// reader (or grompp behind a header of its own) would have to guess the mass from the name.
constexpr double kBeadMass = 72.0;

void append_header(std::string& out, std::string_view name, bool with_mass) {
    out += "[ moleculetype ]\n; name  nrexcl\n";
    out += padded(topology_token(name), 16) + " 1\n\n";
    out += with_mass ? "[ atoms ]\n; nr  type  resnr  residue  atom  cgnr  charge  mass\n"
                     : "[ atoms ]\n; nr  type  resnr  residue  atom  cgnr  charge\n";
}

// A charge with three decimals, or with as many as it needs to read back as the same value (a
// PQR's four), so that the block carries the charge that was placed and counted.
std::string charge_text(float charge) {
    const std::string fixed3 = format("%.3f", static_cast<double>(charge));
    if (!std::isfinite(charge) || std::strtof(fixed3.c_str(), nullptr) == charge) return fixed3;
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, charge, std::chars_format::fixed).ptr;
    return std::string(buffer, end);
}

void append_atom(std::string& out, unsigned long long nr, const std::string& type, unsigned long long resnr,
                 const std::string& residue, const std::string& atom, unsigned long long cgnr, float charge,
                 std::optional<double> mass = std::nullopt) {
    out += format("%5llu %-6s %5llu %-8s %-6s %5llu %8s", nr, type.c_str(), resnr, residue.c_str(), atom.c_str(), cgnr,
                  charge_text(charge).c_str());
    out += mass ? format(" %8.3f\n", *mass) : std::string("\n");
}

void append_bond(std::string& out, unsigned long long i, unsigned long long j, unsigned long long f, double length, double force) {
    out += format("%5llu %5llu %5llu %10.5f %10.3f\n", i, j, f, length, force);
}
void append_angle(std::string& out, unsigned long long i, unsigned long long j, unsigned long long k, unsigned long long f,
                  double angle, double force) {
    out += format("%5llu %5llu %5llu %5llu %10.3f %10.3f\n", i, j, k, f, angle, force);
}
void append_dihedral(std::string& out, unsigned long long i, unsigned long long j, unsigned long long k, unsigned long long l,
                     unsigned long long f, double phase, double force, unsigned long long mult) {
    out += format("%5llu %5llu %5llu %5llu %5llu %10.3f %10.3f %5llu\n", i, j, k, l, f, phase, force, mult);
}

constexpr double kBondLength = 0.47, kBondForce = 1250.0, kAngle = 180.0, kAngleForce = 25.0;

// A molecule type copied from a GROMACS topology as its source defines it: every section with
// each line as written (macros substituted, inactive conditional branches left out), under the
// source's own exclusion count, so that grompp builds the same molecule from the copy.
// A molecule type copied from its source topology. The copy stands in a topology without the
// source's [ atomtypes ], so an `[ atoms ]` line that leaves its charge or mass to its atom type
// gets the type's value written out (`atoms`: the type as the source's reader resolved it).
std::string gromacs_block(const vorn_common::GromacsMoleculeTypeText& m,
                          const std::vector<vorn_common::GromacsAtomTopology>& atoms) {
    std::string out = "[ moleculetype ]\n; name  nrexcl\n";
    out += padded(topology_token(m.name), 16) + " " + (m.nrexcl.empty() ? std::string("1") : m.nrexcl) + "\n";
    bool in_atoms = false;
    std::size_t next_atom = 0;
    for (const auto& line : m.lines) {
        if (line.front() == '[') {
            out += "\n";
            std::string section;
            for (char c : line.substr(0, line.find(';')))
                if (c != '[' && c != ']' && c != ' ' && c != '\t') section += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            in_atoms = section == "atoms";
            out += line + "\n";
            continue;
        }
        const std::size_t semi = line.find(';');
        const std::string_view content = std::string_view(line).substr(0, semi);
        std::vector<std::string_view> fields;
        for (std::size_t i = 0; i < content.size();) {
            while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
            const std::size_t start = i;
            while (i < content.size() && content[i] != ' ' && content[i] != '\t') ++i;
            if (i > start) fields.emplace_back(content.substr(start, i - start));
        }
        if (!in_atoms || fields.empty() || next_atom >= atoms.size()) {
            out += line + "\n";
            continue;
        }
        const auto& atom = atoms[next_atom++];
        if (fields.size() >= 8 || fields.size() < 6 || !atom.mass) {
            out += line + "\n";
            continue;
        }
        std::string rebuilt;
        for (std::size_t f = 0; f < 6; ++f) rebuilt += std::string(fields[f]) + " ";
        rebuilt += fields.size() > 6 ? std::string(fields[6]) : format("%.7g", static_cast<double>(atom.charge));
        rebuilt += format(" %.7g", static_cast<double>(*atom.mass));
        if (semi != std::string::npos) rebuilt += " " + line.substr(semi);
        out += rebuilt + "\n";
    }
    return out;
}

template <class Beads>
std::vector<BuildBeadTemplate> as_build_beads(const Beads& beads) {
    std::vector<BuildBeadTemplate> out;
    for (const auto& b : beads) out.push_back({b.name, b.offset_angstrom, b.charge_e});
    return out;
}

std::vector<MoleculeDefinitionBond> solute_bonds(std::string_view name) {
    std::vector<MoleculeDefinitionBond> out;
    for (const auto& b : lookup_solute_template_bonds(name))
        out.push_back({{b.first, b.second}, static_cast<double>(b.length_nm), static_cast<double>(b.force_constant)});
    return out;
}

vorn_structure::MoleculeData read_component_structure(const InsertedComponent& c) {
    std::optional<std::string> format = c.format;
    if (format)
        *format = quor_core::ascii_lower(*format);
    try {
        return vorn_structure::read_molecule(*c.coordinates, format, true, false, std::nullopt);
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

// A block from a structure file's atoms: residues numbered from 1 in order of first appearance.
std::string structure_file_block(const std::string& name, const vorn_structure::MoleculeData& molecule) {
    std::string out;
    append_header(out, name, false);
    std::vector<std::pair<std::int32_t, std::string>> residues;
    for (std::size_t i = 0; i < molecule.atoms.size(); ++i) {
        const auto& a = molecule.atoms[i];
        const std::pair<std::int32_t, std::string> key{a.resid, a.resname};
        auto it = std::find(residues.begin(), residues.end(), key);
        if (it == residues.end()) it = residues.insert(residues.end(), key);
        const std::string atom = topology_token(a.name);
        append_atom(out, i + 1, atom, static_cast<unsigned long long>(it - residues.begin()) + 1, topology_token(a.resname), atom, i + 1,
                    a.charge);
    }
    return out;
}

// The charge a structure file's atoms carry, summed in double precision: a file's thousands of
// charges of four decimals add up to its whole net charge (-4 e, say), where a single-precision
// sum drifts off it by enough to change the number of counter-ions.
float atom_charge_sum(const vorn_structure::MoleculeData& molecule) {
    double sum = 0.0;
    for (const auto& a : molecule.atoms) sum += static_cast<double>(a.charge);
    return static_cast<float>(sum);
}

// Why a component placed from a structure file gets no block: its declared net charge is not
// what the file's atoms carry (a PDB carries none), so a block of the file's charges would write
// a system whose charge is not the one the build counted and neutralised.
std::optional<std::string> withheld_reason(const InsertedComponent& c, const vorn_structure::MoleculeData& molecule) {
    if (!c.net_charge_e) return std::nullopt;
    const float sum = atom_charge_sum(molecule);
    if (std::fabs(sum - *c.net_charge_e) <= 1e-4f) return std::nullopt;
    return "the atoms of " + *c.coordinates + " carry " + display_f32(sum) + " e, not its net_charge_e of " +
           display_f32(*c.net_charge_e) + " e; give its topology as charge_topology";
}

// ---- log renderings: numbers as the shortest text that reads back, always with a point or an
// exponent; optionals as Some(v) / None; texts quoted.

std::string listing_number(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    const float a = std::fabs(v);
    if (a != 0.0f && (a < 1e-4f || a >= 1e16f)) {
        std::string s(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr);
        const auto e = s.find('e');
        std::string mant = s.substr(0, e), exp = s.substr(e + 1);
        bool negative = exp[0] == '-';
        exp.erase(0, exp[0] == '-' || exp[0] == '+' ? 1 : 0);
        exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
        return mant + "e" + (negative ? "-" : "") + exp;
    }
    std::string s(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out + "\"";
}

std::string some_number(const std::optional<float>& v) { return v ? "Some(" + listing_number(*v) + ")" : "None"; }
std::string some_text(const std::optional<std::string>& v) { return v ? "Some(" + quoted(*v) + ")" : "None"; }
std::string flag(bool b) { return b ? "true" : "false"; }

template <class T, std::size_t N>
std::string number_list(const std::array<T, N>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) out += (i ? ", " : "") + listing_number(values[i]);
    return out + "]";
}

std::string count_map(const std::map<std::string, std::uint64_t>& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
        out += (first ? "" : ", ") + quoted(k) + ": " + std::to_string(v);
        first = false;
    }
    return out + "}";
}

vorn_structure::PackOutput structure_of(const BuildResult& result, const std::vector<EmittedBead>& beads) {
    vorn_structure::PackOutput out;
    out.atoms.reserve(beads.size());
    std::int32_t i = 0;
    for (const auto& b : beads) {
        vorn_structure::AtomRecord a;
        a.name = b.bead_name;
        a.element.assign(1, 'X');
        a.resname = b.residue_name;
        a.resid = static_cast<std::int32_t>(b.residue_id);
        a.chain = U'A';
        a.charge = b.charge_e;
        a.position = b.position_angstrom;
        a.mol_id = ++i;
        out.atoms.push_back(std::move(a));
    }
    out.box = result.box_meta.box_vectors_angstrom;
    out.box_lengths = result.box_meta.box_size_angstrom;
    return out;
}

// The outputs of one build, each written beside its target under a fresh scratch name and put in
// place only once every one of them has been written, so that a failure part-way leaves no output
// of the build behind and replaces no existing file. A coordinate file whose format is only known
// once it has been written (a PDB that falls back to mmCIF) is staged on its own first.
class StagedBuildOutputs {
public:
    StagedBuildOutputs(bool overwrite, bool backup_existing) : overwrite_(overwrite), backup_existing_(backup_existing) {}

    bool holds(const fs::path& target) const {
        return std::any_of(targets_.begin(), targets_.end(), [&](const fs::path& t) { return vorn_common::same_file(t, target); });
    }
    // A scratch file for `target`, to be written by the caller.
    fs::path stage(const fs::path& target) {
        parts_.push_back(std::make_unique<vorn_common::StagedOutputs>());
        targets_.push_back(target);
        return parts_.back()->stage(target);
    }
    void write(const fs::path& target, std::string_view content) {
        parts_.push_back(std::make_unique<vorn_common::StagedOutputs>());
        targets_.push_back(target);
        parts_.back()->write(target, content);
    }
    void adopt(std::unique_ptr<vorn_common::StagedOutputs> part, const fs::path& target) {
        parts_.push_back(std::move(part));
        targets_.push_back(target);
    }
    // The output rule of every target (backups of existing files), then every file in place.
    void commit() {
        for (const fs::path& target : targets_) prepare_output_path(target.string(), overwrite_, backup_existing_);
        for (auto& part : parts_) part->commit();
    }

private:
    bool overwrite_, backup_existing_;
    std::vector<std::unique_ptr<vorn_common::StagedOutputs>> parts_;
    std::vector<fs::path> targets_;
};

bool pdb_fallback_error(const vorn_structure::StructureError& e) {
    return e.kind() == vorn_structure::StructureError::Kind::Invalid && e.message().find("use mmcif") != std::string::npos;
}

// A writer's failure of the file system (a full disk, a file-size limit) is the output's: it
// names the target, not the scratch file it was written to.
void throw_if_write_failure(const vorn_structure::StructureError& e, const fs::path& scratch, const fs::path& target,
                            const std::string& field) {
    if (e.kind() != vorn_structure::StructureError::Kind::Io) return;
    throw OutputFileError(field, target.string(), vorn_common::staged_write_message(e.message(), scratch, target),
                          e.cause() ? e.cause().message() : e.message());
}

// Stages one coordinate output and returns the path of the file that will hold it. A PDB that
// does not fit the fixed columns (past 9,999 residues, say) comes out as mmCIF beside the
// requested path; that file is held to the rules of every output before anything is put in
// place: it may not name an input or one of the build's other files, nor an existing file while
// `overwrite` is false. A coordinate file this build already stages under that name is kept: it
// holds the same structure.
std::string stage_build_coordinates(const BuildRequest& request, const vorn_structure::PackOutput& structure, const std::string& path,
                                    const std::string& field, const std::string& token, StagedBuildOutputs& staged) {
    if (staged.holds(path)) return path;
    const vorn_structure::OutputSpec spec{path, token, std::nullopt};
    const std::string format = spec.resolved_format();
    const bool pdb = format == "pdb" || format == "brk" || format == "ent" || format == "pdb-strict";
    fs::path scratch;
    try {
        spec.validate();
        if (!pdb) {
            scratch = staged.stage(path);
            vorn_structure::write_output(structure, vorn_structure::OutputSpec{scratch.string(), format, std::nullopt}, true, false, false,
                                         0.0f);
            return path;
        }
        auto trial = std::make_unique<vorn_common::StagedOutputs>();
        scratch = trial->stage(path);
        try {
            vorn_structure::write_pdb(structure, scratch, true, false, 1.0f, 0.0f, false, format == "pdb-strict");
            staged.adopt(std::move(trial), path);
            return path;
        } catch (const vorn_structure::StructureError& e) {
            if (!pdb_fallback_error(e)) throw;
        }
    } catch (const vorn_common::FileError&) {
        throw;
    } catch (const vorn_structure::StructureError& e) {
        throw_if_write_failure(e, scratch, path, field);
        throw std::runtime_error(e.what());
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
    const std::string actual = vorn_structure::fallback_mmcif_path(path);
    if (staged.holds(actual)) return actual;
    const vorn_common::NamedFile fallback{field, actual};
    const auto inputs = request_input_files(request);
    if (auto problem = vorn_common::output_overwriting_input(std::span(&fallback, 1), inputs)) throw std::runtime_error(*problem);
    for (const auto& other : request_output_files(request)) {
        const bool coordinates = other.field == "outputs.coordinates" || other.field == "outputs.gro" ||
                                 other.field == "outputs.pdb" || other.field == "outputs.cif";
        if (!coordinates && vorn_common::same_file(other.path, actual)) {
            const vorn_common::NamedFile pair[] = {other, fallback};
            if (auto problem = vorn_common::output_naming_output(pair)) throw std::runtime_error(*problem);
        }
    }
    std::error_code ec;
    if (!request.outputs.overwrite && fs::exists(fs::symlink_status(actual, ec)))
        throw std::runtime_error("output path " + actual + " already exists and outputs.overwrite is false");
    scratch = staged.stage(actual);
    try {
        vorn_structure::write_pdbx(structure, scratch, 1.0f, 0.0f);
    } catch (const vorn_structure::StructureError& e) {
        throw_if_write_failure(e, scratch, actual, field);
        throw std::runtime_error(e.what());
    }
    return actual;
}

}  // namespace

std::string topology_token(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (out.size() == 16) break;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '+') out += c;
    }
    return out.empty() ? "MOL" : out;
}

std::optional<std::string> withheld_structure_topology(const InsertedComponent& c) {
    if (!c.coordinates || c.definition || c.charge_topology || !c.charge_topologies.empty()) return std::nullopt;
    if (!c.net_charge_e) return std::nullopt;
    return withheld_reason(c, read_component_structure(c));
}

float structure_file_charge(const InsertedComponent& c) {
    return atom_charge_sum(read_component_structure(c));
}

std::string molecule_definition_topology_block(std::string_view name, const std::vector<BuildBeadTemplate>& beads,
                                               const std::vector<MoleculeDefinitionBond>& bonds,
                                               const std::vector<MoleculeDefinitionAngle>& angles,
                                               const std::vector<MoleculeDefinitionDihedral>& dihedrals) {
    std::string out;
    append_header(out, name, true);
    const std::string residue = topology_token(name);
    for (std::size_t i = 0; i < beads.size(); ++i) {
        const std::string bead = topology_token(beads[i].name);
        append_atom(out, i + 1, bead, 1, residue, bead, i + 1, beads[i].charge_e, kBeadMass);
    }
    if (!bonds.empty()) {
        out += "\n[ bonds ]\n; i  j  funct  length(nm)  force\n";
        for (const auto& b : bonds)
            append_bond(out, b.bead_indices[0] + 1, b.bead_indices[1] + 1, 1, b.length_nm.value_or(kBondLength),
                        b.force_kj_mol_nm2.value_or(kBondForce));
    }
    if (!angles.empty()) {
        out += "\n[ angles ]\n; i  j  k  funct  angle(deg)  force\n";
        for (const auto& a : angles)
            append_angle(out, a.bead_indices[0] + 1, a.bead_indices[1] + 1, a.bead_indices[2] + 1, 2,
                         a.angle_degrees ? *a.angle_degrees : kAngle, a.force_kj_mol_rad2 ? *a.force_kj_mol_rad2 : kAngleForce);
    }
    if (!dihedrals.empty()) {
        out += "\n[ dihedrals ]\n; i  j  k  l  funct  phase(deg)  force  mult\n";
        for (const auto& d : dihedrals)
            append_dihedral(out, d.bead_indices[0] + 1, d.bead_indices[1] + 1, d.bead_indices[2] + 1, d.bead_indices[3] + 1, 1,
                            d.phase_degrees.value_or(0.0f), d.force_kj_mol.value_or(0.0f), d.multiplicity.value_or(1));
    }
    return out;
}

std::string solvent_library_topology_block(const SolventLibraryEntry& entry) {
    auto bonds = solute_bonds(entry.name);
    if (bonds.empty()) bonds = standard_solvent_bonds(entry.name);
    std::vector<MoleculeDefinitionAngle> angles;
    if (entry.name == "OCI") angles.push_back({{0, 1, 2}, 150.0f, 100.0f});
    return molecule_definition_topology_block(entry.name, as_build_beads(entry.beads), bonds, angles, {});
}

void append_molecule_run(std::vector<MoleculeRun>& runs, const std::string& name, std::uint64_t count) {
    if (count == 0) return;
    if (!runs.empty() && runs.back().name == name) {
        runs.back().count += count;
        return;
    }
    runs.push_back({name, count});
}

std::string build_topology_text(const BuildRequest& request, const BuildResult& result, const std::vector<MoleculeRun>& runs) {
    const auto& summary = result.summary;
    const std::string& ff = request.system.force_field;
    std::set<std::string> emitted;
    std::vector<std::string> blocks;
    const auto claim = [&](const std::string& name) { return emitted.insert(name).second; };

    for (const auto& membrane : request.membranes)
        for (const auto& leaflet : membrane.leaflets)
            for (const auto& entry : leaflet.composition) {
                if (emitted.contains(entry.lipid)) continue;
                const auto it = summary.lipid_counts.find(entry.lipid);
                if (it == summary.lipid_counts.end() || it->second == 0) continue;
                auto resolved = resolve_lipid_entry(entry, ff, leaflet.apl_angstrom2, it->second);
                if (auto* error = std::get_if<std::string>(&resolved)) throw std::runtime_error(*error);
                if (claim(entry.lipid))
                    blocks.push_back(molecule_definition_topology_block(entry.lipid, std::get<ResolvedLipid>(resolved).beads, {}, {}, {}));
            }
    for (const auto& [name, count] : summary.lipid_counts) {
        if (count == 0 || emitted.contains(name)) continue;
        if (const auto t = lookup_lipid_template(name, ff); t && claim(t->name))
            blocks.push_back(molecule_definition_topology_block(t->name, as_build_beads(t->beads), {}, {}, {}));
    }
    for (const auto* list : {&request.proteins, &request.solutes})
        for (const auto& c : *list) {
            if (c.definition && claim(c.name)) {
                const auto d = load_molecule_definition(*c.definition);
                blocks.push_back(molecule_definition_topology_block(c.name, molecule_definition_beads(d), d.bonds, d.angles, d.dihedrals));
            }
            if (c.charge_topology || !c.charge_topologies.empty()) {
                const auto types = inserted_molecule_types(c);
                const auto paths = inserted_charge_topology_paths(c, types.size());
                for (std::size_t i = 0; i < std::min(types.size(), paths.size()); ++i) {
                    if (!claim(types[i])) continue;
                    try {
                        const auto source = vorn_common::preprocess_gromacs_topology(paths[i]);
                        blocks.push_back(gromacs_block(vorn_common::gromacs_molecule_type_text(source, types[i]),
                                                       vorn_common::parse_gromacs_molecule_topology(source, types[i]).atoms));
                    } catch (const std::exception& e) {
                        throw std::runtime_error(e.what());
                    }
                }
            }
            if (c.definition || c.charge_topology || !c.charge_topologies.empty()) continue;
            if (c.coordinates || !c.beads.empty()) {
                // Every placed molecule needs its block: the file's atoms or the inline beads, under
                // the component's one molecule type; a file whose charges are not the component's
                // gets a note naming the block the user must supply instead.
                const auto types = inserted_molecule_types(c);
                if (types.size() != 1 || !claim(types[0])) continue;
                if (!c.coordinates) {
                    blocks.push_back(molecule_definition_topology_block(types[0], c.beads, {}, {}, {}));
                    continue;
                }
                const auto molecule = read_component_structure(c);
                if (const auto reason = withheld_reason(c, molecule))
                    blocks.push_back("; [ moleculetype ] " + topology_token(types[0]) + " is not written here: " + *reason + "\n");
                else
                    blocks.push_back(structure_file_block(types[0], molecule));
                continue;
            }
            if (const auto row = lookup_molecule_template(c.name)) {
                if (claim(std::string(row->name)))
                    blocks.push_back(molecule_definition_topology_block(row->name, as_build_beads(row->beads), solute_bonds(row->name), {}, {}));
            } else if (const auto entry = lookup_solvent_library(c.name); entry && claim(entry->name)) {
                blocks.push_back(solvent_library_topology_block(*entry));
            }
        }
    for (const auto& [name, count] : summary.solvent_counts) {
        if (count == 0 || emitted.contains(name)) continue;
        if (const auto entry = lookup_solvent_library(name)) {
            if (claim(entry->name)) blocks.push_back(solvent_library_topology_block(*entry));
        } else if (const auto ion = lookup_ion_library(name); ion && claim(std::string(ion->molecule_name))) {
            blocks.push_back(molecule_definition_topology_block(
                ion->molecule_name, {BuildBeadTemplate{std::string(ion->atom_name), {0, 0, 0}, static_cast<float>(ion->charge_e)}}, {}, {}, {}));
        }
    }

    std::string out = "; Generated by vorn-cg build\n\n";
    for (const auto& b : blocks) out += b + "\n";
    out += "[ system ]\nvorn-cg membrane\n\n[ molecules ]\n";
    // Each line names its molecule type as the block does, so that grompp finds the block.
    const auto line = [&](const std::string& name, std::uint64_t count) {
        out += padded(topology_token(name), 16) + " " + std::to_string(count) + "\n";
    };
    for (const auto& run : runs) line(run.name, run.count);
    return out;
}

fs::path output_backup_path(const fs::path& path, std::uint64_t n) {
    const std::string ext = path.has_extension() ? path.extension().string().substr(1) : "";
    fs::path candidate = path;
    candidate.replace_extension(ext.empty() ? "bak" + std::to_string(n) : ext + ".bak" + std::to_string(n));
    return candidate;
}

void prepare_output_path(const std::string& path_text, bool overwrite, bool backup_existing) {
    const fs::path path(path_text);
    std::error_code ec;
    if (path.has_parent_path() && !path.parent_path().empty()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw std::runtime_error(path_text + ": " + ec.message());
    }
    if (!fs::exists(fs::symlink_status(path, ec)) || ec) return;
    if (!overwrite) throw std::runtime_error("output path " + path_text + " already exists and outputs.overwrite is false");
    // A link whose file is not there yet has nothing to back up.
    if (!backup_existing || !fs::exists(path, ec)) return;
    for (std::uint64_t n = 1;; ++n) {
        const fs::path candidate = output_backup_path(path, n);
        std::error_code probe;
        if (fs::exists(fs::symlink_status(candidate, probe)) && !probe) continue;
        fs::copy_file(path, candidate, fs::copy_options::overwrite_existing, ec);
        if (ec) throw std::runtime_error(candidate.string() + ": " + ec.message());
        return;
    }
}

std::string build_log_text(const BuildRequest& request, const BuildResult& r) {
    const auto& s = r.summary;
    const auto& c = r.charge;
    const auto& p = r.placement;
    const auto& f = p.inserted_flood;
    const auto& d = p.diagnostics;
    const auto& a = r.artifacts;
    std::string out = "vorn-cg build\n";
    out += "schema_version: " + r.schema_version + "\n";
    out += "run_id: " + request.run_id.value_or("") + "\n";
    out += "status: " + r.status + "\nmode: " + r.mode + "\nelapsed_ms: " + std::to_string(r.elapsed_ms) + "\n";
    out += "\n[ box ]\nbox_type: " + r.box_meta.box_type + "\npbc: " + r.box_meta.pbc + "\n";
    out += "box_size_angstrom: " + number_list(r.box_meta.box_size_angstrom) + "\n";
    out += "unit_cell_angstrom: " + number_list(r.box_meta.unit_cell_angstrom) + "\n";
    out += "\n[ summary ]\nmembrane_count: " + std::to_string(s.membrane_count) + "\nleaflet_count: " + std::to_string(s.leaflet_count) +
           "\nbead_count: " + std::to_string(s.bead_count) + "\nprotein_count: " + std::to_string(s.protein_count) +
           "\nsolute_count: " + std::to_string(s.solute_count) + "\n";
    out += "lipid_counts: " + count_map(s.lipid_counts) + "\ninserted_counts: " + count_map(s.inserted_counts) +
           "\nsolvent_counts: " + count_map(s.solvent_counts) + "\n";
    out += "\n[ charge ]\nnet_charge_before_neutralization_e: " + some_number(c.net_charge_before_neutralization_e) +
           "\nsolvent_charge_e: " + some_number(c.solvent_charge_e) + "\nbaseline_ion_charge_e: " + some_number(c.baseline_ion_charge_e) +
           "\nneutralization_input_charge_e: " + some_number(c.neutralization_input_charge_e) + "\n";
    out += "neutralization: " + flag(c.neutralization.enabled) + "\nresidual_charge_e: " + some_number(c.neutralization.residual_charge_e) + "\n";
    std::string sources = "[";
    for (std::size_t i = 0; i < c.charge_sources.size(); ++i) sources += (i ? ", " : "") + quoted(c.charge_sources[i]);
    out += "charge_sources: " + sources + "]\n";
    out += "\n[ placement ]\nalgorithm: " + p.algorithm + "\nmode: " + p.mode + "\nrandom_seed: " +
           (p.random_seed ? "Some(" + std::to_string(*p.random_seed) + ")" : std::string("None")) + "\n";
    out += "inserted_flood: candidate_count=" + std::to_string(f.candidate_count) + " grid_squeeze_pass_count=" +
           std::to_string(f.grid_squeeze_pass_count) + " squeezed_candidate_count=" + std::to_string(f.squeezed_candidate_count) +
           " min_spacing_angstrom=" + some_number(f.min_spacing_angstrom) + " kick_attempt_count=" + std::to_string(f.kick_attempt_count) +
           " kicked_inserted_count=" + std::to_string(f.kicked_inserted_count) + "\n";
    out += "leaflet_metric_count: " + std::to_string(p.leaflet_metrics.size()) + "\nsolvent: " + flag(p.solvent.has_value()) + "\n";
    out += "diagnostics: bead_count=" + std::to_string(d.bead_count) + " distinct_residue_count=" + std::to_string(d.distinct_residue_count) +
           " excluded_bead_count=" + std::to_string(d.excluded_bead_count) + " pbc_axes=[" + flag(d.pbc_axes[0]) + ", " +
           flag(d.pbc_axes[1]) + ", " + flag(d.pbc_axes[2]) + "] min_inter_residue_distance_angstrom=" +
           some_number(d.min_inter_residue_distance_angstrom) + " min_exclusion_margin_angstrom=" +
           some_number(d.min_exclusion_margin_angstrom) + " exclusion_violation_count=" + std::to_string(d.exclusion_violation_count) + "\n";
    out += "\n[ artifacts ]\ncoordinates: " + some_text(a.coordinates) + "\ngro: " + some_text(a.gro) + "\npdb: " + some_text(a.pdb) +
           "\ncif: " + some_text(a.cif) + "\ntopology: " + some_text(a.topology) + "\nlog: " + some_text(a.log) +
           "\nsnapshot: " + some_text(a.snapshot) + "\nmanifest: " + a.manifest + "\n";
    out += "overwrite: " + flag(a.output_policy.overwrite) + "\nbackup_existing: " + flag(a.output_policy.backup_existing) + "\n";
    out += "\n[ warnings ]\ncount: " + std::to_string(r.warnings.size()) + "\n";
    return out;
}

nlohmann::json build_snapshot_value(const BuildRequest& request, const BuildResult& result) {
    return {{"schema_version", "vorn-cg.build.snapshot.v1"},
            {"request_schema_version", kBuildSchemaVersion},
            {"request", write_build_request(request)},
            {"result", build_result_value(result)}};
}

namespace {

// Stages every file `outputs` names but the manifest.
void stage_coordinates_and_topology(const BuildRequest& request, BuildResult& result, const std::vector<EmittedBead>& beads,
                                    const std::vector<MoleculeRun>& runs, StagedBuildOutputs& staged) {
    const auto& o = request.outputs;
    const auto structure = structure_of(result, beads);
    auto& a = result.artifacts;
    const std::tuple<std::optional<std::string>*, const char*, const char*> coordinate_outputs[] = {
        {&a.coordinates, "outputs.coordinates", ""}, {&a.gro, "outputs.gro", "gro"}, {&a.pdb, "outputs.pdb", "pdb"}, {&a.cif, "outputs.cif", "cif"}};
    // Each artefact names the file actually written (the mmCIF when a PDB had to fall back).
    for (const auto& [path, field, token] : coordinate_outputs)
        if (*path) *path = stage_build_coordinates(request, structure, **path, field, token, staged);
    if (o.topology) staged.write(*o.topology, build_topology_text(request, result, runs));
    if (o.log) staged.write(*o.log, build_log_text(request, result));
    if (o.snapshot) staged.write(*o.snapshot, build_snapshot_value(request, result).dump(2));
}

}  // namespace

void write_coordinates_and_topology(const BuildRequest& request, BuildResult& result, const std::vector<EmittedBead>& beads,
                                    const std::vector<MoleculeRun>& runs) {
    StagedBuildOutputs staged(request.outputs.overwrite, request.outputs.backup_existing);
    stage_coordinates_and_topology(request, result, beads, runs, staged);
    staged.commit();
}

void write_manifest(const BuildResult& result) {
    const auto& a = result.artifacts;
    StagedBuildOutputs staged(a.output_policy.overwrite, a.output_policy.backup_existing);
    staged.write(a.manifest, build_result_manifest_text(result));
    staged.commit();
}

void write_build_outputs(const BuildRequest& request, BuildResult& result, const std::vector<EmittedBead>& beads,
                         const std::vector<MoleculeRun>& runs) {
    StagedBuildOutputs staged(request.outputs.overwrite, request.outputs.backup_existing);
    stage_coordinates_and_topology(request, result, beads, runs, staged);
    // Written last, once the artefacts name the files actually written, and put in place with them.
    staged.write(result.artifacts.manifest, build_result_manifest_text(result));
    staged.commit();
}

}  // namespace vorn_membrane
