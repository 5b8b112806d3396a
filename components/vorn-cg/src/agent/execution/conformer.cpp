// The seeded 3-D conformer of a SMILES molecule for the agent's backmap plans.
#include <GraphMol/DistGeomHelpers/Embedder.h>
#include <GraphMol/MolOps.h>
#include <GraphMol/RWMol.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>

#include "quor_core/geometry.hpp"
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
// Rounds of setting stereocentres right after an embedding without stereochemistry.
constexpr int kStereoRounds = 4;
// How far (Å) a stereocentre must stand off the plane of its three heavy neighbours to read as one.
constexpr double kFlatCentre = 0.4;
// Hydrogens placed from their heavy atom alone are pushed apart until none stands closer than this
// to an atom it is not bonded to (another hydrogen, or a heavy atom), in ångström.
constexpr double kHydrogenClearance = 1.5;
constexpr double kHeavyClearance = 2.0;
constexpr int kRelaxationSweeps = 200;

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

using Point = quor_core::Vec3d;

Point at(const Coordinates& xyz, unsigned i) { return {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]}; }

double distance(const Point& a, const Point& b) {
    const Point d = quor_core::sub(a, b);
    return std::sqrt(quor_core::dot(d, d));
}

// Which side of the plane through its heavy atom's other neighbours a hydrogen stands on (0 when
// the heavy atom has fewer than three other neighbours): the side that gives a stereocentre its
// configuration, which no move may change.
int side(const Coordinates& xyz, const std::vector<unsigned>& others, const Point& h) {
    if (others.size() < 3) return 0;
    const Point a = at(xyz, others[0]), b = at(xyz, others[1]), c = at(xyz, others[2]);
    const double s = quor_core::dot(quor_core::cross(quor_core::sub(b, a), quor_core::sub(c, a)), quor_core::sub(h, a));
    return s > 0.0 ? 1 : s < 0.0 ? -1 : 0;
}

// Pushes each hydrogen that stands closer than the clearance to an atom it is not bonded to away
// from it, keeping its bond length and the side of its heavy atom it stands on, sweep after sweep
// until every hydrogen is clear or the sweeps run out. Neighbours are found on a grid of
// clearance-sized cells, so a sweep costs a few tests per atom.
void relax_hydrogens(const RDKit::ROMol& mol, Coordinates& xyz) {
    const unsigned n = mol.getNumAtoms();
    std::vector<unsigned> parent(n, n);
    std::vector<std::vector<unsigned>> others(n);  // of each hydrogen: its heavy atom's other neighbours
    std::vector<unsigned> hydrogens;
    for (unsigned i = 0; i < n; ++i) {
        const RDKit::Atom* atom = mol.getAtomWithIdx(i);
        if (atom->getAtomicNum() != 1 || atom->getDegree() != 1) continue;
        for (const auto& nbr : mol.atomNeighbors(atom)) parent[i] = nbr->getIdx();
        for (const auto& nbr : mol.atomNeighbors(mol.getAtomWithIdx(parent[i])))
            if (nbr->getIdx() != i) others[i].push_back(nbr->getIdx());
        hydrogens.push_back(i);
    }
    if (hydrogens.empty()) return;
    const auto bonded = [&](unsigned a, unsigned b) { return mol.getBondBetweenAtoms(a, b) != nullptr; };
    const double cell = kHeavyClearance;
    for (int sweep = 0; sweep < kRelaxationSweeps; ++sweep) {
        std::map<std::array<long, 3>, std::vector<unsigned>> grid;
        const auto key = [&](const Point& p) {
            return std::array<long, 3>{static_cast<long>(std::floor(p[0] / cell)), static_cast<long>(std::floor(p[1] / cell)),
                                       static_cast<long>(std::floor(p[2] / cell))};
        };
        for (unsigned i = 0; i < n; ++i) grid[key(at(xyz, i))].push_back(i);
        bool clear = true;
        for (const unsigned h : hydrogens) {
            const Point p = at(xyz, h), centre = at(xyz, parent[h]);
            const auto k = key(p);
            Point push{0.0, 0.0, 0.0};
            for (long dx = -1; dx <= 1; ++dx)
                for (long dy = -1; dy <= 1; ++dy)
                    for (long dz = -1; dz <= 1; ++dz) {
                        const auto found = grid.find({k[0] + dx, k[1] + dy, k[2] + dz});
                        if (found == grid.end()) continue;
                        for (const unsigned other : found->second) {
                            if (other == h || other == parent[h] || bonded(h, other)) continue;
                            const bool light = mol.getAtomWithIdx(other)->getAtomicNum() == 1;
                            const double need = light ? kHydrogenClearance : kHeavyClearance;
                            const Point q = at(xyz, other);
                            const double d = distance(p, q);
                            if (d >= need) continue;
                            if (light) clear = false;
                            const double scale = d > 1e-6 ? (need - d) / d : 1.0;
                            const Point away = d > 1e-6 ? Point{p[0] - q[0], p[1] - q[1], p[2] - q[2]} : Point{1.0, 0.0, 0.0};
                            for (int c = 0; c < 3; ++c) push[c] += 0.5 * scale * away[c];
                        }
                    }
            if (push[0] == 0.0 && push[1] == 0.0 && push[2] == 0.0) continue;
            const double length = distance(p, centre);
            Point moved{p[0] + push[0] - centre[0], p[1] + push[1] - centre[1], p[2] + push[2] - centre[2]};
            const double reach = std::sqrt(moved[0] * moved[0] + moved[1] * moved[1] + moved[2] * moved[2]);
            if (!(reach > 1e-9)) continue;
            for (int c = 0; c < 3; ++c) moved[c] = centre[c] + moved[c] * length / reach;
            if (side(xyz, others[h], moved) != side(xyz, others[h], p)) continue;
            for (int c = 0; c < 3; ++c) xyz[3 * h + c] = moved[c];
        }
        if (clear) return;
    }
}

