// Fuzz target: GROMACS topology reading with local includes. The input is cut at lines "@@" into
// up to four files of one scratch folder, topol.top, a.itp, ff/b.itp and ff/c.itp, so quoted
// includes between them (and cycles) are followed; the top file is then read for the molecule
// types MOL and SOL, and summed for MOL's net charge. A ChargeError is the expected answer to
// damaged input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scratch_file.hpp"
#include "vorn_common/charge.hpp"
#include "vorn_common/error.hpp"
#include "vorn_common/gromacs_topology.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quor_fuzz::ScratchDir scratch;
    static const char* const kNames[] = {"topol.top", "a.itp", "ff/b.itp", "ff/c.itp"};
    const auto& dir = scratch.reset();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t cut = k < 3 ? rest.find("\n@@\n") : std::string_view::npos;
        const std::string_view part = rest.substr(0, cut);
        quor_fuzz::write_bytes(dir / kNames[k], part.data(), part.size());
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 4);
    }
    const auto top = dir / kNames[0];
    for (const char* molecule : {"MOL", "SOL"}) {
        try {
            (void)vorn_common::read_gromacs_molecule_topology(top, molecule);
        } catch (const vorn_common::ChargeError&) {
        }
    }
    try {
        vorn_common::TopologyOpenPaths open_paths;
        const std::string text = vorn_common::read_gromacs_topology_with_local_includes(top, open_paths);
        (void)vorn_common::sum_gromacs_molecule_atom_charges(text, "MOL");
    } catch (const vorn_common::ChargeError&) {
    }
    try {
        (void)vorn_common::compute_gromacs_molecule_net_charge(top, "MOL");
    } catch (const vorn_common::ChargeError&) {
    }
    return 0;
}
