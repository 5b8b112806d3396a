// Test-only command-line front end of the structure readers, writers and projection, used by
// the peer-comparison tests under tests/python. See structure_tool.hpp.

#include "structure_tool.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "quor_core/error.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/projection.hpp"

namespace structure_tool {

using vorn_structure::AtomRecord;
using vorn_structure::MoleculeData;

// Positions count from zero here but from one in the message, so at(1) on a command line with a
// single positional word throws "missing argument 2". The result refers into this Args object and
// stays valid only while that object lives, hence subcommands pass it on or copy it at once.
const std::string& Args::at(std::size_t i) const {
    if (i >= positional.size()) throw UsageError{"missing argument " + std::to_string(i + 1)};
    return positional[i];
}

// Looks the name up without the leading dashes, as parse_args stored it. Absence is nullopt, which
// differs from an option given with an empty value, so callers can pick their own default with
// value_or or a plain test.
std::optional<std::string> Args::option(const std::string& name) const {
    const auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

namespace {

// An absent character becomes JSON null rather than a dropped key. A present one goes out as UTF-8
// text, because a char32_t handed to the JSON library directly would be stored as a number.
nlohmann::ordered_json optional_char(const std::optional<char32_t>& c) {
    if (!c) return nullptr;
    return vorn_structure::utf8_char(*c);
}

// Same rule as optional_char for values the JSON library can convert by itself: absent gives null,
// so a zero charge or radius stays distinct from one that was not given.
template <class T>
nlohmann::ordered_json optional_value(const std::optional<T>& v) {
    if (!v) return nullptr;
    return *v;
}

}  // namespace

// The key set does not depend on the input: whatever is absent is written as null, including the
// whole details object. ordered_json keeps insertion order, so the order of the assignments here
// is the order of keys in the output.
nlohmann::ordered_json atom_json(const AtomRecord& atom) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = atom.name;
    j["element"] = atom.element;
    j["resname"] = atom.resname;
    j["resid"] = atom.resid;
    j["chain"] = vorn_structure::utf8_char(atom.chain);
    j["segid"] = atom.segid;
    j["charge"] = atom.charge;
    j["mol_id"] = atom.mol_id;
    j["record_kind"] = std::string(vorn_structure::record_kind_name(atom.record_kind));
    j["position"] = {atom.position[0], atom.position[1], atom.position[2]};
    // With no details record the key holds one null, while a record that exists but is empty gives
    // an object of six nulls. A comparison can therefore tell the two states apart.
    if (atom.details) {
        const auto& d = *atom.details;
        nlohmann::ordered_json dj = nlohmann::ordered_json::object();
        dj["formal_charge"] = optional_value(d.formal_charge);
        dj["occupancy"] = optional_value(d.occupancy);
        dj["b_factor"] = optional_value(d.b_factor);
        dj["radius"] = optional_value(d.radius);
        dj["alt_loc"] = optional_char(d.alt_loc);
        dj["insertion_code"] = optional_char(d.insertion_code);
        j["details"] = std::move(dj);
    } else {
        j["details"] = nullptr;
    }
    j["type"] = atom.type;
    j["mass"] = optional_value(atom.mass);
    if (atom.velocity) {
        j["velocity"] = {(*atom.velocity)[0], (*atom.velocity)[1], (*atom.velocity)[2]};
    } else {
        j["velocity"] = nullptr;
    }
    return j;
}

// Writes the matrix row by row as three arrays of three numbers. A molecule without a box gives
// null, not a zero matrix.
nlohmann::ordered_json box_json(const std::optional<vorn_structure::Mat3>& box) {
    if (!box) return nullptr;
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& row : *box) rows.push_back({row[0], row[1], row[2]});
    return rows;
}

nlohmann::ordered_json molecule_json(const MoleculeData& molecule) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    nlohmann::ordered_json atoms = nlohmann::ordered_json::array();
    for (const AtomRecord& atom : molecule.atoms) atoms.push_back(atom_json(atom));
    j["atoms"] = std::move(atoms);
    nlohmann::ordered_json bonds = nlohmann::ordered_json::array();
    // A braced pair of numbers becomes a two-element array: bond (0, 2) is written as [0, 2]. The
    // library builds an object from such a list only when its members are themselves pairs that
    // start with a string.
    for (const auto& [p, q] : molecule.bonds) bonds.push_back({p, q});
    j["bonds"] = std::move(bonds);
    j["ter_after"] = molecule.ter_after;
    j["box"] = box_json(molecule.box);
    j["bond_types"] = molecule.bond_types;
    return j;
}

