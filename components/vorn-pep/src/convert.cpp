// Conversion between peptide structures and the structure file records, and output.

#include "vorn_pep/convert.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdlib.h>
#include <unistd.h>

#include "bond_table.hpp"
#include "quor_core/compressed_input.hpp"
#include "quor_core/text_scan.hpp"
#include "quor_core/ascii_text.hpp"
#include "unicode_case.hpp"
#include "vorn_common/agent/field_rules.hpp"
#include "vorn_common/files.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/pdb.hpp"
#include "vorn_structure/pdbx.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_pep {

namespace {

// PDB's fixed columns: a structure beyond them is refused here, before any file is written, so a
// PDB request never turns into a different file.
constexpr std::size_t kMaxPdbAtoms = 99'999;
constexpr std::int64_t kMaxPdbResidue = 9999;

[[noreturn]] void refuse_pdb_atoms(std::uint64_t atoms) {
    throw PepError(std::to_string(atoms) + " atoms exceed the PDB format's limit of " + std::to_string(kMaxPdbAtoms) +
                   "; write mmCIF (a .cif path or format \"pdbx\") instead");
}

[[noreturn]] void refuse_pdb_residue(std::int64_t resid) {
    throw PepError("residue number " + std::to_string(resid) +
                   " exceeds the PDB format's range -999 to 9999; write mmCIF (a .cif path or format \"pdbx\") instead");
}

void check_fits_pdb(const vorn_structure::PackOutput& packed) {
    if (packed.atoms.size() > kMaxPdbAtoms) refuse_pdb_atoms(packed.atoms.size());
    static constexpr const char* kAxes[3] = {"x", "y", "z"};
    for (const vorn_structure::AtomRecord& atom : packed.atoms) {
        if (atom.resid < -999 || atom.resid > kMaxPdbResidue) refuse_pdb_residue(atom.resid);
        for (int k = 0; k < 3; ++k) {
            const float v = atom.position[k];
            if (v < -999.999f || v > 9999.999f) {
                char text[48];
                std::snprintf(text, sizeof text, "%.3f", static_cast<double>(v));
                throw PepError(std::string("atom ") + atom.name + " of residue " + std::to_string(atom.resid) +
                               " has " + kAxes[k] + " = " + text +
                               " A, outside the PDB format's coordinate range -999.999 to 9999.999 A; write mmCIF "
                               "(a .cif path or format \"pdbx\") instead");
            }
        }
    }
}

bool is_pdb_format(const std::string& format) {
    const std::string f = unicode_lower(format);
    return f == "pdb" || f == "brk" || f == "ent";
}

void write_pack_output(const vorn_structure::PackOutput& packed, const std::string& path, const std::string& format) {
    if (is_pdb_format(format)) check_fits_pdb(packed);
    vorn_structure::OutputSpec spec;
    spec.path = path;
    spec.format = format;
    const auto written = vorn_structure::write_output(packed, spec, false, !packed.bonds.empty(), false, 0.0f);
    if (written.fallback_applied)
        throw PepError("the structure does not fit the PDB format; it was written as mmCIF to '" + written.path + "'");
}

// The packed record a format is written from: MOL2 lists every bond with its order and types
// every atom, so that its readers see one molecule; the other formats carry the disulfides.
vorn_structure::PackOutput packed_for(const Structure& structure, const std::string& format) {
    vorn_structure::PackOutput packed = structure_to_pack_output(structure);
    if (unicode_lower(format) == "mol2") {
        PeptideBonds all = peptide_bonds(structure);
        packed.bonds = std::move(all.bonds);
        packed.bond_types = std::move(all.orders);
        for (std::size_t i = 0; i < packed.atoms.size(); ++i) packed.atoms[i].type = std::move(all.types[i]);
    }
    return packed;
}

}  // namespace

