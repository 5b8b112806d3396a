// The seeded 3-D conformer of a SMILES molecule for the agent's backmap plans.
#include <GraphMol/DistGeomHelpers/Embedder.h>
#include <GraphMol/MolOps.h>
#include <GraphMol/RWMol.h>

#include <memory>

#include "vorn_cg/agent/execution/artifacts.hpp"

namespace vorn_cg::agent {

std::optional<std::vector<double>> embed_smiles_coordinates(const SmilesMolecule& smiles, std::uint64_t seed) {
    if (!smiles.parsed) return std::nullopt;
    try {
        // The embedding adds a conformer: it works on a copy of the parsed molecule.
        RDKit::RWMol mol(*smiles.parsed);
        RDKit::DGeomHelpers::EmbedParameters params = RDKit::DGeomHelpers::ETKDGv3;
        params.randomSeed = static_cast<int>(seed & 0x7fffffff);
        const int conformer = RDKit::DGeomHelpers::EmbedMolecule(mol, params);
        if (conformer < 0 || mol.getNumConformers() == 0) return std::nullopt;
        const auto& conf = mol.getConformer(conformer);
        std::vector<double> out;
        out.reserve(3 * mol.getNumAtoms());
        for (unsigned i = 0; i < mol.getNumAtoms(); ++i) {
            const auto& p = conf.getAtomPos(i);
            out.insert(out.end(), {p.x, p.y, p.z});
        }
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vorn_cg::agent
