// Test-only module: reaches the binding component's internal routines (runner, chunk sizes, result
// converters, option parsers) so that pytest can check them on real trajectories and hand-made
// records. Built with the tests only; never installed.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstdio>

#include "core/bindings.hpp"
#include "run/converters.hpp"
#include "run/options.hpp"
#include "run/plan_class.hpp"
#include "core/py_core.hpp"
#include "quor_io/formats.hpp"
#include "run/run_plan.hpp"
#include "tools/tool_frame.hpp"
#include "vorn_structure/projection.hpp"
#include "vorn_build/validate.hpp"
#include "vorn_cg/agent/validation/validation.hpp"
#include "vorn_cg/backmap/contract.hpp"
#include "vorn_cg/simulate/contract.hpp"
#include "quor_py/contract/operations.hpp"
#include "vorn_common/agent/field_rules.hpp"
#include "vorn_membrane/contract/validation.hpp"
#include "vorn_pack/agent/validation.hpp"
#include "vorn_qm/adapters.hpp"
#include "vorn_qm/contract.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;

namespace {

// Records the size of every chunk and the x coordinate of atom 0 of every frame.
struct CountingPlan {
    // The preferred_n_atoms flag goes with preferred_n_atoms_hint below, which passes on whatever
    // atoms_hint the hook was given.
    static constexpr ex::PlanDeclaration declaration{.name = "CountingPlan", .area = "core", .preferred_n_atoms = true};
    std::vector<std::size_t> chunks;
    std::vector<float> x;
    std::optional<std::size_t> atoms_hint;
    // Both records start empty at init because run_counting_plan reuses one plan for several runs.
    // Without the clearing, the second run would report the first run's chunks and coordinates as
    // well.
    void init(const quor_core::System&, const ex::Device&) {
        chunks.clear();
        x.clear();
    }
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System&, const ex::Device&) {
        chunks.push_back(chunk.n_frames);
        // Reads atom 0 of each frame, so the system must have at least one atom. After a run, x
        // holds as many values as the chunk sizes add up to.
        for (std::size_t f = 0; f < chunk.n_frames; ++f)
            x.push_back(chunk.frame(f)[0][0]);
    }
    // Copies x into the output instead of moving it, so the plan still holds its records after the
    // run.
    ex::PlanOutput finalize() { return ex::Series{x}; }
    std::optional<std::size_t> preferred_n_atoms_hint(const quor_core::System&) const { return atoms_hint; }
};

// A plan that makes room for its frames and keeps the room it was given.
struct RoomPlan {
    static constexpr ex::PlanDeclaration declaration{.name = "RoomPlan", .area = "core", .frames_room = true};
    std::optional<std::size_t> room;
    // Keeps the value as given, an empty optional included, so a caller can tell "no count known"
    // from a count of zero.
    void set_frames_room(std::optional<std::size_t> frames) { room = frames; }
    void init(const quor_core::System&, const ex::Device&) {}
    void process_chunk(const quor_core::FrameChunk&, const quor_core::System&, const ex::Device&) {}
    ex::PlanOutput finalize() { return ex::Series{}; }
};

// A ramp 0, 1, 2, ... of `n` values, one value short when `name` is the field to break.
template <class T = float>
std::vector<T> ramp(std::size_t n, const char* name, const std::string& bad) {
    // The broken length differs from n in both branches. With n = 3 the field gets 0, 1; with n =
    // 0 there is nothing to drop, so it gets one value instead. An empty `bad` breaks nothing,
    // even for callers that pass an empty `name`.
    if (!bad.empty() && bad == name && n > 0)
        --n;
    else if (!bad.empty() && bad == name)
        n = 1;
    std::vector<T> v(n);
    // Each value equals its flat index, so a test can tell where an element ended up after
    // conversion. Narrow types wrap: as std::uint8_t, index 256 gives 0 again.
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<T>(i);
    return v;
}

// The system is read only to open the trajectory and is dropped on return. Hooks that also hand a
// system to run_plan read it themselves and keep it.
quor_py::PyTrajectory open(const std::string& topology, const std::string& traj) {
    return quor_py::open_trajectory_auto(traj, vorn_structure::read_system_auto(topology, std::nullopt).system,
                                         std::nullopt, std::nullopt);
}

// A class with a constructor, signed the way the plan classes are.
struct SignedPlan {
    std::string reference;
};

}  // namespace

