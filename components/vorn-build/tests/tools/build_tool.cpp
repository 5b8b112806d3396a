// Test-only command line over the builder's contract, used by the Python peer tests. Output on
// standard output; a failure prints {"error": text} and exits with status 1.
//
//   schema KIND           the JSON Schema of a document kind
//   request PATH          reads a request; prints {"compact": .., "pretty": .., "tree": ..}
//   bundle PATH           reads a source bundle; prints its capabilities as a value tree

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "vorn_build/contract_json.hpp"
#include "vorn_build/schema.hpp"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    namespace c = vorn_build::contract;
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "schema" && argc == 3) {
            std::cout << c::schema_json(argv[2]) << "\n";
        } else if (command == "request" && argc == 3) {
            const c::BuildRequest r = c::read_build_request(slurp(argv[2]));
            const nlohmann::json out = {{"compact", c::write_compact(r)},
                                        {"pretty", c::write_pretty(r)},
                                        {"tree", c::tree_compact_text(c::write_tree(r))}};
            std::cout << out.dump() << "\n";
        } else if (command == "bundle" && argc == 3) {
            const c::SourceBundle b = c::read_source_bundle(slurp(argv[2]));
            std::cout << c::tree_compact_text(c::write_tree(b.capabilities)) << "\n";
        } else {
            throw std::runtime_error("usage: vorn_build_tool schema KIND | request PATH | bundle PATH");
        }
    } catch (const std::exception& e) {
        std::cout << nlohmann::json{{"error", e.what()}}.dump() << "\n";
        return 1;
    }
    return 0;
}