std::string infer_format(std::string_view path) {
    const std::string p = unicode_lower(path);
    if (p.size() < 4) return "pdb";
    if (p.ends_with(".pdb") || p.ends_with(".brk") || p.ends_with(".ent")) return "pdb";
    if (p.ends_with(".pqr")) return "pqr";
    if (p.ends_with(".cif") || p.ends_with(".mmcif")) return "pdbx";
    if (p.ends_with(".xyz")) return "xyz";
    if (p.ends_with(".gro")) return "gro";
    if (p.ends_with(".g96")) return "g96";
    if (p.ends_with(".mol2")) return "mol2";
    if (p.ends_with(".inpcrd") || p.ends_with(".rst") || p.ends_with(".rst7")) return "inpcrd";
    if (p.ends_with(".crd")) return "crd";
    if (p.ends_with(".lmp") || p.ends_with(".lammps")) return "lammps";
    return "pdb";
}

Structure molecule_data_to_structure(vorn_structure::MoleculeData molecule) {
    Structure s;
    // A chain ends where the chain letter or the segment changes and at a TER record, so that
    // chains that MD programs write one after another with blank letters, and CHARMM segments,
    // stay apart. A residue ends where its number or its insertion code changes.
    std::vector<std::uint64_t> ter = molecule.ter_after;
    std::sort(ter.begin(), ter.end());
    std::size_t next_ter = 0;
    bool ter_passed = false;
    for (std::size_t i = 0; i < molecule.atoms.size(); ++i) {
        const vorn_structure::AtomRecord& rec = molecule.atoms[i];
        const std::string segid(quor_core::trim_white_space(rec.segid));
        if (s.chains.empty() || ter_passed || s.chains.back().id != rec.chain || s.chains.back().segid != segid) {
            Chain chain;
            chain.id = rec.chain;
            chain.segid = segid;
            s.chains.push_back(std::move(chain));
        }
        ter_passed = false;
        while (next_ter < ter.size() && ter[next_ter] < i) ++next_ter;
        if (next_ter < ter.size() && ter[next_ter] == i) ter_passed = true;
        std::optional<char32_t> insertion_code;
        if (rec.details && rec.details->insertion_code && *rec.details->insertion_code != U' ')
            insertion_code = rec.details->insertion_code;
        Chain& chain = s.chains.back();
        if (chain.residues.empty() || chain.residues.back().resid != rec.resid ||
            chain.residues.back().insertion_code != insertion_code) {
            Residue residue;
            residue.resid = rec.resid;
            residue.insertion_code = insertion_code;
            const std::string upper = unicode_upper(rec.resname);
            if (upper == "MSE") {
                residue.non_standard_kind = NonStandardKind::MSE;
                residue.res_name = ResName::MET;
            } else if (upper == "PCA") {
                residue.non_standard_kind = NonStandardKind::PCA;
                residue.res_name = ResName::GLU;
            } else {
                const auto parsed = parse_amber_name(rec.resname);
                if (!parsed)
                    throw PepError("unknown residue name '" + rec.resname + "' at resid " + std::to_string(rec.resid));
                residue.res_name = parsed->first;
                residue.variant = parsed->second;
            }
            chain.residues.push_back(std::move(residue));
        }
        chain.residues.back().add_atom(
            Atom(rec.name, rec.element, {static_cast<double>(rec.position[0]), static_cast<double>(rec.position[1]),
                                         static_cast<double>(rec.position[2])}));
    }
    if (s.chains.empty()) throw PepError("no atoms in input file");
    // The file's bonds between the SG atoms of two cysteines (CONECT records, `_struct_conn`
    // rows, MOL2 bonds) are its disulfides, written back as bonds.
    std::vector<std::pair<std::size_t, std::size_t>> sulfur_of;  // (chain, residue) of each SG atom
    sulfur_of.reserve(molecule.atoms.size());
    for (std::size_t c = 0, i = 0; c < s.chains.size(); ++c)
        for (std::size_t r = 0; r < s.chains[c].residues.size(); ++r)
            for (std::size_t k = 0; k < s.chains[c].residues[r].atoms.size(); ++k, ++i) sulfur_of.emplace_back(c, r);
    const auto is_cysteine_sg = [&](std::uint64_t i) {
        if (i >= molecule.atoms.size() || molecule.atoms[i].name != "SG") return false;
        const auto [c, r] = sulfur_of[i];
        return s.chains[c].residues[r].res_name == ResName::CYS;
    };
    for (const auto& [a, b] : molecule.bonds) {
        if (!is_cysteine_sg(a) || !is_cysteine_sg(b) || sulfur_of[a] == sulfur_of[b]) continue;
        const auto [ca, ra] = sulfur_of[std::min(a, b)];
        const auto [cb, rb] = sulfur_of[std::max(a, b)];
        const DisulfideBond bond{s.chains[ca].id, s.chains[cb].id, s.chains[ca].residues[ra].resid,
                                 s.chains[cb].residues[rb].resid, ca, cb};
        if (std::find(s.disulfides.begin(), s.disulfides.end(), bond) == s.disulfides.end())
            s.disulfides.push_back(bond);
    }
    return s;
}

