// The seeded 3-D conformer of a SMILES molecule for the agent's backmap plans.
#include <GraphMol/DistGeomHelpers/Embedder.h>
#include <GraphMol/MolOps.h>
#include <GraphMol/RWMol.h>

#include <algorithm>
#include <memory>

#include "vorn_cg/agent/execution/artifacts.hpp"

namespace vorn_cg::agent {

namespace {

// Up to this many atoms (hydrogens included) the molecule is embedded whole by ETKDG. The cost of a
// distance-geometry embedding grows faster than the square of the atom count (a chain of 500
// carbons with its 1,002 hydrogens takes minutes), so larger molecules embed their heavy atoms
// alone, a third of the atoms, and have their hydrogens placed from them.
constexpr unsigned kWholeEmbeddingAtoms = 150;
// Attempts of the heavy-atom embedding before the conformer is given up.
constexpr unsigned kHeavyEmbeddingAttempts = 10;

using Coordinates = std::vector<double>;

Coordinates conformer_coordinates(const RDKit::ROMol& mol, int conformer) {
    const auto& conf = mol.getConformer(conformer);
    Coordinates out;
    out.reserve(3 * mol.getNumAtoms());
    for (unsigned i = 0; i < mol.getNumAtoms(); ++i) {
        const auto& p = conf.getAtomPos(i);
        out.insert(out.end(), {p.x, p.y, p.z});
    }
    return out;
}

std::optional<Coordinates> embed_whole(const RDKit::RWMol& parsed, std::uint64_t seed) {
    RDKit::RWMol mol(parsed);
    RDKit::DGeomHelpers::EmbedParameters params = RDKit::DGeomHelpers::ETKDGv3;
    params.randomSeed = static_cast<int>(seed & 0x7fffffff);
    const int conformer = RDKit::DGeomHelpers::EmbedMolecule(mol, params);
    if (conformer < 0 || mol.getNumConformers() == 0) return std::nullopt;
    return conformer_coordinates(mol, conformer);
}

// The heavy atoms embedded by plain distance geometry from random starting points, then the
// hydrogens that hang on one heavy atom put back with positions RDKit derives from their atom.
// Each hydrogen put back takes the place of one removed from the same heavy atom, so the result
// lists the parsed molecule's atoms in their order.
std::optional<Coordinates> embed_heavy_atoms(const RDKit::RWMol& parsed, std::uint64_t seed) {
    static const std::string kIndex = "vorn_cg_parsed_index";
    RDKit::RWMol mol(parsed);
    const unsigned n = mol.getNumAtoms();
    for (unsigned i = 0; i < n; ++i) mol.getAtomWithIdx(i)->setProp<unsigned>(kIndex, i);
    RDKit::MolOps::removeHs(mol, false, true);
    RDKit::DGeomHelpers::EmbedParameters params;
    params.useRandomCoords = true;
    params.maxIterations = kHeavyEmbeddingAttempts;
    params.randomSeed = static_cast<int>(seed & 0x7fffffff);
    const int conformer = RDKit::DGeomHelpers::EmbedMolecule(mol, params);
    if (conformer < 0 || mol.getNumConformers() == 0) return std::nullopt;
    RDKit::MolOps::addHs(mol, false, true);

    Coordinates out(3 * n, 0.0);
    std::vector<char> placed(n, 0);
    std::vector<std::vector<unsigned>> free_hydrogens(n);  // removed hydrogens of each parsed atom
    std::vector<char> kept(n, 0);
    for (const RDKit::Atom* atom : mol.atoms())
        if (atom->hasProp(kIndex)) kept[atom->getProp<unsigned>(kIndex)] = 1;
    for (unsigned i = 0; i < n; ++i) {
        if (kept[i]) continue;
        const RDKit::Atom* h = parsed.getAtomWithIdx(i);
        for (const auto& nbr : parsed.atomNeighbors(h)) free_hydrogens[nbr->getIdx()].push_back(i);
    }
    for (auto& list : free_hydrogens) std::reverse(list.begin(), list.end());
    const auto& conf = mol.getConformer(conformer);
    for (const RDKit::Atom* atom : mol.atoms()) {
        unsigned target = n;
        if (atom->hasProp(kIndex)) {
            target = atom->getProp<unsigned>(kIndex);
        } else {
            for (const auto& nbr : mol.atomNeighbors(atom)) {
                if (!nbr->hasProp(kIndex)) continue;
                auto& list = free_hydrogens[nbr->getProp<unsigned>(kIndex)];
                if (list.empty()) continue;
                target = list.back();
                list.pop_back();
                break;
            }
        }
        if (target >= n || placed[target]) return std::nullopt;
        placed[target] = 1;
        const auto& p = conf.getAtomPos(atom->getIdx());
        out[3 * target] = p.x;
        out[3 * target + 1] = p.y;
        out[3 * target + 2] = p.z;
    }
    if (std::find(placed.begin(), placed.end(), 0) != placed.end()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::vector<double>> embed_smiles_coordinates(const SmilesMolecule& smiles, std::uint64_t seed) {
    if (!smiles.parsed) return std::nullopt;
    try {
        // Each embedding adds a conformer: it works on a copy of the parsed molecule.
        if (smiles.parsed->getNumAtoms() <= kWholeEmbeddingAtoms)
            if (auto whole = embed_whole(*smiles.parsed, seed)) return whole;
        return embed_heavy_atoms(*smiles.parsed, seed);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vorn_cg::agent
