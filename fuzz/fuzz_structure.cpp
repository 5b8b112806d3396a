// Fuzz target: the structure readers behind read_molecule. The first byte picks the format, the
// rest is the file. A molecule that was read must hold bonds and chain ends inside its atom list;
// it is then projected into a System and written back in its own format (where there is a writer)
// and read again. A StructureError is the expected answer to damaged input at every step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "scratch_file.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/projection.hpp"

namespace {

struct Format {
    const char* read;   // read_molecule's format name
    const char* write;  // write_output's format name, or nullptr
};

constexpr Format kFormats[] = {
    {"pdb", "pdb"},   {"pdbqt", nullptr}, {"pqr", "pqr"}, {"xyz", "xyz"}, {"txyz", nullptr}, {"mol2", "mol2"},
    {"cif", "cif"},   {"gro", "gro"},     {"g96", "g96"}, {"lmp", "lmp"}, {"crd", "crd"},    {"rst7", "rst7"},
};
constexpr std::size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

void check_molecule(const vorn_structure::MoleculeData& m) {
    for (const auto& [a, b] : m.bonds) {
        if (a >= m.atoms.size() || b >= m.atoms.size()) std::abort();
    }
    for (std::uint64_t t : m.ter_after) {
        if (t >= m.atoms.size()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static quor_fuzz::ScratchFile input(".in");
    static quor_fuzz::ScratchFile output(".out");
    static const quor_fuzz::ScratchFile fallback(".cif");  // where a PDB that does not fit goes
    const Format& format = kFormats[data[0] % kFormatCount];
    const auto& path = input.write(data + 1, size - 1);

    vorn_structure::MoleculeData molecule;
    try {
        molecule = vorn_structure::read_molecule(path, std::string(format.read), false, false, std::nullopt);
    } catch (const vorn_structure::StructureError&) {
        return 0;
    }
    check_molecule(molecule);
    try {
        (void)vorn_structure::system_from_molecule(molecule);
    } catch (const vorn_structure::StructureError&) {
    }
    if (!format.write) return 0;

    vorn_structure::OutputSpec request;
    request.path = output.path().string();
    request.format = format.write;
    try {
        const auto written = vorn_structure::write_output(vorn_structure::PackOutput::from_molecule(molecule), request,
                                                          false, true, false, 0.0f);
        check_molecule(vorn_structure::read_molecule(written.path, written.format, false, false, std::nullopt));
    } catch (const vorn_structure::StructureError&) {
    }
    return 0;
}