namespace {

// The residue position (chain, residue) of the cysteine with an SG atom named by an SSBOND half:
// its chain letter, residue number and insertion code; the first chain of that letter that holds it.
std::optional<std::pair<std::size_t, std::size_t>> ssbond_cysteine(const Structure& s, char32_t chain,
                                                                   std::int32_t resid,
                                                                   std::optional<char32_t> code) {
    for (std::size_t c = 0; c < s.chains.size(); ++c) {
        if (s.chains[c].id != chain && !(chain == U' ' && s.chains[c].id == U'\0')) continue;
        const auto& residues = s.chains[c].residues;
        for (std::size_t r = 0; r < residues.size(); ++r)
            if (residues[r].resid == resid && residues[r].insertion_code == code &&
                residues[r].res_name == ResName::CYS && residues[r].find("SG") != nullptr)
                return std::pair{c, r};
    }
    return std::nullopt;
}

// The bridges a PDB file states in SSBOND records (columns 16-22 and 30-36 name the two cysteines)
// join those it states as CONECT bonds: deposited entries often state them in SSBOND alone, and
// the wwPDB serves them compressed, read here as the structure reader reads them. A record naming
// no cysteine of the file is passed over, as readers of the format pass it over; one whose two
// cysteines stand under different symmetry operations (columns 60-65 and 67-72) joins a cysteine
// to one of a neighbouring copy in the crystal, and is passed over with a note.
void add_ssbond_records(const std::string& path, Structure& s, std::vector<std::string>* notes) {
    std::vector<std::string> lines;
    try {
        lines = vorn_structure::read_pdb_record_lines(path, "SSBOND");
    } catch (const vorn_structure::StructureError& e) {
        throw PepError("failed to read '" + path + "': " + e.what());
    }
    for (const std::string& line : lines) {
        const auto half = [&](std::size_t chain_col, std::size_t num_col, std::size_t code_col)
            -> std::optional<std::pair<std::size_t, std::size_t>> {
            if (line.size() <= num_col + 3) return std::nullopt;
            const auto number = quor_core::parse_i32(quor_core::trim_white_space(std::string_view(line).substr(num_col, 4)));
            if (!number) return std::nullopt;
            std::optional<char32_t> code;
            if (line.size() > code_col && line[code_col] != ' ') code = static_cast<unsigned char>(line[code_col]);
            return ssbond_cysteine(s, static_cast<unsigned char>(line[chain_col]), *number, code);
        };
        auto a = half(15, 17, 21), b = half(29, 31, 35);
        if (!a || !b || *a == *b) continue;
        const auto symmetry = [&](std::size_t first) {
            return line.size() > first ? std::string(quor_core::trim_white_space(std::string_view(line).substr(first, 6)))
                                       : std::string();
        };
        if (const std::string sym1 = symmetry(59), sym2 = symmetry(66); !sym1.empty() && !sym2.empty() && sym1 != sym2) {
            const auto cysteine = [&](std::size_t name_col) {
                const auto piece = [&](std::size_t from, std::size_t n) {
                    return std::string(quor_core::trim_white_space(std::string_view(line).substr(from, n)));
                };
                return piece(name_col, 3) + " " + piece(name_col + 4, 1) + " " + piece(name_col + 6, 5);
            };
            if (notes) notes->push_back(cysteine(11) + " - " + cysteine(25) + " (SSBOND, " + sym1 + ", " + sym2 + ")");
            continue;
        }
        if (*b < *a) std::swap(a, b);
        const DisulfideBond bond{s.chains[a->first].id, s.chains[b->first].id,
                                 s.chains[a->first].residues[a->second].resid,
                                 s.chains[b->first].residues[b->second].resid, a->first, b->first};
        if (std::find(s.disulfides.begin(), s.disulfides.end(), bond) == s.disulfides.end())
            s.disulfides.push_back(bond);
    }
}

// Residue names of water, which a peptide holds none of.
bool water_residue(std::string_view resname) {
    static constexpr std::string_view kWater[] = {"HOH", "DOD", "WAT", "H2O", "SOL", "TIP", "TIP3", "TIP3P",
                                                  "TIP4", "TIP4P", "TIP5", "T3P", "T4P", "TP3", "SPC", "SPCE"};
    const std::string upper = unicode_upper(std::string(quor_core::trim_white_space(resname)));
    return std::find(std::begin(kWater), std::end(kWater), upper) != std::end(kWater);
}

// The molecule without its waters (a deposited entry's crystal waters), the bonds and chain ends
// renumbered; how many water residues were left out, and their names, go to `notes`.
void drop_waters(vorn_structure::MoleculeData& molecule, std::vector<std::string>* notes) {
    const auto& atoms = molecule.atoms;
    std::vector<std::uint64_t> kept_index(atoms.size(), 0);
    std::vector<vorn_structure::AtomRecord> kept;
    std::set<std::string> names;
    std::size_t residues = 0;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        if (!water_residue(atoms[i].resname)) {
            kept_index[i] = kept.size();
            kept.push_back(atoms[i]);
            continue;
        }
        kept_index[i] = std::numeric_limits<std::uint64_t>::max();
        names.insert(std::string(quor_core::trim_white_space(atoms[i].resname)));
        if (i == 0 || !water_residue(atoms[i - 1].resname) || atoms[i - 1].resid != atoms[i].resid ||
            atoms[i - 1].chain != atoms[i].chain)
            ++residues;
    }
    if (residues == 0) return;
    constexpr std::uint64_t kGone = std::numeric_limits<std::uint64_t>::max();
    std::vector<vorn_structure::BondPair> bonds;
    for (const auto& [a, b] : molecule.bonds)
        if (a < atoms.size() && b < atoms.size() && kept_index[a] != kGone && kept_index[b] != kGone)
            bonds.emplace_back(kept_index[a], kept_index[b]);
    // A chain end after a water moves to the last atom kept before it.
    std::vector<std::uint64_t> ter;
    for (const auto t : molecule.ter_after) {
        std::uint64_t at = t;
        while (at < atoms.size() && kept_index[at] == kGone && at > 0) --at;
        if (at < atoms.size() && kept_index[at] != kGone) ter.push_back(kept_index[at]);
    }
    std::sort(ter.begin(), ter.end());
    ter.erase(std::unique(ter.begin(), ter.end()), ter.end());
    molecule.atoms = std::move(kept);
    molecule.bonds = std::move(bonds);
    molecule.bond_types.clear();
    molecule.ter_after = std::move(ter);
    if (notes) {
        std::string named;
        for (const auto& n : names) named += (named.empty() ? "" : ", ") + n;
        notes->push_back(std::to_string(residues) + " water molecule" + (residues == 1 ? "" : "s") + " (" + named +
                         ") of the input left out: a peptide structure holds no solvent");
    }
}

