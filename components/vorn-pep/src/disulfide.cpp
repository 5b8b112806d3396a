// Disulfide bridges between cysteines whose SG atoms are closer than 2.5 Å.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "vorn_pep/edit.hpp"

namespace vorn_pep {

// Finds bridges in three passes: collect the SG position of each cysteine, pair them up, then mark
// both partners CYX and record the bond. Old bonds and old CYX marks are dropped first, so a
// repeated call starts afresh, and the return value is the number of bonds. unbridged_cyx later
// compares the CYX marks with the recorded bonds, which can drift apart once the structure is
// edited.
std::size_t detect_disulfides(Structure& structure) {
    structure.disulfides.clear();
    struct Candidate {
        std::size_t chain;
        std::size_t residue;
        std::array<double, 3> sg;
    };
    std::vector<Candidate> candidates;
    for (std::size_t c = 0; c < structure.chains.size(); ++c) {
        for (std::size_t r = 0; r < structure.chains[c].residues.size(); ++r) {
            Residue& residue = structure.chains[c].residues[r];
            if (residue.res_name != ResName::CYS) continue;
            // Runs before the SG lookup, so a cysteine without SG also loses its old mark.
            // Variants other than CYX stay.
            if (residue.variant == AmberVariant::CYX) residue.variant.reset();
            if (const Atom* sg = residue.find("SG")) candidates.push_back({c, r, sg->position});
        }
    }
    std::vector<bool> paired(candidates.size(), false);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (paired[i]) continue;
        for (std::size_t j = i + 1; j < candidates.size(); ++j) {
            if (paired[j]) continue;
            const auto& p = candidates[i].sg;
            const auto& q = candidates[j].sg;
            const double d = std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                                       (p[2] - q[2]) * (p[2] - q[2]));
            // Partners are taken in chain and residue order: the first free one in range wins, and
            // the break keeps a cysteine to a single bridge. A distance of exactly 2.5 does not
            // count.
            if (d < 2.5) {
                paired[i] = paired[j] = true;
                pairs.emplace_back(i, j);
                break;
            }
        }
    }
    for (const auto& [i, j] : pairs) {
        Chain& ca = structure.chains[candidates[i].chain];
        Chain& cb = structure.chains[candidates[j].chain];
        Residue& ra = ca.residues[candidates[i].residue];
        Residue& rb = cb.residues[candidates[j].residue];
        ra.variant = AmberVariant::CYX;
        rb.variant = AmberVariant::CYX;
        structure.disulfides.push_back({ca.id, cb.id, ra.resid, rb.resid, candidates[i].chain, candidates[j].chain});
    }
    return pairs.size();
}

std::vector<std::string> unbridged_cyx(const Structure& structure) {
    // A bridge stands when both of its cysteines still have their SG (a mutation may have taken one).
    const auto has_sg = [&](std::size_t chain, std::int32_t resid) {
        // A bond stores a chain index, which may no longer exist if chains were removed since
        // detection.
        if (chain >= structure.chains.size()) return false;
        for (const Residue& r : structure.chains[chain].residues)
            if (r.resid == resid && r.find("SG")) return true;
        return false;
    };
    std::vector<std::pair<std::size_t, std::int32_t>> bridged;
    for (const DisulfideBond& b : structure.disulfides) {
        // Losing one SG drops both ends, so the surviving partner is reported: with 3 and 20
        // bridged and 20 mutated to ALA, residue 3 is listed if still CYX.
        if (!has_sg(b.chain_index_a, b.resid_a) || !has_sg(b.chain_index_b, b.resid_b)) continue;
        bridged.emplace_back(b.chain_index_a, b.resid_a);
        bridged.emplace_back(b.chain_index_b, b.resid_b);
    }
    std::vector<std::string> out;
    for (std::size_t c = 0; c < structure.chains.size(); ++c) {
        const Chain& chain = structure.chains[c];
        for (const Residue& residue : chain.residues) {
            if (residue.variant != AmberVariant::CYX || residue.non_standard_kind) continue;
            // Matching uses the chain index with the residue number, so equal numbers in different
            // chains stay apart.
            if (std::find(bridged.begin(), bridged.end(), std::pair{c, residue.resid}) == bridged.end())
                out.push_back("CYX " + std::to_string(residue.resid) + " (chain " + char_text(chain.id) + ")");
        }
    }
    return out;
}

}  // namespace vorn_pep
