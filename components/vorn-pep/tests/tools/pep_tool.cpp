// Test-only command line over the peptide builder and the topology graph, used by the Python
// peer-comparison tests and the benchmark. Output is JSON on standard output; a failure prints
// {"error": text} and exits with status 1.
//
//   build [--sequence S | --three T | --json PATH] [--preset P] [--phi a,b,..] [--psi ..] [--omega ..]
//         [--oxt] [--detect-ss] [--output PATH] [--format F]
//   mutate [--input PATH | --sequence S | --three T] --mutation A5G [--mutation ...] [--preset P]
//         [--oxt] [--detect-ss] [--output PATH] [--format F]
//   residues                   prints the three-letter names the builder builds (standard residues,
//                              AMBER variants, MSE and PCA)
//   graph-read PATH            reads a topology graph and prints it rendered (or the error)
//   graph-schema               prints the topology graph's JSON Schema
//   graph-from-peptide PDB OUT writes the topology graph of a peptide read from a structure file
//   bench-pep N REPEAT DIR     times building an N-residue peptide and writing it as PDB
//   bench-graph ATOMS REPEAT DIR times writing and reading a topology graph of about ATOMS atoms

#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_pep/builder.hpp"
#include "vorn_pep/convert.hpp"
#include "vorn_pep/edit.hpp"
#include "vorn_pep/json_spec.hpp"
#include "vorn_topology/bonded_terms.hpp"
#include "vorn_topology/graph.hpp"
#include "vorn_topology/json_reader.hpp"
#include "quor_core/ascii_text.hpp"