// The path's format as `infer_format` names it, a compression extension (.gz, .bz2, .xz) set aside.
std::string input_format(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    if (dot != std::string_view::npos && quor_core::is_compression_extension(quor_core::ascii_lower(path.substr(dot + 1))))
        path = path.substr(0, dot);
    return infer_format(path);
}

}  // namespace

Structure read_structure(const std::string& path, std::vector<std::string>* notes) {
    vorn_structure::MoleculeData molecule;
    (void)vorn_structure::take_symmetry_links_passed_over();
    try {
        molecule = vorn_structure::read_molecule(path, std::nullopt, false, false, std::nullopt);
    } catch (const vorn_structure::StructureError& e) {
        throw PepError("failed to read '" + path + "': " + e.what());
    }
    std::vector<std::string> passed_over = vorn_structure::take_symmetry_links_passed_over();
    drop_waters(molecule, notes);
    Structure s = molecule_data_to_structure(std::move(molecule));
    if (input_format(path) == "pdb") add_ssbond_records(path, s, &passed_over);
    if (notes && !passed_over.empty()) {
        std::string named;
        for (const auto& link : passed_over) named += (named.empty() ? "" : "; ") + link;
        notes->push_back(std::to_string(passed_over.size()) + " disulfide record" + (passed_over.size() == 1 ? "" : "s") +
                         " of the input join" + (passed_over.size() == 1 ? "s" : "") +
                         " a cysteine to one of a symmetry mate (another copy in the crystal), not to an atom of the "
                         "file, and " + (passed_over.size() == 1 ? "is" : "are") + " not written as a bond: " + named);
    }
    return s;
}