nlohmann::ordered_json system_json(const quor_core::System& system) {
    const auto& t = system.atoms();
    const auto& interner = system.interner();
    // Turns interned ids back into text, one output entry per id. An id the interner cannot
    // resolve yields an empty string instead of being skipped, so positions in the names,
    // resnames, chains and elements lists keep matching the atom order.
    auto texts = [&](const std::vector<std::uint32_t>& ids) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (std::uint32_t id : ids) out.push_back(std::string(interner.resolve(id).value_or("")));
        return out;
    };
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["n_atoms"] = system.n_atoms();
    j["names"] = texts(t.atom_name_ids);
    j["resnames"] = texts(t.residue_name_ids);
    j["resids"] = t.residue_numbers;
    j["chains"] = texts(t.chain_ids);
    j["elements"] = texts(t.element_ids);
    j["masses"] = t.masses;
    nlohmann::ordered_json bonds = nlohmann::ordered_json::array();
    for (const auto& [p, q] : system.bonds()) bonds.push_back({p, q});
    j["bonds"] = std::move(bonds);
    j["molecule_ids"] = system.molecule_id();
    // Packs the codes into one string with one byte per atom, so byte i belongs to atom i. A code
    // outside ASCII becomes '?', since its UTF-8 form would take several bytes and shift the later
    // ones: U'A' adds "A", while code point 233 adds "?".
    std::string codes;
    for (const char32_t c : t.insertion_codes) codes += c < 128 ? static_cast<char>(c) : '?';
    j["insertion_codes"] = codes;
    const auto runs = quor_core::residue_runs(t);
    // Takes the last atom's run number plus one as the residue count, which relies on runs being
    // numbered from zero in atom order: runs 0, 0, 1, 2 give 3. The empty test has to come first,
    // because back() on an empty vector is undefined.
    j["residues"] = runs.empty() ? 0 : runs.back() + 1;
    nlohmann::ordered_json constraints = nlohmann::ordered_json::array();
    for (const auto& [p, q] : system.constraints()) constraints.push_back({p, q});
    j["constraints"] = std::move(constraints);
    j["gb_radii"] = system.gb_radius();
    j["parse_radii"] = system.parse_radius();
    j["vdw_radii"] = system.vdw_radius();
    // Null means that the system carries no reference coordinates. An empty array would mean that
    // it carries a list without rows.
    if (system.positions0()) {
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const auto& r : *system.positions0()) rows.push_back({r[0], r[1], r[2]});
        j["positions0"] = std::move(rows);
    } else {
        j["positions0"] = nullptr;
    }
    return j;
}

