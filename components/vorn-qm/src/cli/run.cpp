/*
 * Turns an argument vector into one subcommand's work, its printed result and a process exit
 * status. run_from_args parses against the grammar table; a help, version or error report ends
 * there, while matches go on to run_command, which picks the contract or charge call by the
 * subcommand's name. Most results come back as a code paired with a JSON document: the document
 * goes through print_document and print_text, and status_of narrows the code. QmFailure is not
 * caught in run_from_args, so it passes on to that function's caller.
 */
#include "vorn_qm/cli.hpp"

#include "grammar.hpp"
#include "vorn_qm/charge.hpp"
#include "vorn_qm/contract.hpp"
#include "vorn_qm/render.hpp"

#include "vorn_common/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace vorn_qm::cli {

namespace {

// The request file's text, a regular file within the JSON document budget; a failure names the file.
std::string read_request_file(const std::string& path) {
    try {
        struct stat info {};
        // The size is checked before the read, so an oversized regular file is refused without
        // being loaded; a file of exactly the budget passes. When stat fails or the path is no
        // regular file, the check is skipped and read_text_file deals with the path.
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > vorn_common::json_document_budget)
            throw QmFailure("larger than the budget of " + std::to_string(vorn_common::json_document_budget) + " bytes");
        return read_text_file(path);
    } catch (const QmFailure& e) {
        // This also wraps the budget failure thrown a few lines up, giving "cannot read request
        // 'a.json': larger than the budget of ...".
        throw QmFailure("cannot read request '" + path + "': " + e.what());
    }
}

// The file named by --out may not be one of the command's existing input files (by any spelling
// or link): it would be replaced before anyone could read it again.
void refuse_overwriting_input(const std::optional<std::string>& out, const std::vector<vorn_common::NamedFile>& inputs) {
    if (!out) return;
    std::vector<vorn_common::NamedFile> existing;
    for (const auto& input : inputs) {
        struct stat info {};
        // stat follows links, so an input counts as existing when its target does. One that is
        // missing has no content to lose and is left out of the comparison.
        if (::stat(input.path.c_str(), &info) == 0) existing.push_back(input);
    }
    const std::vector<vorn_common::NamedFile> outputs = {{"--out", *out}};
    if (auto message = vorn_common::output_overwriting_input(outputs, existing)) throw QmFailure(*message);
}

using contract::QmDoctorConfig;

// --json beats --format yaml. The has() test must come first, because text() uses at() and throws
// for a command whose grammar has no "format" argument.
bool wants_yaml(const Matches& m) { return m.has("format") && m.text("format") == "yaml" && !m.flag("json"); }

// Prints the text and a line feed, or writes them to `out` and prints the path.
void print_text(std::string text, const std::optional<std::string>& out) {
    // The line feed is added before the branch, so a written file ends in one too. With `out` set,
    // stream 1 carries just the path, and not before the write call has returned.
    text += '\n';
    if (out) {
        write_text_file(*out, text);
        write_stream(1, *out + "\n");
    } else {
        write_stream(1, text);
    }
}

void print_document(const nlohmann::json& document, bool yaml, const std::optional<std::string>& out) {
    print_text(render_value(document, yaml), out);
}

// The text must already be a plain decimal number when it gets here: stoull throws on text that
// does not start with one and ignores whatever follows the digits. An absent argument stays absent
// and does not become 0.
std::optional<std::uint64_t> number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::stoull(*text);
}

QmDoctorConfig doctor_config(const Matches& m) {
    QmDoctorConfig c;
    c.orca_executable = m.optional("orca_executable");
    c.orca_2mkl_executable = m.optional("orca_2mkl_executable");
    c.orca_directory = m.optional("orca_directory");
    c.multiwfn_executable = m.optional("multiwfn_executable");
    c.multiwfn_lib_dir = m.optional("multiwfn_lib_dir");
    // The cast keeps the low 32 bits, so the range has to be settled before this point.
    if (const auto t = number(m.optional("threads"))) c.threads = static_cast<std::uint32_t>(*t);
    return c;
}

// Chooses between the two capabilities calls in run_command. A setting added to doctor_config must
// be added here as well, or `capabilities` given just that option would answer as if nothing had
// been configured.
bool configured(const QmDoctorConfig& c) {
    return c.orca_executable || c.orca_2mkl_executable || c.orca_directory || c.multiwfn_executable || c.multiwfn_lib_dir ||
           c.threads;
}

// Keeps the low eight bits: 2 stays 2, -1 becomes 255 and 256 becomes 0. Going through the
// unsigned type first keeps the mask well defined for negative codes.
std::uint8_t status_of(std::int32_t code) { return static_cast<std::uint8_t>(static_cast<std::uint32_t>(code) & 0xFFu); }

// A charge tool's answer: JSON straight from its records, YAML through the generic document.
std::uint8_t print_answer(charge::ChargeAnswer answer, bool yaml, const std::optional<std::string>& out) {
    // The code has to be read first, since the YAML branch moves the answer away.
    const std::uint8_t status = status_of(answer.code);
    if (yaml) print_document(std::move(answer).into_document().second, true, out);
    else print_text(answer.json_text(), out);
    return status;
}