vorn_structure::PackOutput structure_to_pack_output(const Structure& structure) {
    vorn_structure::PackOutput out;
    // Chains that share a letter and carry no segment of their own are told apart by one (P1,
    // P2, ...), so that formats that group atoms by segment (CHARMM CRD) keep them apart too.
    std::map<char32_t, std::size_t> letters;
    for (const Chain& chain : structure.chains) ++letters[chain.id];
    std::vector<std::size_t> chain_start;  // first atom of each chain
    for (std::size_t c = 0; c < structure.chains.size(); ++c) {
        const Chain& chain = structure.chains[c];
        chain_start.push_back(out.atoms.size());
        std::string segid = chain.segid;
        if (segid.empty() && letters[chain.id] > 1) {
            segid = 'P';
            segid += std::to_string(c + 1);
        }
        for (const Residue& residue : chain.residues) {
            const std::string resname(residue.output_name());
            for (const Atom& atom : residue.atoms) {
                vorn_structure::AtomRecord rec;
                rec.name = atom.name;
                rec.element = atom.element;
                rec.resname = resname;
                rec.resid = residue.resid;
                rec.chain = chain.id;
                rec.segid = segid;
                if (residue.insertion_code) rec.details.emplace().insertion_code = residue.insertion_code;
                rec.charge = 0.0f;
                rec.position = {static_cast<float>(atom.position[0]), static_cast<float>(atom.position[1]),
                                static_cast<float>(atom.position[2])};
                rec.mol_id = 0;
                rec.record_kind = vorn_structure::RecordKind::Atom;
                out.atoms.push_back(std::move(rec));
            }
        }
        if (!out.atoms.empty()) out.ter_after.push_back(out.atoms.size() - 1);
    }
    chain_start.push_back(out.atoms.size());
    auto find_sg = [&](std::size_t chain, std::int32_t resid) -> std::optional<std::uint64_t> {
        if (chain + 1 >= chain_start.size()) return std::nullopt;
        for (std::size_t i = chain_start[chain]; i < chain_start[chain + 1]; ++i) {
            const auto& a = out.atoms[i];
            if (a.resid == resid && a.name == "SG") return i;
        }
        return std::nullopt;
    };
    for (const DisulfideBond& bond : structure.disulfides) {
        const auto a = find_sg(bond.chain_index_a, bond.resid_a);
        const auto b = find_sg(bond.chain_index_b, bond.resid_b);
        if (a && b) out.bonds.emplace_back(*a, *b);
    }
    out.box.reset();
    out.box_lengths = {0.0f, 0.0f, 0.0f};
    return out;
}