// A skeleton with many stereocentres often cannot be embedded from random coordinates with its
// chiral volumes as constraints (a 16-mer of L-alanine never is). It is embedded without them;
// then each stereocentre of three heavy neighbours that came out mirrored is reflected through the
// plane of its neighbours, which keeps its bond lengths and gives it the configuration asked for
// (the hydrogen is added on the other side); one left nearly flat is moved to the other side of
// the plane, clear of it. A centre of four heavy neighbours cannot be set so:
// the conformer is then given up. Returns the conformer id, or -1.
int embed_then_set_stereocentres(RDKit::RWMol& mol, const RDKit::DGeomHelpers::EmbedParameters& params) {
    RDKit::RWMol flat(mol);
    for (RDKit::Atom* atom : flat.atoms()) atom->setChiralTag(RDKit::Atom::CHI_UNSPECIFIED);
    const int id = RDKit::DGeomHelpers::EmbedMolecule(flat, params);
    if (id < 0 || flat.getNumConformers() == 0) return -1;
    mol.clearConformers();
    const int conformer = static_cast<int>(mol.addConformer(new RDKit::Conformer(flat.getConformer(id)), true));
    auto& conf = mol.getConformer(conformer);
    for (int round = 0; round < kStereoRounds; ++round) {
        RDKit::RWMol probe(mol);
        RDKit::MolOps::assignChiralTypesFrom3D(probe, conformer, true);
        bool right = true;
        for (const RDKit::Atom* atom : mol.atoms()) {
            const auto wanted = atom->getChiralTag();
            if (wanted != RDKit::Atom::CHI_TETRAHEDRAL_CW && wanted != RDKit::Atom::CHI_TETRAHEDRAL_CCW) continue;
            if (probe.getAtomWithIdx(atom->getIdx())->getChiralTag() == wanted) continue;
            right = false;
            std::vector<RDGeom::Point3D> around;
            for (const auto& nbr : mol.atomNeighbors(atom)) around.push_back(conf.getAtomPos(nbr->getIdx()));
            if (around.size() != 3) return -1;
            const RDGeom::Point3D normal = (around[1] - around[0]).crossProduct(around[2] - around[0]);
            if (!(normal.lengthSq() > 1e-12)) return -1;
            const RDGeom::Point3D unit = normal / normal.length();
            RDGeom::Point3D p = conf.getAtomPos(atom->getIdx());
            const double height = unit.dotProduct(p - around[0]);
            // A centre nearly in the plane of its neighbours is put on the other side of it, at
            // least kFlatCentre away: lifted to the side it already stands on, it would stay
            // mirrored round after round.
            if (std::fabs(height) < kFlatCentre)
                p -= unit * (height + std::copysign(kFlatCentre, height));
            else
                p -= unit * (2.0 * height);
            conf.setAtomPos(atom->getIdx(), p);
        }
        if (right) return conformer;
    }
    return -1;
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
    int conformer = RDKit::DGeomHelpers::EmbedMolecule(mol, params);
    if (conformer < 0 || mol.getNumConformers() == 0) conformer = embed_then_set_stereocentres(mol, params);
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
    relax_hydrogens(parsed, out);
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