namespace {

using namespace vorn_pep;

// A multimap keeps each use of a repeated option such as --mutation, and equal keys stay in the
// order of the command line.
struct Args {
    std::vector<std::string> positional;
    std::multimap<std::string, std::string> options;
    // For a key given more than once, std::multimap leaves open which value find returns, so
    // repeatable options have to be read with equal_range, as cmd_mutate does.
    std::optional<std::string> get(const std::string& k) const {
        auto it = options.find(k);
        if (it == options.end()) return std::nullopt;
        return it->second;
    }
    bool flag(const std::string& k) const { return options.count(k) > 0; }
};

Args parse_args(int argc, char** argv) {
    Args a;
    // Reading starts at 2 because argv[0] is the program and argv[1] the command, which run reads
    // itself.
    for (int i = 2; i < argc; ++i) {
        std::string s = argv[i];
        if (s.rfind("--", 0) == 0) {
            const std::string key = s.substr(2);
            // These two options take no value. A further option of that kind must be added here,
            // or it would swallow the argument after it.
            if (key == "oxt" || key == "detect-ss") {
                a.options.emplace(key, "");
            } else if (i + 1 < argc) {
                // The next argument is taken as it stands, even with a leading minus, so "--phi
                // -60,-50" works. The increment keeps it from being read again as a positional
                // argument.
                a.options.emplace(key, argv[++i]);
            }
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

// Splits at commas: "-60,-45" gives {-60, -45}, and an empty text gives an empty list. std::stod
// throws on an item that does not start with a number, and main turns that into the JSON error.
std::vector<double> numbers(const std::string& text) {
    std::vector<double> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(std::stod(item));
    return out;
}

// Closest contacts below the clash distance, as {"what", "distance", "first", "second"}.
nlohmann::json clashes = nlohmann::json::array();

// Adds to the shared list that finish prints, so calls must come before finish. An empty contact
// adds nothing, and an empty list therefore means that no contact was found.
void report(const std::string& what, const std::optional<Contact>& c) {
    if (c) clashes.push_back({{"what", what}, {"distance", c->distance}, {"first", c->first}, {"second", c->second}});
}

// Completes the structure in place and writes it. An output or format passed by the caller wins
// over the one on the command line, which is how a JSON specification keeps its own.
void finish(Structure& s, const Args& a, std::optional<std::string> output, std::optional<std::string> format) {
    // This has to come before the writing below, or the file would lack the OXT and the bridges.
    if (a.flag("oxt")) add_terminal_oxt(s);
    if (a.flag("detect-ss")) detect_disulfides(s);
    if (!output) output = a.get("output");
    if (!format) format = a.get("format");
    if (output) {
        // The structure goes to the file, which leaves standard output free for the JSON summary
        // with the clashes.
        write_structure(s, *output, format);
        std::cout << nlohmann::json({{"ok", true}, {"disulfides", s.disulfides.size()}, {"clashes", clashes}}).dump()
                  << "\n";
    } else {
        // Here standard output carries the structure itself, so no summary is printed. There is no
        // path to infer a format from, hence the default of PDB.
        write_structure_stdout(s, format.value_or("pdb"));
    }
}

// Three-letter input goes before one-letter input. For the backbone a preset goes before explicit
// angles, and without either the chain is built extended; omega is passed on in each case.
Structure build_chain(const Args& a) {
    std::optional<RamaPreset> preset;
    if (auto p = a.get("preset")) {
        preset = rama_preset_from_str(*p);
        if (!preset) throw PepError("unknown preset '" + *p + "'");
    }
    const auto phi = a.get("phi");
    const auto psi = a.get("psi");
    // This is checked before the preset is looked at, so a lone phi fails even beside a preset,
    // where a JSON specification would accept it.
    if (phi.has_value() != psi.has_value()) throw PepError("must provide both phi and psi or neither");
    std::optional<std::vector<double>> omega;
    if (auto o = a.get("omega")) omega = numbers(*o);
    if (auto three = a.get("three")) {
        // Upper case is forced here so that "ala-gly" is accepted. The one-letter sequence below
        // is passed unchanged, since lower case there stands for D residues.
        const std::string upper = quor_core::ascii_upper(*three);
        const auto specs = parse_three_letter_sequence(upper);
        if (preset) return make_preset_structure_from_specs(specs, *preset, omega);
        if (phi) return make_structure_from_specs(specs, numbers(*phi), numbers(*psi), omega);
        return make_extended_structure_from_specs(specs, omega);
    }
    if (auto seq = a.get("sequence")) {
        if (preset) return make_preset_structure(*seq, *preset, omega);
        if (phi) return make_structure(*seq, numbers(*phi), numbers(*psi), omega);
        return make_extended_structure(*seq, omega);
    }
    throw PepError("provide sequence, three_letter, or json_path");
}

int cmd_build(const Args& a) {
    if (auto path = a.get("json")) {
        const BuildSpec spec = BuildSpec::from_file(*path);
        Structure s = spec.execute();
        // A specification has had its OXT and its bridges applied by execute, so this contact
        // search sees the finished structure.
        report("build", closest_contact(s));
        Args none;
        none.options = a.options;
        // The flags are taken out of a copy so that finish does not repeat steps the specification
        // decides for itself. With --json, the flags --oxt and --detect-ss thus have no effect,
        // while --output and --format still fill in what the specification leaves open.
        none.options.erase("oxt");
        none.options.erase("detect-ss");
        finish(s, none, spec.output, spec.format);
        return 0;
    }
    Structure s = build_chain(a);
    // The contacts are searched before finish, so an OXT asked for with --oxt is not yet among the
    // atoms.
    report("build", closest_contact(s));
    finish(s, a, std::nullopt, std::nullopt);
    return 0;
}

int cmd_mutate(const Args& a) {
    std::vector<std::string> mutations;
    // The order of the command line is kept because the mutations build on each other: A5G
    // followed by G5V is valid, the reverse is not.
    for (auto [it, end] = a.options.equal_range("mutation"); it != end; ++it) mutations.push_back(it->second);
    if (mutations.empty()) throw PepError("must provide at least one mutation spec");
    Structure s;
    // An input file goes before a sequence. When both are given, the sequence is not used.
    if (auto input = a.get("input")) {
        s = read_structure(*input);
    } else if (a.get("three") || a.get("sequence")) {
        s = build_chain(a);
    } else {
        throw PepError("provide input_path, sequence, or three_letter");
    }
    std::vector<std::uint64_t> positions;
    for (const std::string& text : mutations) {
        const Mutation m = parse_mutation_spec(text);
        // A failed check throws here, before finish is reached, so a list with one bad mutation
        // writes no structure at all.
        mutate_residue_checked(s, m.source, m.position, m.target);
        positions.push_back(m.position);
    }
    // A separate loop is needed so that each site is judged in the final structure: a contact made
    // by a later mutation also shows at an earlier site. The positions still hold, because a
    // mutation replaces a residue without adding or removing one.
    for (std::size_t k = 0; k < mutations.size(); ++k)
        report(mutations[k], closest_contact(s, mutation_site(s, positions[k])));
    finish(s, a, std::nullopt, std::nullopt);
    return 0;
}

std::string read_file(const std::string& path) {
    // The file is opened at its end so that tellg gives the size. Binary mode keeps that size
    // equal to the number of bytes read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // tellg returns -1 when the file could not be opened. The clamp to 0 turns that into an empty
    // text, where the plain cast would ask for a huge buffer.
    std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// The topology graph of a peptide: bonds within residues by distance, and C(i)–N(i+1).
vorn_topology::TopologyGraph peptide_graph(const Structure& s) {
    vorn_topology::TopologyGraph g;
    g.request_id = "peptide";
    g.bundle_id = "peptide-bundle";
    g.build_plan.target_mode = vorn_topology::TargetMode("linear_sequence_polymer");
    g.build_plan.realization_mode = vorn_topology::RealizationMode("extended");
    g.build_plan.requested_termini = {"default", "default"};
    // Atom indices start at 1 and run on over residues and chains, so the atom with index i is
    // g.atoms[i - 1]. The lookups below depend on this.
    std::uint64_t next = 1;
    for (const Chain& chain : s.chains) {
        // Declared inside the chain loop, so that the last C of one chain is not bonded to the
        // first N of the next.
        std::optional<std::uint64_t> prev_c;
        for (const Residue& r : chain.residues) {
            vorn_topology::Residue tr;
            tr.resid = static_cast<std::uint64_t>(r.resid);
            tr.resname = std::string(r.output_name());
            tr.node_id = "linear." + std::to_string(r.resid);
            tr.request_node_id = tr.node_id;
            tr.token_kind = vorn_topology::TokenKind("unit");
            tr.branch_depth = 0;
            tr.branch_path = tr.node_id;
            // The atoms of this residue are those from first up to, but not including, next once
            // the loop below has run.
            const std::uint64_t first = next;
            for (const Atom& atom : r.atoms) {
                vorn_topology::Atom ta;
                ta.index = next++;
                ta.name = atom.name;
                ta.element = atom.element;
                ta.resid = r.resid;
                ta.resname = tr.resname;
                ta.position = {static_cast<float>(atom.position[0]), static_cast<float>(atom.position[1]),
                               static_cast<float>(atom.position[2])};
                tr.atom_indices.push_back(ta.index);
                g.atoms.push_back(std::move(ta));
            }
            for (std::uint64_t i = first; i < next; ++i) {
                for (std::uint64_t j = i + 1; j < next; ++j) {
                    const auto& p = g.atoms[i - 1].position;
                    const auto& q = g.atoms[j - 1].position;
                    const double d = std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
                    // The limit of 1.9 Å lies above a C-S bond of about 1.8 Å and below the
                    // roughly 2.4 Å between two atoms bonded to the same third one. Starting j at
                    // i + 1 lists each pair once.
                    if (d < 1.9) g.bonds.push_back({i, j});
                }
            }
            std::optional<std::uint64_t> n_idx, c_idx;
            for (std::uint64_t i = first; i < next; ++i) {
                // The first atom of each name is taken, so a repeated name does not move the link.
                if (g.atoms[i - 1].name == "N" && !n_idx) n_idx = i;
                if (g.atoms[i - 1].name == "C" && !c_idx) c_idx = i;
            }
            // The link follows the order of the residues and checks no distance, so a gap in the
            // chain is bridged as well.
            if (prev_c && n_idx) g.bonds.push_back({*prev_c, *n_idx});
            // A residue without a C leaves this empty, and the next residue then gets no link
            // back.
            prev_c = c_idx;
            // The name is copied into the four lists before the residue is moved into the graph
            // below, since tr must not be relied on after that.
            g.sequence.push_back(tr.resname);
            g.template_sequence_resnames.push_back(tr.resname);
            g.applied_residue_resnames.push_back(tr.resname);
            g.build_plan.resolved_sequence.push_back(tr.resname);
            g.residues.push_back(std::move(tr));
        }
    }
    // The terms are derived from the bonds, so this has to wait until the bonds of all chains are
    // in place.
    vorn_topology::derive_atom_terms(g);
    g.metadata = {{"motif_library_size", 0}, {"token_junction_count", g.residues.size()}};
    return g;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    // A steady clock is used because the system clock can be set back or forward during a
    // measurement.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Cycles through the twenty letters: for n = 22 the result is the full set followed by "AC". The
// mix of residue sizes thus stays nearly the same for any long chain.
std::string repeat_sequence(std::size_t n) {
    static const std::string kAll = "ACDEFGHIKLMNPQRSTVWY";
    std::string seq;
    for (std::size_t i = 0; i < n; ++i) seq.push_back(kAll[i % kAll.size()]);
    return seq;
}

int cmd_bench_pep(const Args& a) {
    // at() throws when an argument is missing, and main reports that as an error; an index in
    // brackets would be undefined there.
    const std::size_t n = std::stoul(a.positional.at(0));
    const int repeat = std::stoi(a.positional.at(1));
    const std::string path = a.positional.at(2) + "/bench_peptide.pdb";
    const std::string seq = repeat_sequence(n);
    // The start value is larger than any real time, so the first round replaces it.
    double best_build = 1e9, best_write = 1e9, best_total = 1e9;
    for (int k = 0; k < repeat; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        Structure s = make_preset_structure(seq, RamaPreset::AlphaHelix);
        const double build = seconds_since(t0);
        const auto t1 = std::chrono::steady_clock::now();
        write_structure(s, path, std::nullopt);
        const double write = seconds_since(t1);
        // The best round is kept instead of the mean, because other load on the machine can only
        // add time.
        best_build = std::min(best_build, build);
        best_write = std::min(best_write, write);
        // The total is the best single round, not the sum of the two best times. Rounds of 2 + 5
        // and 4 + 1 seconds give a build of 2, a write of 1 and a total of 5.
        best_total = std::min(best_total, build + write);
    }
    std::cout << nlohmann::json({{"residues", n}, {"build_s", best_build}, {"write_s", best_write},
                                 {"total_s", best_total}})
                     .dump()
              << "\n";
    return 0;
}

int cmd_bench_graph(const Args& a) {
    const std::size_t atoms = std::stoul(a.positional.at(0));
    const int repeat = std::stoi(a.positional.at(1));
    const std::string path = a.positional.at(2) + "/bench_topology_graph.json";
    // The twenty residues average 8.35 heavy atoms, so dividing by 8 comes close: 800 asked for
    // gives 101 residues and 840 atoms. The added 1 keeps the sequence from being empty for small
    // numbers.
    const Structure s = make_preset_structure(repeat_sequence(atoms / 8 + 1), RamaPreset::AlphaHelix);
    vorn_topology::TopologyGraph g = peptide_graph(s);
    double best_write = 1e9, best_read = 1e9, best_tree = 1e9, best_render = 1e9;
    std::size_t bytes = 0;
    for (int k = 0; k < repeat; ++k) {
        const auto tt = std::chrono::steady_clock::now();
        // Building the JSON tree and rendering it are timed on their own, beside the full write to
        // the file, to show where the writing time goes.
        const nlohmann::json tree = vorn_topology::write_topology_graph(g);
        best_tree = std::min(best_tree, seconds_since(tt));
        const auto tr = std::chrono::steady_clock::now();
        const std::string rendered = vorn_topology::render_topology_graph(tree);
        best_render = std::min(best_render, seconds_since(tr));
        const auto t0 = std::chrono::steady_clock::now();
        vorn_topology::write_topology_graph_file(g, path);
        best_write = std::min(best_write, seconds_since(t0));
        // The read time covers loading the file as well as parsing it.
        const auto t1 = std::chrono::steady_clock::now();
        const std::string text = read_file(path);
        const vorn_topology::TopologyGraph back = vorn_topology::read_topology_graph(text);
        best_read = std::min(best_read, seconds_since(t1));
        bytes = text.size();
        // The graph read back must equal the one written, or the times would describe a faulty
        // round trip. The comparison comes after the clock is read and is not part of the read
        // time.
        if (!(back == g)) throw std::runtime_error("round trip changed the graph");
    }
    // Megabytes are counted as 1e6 bytes, so 5,000,000 bytes read in 0.05 s give 100 MB/s.
    const double mb = static_cast<double>(bytes) / 1e6;
    std::cout << nlohmann::json({{"atoms", g.atoms.size()}, {"bytes", bytes}, {"write_s", best_write},
                                 {"read_s", best_read}, {"tree_s", best_tree}, {"render_s", best_render}, {"write_mb_s", mb / best_write}, {"read_mb_s", mb / best_read}})
                     .dump()
              << "\n";
    return 0;
}

int run(int argc, char** argv) {
    if (argc < 2) throw std::runtime_error("usage: vorn_pep_tool COMMAND ...");
    const std::string cmd = argv[1];
    const Args a = parse_args(argc, argv);
    if (cmd == "build") return cmd_build(a);
    if (cmd == "mutate") return cmd_mutate(a);
    if (cmd == "residues") {
        nlohmann::json names = nlohmann::json::array();
        // Both loops count from 0 to a named enumerator, so they rely on values without gaps and
        // on TRP and LYN being the last to list. A name added after either would be missing from
        // the output.
        for (int k = 0; k <= static_cast<int>(ResName::TRP); ++k) names.push_back(res_name_text(static_cast<ResName>(k)));
        for (int k = 0; k <= static_cast<int>(AmberVariant::LYN); ++k) names.push_back(variant_text(static_cast<AmberVariant>(k)));
        // These two come from neither loop and are added by hand.
        names.push_back("MSE");
        names.push_back("PCA");
        std::cout << names.dump() << "\n";
        return 0;
    }
    if (cmd == "graph-read") {
        // The graph is read into its record and written out again, so the output shows what the
        // reader understood, not the input text.
        const auto g = vorn_topology::read_topology_graph(read_file(a.positional.at(0)));
        std::cout << vorn_topology::render_topology_graph(vorn_topology::write_topology_graph(g));
        return 0;
    }
    if (cmd == "graph-schema") {
        std::cout << vorn_topology::render_pretty_json(vorn_topology::topology_graph_json_schema());
        return 0;
    }
    if (cmd == "graph-from-peptide") {
        vorn_topology::write_topology_graph_file(peptide_graph(read_structure(a.positional.at(0))),
                                                 a.positional.at(1));
        std::cout << "{\"ok\": true}\n";
        return 0;
    }
    if (cmd == "bench-pep") return cmd_bench_pep(a);
    if (cmd == "bench-graph") return cmd_bench_graph(a);
    throw std::runtime_error("unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Each failure in a command arrives here as an exception, so the commands return 0 or
        // throw.
        return run(argc, argv);
    } catch (const vorn_topology::RecordReadError& e) {
        // This handler has to stand before the general one, which would otherwise report the error
        // without its separate message and path.
        std::cout << nlohmann::json({{"error", e.what()}, {"message", e.message()}, {"path", e.path()}}).dump()
                  << "\n";
        return 1;
    } catch (const std::exception& e) {
        // The error goes to standard output, where a caller that parses the JSON finds it in the
        // same place as a result.
        std::cout << nlohmann::json({{"error", e.what()}}).dump() << "\n";
        return 1;
    }
}