void check_output_capacity(std::uint64_t atoms, std::uint64_t residues, const std::optional<std::string>& path,
                           const std::optional<std::string>& format) {
    if (path) check_output_path(*path);
    std::string resolved = quor_core::ascii_lower(format ? *format : path ? infer_format(*path) : std::string("pdb"));
    if (resolved != "pdb") return;
    if (atoms > kMaxPdbAtoms) refuse_pdb_atoms(atoms);
    if (residues > static_cast<std::uint64_t>(kMaxPdbResidue)) refuse_pdb_residue(kMaxPdbResidue + 1);
}

void check_output_path(const std::string& path) {
    if (auto problem = vorn_common::agent::field_rule_problem(vorn_common::agent::FieldRule::Path, path))
        throw PepError("output " + *problem);
}

void write_structure(const Structure& structure, const std::string& path, const std::optional<std::string>& format) {
    check_output_path(path);
    // Without `format` the file's name names its format, exactly ("x.pdb " ends in "pdb ", which
    // is no format); with it, the name does not say a format it does not spell.
    if (auto problem = vorn_structure::output_name_format_problem(path, vorn_structure::output_formats(), !format))
        throw PepError("output: " + *problem);
    const std::string shown = vorn_common::shown_path(path);
    // Held to the rule of every output: refused before anything is written where it is no regular
    // file (a FIFO, a device, a folder), written through a link, and put in place only when whole.
    vorn_common::StagedOutputs staged;
    std::filesystem::path scratch;
    try {
        const std::string resolved_format = format ? *format : infer_format(path);
        vorn_structure::OutputSpec{path, resolved_format, std::nullopt}.validate();
        scratch = staged.stage(path);
        write_pack_output(packed_for(structure, resolved_format), scratch.string(), resolved_format);
        staged.commit();
    } catch (const vorn_common::FileError& e) {
        throw PepError("failed to write '" + shown + "': " + e.what());
    } catch (const vorn_structure::StructureError& e) {
        // The writer names the scratch file it filled, which the message already names as the output.
        std::string message = e.what();
        const std::string staged_name = vorn_common::shown_path(scratch) + ": ";
        if (!scratch.empty())
            if (const auto at = message.find(staged_name); at != std::string::npos) message.erase(at, staged_name.size());
        throw PepError("failed to write '" + shown + "': " + message);
    } catch (const PepError& e) {
        throw PepError("failed to write '" + shown + "': " + e.what());
    }
}

void write_structure_stdout(const Structure& structure, const std::string& format) {
    const vorn_structure::PackOutput packed = packed_for(structure, format);
    // The file lives in a fresh directory of its own, so no other user can place or read it; the
    // directory goes on every path.
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn_pep_stdout_XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw PepError("write failed: " + std::error_code(errno, std::generic_category()).message());
    struct RemoveDir {
        std::filesystem::path path;
        ~RemoveDir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } const guard{pattern};
    const std::filesystem::path& dir = guard.path;
    const std::filesystem::path tmp = dir / ("vorn_pep_stdout_" + std::to_string(::getpid()) + ".tmp");
    try {
        write_pack_output(packed, tmp.string(), format);
    } catch (const vorn_structure::StructureError& e) {
        throw PepError(std::string("write failed: ") + e.what());
    } catch (const PepError& e) {
        throw PepError(std::string("write failed: ") + e.what());
    }
    std::ifstream in(tmp, std::ios::binary);
    if (!in) throw PepError("read tmp failed: " + std::error_code(errno, std::generic_category()).message());
    std::ostringstream text;
    text << in.rdbuf();
    in.close();
    std::cout << text.str();
    std::cout.flush();
}

}  // namespace vorn_pep
