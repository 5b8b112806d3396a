// Fuzz target: the topology graph reader on arbitrary JSON text. A graph that was read is
// rendered and read back: the reader must accept its own writer's document and give the same
// graph. A RecordReadError is the expected answer to damaged input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn_topology/graph.hpp"
#include "vorn_topology/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vorn_topology::TopologyGraph graph;
    try {
        graph = vorn_topology::read_topology_graph(text);
    } catch (const vorn_topology::RecordReadError&) {
        return 0;
    }
    const std::string rendered = vorn_topology::render_topology_graph(graph);
    if (rendered != vorn_topology::render_topology_graph(vorn_topology::write_topology_graph(graph))) __builtin_trap();
    // A RecordReadError escapes here: the writer's document must read back.
    if (!(vorn_topology::read_topology_graph(rendered) == graph)) __builtin_trap();
    return 0;
}
