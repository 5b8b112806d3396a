// Test and benchmark helper: packs a packmol-style input file (or a JSON configuration with
// --json) and writes the result to the input's output file. Progress events go to standard error
// with --events. A packing that is not solved is written too, and the exit status is 1.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "vorn_pack/error.hpp"
#include "vorn_pack/inp.hpp"
#include "vorn_pack/pack.hpp"
#include "vorn_structure/dispatch.hpp"

int main(int argc, char** argv) {
    bool json = false;
    bool events = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--events") {
            events = true;
        } else {
            path = a;
        }
    }
    if (path.empty()) {
        std::cerr << "usage: vorn_pack_tool [--json] [--events] input\n";
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    try {
        const vorn_pack::PackConfig config =
            json ? vorn_pack::pack_config_from_json(text.str()) : vorn_pack::parse_packmol_inp(text.str());
        vorn_pack::StreamEmitter emitter;
        emitter.ndjson.enabled = events;
        vorn_pack::PackSummary summary;
        const auto out = vorn_pack::run_with_stream(config, emitter, &summary);
        const vorn_pack::PackConfig n = config.normalized();
        if (n.output) {
            vorn_structure::write_output(out, *n.output, n.pbc || n.add_box_sides, !n.ignore_conect,
                                         n.hexadecimal_indices, n.add_box_sides_fix.value_or(0.0f));
        }
        // Written all the same, for a look at the best packing reached; the status says it failed.
        if (!summary.solved) {
            std::cerr << summary.describe() << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
