// The tool functions of the module: PyPersistenceLengthPlan, then one table row per function, in
// the module's order. The calling forms, argument conversion and the interpreter-lock rule are
// those of tool_frame.hpp.
//
// Adding a function is one line in `kRows`, at its place in the order:
//
//   {"cg_agent_run", "(json, stream_ndjson=False)", streamed<&cg_agent_run>},
//
// name, parameter list exactly as Python shows it (text signature and stubs come from it, and so
// do the defaults), and the form template on the operation. The operation's C++ parameter types
// pick the converters (tool_frame.hpp); when a component operation's own signature does not fit,
// a small adapter function with the right parameter types goes next to the peptide functions
// below. A mismatch between the parameter list and the operation fails the import.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/py_convert.hpp"
#include "core/bindings.hpp"
#include "quor_core/cancel.hpp"
#include "tools/tool_frame.hpp"
#include "vorn_build/discovery.hpp"
#include "vorn_build/run/request.hpp"
#include "vorn_build/schema.hpp"
#include "vorn_build/validate.hpp"
#include "vorn_cg/agent/contract/documents.hpp"
#include "vorn_cg/agent/entry.hpp"
#include "vorn_cg/backmap/contract.hpp"
#include "vorn_membrane/contract/entry.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/model/forcefield.hpp"
#include "vorn_cg/simulate/contract.hpp"
#include "vorn_pack/agent/chemistry.hpp"
#include "vorn_pack/agent/documents.hpp"
#include "vorn_pack/agent/pipeline.hpp"
#include "vorn_pep/builder.hpp"
#include "vorn_pep/convert.hpp"
#include "vorn_pep/edit.hpp"
#include "vorn_pep/json_spec.hpp"

namespace nb = nanobind;

namespace quor_py {

namespace tools {

namespace {

std::string type_name(PyObject* value) { return value == Py_None ? "None" : Py_TYPE(value)->tp_name; }

[[noreturn]] void type_error(const std::string& message) { throw nb::type_error(message.c_str()); }

// A default as the parameter list writes it: a double-quoted text, None, False or True.
PyObject* parse_default(const Row& row, std::string_view text) {
    if (text == "None") return Py_INCREF(Py_None), Py_None;
    if (text == "False") return Py_INCREF(Py_False), Py_False;
    if (text == "True") return Py_INCREF(Py_True), Py_True;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        PyObject* str = PyUnicode_FromStringAndSize(text.data() + 1, static_cast<Py_ssize_t>(text.size() - 2));
        if (str == nullptr) throw nb::python_error();
        return str;
    }
    throw std::logic_error(std::string(row.name) + ": unsupported default " + std::string(text));
}

// The parameters between the parentheses, split at the commas outside quotes.
std::vector<std::string_view> split_params(const Row& row) {
    std::string_view text(row.params);
    if (text.size() < 2 || text.front() != '(' || text.back() != ')')
        throw std::logic_error(std::string(row.name) + ": malformed parameter list " + row.params);
    text = text.substr(1, text.size() - 2);
    std::vector<std::string_view> out;
    if (text.empty()) return out;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == '"') quoted = !quoted;
        if (i == text.size() || (text[i] == ',' && !quoted)) {
            std::string_view p = text.substr(start, i - start);
            while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
            out.push_back(p);
            start = i + 1;
        }
    }
    return out;
}

}  // namespace

const Signature& row_signature(const Row& row, const std::vector<ParamKind>& kinds, const char* returns,
                               std::string& stub) {
    // Functions keep a pointer to their signature for the life of the process.
    auto* sig = new Signature{row.name, std::string(row.name) + row.params, {}, {}};
    const auto params = split_params(row);
    if (params.size() != kinds.size())
        throw std::logic_error(sig->name + ": the parameter list has " + std::to_string(params.size()) +
                               " parameters, the operation " + std::to_string(kinds.size()));
    stub = "def " + sig->name + "(";
    for (std::size_t i = 0; i < params.size(); ++i) {
        const std::size_t eq = params[i].find('=');
        const std::string_view name = params[i].substr(0, eq);
        PyObject* value = eq == std::string_view::npos ? nullptr : parse_default(row, params[i].substr(eq + 1));
        if ((value == Py_None) != kinds[i].takes_none)
            throw std::logic_error(sig->name + ": parameter " + std::string(name) +
                                   (kinds[i].takes_none ? " takes None but does not default to it"
                                                        : " defaults to None but does not take it"));
        sig->params.emplace_back(name);
        sig->defaults.push_back(value);
        stub += (i ? ", " : "") + std::string(name) + ": " + kinds[i].stub;
        if (value != nullptr) stub += " = " + std::string(params[i].substr(eq + 1));
    }
    stub += std::string(") -> ") + returns;
    return *sig;
}

void bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
    const std::size_t n = sig.params.size();
    const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    if (given > n) {
        if (n == 0) type_error(sig.name + "() takes no arguments (" + std::to_string(given) + " given)");
        type_error(sig.name + "() takes at most " + std::to_string(n) + " arguments (" + std::to_string(given) +
                   " given)");
    }
    for (std::size_t i = 0; i < given; ++i) slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    for (std::size_t i = given; i < n; ++i) slots[i] = nullptr;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            const std::string_view name = utf8_text(key);
            std::size_t i = 0;
            while (i < n && sig.params[i] != name) ++i;
            if (i == n)
                type_error(sig.name + "() got an unexpected keyword argument '" + std::string(name) + "'");
            if (slots[i] != nullptr)
                type_error(sig.name + "() got multiple values for argument '" + std::string(name) + "'");
            slots[i] = value;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (slots[i] != nullptr) continue;
        if (sig.defaults[i] == nullptr) type_error(sig.name + "() missing required argument '" + sig.params[i] + "'");
        slots[i] = sig.defaults[i];
    }
}

void wrong_type(const Signature& sig, std::size_t index, const char* expected, PyObject* value, const char* note) {
    std::string message = sig.name + "() argument '" + sig.params[index] + "' must be " + expected + ", not " +
                          type_name(value);
    if (note != nullptr) message += std::string(" (") + note + ")";
    type_error(message);
}

std::string_view utf8_text(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) throw nb::python_error();
    return {data, static_cast<std::size_t>(size)};
}

bool is_numpy_bool(PyObject* value) {
    const std::string_view name = Py_TYPE(value)->tp_name;
    return name == "numpy.bool_" || name == "numpy.bool";
}

namespace {

// The items of a sequence argument; a str or bytes is not taken as a sequence.
nb::object sequence_items(const Signature& sig, std::size_t index, PyObject* value, const char* expected) {
    if (PyUnicode_Check(value) || PyBytes_Check(value))
        wrong_type(sig, index, expected, value, "a string is not taken as a sequence");
    if (!PySequence_Check(value)) wrong_type(sig, index, expected, value);
    nb::object items = nb::steal(PySequence_Fast(value, "not a sequence"));
    if (!items.is_valid()) throw nb::python_error();
    return items;
}

[[noreturn]] void wrong_item(const Signature& sig, std::size_t index, Py_ssize_t item, const char* expected,
                             PyObject* value) {
    type_error(sig.name + "() argument '" + sig.params[index] + "' item " + std::to_string(item) + " must be " +
               expected + ", not " + type_name(value));
}

}  // namespace

std::vector<double> real_list(const Signature& sig, std::size_t index, PyObject* value) {
    const nb::object items = sequence_items(sig, index, value, "a sequence of numbers or None");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.ptr(), k);
        const double d = PyUnicode_Check(item) ? -1.0 : PyFloat_AsDouble(item);
        if (d == -1.0 && (PyUnicode_Check(item) || PyErr_Occurred())) {
            PyErr_Clear();
            wrong_item(sig, index, k, "a number", item);
        }
        out.push_back(d);
    }
    return out;
}

std::vector<std::string> text_list(const Signature& sig, std::size_t index, PyObject* value) {
    const nb::object items = sequence_items(sig, index, value, "a sequence of str or None");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.ptr(), k);
        if (!PyUnicode_Check(item)) wrong_item(sig, index, k, "str", item);
        out.emplace_back(utf8_text(item));
    }
    return out;
}

}  // namespace tools