// Stand-in operations for the tool functions' calling forms: the rows of the real tools that use
// these forms are registered by their own tools; these show the forms work before that.
namespace probe {

// Exit-code form: parses the request; a text that is no JSON object is a bad request (2).
std::pair<std::int32_t, nlohmann::json> run(std::string_view json, bool stream_ndjson) {
    // The third argument turns exceptions off, so malformed text gives a discarded value instead
    // of a throw. That value is not an object, so the test below catches both broken text and
    // valid JSON of another kind, such as [1].
    const nlohmann::json request = nlohmann::json::parse(json, nullptr, false);
    if (!request.is_object())
        return {2, {{"error", {{"code", "probe.invalid_request"}, {"message", "request is not a JSON object"}}}}};
    // The two events go to stderr as one JSON object per line, apart from the returned document.
    // They are written only once the request has passed the check, so a refused request streams
    // nothing.
    if (stream_ndjson) std::fprintf(stderr, "{\"event\":\"started\"}\n{\"event\":\"complete\"}\n");
    return {0, {{"request", request}, {"status", "ok"}}};
}

// The request is not parsed here: it comes back as a JSON string, whatever it holds. A missing
// engine becomes JSON null, which keeps it apart from an engine given as text.
std::pair<std::int32_t, nlohmann::json> plan(std::string_view json, std::optional<std::string_view> engine) {
    return {0, {{"engine", engine ? nlohmann::json(std::string(*engine)) : nlohmann::json()},
                {"request", std::string(json)}}};
}

// Document form: a fixed document showing the conversion (key order, number kinds, text).
nlohmann::json example(std::string_view mode, std::string_view bundle_path) {
    // nlohmann::json keeps object keys sorted by byte value, not in the order they are set here.
    // Upper case sorts before the underscore and the underscore before lower case, so "Upper"
    // comes first, then "_private", then "bundle_path".
    nlohmann::json doc;
    doc["mode"] = std::string(mode);
    doc["bundle_path"] = std::string(bundle_path);
    doc["_private"] = 1;
    doc["Upper"] = 2;
    doc["lower"] = 3;
    // The same value as an integer here and as a floating-point number in the next line, so a
    // conversion that merges the two kinds shows up.
    doc["int"] = 2;
    doc["float"] = 2.0;
    // This is above the largest signed 64-bit integer, so it survives only if unsigned values are
    // converted as unsigned.
    doc["seed"] = std::uint64_t{18446744073709551557u};
    // The smallest signed 64-bit integer. It is written as a subtraction because
    // 9223372036854775808 without its sign does not fit the signed type.
    doc["negative"] = std::int64_t{-9223372036854775807 - 1};
    // Mixes two-byte UTF-8 letters, a character beyond U+FFFF that takes four bytes, quotes and a
    // newline, so both encoding and escaping are exercised.
    doc["text"] = "\u00e5ngstr\u00f6m \u03b1-helix \"quoted\"\n\U0001F9EA";
    doc["nested"] = {{"list", {1, 2.5, nullptr, true, false}}};
    return doc;
}

// Shared by all calls in the process. It is JSON null until set_probe_document replaces it, and it
// then keeps that value until the next replacement.
nlohmann::json stored_document;
const nlohmann::json& stored() { return stored_document; }

// Fallible document form.
nlohmann::json inspect(std::string_view kind) {
    if (kind != "martini3") throw std::runtime_error("unsupported bundled forcefield kind '" + std::string(kind) + "'");
    return {{"kind", "martini3"}};
}

// Schema form: the text as written, keys in the writer's own order.
std::string schema_text(std::string_view kind) {
    // Kinds other than "request" throw, which exercises the error path of this form as inspect
    // does for its own.
    if (kind != "request") throw std::runtime_error("unknown probe schema kind: " + std::string(kind));
    // Returned as plain text because a nlohmann::json object would sort the keys and put "$schema"
    // ahead of "title".
    return R"({"title":"request","$schema":"http://json-schema.org/draft-07/schema#","type":"object"})";
}

using namespace quor_py::tools;
// Each row ties a Python name and its text signature to a wrapper chosen by the C++ function's
// form: status and document pairs, plain documents, documents that may throw, or schema text. The
// defaults are written in the signature text, since the C++ functions declare none.
const Row kProbeRows[] = {
    {"probe_run", "(json, stream_ndjson=False)", exit_code<&run>},
    {"probe_plan", "(json, engine=None)", exit_code<&plan>},
    {"probe_example", "(mode=\"random_walk\", bundle_path=\"source.bundle.json\")", document<&example>},
    {"probe_document", "()", document<&stored>},
    {"probe_inspect", "(kind=\"martini3\")", fallible<&inspect>},
    {"probe_schema", "(kind=\"request\")", schema<&schema_text>},
};

// The row is passed to its own add function because that function needs the name and signature
// stored beside it. Both this module's setup and add_probe_rows register through here.
void add_rows(nb::module_& m) {
    for (const Row& row : kProbeRows) row.add(m, row);
}

}  // namespace probe