void print_json(const nlohmann::ordered_json& value) {
    // Indent -1 puts the document on a single line, and ensure_ascii is false, so UTF-8 text
    // passes unescaped. The replace handler swaps invalid UTF-8 bytes for U+FFFD; the default
    // strict handler would throw from dump, and a stray byte in an atom name would then cost the
    // whole output.
    const std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

// AMBER topology subcommands (amber_commands.cpp).
int cmd_prmtop(const Args& args);
int cmd_prmtop_write(const Args& args);
// GROMACS topology subcommands (topology_commands.cpp).
int cmd_top(const Args& args);
int cmd_top_charge(const Args& args);

namespace {

// ---- subcommands ----

// read <path> [--format F] [--topology P] [--ignore-conect] [--non-standard-conect]
int cmd_read(const Args& args) {
    // The path stays nullopt unless the option was given, so the reader can tell "no topology"
    // from a path. The same step opens cmd_write.
    std::optional<std::filesystem::path> topology;
    if (auto t = args.option("topology")) topology = *t;
    const MoleculeData molecule = vorn_structure::read_molecule(
        args.at(0), args.option("format"), args.flag("ignore-conect"), args.flag("non-standard-conect"), topology);
    print_json(molecule_json(molecule));
    return 0;
}

// write <in> <out> [--in-format F] [--topology P] [--format F] [--scale S] [--add-box-sides]
//       [--margin M] [--box-lengths "a b c"] [--conect] [--hex]
int cmd_write(const Args& args) {
    std::optional<std::filesystem::path> topology;
    if (auto t = args.option("topology")) topology = *t;
    // The input is read with both CONECT switches off, since this subcommand has no flags for
    // them. Its "conect" flag concerns the output only and goes to write_output below.
    const MoleculeData molecule =
        vorn_structure::read_molecule(args.at(0), args.option("in-format"), false, false, topology);
    // Zero-initialised, so without --box-lengths the value passed to from_molecule is three zeros.
    vorn_structure::Vec3 lengths{};
    if (auto l = args.option("box-lengths")) {
        // sscanf returns the number of fields converted, so "10 20" gives 2 and is refused, as is
        // "10 x 30", which stops after 1. The three numbers must arrive as one quoted argument,
        // because parse_args takes a single word as an option's value.
        if (std::sscanf(l->c_str(), "%f %f %f", &lengths[0], &lengths[1], &lengths[2]) != 3) {
            throw UsageError{"--box-lengths needs three numbers"};
        }
    }
    const vorn_structure::PackOutput record = vorn_structure::PackOutput::from_molecule(molecule, lengths);
    vorn_structure::OutputSpec request;
    request.path = args.at(1);
    request.format = args.option("format").value_or("");
    if (auto s = args.option("scale")) request.scale = std::stof(*s);
    const float margin = args.option("margin") ? std::stof(*args.option("margin")) : 0.0f;
    const auto result = vorn_structure::write_output(record, request, args.flag("add-box-sides"),
                                                     args.flag("conect"), args.flag("hex"), margin);
    // Reports what write_output says it did rather than what was asked for, so a caller can see
    // the format finally used and whether a fallback took place.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["path"] = result.path;
    j["format"] = result.format;
    j["fallback_applied"] = result.fallback_applied;
    print_json(j);
    return 0;
}

// system <path> [--format F]
int cmd_system(const Args& args) {
    const quor_core::System system = vorn_structure::read_system_auto(args.at(0), args.option("format")).system;
    print_json(system_json(system));
    return 0;
}

// select <path> <selection> [--format F]: 0-based indices of the selected atoms.
int cmd_select(const Args& args) {
    quor_core::System system = vorn_structure::read_system_auto(args.at(0), args.option("format")).system;
    // The selection text is one positional argument, so an expression with blanks must be quoted
    // on the command line.
    const quor_core::Selection selection = system.select(args.at(1));
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    nlohmann::ordered_json indices = nlohmann::ordered_json::array();
    for (std::uint32_t i : selection.view()) indices.push_back(i);
    j["indices"] = std::move(indices);
    print_json(j);
    return 0;
}

// bench-read <path> [--format F] [--repeat N]: best wall time of read_molecule in seconds.
int cmd_bench_read(const Args& args) {
    const int repeat = args.option("repeat") ? std::stoi(*args.option("repeat")) : 1;
    // Starts above any real duration, so the first pass always replaces it and later passes can
    // only lower it. The minimum is reported because other load on the machine can only make a
    // pass slower.
    double best = 1e300;
    std::size_t atoms = 0;
    for (int k = 0; k < repeat; ++k) {
        // A steady clock is used since a wall clock may be set back during a run. The molecule is
        // destroyed at the end of the loop body, after the second reading, so freeing it is not
        // part of the measured time.
        const auto start = std::chrono::steady_clock::now();
        const MoleculeData molecule =
            vorn_structure::read_molecule(args.at(0), args.option("format"), false, false, std::nullopt);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        atoms = molecule.atoms.size();
        best = std::min(best, seconds);
    }
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["atoms"] = atoms;
    j["seconds"] = best;
    print_json(j);
    return 0;
}

// One row of the dispatch table. The flag set steers parsing before run is called: a name in it
// stands alone, and any other "--name" takes the following word as its value.
struct Command {
    std::string_view name;
    int (*run)(const Args&);
    std::set<std::string> flags;  // options that take no value
};

// ---- dispatch table: one entry per subcommand ----
const std::vector<Command>& commands() {
    // Built on the first call and then shared by the usage text and the lookup in main. A new flag
    // must be entered in its row: were "hex" missing, "write a b --hex" would fail with "needs a
    // value", and "write --hex a b" would swallow the input path.
    static const std::vector<Command> table = {
        {"read", cmd_read, {"ignore-conect", "non-standard-conect"}},
        {"write", cmd_write, {"add-box-sides", "conect", "hex"}},
        {"system", cmd_system, {}},
        {"select", cmd_select, {}},
        {"bench-read", cmd_bench_read, {}},
        {"prmtop", cmd_prmtop, {}},
        {"prmtop-write", cmd_prmtop_write, {"strip-terms"}},
        {"top", cmd_top, {}},
        {"top-charge", cmd_top_charge, {}},
    };
    return table;
}

Args parse_args(int argc, char** argv, const Command& command) {
    Args args;
    for (int i = 2; i < argc; ++i) {
        const std::string_view word = argv[i];
        // More than two characters are required, so a bare "--" is kept as a positional word, and
        // so is one with a single dash such as "-1".
        if (word.size() > 2 && word.substr(0, 2) == "--") {
            const std::string name(word.substr(2));
            if (command.flags.count(name)) {
                args.flags.insert(name);
            } else if (i + 1 < argc) {
                // Takes the next word whatever it looks like, which lets negative numbers through
                // as values, but also makes "--format --hex" store "--hex" as the format. A
                // repeated option keeps its last value. Names are not checked against a list, so
                // an unknown option is stored without complaint.
                args.options[name] = argv[++i];
            } else {
                throw UsageError{"option --" + name + " needs a value"};
            }
        } else {
            args.positional.emplace_back(word);
        }
    }
    return args;
}

// The switch has no default label, so compilers that warn about unhandled enumerators can point at
// a kind added later. The return after it covers values outside the enumeration.
std::string_view kind_name(vorn_structure::StructureError::Kind kind) {
    switch (kind) {
        case vorn_structure::StructureError::Kind::Io: return "Io";
        case vorn_structure::StructureError::Kind::Parse: return "Parse";
        case vorn_structure::StructureError::Kind::Invalid: return "Invalid";
    }
    return "";
}

}  // namespace

}  // namespace structure_tool