namespace pack {

namespace {

// ---- peptide builder ----

std::optional<vorn_pep::RamaPreset> preset_of(const std::optional<std::string_view>& name) {
    if (!name) return std::nullopt;
    auto preset = vorn_pep::rama_preset_from_str(*name);
    if (!preset) throw vorn_pep::PepError("unknown preset '" + std::string(*name) + "'");
    return preset;
}

// The three-letter sequence upper-cased by the host (full Unicode case mapping), then parsed.
std::vector<vorn_pep::ResidueSpec> three_letter_specs(std::string_view text) {
    const nb::object upper = nb::str(text.data(), text.size()).attr("upper")();
    return vorn_pep::parse_three_letter_sequence(tools::utf8_text(upper.ptr()));
}

// A clash is reported as a Python UserWarning naming the closest contact; the structure is kept.
void warn_clash(const std::string& what, const std::optional<vorn_pep::Contact>& contact) {
    if (!contact) return;
    char dist[96];
    std::snprintf(dist, sizeof dist, " at %.2f A (below %.1f A)", contact->distance, vorn_pep::kClashDistance);
    const std::string text = what + ": closest contact " + contact->first + " to " + contact->second + dist;
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw nb::python_error();
}

// The terminal oxygen (which also moves O) and the disulfides, before any contact is measured, so
// that a clash report speaks of the structure written.
void finish(vorn_pep::Structure& s, bool oxt, bool detect_ss) {
    if (oxt) vorn_pep::add_terminal_oxt(s);
    if (detect_ss) vorn_pep::detect_disulfides(s);
}

// A residue named CYX with no bridge is written as one: tleap and pdb2gmx then take a cysteine
// without its hydrogen and without its S-S bond.
void warn_unbridged(const vorn_pep::Structure& s) {
    const std::vector<std::string> lone = vorn_pep::unbridged_cyx(s);
    if (lone.empty()) return;
    std::string text;
    for (const std::string& r : lone) text += (text.empty() ? "" : ", ") + r;
    text += lone.size() == 1 ? " is" : " are";
    text += " named CYX but in no disulfide bridge: written without an S-S bond, which tleap and pdb2gmx read as a "
            "cysteine without its hydrogen; name a free cysteine CYS (detect_ss=True bridges SG atoms within 2.5 A "
            "and names only those CYX)";
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw nb::python_error();
}

void write_peptide(const vorn_pep::Structure& s, const std::optional<std::string>& output, const std::optional<std::string>& format) {
    if (output) {
        vorn_pep::write_structure(s, *output, format);
    } else {
        vorn_pep::write_structure_stdout(s, format.value_or("pdb"));
    }
}

void pep_build(std::optional<std::string_view> sequence, std::optional<std::string_view> three_letter,
               std::optional<std::string> json_path, std::optional<std::string> output,
               std::optional<std::string> format, bool oxt, std::optional<std::string_view> preset_name,
               std::optional<std::vector<double>> phi, std::optional<std::vector<double>> psi,
               std::optional<std::vector<double>> omega, bool detect_ss) {
    if (json_path) {
        // The build file carries its own building arguments, terminal oxygen and disulfides.
        const vorn_pep::BuildSpec spec = vorn_pep::BuildSpec::from_file(file_path(*json_path, "json_path"));
        vorn_pep::Structure s = spec.execute();
        warn_clash(spec.mutations.empty() ? "built peptide" : "built and mutated peptide",
                   vorn_pep::closest_contact(s));
        warn_unbridged(s);
        write_peptide(s, spec.output ? spec.output : output, spec.format ? spec.format : format);
        return;
    }
    const auto preset = preset_of(preset_name);
    std::optional<std::vector<vorn_pep::ResidueSpec>> specs;
    if (three_letter) {
        specs = three_letter_specs(*three_letter);
    } else if (!sequence) {
        throw vorn_pep::PepError("provide sequence, three_letter, or json_path");
    }
    // The chain's size is known from its residues: an output that cannot hold it is refused
    // before the chain is built.
    if (const auto atoms = specs ? vorn_pep::specs_atom_count(*specs) : vorn_pep::sequence_atom_count(*sequence)) {
        const std::uint64_t residues =
            specs ? specs->size()
                  : static_cast<std::uint64_t>(std::count_if(sequence->begin(), sequence->end(), [](char c) {
                        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                    }));
        vorn_pep::check_output_capacity(*atoms + (oxt ? 1 : 0), residues, output, format);
    }
    vorn_pep::Structure s;
    if (preset) {
        s = specs ? vorn_pep::make_preset_structure_from_specs(*specs, *preset, omega)
                  : vorn_pep::make_preset_structure(*sequence, *preset, omega);
    } else if (!phi && !psi) {
        s = specs ? vorn_pep::make_extended_structure_from_specs(*specs, omega)
                  : vorn_pep::make_extended_structure(*sequence, omega);
    } else if (!phi || !psi) {
        throw vorn_pep::PepError("must provide both phi and psi or neither");
    } else {
        s = specs ? vorn_pep::make_structure_from_specs(*specs, *phi, *psi, omega)
                  : vorn_pep::make_structure(*sequence, *phi, *psi, omega);
    }
    finish(s, oxt, detect_ss);
    warn_clash("built peptide", vorn_pep::closest_contact(s));
    warn_unbridged(s);
    write_peptide(s, output, format);
}

void pep_mutate(std::optional<std::string> input_path, std::optional<std::string_view> sequence,
                std::optional<std::string_view> three_letter, std::optional<std::vector<std::string>> mutations,
                std::optional<std::string> output, std::optional<std::string> format, bool oxt,
                std::optional<std::string_view> preset_name, bool detect_ss) {
    if (!mutations || mutations->empty()) throw vorn_pep::PepError("must provide at least one mutation spec");
    const auto preset = preset_of(preset_name);
    vorn_pep::Structure s;
    if (input_path) {
        std::vector<std::string> notes;
        s = vorn_pep::read_structure(file_path(*input_path, "input_path"), &notes);
        for (const std::string& note : notes)
            if (PyErr_WarnEx(PyExc_UserWarning, note.c_str(), 1) != 0) throw nb::python_error();
    } else if (three_letter) {
        const auto specs = three_letter_specs(*three_letter);
        s = preset ? vorn_pep::make_preset_structure_from_specs(specs, *preset)
                   : vorn_pep::make_extended_structure_from_specs(specs);
    } else if (sequence) {
        s = preset ? vorn_pep::make_preset_structure(*sequence, *preset) : vorn_pep::make_extended_structure(*sequence);
    } else {
        throw vorn_pep::PepError("provide input_path, sequence, or three_letter");
    }
    std::vector<std::pair<std::string, std::uint64_t>> applied;
    // Each mutation and each clash check walks the chain: a stop is asked for before every one,
    // and the structure is written only after the last.
    for (const std::string& text : *mutations) {
        quor_core::poll_cancel();
        const vorn_pep::Mutation m = vorn_pep::parse_mutation_spec(text);
        vorn_pep::mutate_residue_checked(s, m.source, m.position, m.target);
        applied.emplace_back(text, m.position);
    }
    finish(s, oxt, detect_ss);
    // The new side chains stand in a fixed conformation: each one's closest contact with the rest.
    for (const auto& [text, position] : applied) {
        quor_core::poll_cancel();
        warn_clash("mutation " + text,
                   vorn_pep::closest_contact(s, vorn_pep::mutation_site(s, position)));
    }
    warn_unbridged(s);
    write_peptide(s, output, format);
}

// ---- polymer builder ----

std::string build_agent_schema(std::string_view kind) { return vorn_build::contract::schema_json(kind); }

nlohmann::json build_agent_example(std::string mode, std::string bundle_path) {
    return vorn_build::contract::example_request_for_bundle(mode, file_path(bundle_path, "bundle_path"));
}

nlohmann::json build_agent_example_bundle() { return vorn_build::contract::example_bundle(); }

nlohmann::json build_agent_write_example_bundle(std::string path) {
    return vorn_build::contract::write_example_bundle(file_path(path, "path"));
}

std::pair<int, nlohmann::json> build_agent_inspect_source(std::string path) {
    return vorn_build::contract::inspect_source_json(file_path(path, "path"));
}

nlohmann::json build_agent_capabilities() { return vorn_build::contract::capabilities(); }

std::pair<int, nlohmann::json> build_agent_validate(std::string json) { return vorn_build::contract::validate_request_json(json); }

std::pair<int, nlohmann::json> build_agent_run(std::string json, bool stream_ndjson) {
    return vorn_build::contract::run_request_json(json, stream_ndjson);
}

// ---- coarse-grained force field and simulation planning ----

// Python shows a coarse-grained error by its outermost message; the operating-system cause of a
// failed directory or file write stays below it, as the exception's cause (an OSError with the
// system's text: "File too large").
nlohmann::json cg_forcefield_install(std::string dest, std::string kind, bool overwrite) {
    try {
        return vorn_cg::install_bundled_forcefield(kind, file_path(dest, "dest"), overwrite);
    } catch (const vorn_cg::CgError& e) {
        if (e.context().empty()) throw;
        PyErr_SetString(PyExc_OSError, e.cause().c_str());
        nanobind::python_error cause;
        nanobind::raise_from(cause, PyExc_RuntimeError, "%s", e.context().c_str());
    }
}

std::pair<std::int32_t, nlohmann::json> cg_simulate_status(std::string run_dir) {
    return vorn_cg::simulate_contract::status_json(file_path(run_dir, "run_dir"));
}

// ---- pack agent ----

std::pair<int, nlohmann::json> pack_agent_validate(std::string json) {
    auto answer = vorn_pack::agent::validate_request_json(json);
    return {answer.exit_code, std::move(answer.document)};
}

std::pair<int, nlohmann::json> pack_agent_run(std::string json, bool stream_ndjson) {
    auto answer = vorn_pack::agent::run_request_json(json, stream_ndjson);
    return {answer.exit_code, std::move(answer.document)};
}

using namespace tools;

// The tool functions in the module's order: the packer's configuration functions, the polymer
// builder's contract, the pack agent, the coarse-grained agent, backmapping, force field, membrane
// builder and simulation planning, then the numeric functions, the packer's writer and the peptide
// builder.
const Row kRows[] = {
    {"pack_from_json", "(json)", plain<&pack_from_json>},
    {"pack_from_inp", "(path)", plain<&pack_from_inp>},
    {"pack_config_from_inp", "(path)", plain<&pack_config_from_inp>},
    {"pack_config_normalize_json", "(json)", plain<&pack_config_normalize_json>},
    {"build_agent_schema", "(kind=\"request\")", schema<&build_agent_schema>},
    {"build_agent_example", "(mode=\"random_walk\", bundle_path=\"source.bundle.json\")", document<&build_agent_example>},
    {"build_agent_example_bundle", "()", document<&build_agent_example_bundle>},
    {"build_agent_write_example_bundle", "(path)", fallible<&build_agent_write_example_bundle>},
    {"build_agent_capabilities", "()", document<&build_agent_capabilities>},
    {"build_agent_inspect_source", "(path)", exit_code<&build_agent_inspect_source>},
    {"build_agent_validate", "(json)", exit_code<&build_agent_validate>},
    {"build_agent_run", "(json, stream_ndjson=False)", streamed<&build_agent_run>},
    {"pack_agent_schema", "(kind=\"request\")", schema<&vorn_pack::agent::schema_json>},
    {"pack_agent_example", "(mode=\"solute_solvate\")", fallible<&vorn_pack::agent::example_request>},
    {"pack_agent_capabilities", "()", document<&vorn_pack::agent::capabilities>},
    {"pack_resolve_chemistry", "(json)", fallible<&vorn_pack::agent::resolve_chemistry_json>},
    {"pack_agent_validate", "(json)", exit_code<&pack_agent_validate>},
    {"pack_agent_run", "(json, stream_ndjson=False)", streamed<&pack_agent_run>},
    {"cg_agent_schema", "(kind=\"request\")", schema<&vorn_cg::agent::agent_contract::schema_json>},
    {"cg_agent_example", "()", document<&vorn_cg::agent::agent_contract::example_request>},
    {"cg_agent_capabilities", "()", document<&vorn_cg::agent::agent_contract::capabilities>},
    {"cg_agent_validate", "(json)", exit_code<&vorn_cg::agent::validate_request_json>},
    {"cg_agent_run", "(json, stream_ndjson=False)", streamed<&vorn_cg::agent::run_request_json>},
    {"cg_backmap_schema", "(kind=\"request\")", schema<&vorn_cg::backmap_contract::schema_json>},
    {"cg_backmap_capabilities", "()", document<&vorn_cg::backmap_contract::capabilities>},
    {"cg_backmap_validate", "(json)", exit_code<&vorn_cg::backmap_contract::validate_request_json>},
    {"cg_backmap_run", "(json)", exit_code<&vorn_cg::backmap_contract::run_request_json>},
    {"cg_forcefield_inspect", "(kind=\"martini3\")", fallible<&vorn_cg::bundled_manifest_json>},
    {"cg_forcefield_install", "(dest, kind=\"martini3\", overwrite=False)", fallible<&cg_forcefield_install>},
    {"cg_build_schema", "(kind=\"request\")", schema<&vorn_membrane::contract::schema_json>},
    {"cg_build_example", "()", document<&vorn_membrane::contract::example_request>},
    {"cg_build_capabilities", "()", document<&vorn_membrane::contract::capabilities>},
    {"cg_build_validate", "(json)", exit_code<&vorn_membrane::contract::validate_request_json>},
    {"cg_build_run", "(json, stream_ndjson=False)", streamed<&vorn_membrane::contract::run_request_json>},
    {"cg_simulate_schema", "(kind=\"request\")", schema<&vorn_cg::simulate_contract::schema_json>},
    {"cg_simulate_example", "(engine=\"gromacs\")", fallible<&vorn_cg::simulate_contract::example_request>},
    {"cg_simulate_capabilities", "()", document<&vorn_cg::simulate_contract::capabilities>},
    {"cg_simulate_validate", "(json)", exit_code<&vorn_cg::simulate_contract::validate_request_json>},
    {"cg_simulate_plan", "(json, engine=None)", exit_code<&vorn_cg::simulate_contract::plan_request_json>},
    {"cg_simulate_status", "(run_dir)", exit_code<&cg_simulate_status>},
    {"crank_delta", "(data0, data1, mode=\"distance\")", registered_by<&define_crank_delta>},
    {"rotdif_fit", "(time, data, fit_component=\"p2\", fit_window=None)", registered_by<&define_rotdif_fit>},
    {"gist_apply_pme_scaling",
     "(energy_sw_direct, energy_ww_direct, direct_sw_total, direct_ww_total, direct_sw_frame, direct_ww_frame, "
     "pme_sw_frame, pme_ww_frame, frame_offsets, frame_cells, frame_sw, frame_ww)",
     registered_by<&define_gist_apply_pme_scaling>},
    {"pack_write_output",
     "(result, format, path, scale, add_box_sides, box_sides_fix, write_conect, hexadecimal_indices)",
     plain<&pack_write_output>},
    {"pep_build",
     "(sequence=None, three_letter=None, json_path=None, output=None, format=None, oxt=False, preset=None, "
     "phi=None, psi=None, omega=None, detect_ss=False)",
     plain<&pep_build>},
    {"pep_mutate",
     "(input_path=None, sequence=None, three_letter=None, mutations=None, output=None, format=None, oxt=False, "
     "preset=None, detect_ss=False)",
     plain<&pep_mutate>},
};

}  // namespace

// Every function added here runs on the caller's thread and holds the interpreter lock from
// entry to return, long builds and packings included.
void register_bindings(nb::module_& m) {
    register_persistence_length(m);
    for (const tools::Row& row : kRows) row.add(m, row);
}

}  // namespace pack
}  // namespace quor_py
