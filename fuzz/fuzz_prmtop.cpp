// Fuzz target: the AMBER prmtop reader. The first byte picks the expected atom count (0 to 7, as
// the coordinate reader passes it), the rest is the file. A topology that was read goes through
// the radius helpers, the projection into a System and the minimal prmtop writer, whose file is
// read again. A StructureError is the expected answer to damaged input at every step.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scratch_file.hpp"
#include "vorn_structure/amber_topology.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/prmtop_writer.hpp"
#include "vorn_structure/projection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static quor_fuzz::ScratchFile input(".prmtop");
    static quor_fuzz::ScratchFile output(".out.prmtop");
    const std::uint64_t expected_atoms = data[0] % 8;
    const std::string path = input.write(data + 1, size - 1).string();

    vorn_structure::AmberTopology topology;
    try {
        topology = vorn_structure::parse_prmtop(path, expected_atoms);
    } catch (const vorn_structure::StructureError&) {
        return 0;
    }
    (void)vorn_structure::vdw_radii_for_topology(topology);
    (void)vorn_structure::parse_radii_for_topology(topology);
    try {
        (void)vorn_structure::read_system_auto(path, std::string("prmtop"));
    } catch (const vorn_structure::StructureError&) {
    }
    try {
        const std::string written = output.path().string();
        vorn_structure::write_minimal_prmtop(written, topology);
        (void)vorn_structure::read_prmtop_topology(written);
    } catch (const vorn_structure::StructureError&) {
    }
    return 0;
}
