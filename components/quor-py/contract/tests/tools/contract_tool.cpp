// Test-only command line over the analysis contract, for the Python tests that check the schemas
// with a JSON Schema validator.
//
//   quor_contract_tool schema <request|result|event|plot-manifest>   the schema document
//   quor_contract_tool catalog                                        the catalog as a JSON value
//   quor_contract_tool catalog-text                                   the catalog's compact text
//   quor_contract_tool bundles                                        the report bundles
//   quor_contract_tool read <kind> < document                         {"ok": <written back>} or
//                                                                     {"error": {path, message, text}}
// Kinds: request, success-envelope, error-envelope, run-started, run-completed, run-failed,
// analysis-started, analysis-completed, analysis-failed, checkpoint. A request has no writer; it
// answers {"ok": true}.

#include "quor_py/contract/catalog.hpp"
#include "quor_py/contract/records.hpp"

#include <vorn_common/json_reader.hpp>
#include <vorn_common/json_text.hpp>

#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

using namespace quor_py::contract;

namespace {

int usage() {
    std::cerr << "usage: quor_contract_tool schema|catalog|catalog-text|bundles|read <kind>\n";
    return 2;
}

template <class R>
std::function<nlohmann::json(std::string_view)> reader(R (*read)(std::string_view)) {
    return [read](std::string_view text) { return to_json(read(text)); };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    const auto print = [](const nlohmann::json& value) { std::cout << vorn_common::compact_json_text(value) << "\n"; };

    if (command == "schema" && argc == 3) {
        const std::map<std::string, std::function<nlohmann::json()>> schemas = {
            {"request", run_request_schema},
            {"result", run_result_schema},
            {"event", run_event_schema},
            {"plot-manifest", plot_manifest_schema},
        };
        const auto it = schemas.find(argv[2]);
        if (it == schemas.end()) return usage();
        print(it->second());
        return 0;
    }
    if (command == "catalog") {
        print(to_json(VORN_MD_AGENT_CONTRACT_CATALOG.get()));
        return 0;
    }
    if (command == "catalog-text") {
        std::cout << to_compact_text(VORN_MD_AGENT_CONTRACT_CATALOG.get()) << "\n";
        return 0;
    }
    if (command == "bundles") {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& bundle : analysis_bundles()) out.push_back(to_json(bundle));
        print(out);
        return 0;
    }
    if (command == "read" && argc == 3) {
        const std::map<std::string, std::function<nlohmann::json(std::string_view)>> readers = {
            {"request", [](std::string_view text) { read_run_request(text); return nlohmann::json(true); }},
            {"success-envelope", reader(read_run_success_envelope)},
            {"error-envelope", reader(read_run_error_envelope)},
            {"run-started", reader(read_run_started_event)},
            {"run-completed", reader(read_run_completed_event)},
            {"run-failed", reader(read_run_failed_event)},
            {"analysis-started", reader(read_analysis_started_event)},
            {"analysis-completed", reader(read_analysis_completed_event)},
            {"analysis-failed", reader(read_analysis_failed_event)},
            {"checkpoint", reader(read_checkpoint_event)},
        };
        const auto it = readers.find(argv[2]);
        if (it == readers.end()) return usage();
        const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        try {
            print(nlohmann::json{{"ok", it->second(text)}});
            return 0;
        } catch (const vorn_common::RecordReadError& e) {
            print(nlohmann::json{{"error", {{"path", e.path_text()}, {"message", e.message()}, {"text", e.what()}}}});
            return 1;
        }
    }
    return usage();
}
