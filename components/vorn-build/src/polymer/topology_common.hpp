#pragma once
// Helpers shared by the topology routes: structure reads with the builder's error kinds, and the
// arrangement of an improper's atoms.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorn_build/polymer/templates.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_structure/amber_topology.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/prmtop_writer.hpp"

namespace vorn_build::polymer::detail {

// Reads a training structure within the size bounds of kMaxTrainingFileBytes and
// kMaxTrainingAtoms; throws PackError.
inline vorn_structure::MoleculeData read_training_molecule(const std::string& path) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    if (!ec && bytes > kMaxTrainingFileBytes)
        throw vorn_pack::PackError::invalid("training structure '" + path + "' has " + std::to_string(bytes) +
                                            " bytes; a training oligomer may have at most " +
                                            std::to_string(kMaxTrainingFileBytes) + " bytes");
    vorn_structure::MoleculeData molecule;
    try {
        molecule = vorn_structure::read_molecule(path, std::nullopt, false, false, std::nullopt);
    } catch (const vorn_structure::StructureError& e) {
        throw vorn_pack::PackError::from(e);
    }
    if (molecule.atoms.size() > kMaxTrainingAtoms)
        throw vorn_pack::PackError::invalid("training structure '" + path + "' has " + std::to_string(molecule.atoms.size()) +
                                            " atoms; a training oligomer may have at most " +
                                            std::to_string(kMaxTrainingAtoms) + " atoms");
    return molecule;
}

inline std::vector<ResidueTemplate> read_training_templates(const std::string& path) {
    return group_residues(read_training_molecule(path));
}

inline vorn_structure::AmberTopology read_prmtop_as_pack(const std::string& path) {
    try {
        return vorn_structure::read_prmtop_topology(path);
    } catch (const vorn_structure::StructureError& e) {
        throw vorn_pack::PackError::from(e);
    }
}

// The routes type every term their force field has; a family they leave empty (no impropers on an
// all-tetrahedral chain) stays empty in the file.
inline void write_prmtop_as_pack(const std::string& path, const vorn_structure::AmberTopology& topology) {
    try {
        // Readers such as MDAnalysis refuse a prmtop without a title. A fixed one: the file is
        // written under a staging name, and equal builds give equal files.
        vorn_structure::write_minimal_prmtop(path, topology, {.derive_missing_terms = false, .title = "polymer"});
    } catch (const vorn_structure::StructureError& e) {
        throw vorn_pack::PackError::from(e);
    }
}

// An improper written in a given arrangement: the centre at position `centre_at` of the quartet and
// its three neighbours at the other positions, each where `fits(position, atom)` holds. Where
// several placements fit (neighbours that look alike), the lower atom indices take the earlier
// positions. Nullopt when no placement fits.
template <class Fits>
std::optional<vorn_structure::AmberTopology::Quad> arrange_improper(std::uint64_t centre,
                                                                    std::array<std::uint64_t, 3> neighbours,
                                                                    std::size_t centre_at, Fits fits) {
    std::sort(neighbours.begin(), neighbours.end());
    do {
        vorn_structure::AmberTopology::Quad quad{};
        bool ok = true;
        for (std::size_t pos = 0, k = 0; pos < 4 && ok; ++pos) {
            if (pos == centre_at) {
                quad[pos] = centre;
                continue;
            }
            quad[pos] = neighbours[k++];
            ok = fits(pos, quad[pos]);
        }
        if (ok) return quad;
    } while (std::next_permutation(neighbours.begin(), neighbours.end()));
    return std::nullopt;
}

}  // namespace vorn_build::polymer::detail