// Plan classes built from parameters whose defaults or names are wrong: the checks where a class is
// built refuse each, at compile time where the fault shows in the types, else at its definition.
namespace class_checks {

using quor_py::plan_class::Arg;
using quor_py::plan_class::ClassName;
using quor_py::plan_class::Count;
using quor_py::plan_class::Flag;
using quor_py::plan_class::Text;
using quor_py::plan_class::distinct_names;

// Naming the type inside a requires-expression turns a refused default into false instead of a
// compile error, so refusals can be asserted too. The parameter is a Flag throughout, yet numbers
// and tuples are accepted below: this test covers the literal's form, not whether it suits the
// kind.
template <ClassName D>
concept TakesDefault = requires { typename Arg<"x", Flag, D>; };
// Covers names, both quote styles, signs, exponents, a leading decimal point, and tuples with and
// without a trailing comma.
static_assert(TakesDefault<""> && TakesDefault<"None"> && TakesDefault<"True"> && TakesDefault<"\"none\""> &&
              TakesDefault<"'z'"> && TakesDefault<"1.0e-4"> && TakesDefault<"-3"> && TakesDefault<".5"> &&
              TakesDefault<"0"> && TakesDefault<"(1, 2.5, 'a')"> && TakesDefault<"[]"> && TakesDefault<"(1,)">);
// Each text breaks one rule, such as wrong case, an open quote, a leading zero or an exponent
// without digits. "Nonesuch" shows that matching the start of a known word is not enough. "1_000"
// and the escaped quote are valid Python but are refused as well, so the accepted set is narrower
// than the language.
static_assert(!TakesDefault<"Tru"> && !TakesDefault<"true"> && !TakesDefault<"none"> && !TakesDefault<"\"none"> &&
              !TakesDefault<"01"> && !TakesDefault<"1.0.0"> && !TakesDefault<"1e"> && !TakesDefault<"1.0f"> &&
              !TakesDefault<"\"a\\\"b\""> && !TakesDefault<"(1, 2"> && !TakesDefault<"(1,, 2)"> &&
              !TakesDefault<"None None"> && !TakesDefault<"Nonesuch"> && !TakesDefault<"-"> && !TakesDefault<"1_000">);
static_assert(distinct_names<Arg<"a", Flag>, Arg<"b", Count, "1">>());
// Only the names count: the two "a" parameters differ in kind and default and still clash, even
// with another parameter between them.
static_assert(!distinct_names<Arg<"a", Flag>, Arg<"b", Count, "1">, Arg<"a", Text, "\"x\"">>());

// Defines the class `which` names in `module`; each but "sound" has a default its parameter refuses.
void define(nb::module_& module, const std::string& which) {
    namespace pc = quor_py::plan_class;
    const pc::ClassDoc doc{.what = "A class of the checks' own.", .options = {}, .returns = ""};
    if (which == "sound") {
        // The lambda's parameter types carry the names, kinds and defaults of the constructor. The
        // parameters are unnamed because the plan built here does not use them.
        auto cls = pc::plan_type<"PyProbeSoundPlan">(
            module, doc, [](Arg<"flag", Flag, "True">, Arg<"n", Count, "3">) { return CountingPlan(); });
        pc::def_run<pc::with_frames, pc::RunOptions<Arg<"label", Text, "\"x\"">>>(cls, "run", pc::out::series);
    } else if (which == "flag_given_text") {
        // "yes" in quotes is a well-formed literal, so this compiles; the mismatch with Flag is
        // left to the check made when the class is defined.
        pc::plan_type<"PyProbeFlagPlan">(module, doc, [](Arg<"flag", Flag, "\"yes\"">) { return CountingPlan(); });
    } else if (which == "count_given_negative") {
        // The first parameter is fine, so a refusal must come from the second: -1 is a valid
        // number but not a valid Count.
        pc::plan_type<"PyProbeCountPlan">(
            module, doc, [](Arg<"flag", Flag, "False">, Arg<"n", Count, "-1">) { return CountingPlan(); });
    } else if (which == "run_option_given_number") {
        // The constructor is fine here. The bad default sits in the run option, so it is def_run
        // that has to refuse it, after plan_type has already been called.
        auto cls = pc::plan_type<"PyProbeRunPlan">(module, doc, [](Arg<"flag", Flag, "False">) { return CountingPlan(); });
        pc::def_run<pc::with_frames, pc::RunOptions<Arg<"label", Text, "1">>>(cls, "run", pc::out::series);
    } else if (which == "run_option_named_device") {
        // The default is text for a Text parameter, so what is being checked here is the option's
        // name and not its default.
        auto cls = pc::plan_type<"PyProbeDevicePlan">(module, doc, [] { return CountingPlan(); });
        pc::def_run<pc::with_frames, pc::RunOptions<Arg<"device", Text, "\"cpu\"">>>(cls, "run", pc::out::series);
    } else {
        // Reaches Python as a ValueError, with the unknown name in the message so that a mistyped
        // case is easy to tell from a refused class.
        throw std::invalid_argument("no such probe class: " + which);
    }
}

}  // namespace class_checks

