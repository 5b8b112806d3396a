// Disulfide bridges between cysteines whose SG atoms are closer than 2.5 Å.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "vorn_pep/edit.hpp"

namespace vorn_pep {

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
    std::vector<std::string> out;
    for (std::size_t c = 0; c < structure.chains.size(); ++c) {
        const Chain& chain = structure.chains[c];
        for (const Residue& residue : chain.residues) {
            if (residue.variant != AmberVariant::CYX || residue.non_standard_kind) continue;
            const bool bridged = std::any_of(structure.disulfides.begin(), structure.disulfides.end(), [&](const DisulfideBond& b) {
                return (b.chain_index_a == c && b.resid_a == residue.resid) || (b.chain_index_b == c && b.resid_b == residue.resid);
            });
            if (!bridged) out.push_back("CYX " + std::to_string(residue.resid) + " (chain " + char_text(chain.id) + ")");
        }
    }
    return out;
}

}  // namespace vorn_pep