// Exit code 2 stands for a bad command line, with plain text on standard error. Code 1 stands for
// a failed read or write, with a JSON error on standard output, so a caller can parse standard
// output for both success and failure.
int main(int argc, char** argv) {
    using namespace structure_tool;
    if (argc < 2) {
        std::cerr << "usage: vorn_structure_tool <command> [arguments]\ncommands:";
        for (const Command& c : commands()) std::cerr << ' ' << c.name;
        std::cerr << '\n';
        return 2;
    }
    const std::string_view name = argv[1];
    for (const Command& command : commands()) {
        // Once a name matches, the try block and its handlers all return, so the loop runs to its
        // end only for a name that is not in the table.
        if (command.name != name) continue;
        try {
            // Parsing happens inside the try block, so a UsageError from parse_args and one from a
            // missing positional in the subcommand reach the same handler.
            return command.run(parse_args(argc, argv, command));
        } catch (const UsageError& e) {
            std::cerr << "usage error: " << e.message << '\n';
            return 2;
        } catch (const vorn_structure::StructureError& e) {
            nlohmann::ordered_json err = nlohmann::ordered_json::object();
            err["kind"] = std::string(kind_name(e.kind()));
            err["message"] = e.message();
            // Both forms are printed: the message alone, and the full what() text of the
            // exception.
            err["text"] = e.what();
            nlohmann::ordered_json j = nlohmann::ordered_json::object();
            j["error"] = std::move(err);
            print_json(j);
            return 1;
        } catch (const quor_core::TrajError& e) {
            // Same shape as a structure error, but with a fixed kind, so a caller needs one parser
            // and can still tell which library raised the failure.
            nlohmann::ordered_json err = nlohmann::ordered_json::object();
            err["kind"] = "TrajError";
            err["message"] = e.message();
            err["text"] = e.what();
            nlohmann::ordered_json j = nlohmann::ordered_json::object();
            j["error"] = std::move(err);
            print_json(j);
            return 1;
        }
    }
    std::cerr << "unknown command: " << name << '\n';
    return 2;
}