// The converter hooks below fill an output record and pass it to one quor_py converter. Where a
// hook takes `bad`, it names the field that ramp gives a wrong length; an empty string, or a name
// that is not passed to ramp, leaves every length right and raises no complaint here.
NB_MODULE(quor_py_test_hooks, m) {
    // Defines one of the checks' plan classes in `module` (class_checks::define).
    m.def("define_plan_class", [](nb::module_ module, const std::string& which) { class_checks::define(module, which); });
    // A text signature's parameter names, as the classes and array functions parse theirs.
    m.def("parse_signature", [](const std::string& text) {
        return quor_py::plan_class::parse_call_shape("probe", "f", text.c_str()).names;
    });
    // Whether a default's text compiles as an Arg's default (the same test, run here).
    m.def("python_literal", [](const std::string& text) { return quor_py::plan_class::python_literal(text); });
    probe::add_rows(m);
    // Adds the probe rows to another module (registration cost, measured by the benchmarks).
    m.def("add_probe_rows", [](nb::handle module) {
        // Takes a reference of its own to the module, so the caller's reference is left as it was.
        nb::module_ target = nb::borrow<nb::module_>(module);
        probe::add_rows(target);
    });
    // Each contract's fields that name files or are written into a program's input, with their
    // rules, as JSON text: {"<contract>": [{"pointer", "rule"}...]}, the contract named by the
    // prefix of its module functions ("qm" for the QM command line).
    m.def("contract_ruled_fields", [] {
        using vorn_common::agent::ruled_fields_json;
        // The keys do not follow the C++ namespaces: "cg_build" is filled from vorn_membrane and
        // "analysis" from quor_py::contract. The object sorts its keys, so "analysis" comes first
        // in the text although it is listed last.
        return nlohmann::json{{"qm", ruled_fields_json(vorn_qm::contract::ruled_fields())},
                              {"cg_agent", ruled_fields_json(vorn_cg::agent::ruled_fields())},
                              {"cg_backmap", ruled_fields_json(vorn_cg::backmap_contract::ruled_fields())},
                              {"cg_simulate", ruled_fields_json(vorn_cg::simulate_contract::ruled_fields())},
                              {"cg_build", ruled_fields_json(vorn_membrane::ruled_fields())},
                              {"pack_agent", ruled_fields_json(vorn_pack::agent::ruled_fields())},
                              {"build_agent", ruled_fields_json(vorn_build::contract::ruled_fields())},
                              {"analysis", ruled_fields_json(quor_py::contract::vorn_md_request_ruled_fields())}}
            .dump();
    });
    // The objects inside the QM engine settings that a task runs apart (legs, fragments, stages),
    // with the keys each takes, as JSON text: [{"engine", "task", "member", "list", "keys"}...].
    m.def("qm_settings_legs", [] {
        // Starts as an array so that an empty list of legs is written as [] and not as null; the
        // same holds for the keys of each leg.
        nlohmann::json legs = nlohmann::json::array();
        for (const auto& leg : vorn_qm::adapters::settings_legs()) {
            nlohmann::json keys = nlohmann::json::array();
            for (const auto key : leg.keys) keys.push_back(std::string(key));
            legs.push_back({{"engine", std::string(leg.engine)}, {"task", std::string(leg.task)},
                            {"member", std::string(leg.member)}, {"list", leg.list}, {"keys", std::move(keys)}});
        }
        return legs.dump();
    });
    // Text that is not JSON throws while it is parsed, before the assignment, so the document
    // stored earlier stays in place.
    m.def("set_probe_document", [](const std::string& text) { probe::stored_document = nlohmann::json::parse(text); });

    // Marked final, so Python code cannot derive from it.
    nb::class_<SignedPlan> signed_plan(m, "SignedPlan", nb::is_final());
    signed_plan.def(nb::init<std::string>(), nb::arg("reference") = "topology");
    signed_plan.def_ro("reference", &SignedPlan::reference);
    // This text is written by hand and repeats the default given to nb::arg above, so the two have
    // to be changed together.
    quor_py::set_constructor_signature(signed_plan, "SignedPlan(reference=\"topology\")");

    // The format names of the trajectory registry and of the Python faces over it.
    m.def("io_formats", []() {
        // Accepts lists of differing types as long as their elements convert to a string view, and
        // copies each name into a string that the result owns.
        const auto names = [](auto&& list) {
            std::vector<std::string> out;
            for (std::string_view n : list) out.emplace_back(n);
            return out;
        };
        nb::dict d;
        d["readers"] = names(quor_io::reader_formats());
        d["writers"] = names(quor_io::writer_formats());
        d["open_trajectory_auto"] = names(quor_py::trajectory_reader_tokens());
        d["trajectory_writer"] = names(quor_py::trajectory_writer_tokens());
        d["frame_editor"] = names(quor_py::frame_editor_output_formats());
        return d;
    });
    m.def("chunk_frames_heuristic", &quor_py::chunk_frames_heuristic);
    m.def("cpu_chunk_frames_heuristic", &quor_py::cpu_chunk_frames_heuristic);
    m.def("resolve_chunk_frames",
          [](const std::string& topology, const std::string& traj, std::optional<std::uint64_t> chunk_frames,
             std::optional<std::uint64_t> hint, std::optional<std::vector<std::uint32_t>> atoms, std::uint64_t skip) {
              quor_py::PyTrajectory t = open(topology, traj);
              // The skip comes before the size is chosen, so a test can see whether the choice
              // returns to this position instead of to the first frame.
              t.base().skip_frames(skip);
              const std::uint64_t size = quor_py::resolve_chunk_frames(t, chunk_frames, hint, std::move(atoms));
              // Frames left after the choice: the choice reads and rewinds only when it tunes.
              quor_core::FrameChunkBuilder b(t.base().n_atoms(), 64);
              std::uint64_t left = 0;
              // Reads up to 64 frames at a time, the builder's own capacity, until a read gives 0.
              // With 100 frames and a skip of 10, the reads give 64, 26 and 0, so `left` is 90 if
              // the choice kept the position.
              while (const std::size_t got = t.base().read_chunk(64, b))
                  left += got;
              return nb::make_tuple(size, left);
          });
    m.def("run_counting_plan",
          [](const std::string& topology, const std::string& traj, std::optional<std::uint64_t> chunk_frames,
             const std::string& device, std::optional<std::size_t> hint, std::uint64_t runs) {
              // Kept in a local because it is used twice: to open the trajectory and again in
              // every run.
              const quor_core::System system = vorn_structure::read_system_auto(topology, std::nullopt).system;
              quor_py::PyTrajectory t = quor_py::open_trajectory_auto(traj, system, std::nullopt, std::nullopt);
              CountingPlan plan;
              plan.atoms_hint = hint;
              nb::list results;
              // All runs share one plan and one trajectory, and nothing is reopened or rewound
              // here, so the results show how run_plan itself treats repeated use.
              for (std::uint64_t r = 0; r < runs; ++r) {
                  nb::object x = quor_py::series_to_py(
                      quor_py::expect_output<ex::Series>(quor_py::run_plan(plan, t, system, chunk_frames, device)));
                  // The chunk sizes are converted to a Python list at this point, so the clearing
                  // at the start of the next run does not alter results already gathered.
                  results.append(nb::make_tuple(plan.chunks, x));
              }
              return results;
          });
    // The frames a plan that makes room is given room for, run on `traj` after `skip` frames.
    m.def("frames_room_given",
          [](const std::string& topology, const std::string& traj, std::uint64_t skip) -> std::optional<std::size_t> {
              const quor_core::System system = vorn_structure::read_system_auto(topology, std::nullopt).system;
              quor_py::PyTrajectory t = quor_py::open_trajectory_auto(traj, system, std::nullopt, std::nullopt);
              // Skipping before the run means the plan is offered room for a trajectory that has
              // already moved forward, not for a fresh one.
              t.base().skip_frames(skip);
              RoomPlan plan;
              quor_py::run_plan(plan, t, system, std::nullopt, "cpu");
              // Read after the run, since run_plan is what passes the room to the plan. An empty
              // optional becomes None in Python.
              return plan.room;
          });
    // The chunk choice of the last plan run on a quor_py.PyTrajectory: (frames per chunk, length of
    // the atom list offered for timed reads), or None before any run. The object belongs to the
    // quor_py module, built from the same sources, so its instance data is read directly.
    m.def("last_chunk_choice", [](nb::handle traj) -> nb::object {
        const nb::handle type = traj.type();
        // The type is checked by module and class name. Whether the instance is ready is asked
        // last, because that question only makes sense for a nanobind object whose C++ part has
        // been constructed.
        if (nb::cast<std::string>(nb::getattr(type, "__module__")) != "quor_py" ||
            nb::cast<std::string>(nb::getattr(type, "__name__")) != "PyTrajectory" || !nb::inst_ready(traj))
            throw nb::type_error("expected a quor_py.PyTrajectory");
        // inst_ptr does no type check of its own, so it relies on the test above. The reference
        // points into the trajectory object, and its values are copied into the tuple before the
        // call returns.
        const auto& choice = nb::inst_ptr<quor_py::PyTrajectory>(traj)->last_chunk_choice;
        if (!choice)
            return nb::none();
        return nb::make_tuple(choice->frames, choice->listed_atoms);
    });
    m.def("expect_matrix_from_series", []() {
        // Asks for a Matrix from an output that holds a Series, to exercise the mismatch. Reading
        // `rows` only gives the lambda something to return.
        return quor_py::expect_output<ex::Matrix>(ex::PlanOutput(ex::Series{{1.0f}})).rows;
    });
    m.def("matrix", [](std::vector<float> v, std::size_t r, std::size_t c) {
        // The length of v is not compared with r * c here, so a test can pass a shape that does
        // not fit and see what the converter does with it.
        return quor_py::matrix_to_py(std::move(v), r, c);
    });
    m.def("timeseries", [](std::vector<float> t, std::vector<float> v, std::size_t r, std::size_t c) {
        return quor_py::timeseries_to_py(std::move(t), std::move(v), r, c);
    });
    m.def("hist", [](std::vector<float> c, std::vector<std::uint64_t> n) {
        return quor_py::hist_to_py(std::move(c), std::move(n));
    });
    m.def("grid", [](std::size_t a, std::size_t b, std::size_t c) {
        ex::GridOutput g;
        g.dims = {a, b, c};
        // All six arrays share this length, for example 24 for 2, 3 and 4, and a dimension of 0
        // leaves them empty. Each is filled with its own constant, so two fields swapped in the
        // conversion would show.
        const std::size_t n = a * b * c;
        g.mean.assign(n, 1.5f);
        g.std.assign(n, 0.5f);
        g.first.assign(n, 1);
        g.last.assign(n, 2);
        g.min.assign(n, 3);
        g.max.assign(n, 4);
        return quor_py::grid_to_py(std::move(g));
    });
    m.def("pca", [](std::vector<float> values, std::vector<float> vectors, std::size_t k, std::size_t n) {
        // The record is filled by position, so the arguments must stay in the order of its
        // members; the sizes k and n are not checked against the arrays here.
        return quor_py::pca_to_py(ex::PcaOutput{std::move(values), std::move(vectors), k, n});
    });
    m.def("clustering", [](std::vector<std::int32_t> labels, std::vector<std::uint32_t> centroids,
                           std::vector<std::uint32_t> sizes, std::string method, std::size_t n_frames) {
        return quor_py::clustering_to_py(
            ex::ClusteringOutput{std::move(labels), std::move(centroids), std::move(sizes), std::move(method), n_frames});
    });
    m.def("helix", [](std::size_t F, std::size_t R, const std::string& bad) {
        ex::HelixOutput h;
        h.labels.assign(R, "ALA");
        h.time = ramp(F, "time", bad);
        h.fragment_start.assign(F, -1);
        h.fragment_end.assign(F, -1);
        // These per-frame fields are filled with NaN and not by ramp, so naming one of them in
        // `bad` has no effect.
        for (auto* v : {&h.radius, &h.twist, &h.rise, &h.length, &h.dipole, &h.rmsd, &h.ca_phi, &h.phi, &h.psi, &h.hb3,
                        &h.hb4, &h.hb5, &h.ellipticity})
            v->assign(F, std::nanf(""));
        h.fragment_mask = ramp<std::uint8_t>(F * R, "fragment_mask", bad);
        // Reduces the ramp to 0, 1, 0, 1 and so on. The pattern holds past index 255 too, because
        // the wrap at 256 keeps odd and even apart.
        for (auto& b : h.fragment_mask)
            b = b % 2;
        h.residue_rmsd = ramp(F * R, "residue_rmsd", bad);
        // One value more than there are residues: with R = 3 the right length is 4, and the broken
        // one is 3.
        h.helicity_fraction = ramp(R + 1, "helicity_fraction", bad);
        h.jca_ha = ramp(R, "jca_ha", bad);
        h.frames = F;
        h.residues = R;
        h.fit = true;
        return quor_py::helix_to_py(std::move(h));
    });
    m.def("helix_orientation", [](std::size_t F, std::size_t R, const std::string& bad) {
        ex::HelixOrientOutput h;
        h.time = ramp(F, "time", bad);
        // Vector fields hold three values per frame and residue, and the scalar fields from `rise`
        // on hold one. With F = 2 and R = 3 that makes 18 and 6 values.
        h.axis = ramp(F * R * 3, "axis", bad);
        h.center = ramp(F * R * 3, "center", bad);
        h.residue_vector = ramp(F * R * 3, "residue_vector", bad);
        h.normal = ramp(F * R * 3, "normal", bad);
        h.rise = ramp(F * R, "rise", bad);
        h.radius = ramp(F * R, "radius", bad);
        h.twist = ramp(F * R, "twist", bad);
        h.bending = ramp(F * R, "bending", bad);
        h.tilt = ramp(F * R, "tilt", bad);
        h.rotation = ramp(F * R, "rotation", bad);
        h.theta1 = ramp(F * R, "theta1", bad);
        h.theta2 = ramp(F * R, "theta2", bad);
        h.theta3 = ramp(F * R, "theta3", bad);
        h.frames = F;
        h.residues = R;
        return quor_py::helix_orientation_to_py(std::move(h));
    });
    m.def("bundle", [](std::size_t F, std::size_t A, bool has_kink, const std::string& bad) {
        ex::BundleOutput b;
        for (std::size_t a = 0; a < A; ++a)
            b.labels.push_back("axis_" + std::to_string(a));
        b.time = ramp(F, "time", bad);
        b.reference_axis = ramp(F * 3, "reference_axis", bad);
        b.top = ramp(F * A * 3, "top", bad);
        b.bottom = ramp(F * A * 3, "bottom", bad);
        b.mid = ramp(F * A * 3, "mid", bad);
        b.direction = ramp(F * A * 3, "direction", bad);
        // The first element spells out std::pair so that the type of the whole list can be
        // deduced. The name beside each pointer is what `bad` is compared with, so it has to match
        // the field.
        for (auto [v, name] : {std::pair{&b.length, "length"}, {&b.distance, "distance"}, {&b.z_shift, "z_shift"},
                               {&b.tilt, "tilt"}, {&b.radial_tilt, "radial_tilt"}, {&b.lateral_tilt, "lateral_tilt"},
                               {&b.kink_angle, "kink_angle"}, {&b.kink_radial, "kink_radial"},
                               {&b.kink_lateral, "kink_lateral"}})
            *v = ramp(F * A, name, bad);
        b.kink = ramp(F * A * 3, "kink", bad);
        b.frames = F;
        b.axes = A;
        // Only the flag changes with the argument. The kink arrays are filled either way, so any
        // difference in the result comes from how the converter reads the flag.
        b.has_kink = has_kink;
        return quor_py::bundle_to_py(std::move(b));
    });
    m.def("rama", [](std::vector<float> values, std::size_t rows, std::size_t cols) {
        auto split = quor_py::split_rama_phi_psi(values, rows, cols);
        return nb::make_tuple(split.phi, split.psi, split.pairs);
    });
    m.def("current", [](std::size_t rows, std::size_t cols, std::size_t n, std::optional<float> stat) {
        ex::CurrentOutput c;
        // The length n is separate from rows and cols, so a mismatch is made by choosing n, for
        // example 5 for a 2 by 3 table, and not through a `bad` name.
        c.conductivity = ramp(n, "", "");
        c.conductivity_rows = rows;
        c.conductivity_cols = cols;
        c.conductivity_static = stat;
        c.mu_avg = 1.5f;
        return quor_py::current_to_py(std::move(c));
    });
    m.def("dielectric", []() {
        // Only the time and the total are set; the other members reach the converter with the
        // values they have by default.
        ex::DielectricOutput o;
        o.time = {0.0f, 1.0f};
        o.dielectric_total = 80.0f;
        return quor_py::dielectric_to_py(std::move(o));
    });
    m.def("vanhove",
          [](std::size_t lags, std::size_t bins, std::optional<double> radius, std::optional<std::vector<std::int64_t>> curve,
             std::optional<std::int64_t> step, const std::string& bad) {
              ex::VanHoveOutput v;
              v.time = ramp(lags, "time", bad);
              v.time_sqrt = ramp(lags, "time_sqrt", bad);
              v.r = ramp(bins, "r", bad);
              v.matrix = ramp(lags * bins, "matrix", bad);
              // Holds a single count whatever the number of lags, so its length does not follow
              // `rows`.
              v.counts = {7};
              v.rows = lags;
              v.cols = bins;
              v.r_bin = 0.5f;
              // The radius, curve and step are passed beside the record because they are arguments
              // of the converter and not part of the plan's output.
              return quor_py::vanhove_to_py(std::move(v), radius, std::move(curve), step);
          });
    m.def("structure_factor", []() {
        // Every value is different, so fields mixed up in the conversion can be told apart.
        return quor_py::structure_factor_to_py(ex::StructureFactorOutput{{1.0f}, {2.0f}, {3.0f, 4.0f}, {5.0f, 6.0f}});
    });
    m.def("mdmat", [](std::size_t F, std::size_t R, bool per_frame, bool contacts, const std::string& bad) {
        ex::MdmatOutput o;
        o.labels.assign(R, "GLY1");
        o.mean_matrix = ramp(R * R, "mean_matrix", bad);
        o.time = ramp(F, "time", bad);
        // Without per_frame the matrices stay unset, and naming "frame_matrices" in `bad` then
        // breaks nothing.
        if (per_frame)
            o.frame_matrices = ramp(F * R * R, "frame_matrices", bad);
        // These arrays are set together or not at all. They get an empty name, so `bad` cannot
        // shorten them.
        if (contacts) {
            o.distinct_contact_atoms = ramp<std::uint32_t>(R, "", "");
            o.mean_contact_atoms = ramp(R, "", "");
            o.contact_ratio = ramp(R, "", "");
            o.residue_atom_counts = ramp<std::uint32_t>(R, "", "");
            o.mean_contact_atoms_per_residue_atom = ramp(R, "", "");
        }
        o.frames = F;
        o.residues = R;
        return quor_py::mdmat_to_py(std::move(o));
    });
    m.def("water_order", [](std::size_t rows, std::size_t axis, const std::string& bad) {
        ex::H2OrderOutput h;
        h.dipole = ramp(rows * 3, "dipole", bad);
        // Gives the row count while the array holds three values per row. Breaking "dipole" with
        // rows = 2 leaves 5 values where 6 are expected.
        h.dipole_rows = rows;
        h.axis = axis;
        h.bounds = {1.0f, 2.0f};
        return quor_py::water_order_to_py(std::move(h));
    });
    m.def("hydration_order", [](const std::string& bad) {
        ex::HydOrderOutput h;
        // The product is 24, the length of every array below, so a change here has to be carried
        // through to those lengths and to the interface sizes.
        h.dims = {2, 3, 4};
        h.sg_grid = ramp(24, "sg_grid", bad);
        h.sk_grid = ramp(24, "sk_grid", bad);
        h.counts = ramp<std::uint64_t>(24, "counts", bad);
        // Three pairs of lower and upper limits. With a bin width of 1 they span 2, 3 and 4 bins,
        // in agreement with dims.
        h.bounds = {-1.0f, 1.0f, 0.0f, 3.0f, 10.0f, 14.0f};
        h.bin_width = 1.0f;
        h.interface_blocks = 2;
        h.interface_rows = 3;
        h.interface_cols = 4;
        h.interface_lower = ramp(24, "interface_lower", bad);
        h.interface_upper = ramp(24, "interface_upper", bad);
        h.plane_axes = {0, 7};
        return quor_py::hydration_order_to_py(std::move(h));
    });
    // This hook and the next two pass a record built from defaults alone, so they show how the
    // converters handle output that no plan has filled.
    m.def("solvent_orientation", []() { return quor_py::solvent_orientation_to_py(ex::SOrientOutput{}); });
    m.def("solvent_polarization", []() { return quor_py::solvent_polarization_to_py(ex::SpolOutput{}); });
    m.def("potential", []() { return quor_py::potential_to_py(ex::PotentialOutput{}); });
    m.def("density_map", [](std::size_t rows, std::size_t cols, std::size_t n) {
        ex::DensityMapOutput o;
        // As in `current`, n is chosen apart from rows and cols, so the matrix can be given a
        // length that does not fit its shape.
        o.matrix = ramp(n, "", "");
        o.rows = rows;
        o.cols = cols;
        o.unit = "nm-3";
        o.bounds = {0.0f, 1.0f, 2.0f, 3.0f};
        return quor_py::density_map_to_py(std::move(o));
    });
    m.def("bondi_ffv", [](std::vector<float> data, std::size_t rows, std::size_t cols) {
        return quor_py::bondi_ffv_to_py({0.0f}, data, rows, cols, 5000, 1.3, 18.0, 1.4, -3);
    });
    // Results come back as plain integers, so the tests need no bindings for the enums. Errors
    // thrown by a parser pass through unchanged.
    m.def("parse", [](const std::string& parser, const std::string& text) -> int {
        if (parser == "axis")
            return static_cast<int>(quor_py::parse_axis(text));
        if (parser == "lag_mode")
            return static_cast<int>(quor_py::parse_lag_mode(text));
        if (parser == "group_by")
            return static_cast<int>(quor_py::parse_group_by(text).kind);
        if (parser == "matrix_mode")
            return static_cast<int>(quor_py::parse_matrix_mode(text));
        if (parser == "pairwise_metric")
            return static_cast<int>(quor_py::parse_pairwise_metric(text));
        if (parser == "density_map_unit")
            return static_cast<int>(quor_py::parse_density_map_unit(text));
        if (parser == "pbc")
            return quor_py::parse_pbc(text) ? 1 : 0;
        // An unknown parser name raises a ValueError whose message is just that name.
        throw std::invalid_argument(parser);
    });
}