// Branches are tried by the first path element, and whatever matches none of them runs as
// `projection infer` at the end. A new subcommand therefore needs its own branch above that tail.
std::uint8_t run_command(const Matches& m) {
    const std::string& name = m.path.front();
    if (name == "schema") {
        std::string kind = m.text("kind");
        // The command line spells kinds with dashes and schema_document takes underscores, so
        // "a-b" is looked up as "a_b".
        std::replace(kind.begin(), kind.end(), '-', '_');
        const nlohmann::json document = contract::schema_document(kind);
        print_document(document, wants_yaml(m), m.optional("out"));
        return 0;
    }
    if (name == "example") {
        print_document(contract::example_request(m.text("engine"), m.text("task")), wants_yaml(m), std::nullopt);
        return 0;
    }
    if (name == "capabilities") {
        QmDoctorConfig config = doctor_config(m);
        const nlohmann::json doc = configured(config) ? contract::capabilities_with_config(std::move(config)) : contract::capabilities();
        print_document(doc, wants_yaml(m), std::nullopt);
        return 0;
    }
    if (name == "doctor") {
        const auto [code, doc] = contract::doctor_json(doctor_config(m));
        print_document(doc, wants_yaml(m), std::nullopt);
        return status_of(code);
    }
    if (name == "validate") {
        std::string text = read_request_file(m.text("request"));
        // The depth is written into the request text itself, since validate_request_json takes
        // nothing else. If both flags are set, deep wins; with neither, the request's own content
        // stands.
        if (m.flag("deep")) text = contract::with_validation_depth(text, "deep");
        else if (m.flag("shallow")) text = contract::with_validation_depth(text, "shallow");
        const auto [code, doc] = contract::validate_request_json(text);
        print_document(doc, wants_yaml(m), std::nullopt);
        return status_of(code);
    }
    if (name == "run") {
        const std::string text = read_request_file(m.text("request"));
        // When streaming, the returned document is not printed here; just the code is used.
        if (m.flag("stream")) return status_of(contract::run_request_json(text, true).first);
        // The notices go to stream 2 so that stream 1 holds nothing but the JSON document. The
        // closing notice shows the full code, while the exit status has its low eight bits.
        write_stream(2, "vorn-qm: run started; use --stream for structured NDJSON progress\n");
        const auto [code, doc] = contract::run_request_json(text, false);
        write_stream(1, pretty_json_text(doc) + "\n");
        write_stream(2, "vorn-qm: run finished exit_code=" + std::to_string(code) + "\n");
        return status_of(code);
    }
    if (name == "inspect-output") {
        const auto [code, doc] = contract::inspect_output_json(lossy_utf8(m.text("output")), m.text("engine"));
        print_document(doc, wants_yaml(m), std::nullopt);
        return status_of(code);
    }
    // Both commands can write to --out, so the clash with the manifest is ruled out before either
    // charge call starts.
    if (name == "convert-manifest" || name == "project-charges")
        refuse_overwriting_input(m.optional("out"), {{"charge_manifest", m.text("charge_manifest")}});
    if (name == "convert-manifest")
        return print_answer(charge::convert_manifest(lossy_utf8(m.text("charge_manifest")), m.text("target"),
                                                     number(m.optional("repeat_count")), m.optional("repeat_set"),
                                                     m.optional("terminal_policy")),
                            false, m.optional("out"));
    // repeat_count is dereferenced here, so the grammar must guarantee a value for it;
    // convert-manifest above passes it on as optional instead.
    if (name == "project-charges")
        return print_answer(charge::project_charges(lossy_utf8(m.text("charge_manifest")), *number(m.optional("repeat_count")),
                                                    m.text("repeat_set"), m.text("terminal_policy"), m.text("charge_format")),
                            wants_yaml(m), m.optional("out"));
    // projection infer
    std::vector<vorn_common::NamedFile> mol2_inputs;
    // The ids double as labels for the overwrite message: "training_mol2" becomes
    // "--training-mol2".
    for (const char* id : {"training_mol2", "middle_mol2", "start_mol2", "end_mol2"}) {
        std::string flag = std::string("--") + id;
        std::replace(flag.begin(), flag.end(), '_', '-');
        if (const auto v = m.optional(id)) mol2_inputs.push_back({flag, *v});
    }
    refuse_overwriting_input(m.optional("out"), mol2_inputs);
    auto text_of = [&](const char* id) -> std::optional<std::string> {
        const auto v = m.optional(id);
        return v ? std::optional<std::string>(lossy_utf8(*v)) : std::nullopt;
    };
    // The training and middle paths are dereferenced and must be present, whereas a missing start
    // or end path is handed on as nullopt.
    const auto [code, doc] = charge::infer_projection_json(*text_of("training_mol2"), *text_of("middle_mol2"), text_of("start_mol2"),
                                                           text_of("end_mol2"), m.text("policy"));
    // This runs whatever the code is, so an error document also lands in the file named by --out.
    // The exit status tells the two outcomes apart.
    print_document(doc, false, m.optional("out"));
    return status_of(code);
}

}  // namespace

// args.front() is the program name as invoked. Its last path component is shown in usage lines, so
// "/opt/bin/tool" gives "tool"; the grammar's root name stands in when there are no arguments or
// when lossy_utf8 would alter the component.
std::uint8_t run_from_args(const std::vector<std::string>& args) {
    std::string program = root_command().name;
    if (!args.empty()) {
        const std::string base = std::filesystem::path(args.front()).filename().string();
        if (lossy_utf8(base) == base) program = base;
    }
    // The empty case needs its own start, because begin() + 1 on an empty vector is undefined.
    const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    auto parsed = parse(program, rest);
    if (auto* report = std::get_if<Report>(&parsed)) {
        const bool success = report->kind != Report::Kind::Error;
        write_stream(success ? 1 : 2, report->text);
        return success ? 0 : 2;
    }
    return run_command(std::get<Matches>(parsed));
}

}  // namespace vorn_qm::cli
