// Polymer chain layout, bond-length and bond-angle histograms and per-chain size metrics.

#include "quor_engine/plans/stats/polymer.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pair_walk.hpp"
#include "quor_core/error.hpp"
#include "quor_core/selection_expression.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_core/math.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::Selection;
using quor_core::System;
using quor_core::TrajError;

// ---- Chain layout ----------------------------------------------------------------------------------

namespace {

// Nucleotide residue names of the common force fields: A, C, G, U, T, with D or R in front (DA,
// RG, ...) and AMBER's 5' and 3' end forms (DA5, RU3, ...), and the CHARMM names ADE ... URA.
bool is_nucleotide_resname(std::string_view name) {
    // Upper-cases ASCII letters by hand, so the result does not depend on the locale and "da5" is
    // treated as "DA5".
    std::string up;
    for (const char ch : name) up.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
    if (up == "ADE" || up == "CYT" || up == "GUA" || up == "THY" || up == "URA") return true;
    // The end digit goes before the D or R prefix because the prefix test wants exactly two
    // characters. "DA5" becomes "DA", then "A", and is accepted. "A5" has two characters, keeps
    // its digit and is refused.
    if (up.size() == 3 && (up[2] == '5' || up[2] == '3')) up.pop_back();
    if (up.size() == 2 && (up[0] == 'D' || up[0] == 'R')) up.erase(0, 1);
    return up.size() == 1 && std::string_view("ACGUT").find(up[0]) != std::string_view::npos;
}

// The chain key of every selected atom: its molecule when the System knows bonds of the atom,
// else its chain identifier, else (no bonds and one chain identifier among the selected atoms) its
// residue where the residue is a molecule of its own: it holds several selected atoms and is no
// amino-acid or nucleotide residue. The kinds of key never compare equal.
std::vector<std::int64_t> chain_keys(const System& system, std::span<const std::uint32_t> atoms) {
    // The two offsets keep the key ranges apart. Molecule ids and run numbers are 32-bit, so
    // adding one to 2^40 or 2^41 cannot carry it into the other range. An atom without bonds uses
    // its bare chain identifier, or 0 when the table has no entry for it.
    constexpr std::int64_t kMolecule = std::int64_t{1} << 40;
    constexpr std::int64_t kResidue = std::int64_t{2} << 40;
    const auto& table = system.atoms();
    const std::vector<std::int32_t>& molecule = system.molecule_id();
    std::vector<std::int64_t> keys;
    keys.reserve(atoms.size());
    bool any_bonded = false;
    for (const std::uint32_t a : atoms) {
        // An atom counts as bonded when it has a molecule id and at least one neighbour. An
        // unknown neighbour count is taken as zero.
        const bool bonded = a < molecule.size() && system.bonded_neighbor_count(a, false).value_or(0) > 0;
        any_bonded = any_bonded || bonded;
        if (bonded) keys.push_back(kMolecule + molecule[a]);
        else keys.push_back(a < table.chain_ids.size() ? static_cast<std::int64_t>(table.chain_ids[a]) : 0);
    }
    // One bonded atom is enough to stop here. Unbonded atoms selected beside a bonded polymer then
    // keep their chain identifier as key and are not split by residue.
    if (any_bonded) return keys;
    for (std::size_t p = 1; p < keys.size(); ++p)
        if (keys[p] != keys[0]) return keys;  // chain identifiers tell the chains apart
    // One chain identifier and no bonds: residues with several selected atoms are molecules.
    const std::vector<std::uint32_t> runs = quor_core::residue_runs(table);
    // Counts the selected atoms of each residue run, not all its atoms. A trace with one selected
    // atom per residue gets counts of 1, so it stays one chain under the shared identifier.
    std::unordered_map<std::uint32_t, std::size_t> per_run;
    for (const std::uint32_t a : atoms)
        if (a < runs.size()) ++per_run[runs[a]];
    for (std::size_t p = 0; p < atoms.size(); ++p) {
        const std::uint32_t a = atoms[p];
        // Skipped atoms keep the key they already have. Single-atom residues, amino acids and
        // nucleotides therefore stay together in the common chain, while each other residue
        // becomes a chain of its own.
        if (a >= runs.size() || per_run[runs[a]] < 2) continue;
        const auto name = system.interner().resolve(table.residue_name_ids[a]);
        // A residue whose name cannot be resolved passes this test and is treated as a molecule.
        if (name && (quor_core::is_protein_resname(*name) || is_nucleotide_resname(*name))) continue;
        keys[p] = kResidue + runs[a];
    }
    return keys;
}

// The chain's atoms along its bonds when they form one unbranched path, starting from the end
// that comes first in the chain's order; nothing otherwise.
std::optional<std::vector<std::size_t>> path_order(const std::vector<std::size_t>& chain,
                                                   const std::vector<std::pair<std::size_t, std::size_t>>& edges) {
    const std::size_t n = chain.size();
    // A path over n atoms has exactly n - 1 bonds. This count turns away a closed ring (n bonds)
    // and a chain with a missing link (fewer) before any map is built.
    if (n < 2 || edges.size() != n - 1) return std::nullopt;
    std::unordered_map<std::size_t, std::vector<std::size_t>> next;
    for (const auto& [a, b] : edges) {
        next[a].push_back(b);
        next[b].push_back(a);
    }
    // Three or more partners mean a branch.
    for (const auto& [atom, partners] : next)
        if (partners.size() > 2) return std::nullopt;
    // A path has two ends with one partner each. Searching in the chain's own order picks the same
    // end whatever order the bonds are stored in, which fixes the direction of the result.
    const auto start = std::find_if(chain.begin(), chain.end(), [&](std::size_t a) { return next[a].size() == 1; });
    if (start == chain.end()) return std::nullopt;
    std::vector<std::size_t> order{*start};
    std::size_t previous = *start, current = next[*start].front();
    // Each step moves to the partner that was not just left, and the walk stops at the far end,
    // which has a single partner. With bonds 5-7 and 7-6 the walk starts at 5 and gives 5, 7, 6,
    // although the sorted chain was 5, 6, 7.
    while (order.size() < n) {
        order.push_back(current);
        const auto& partners = next[current];
        if (partners.size() != 2) break;
        const std::size_t step = partners[0] == previous ? partners[1] : partners[0];
        previous = current;
        current = step;
    }
    // The bond count alone does not catch this case. A bond 0-1 beside a triangle 2-3-4 has five
    // atoms and four bonds, with no atom above two partners, but the walk ends after two atoms.
    if (order.size() != n) return std::nullopt;  // a path and a separate ring
    return order;
}

// "the molecule of atom i (RES:resid)" for the chain's first atom.
std::string chain_label(const System& system, const std::vector<std::size_t>& chain) {
    // Takes the lowest atom index, which can differ from the chain's front element because chains
    // are sorted by residue number first. The name and number fall back to RES and 0 when the
    // tables have no entry.
    const std::size_t a = *std::min_element(chain.begin(), chain.end());
    const auto& table = system.atoms();
    std::string res = "RES";
    if (a < table.residue_name_ids.size())
        if (const auto name = system.interner().resolve(table.residue_name_ids[a])) res = std::string(*name);
    const std::int32_t resid = a < table.residue_numbers.size() ? table.residue_numbers[a] : 0;
    return "the molecule of atom " + std::to_string(a) + " (" + res + ":" + std::to_string(resid) +
           ") has a branch or a ring among its selected atoms";
}

}  // namespace

// Groups the selected atoms by their chain key, sorts each group, puts it in bond order where the
// bonds form a path, and derives flat bond and angle lists from the result. A chain that is no
// path is kept and noted in first_branched. Callers that need a path must therefore call
// ensure_unbranched themselves.
PolymerChains PolymerChains::from_selection(const System& system, const Selection& selection) {
    const std::span<const std::uint32_t> atoms = selection.view();
    if (atoms.empty()) throw TrajError::mismatch("empty selection for polymer analysis");
    const auto& table = system.atoms();
    // Atoms without a residue number all get 0, so among themselves they sort by atom index.
    auto residue = [&](std::size_t atom) {
        return atom < table.residue_numbers.size() ? table.residue_numbers[atom] : std::int32_t{0};
    };
    // Chains in the order they first appear in the selection.
    const std::vector<std::int64_t> keys = chain_keys(system, atoms);
    std::unordered_map<std::int64_t, std::size_t> index;
    std::vector<std::vector<std::size_t>> chains;
    for (std::size_t p = 0; p < atoms.size(); ++p) {
        // The map offers the index that the next chain will have. It is stored when the key is
        // new, and the matching chain is then appended at once, so stored indices and positions in
        // `chains` stay in step.
        const auto [it, fresh] = index.try_emplace(keys[p], chains.size());
        if (fresh) chains.emplace_back();
        chains[it->second].push_back(atoms[p]);
    }
    if (chains.empty()) throw TrajError::mismatch("no chains in selection");
    for (auto& chain : chains)
        std::stable_sort(chain.begin(), chain.end(), [&](std::size_t x, std::size_t y) {
            // Residue number decides first and atom index breaks ties. Atoms 3 and 10 of residue 2
            // and atom 20 of residue 1 end up as 20, 3, 10.
            const std::int32_t rx = residue(x), ry = residue(y);
            return rx != ry ? rx < ry : x < y;
        });

    // The System's bonds between selected atoms of one chain. A chain without any (a chain of
    // unbonded atoms, a trace of one atom per residue) takes its consecutive atoms as its bonds.
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> edges(chains.size());
    if (!system.bonds().empty()) {
        // Maps each selected atom to its chain, so one pass over all bonds sorts them into chains.
        // Bonds that leave the selection or join two chains are dropped.
        std::unordered_map<std::uint32_t, std::size_t> chain_of;
        for (std::size_t k = 0; k < chains.size(); ++k)
            for (const std::size_t a : chains[k]) chain_of.emplace(static_cast<std::uint32_t>(a), k);
        for (const auto& [a, b] : system.bonds()) {
            const auto ia = chain_of.find(a), ib = chain_of.find(b);
            if (ia == chain_of.end() || ib == chain_of.end() || ia->second != ib->second) continue;
            edges[ia->second].emplace_back(a, b);
        }
    }

    PolymerChains out;
    out.chain_offsets.push_back(0);
    for (std::size_t k = 0; k < chains.size(); ++k) {
        std::vector<std::size_t>& chain = chains[k];
        // Decided from the bond list before the chain is reordered, as it also selects how the
        // partner lists are built further down.
        const bool consecutive = edges[k].empty();
        if (!consecutive) {
            // Bond order replaces the sorted order when a path exists. Otherwise the sorted order
            // stays, and the first such chain supplies the text for the later error.
            if (auto path = path_order(chain, edges[k])) chain = std::move(*path);
            else if (out.first_branched.empty()) out.first_branched = chain_label(system, chain);
        }
        // Positions must be taken after the reordering above. From here the partner lists hold
        // positions within the chain, not atom indices, so "later" means further along the chain.
        std::unordered_map<std::size_t, std::size_t> position;
        for (std::size_t j = 0; j < chain.size(); ++j) position.emplace(chain[j], j);
        std::vector<std::vector<std::size_t>> partners(chain.size());
        if (consecutive) {
            for (std::size_t j = 0; j + 1 < chain.size(); ++j) {
                partners[j].push_back(j + 1);
                partners[j + 1].push_back(j);
            }
        } else {
            for (const auto& [a, b] : edges[k]) {
                partners[position[a]].push_back(position[b]);
                partners[position[b]].push_back(position[a]);
            }
        }
        // Sorted partners make the order of the emitted pairs and triplets independent of the
        // order in which the System stores its bonds.
        for (auto& list : partners) std::sort(list.begin(), list.end());
        auto u32 = [&](std::size_t j) { return static_cast<std::uint32_t>(chain[j]); };
        for (std::size_t j = 0; j < chain.size(); ++j) {
            out.chain_indices.push_back(u32(j));
            // A bond is listed at both of its atoms. Emitting it from the earlier one alone puts
            // it into the list once.
            for (const std::size_t later : partners[j])
                if (later > j) out.bond_pairs.insert(out.bond_pairs.end(), {u32(j), u32(later)});
            const auto& around = partners[j];
            // Every pair of partners forms an angle with atom j in the middle slot, where
            // count_cpu expects the vertex. An inner atom of a path yields one angle and an atom
            // with three partners yields three. A path of four atoms gives (0,1,2) and (1,2,3).
            for (std::size_t x = 0; x < around.size(); ++x)
                for (std::size_t y = x + 1; y < around.size(); ++y)
                    out.angle_triplets.insert(out.angle_triplets.end(), {u32(around[x]), u32(j), u32(around[y])});
        }
        // Chain k occupies chain_indices from chain_offsets[k] up to, but not including,
        // chain_offsets[k + 1]. Chains of 3 and 2 atoms give offsets 0, 3, 5.
        out.chain_offsets.push_back(static_cast<std::uint32_t>(out.chain_indices.size()));
        out.chains.push_back(std::move(chain));
    }
    return out;
}

// Reports the first chain that from_selection could not order as a path. Plans that read bonds as
// consecutive chain atoms rely on this check.
void PolymerChains::ensure_unbranched() const {
    if (!first_branched.empty())
        throw TrajError::mismatch("polymer selection is no unbranched chain: " + first_branched);
}

// Returns the common atom count, or 0 when there are no chains. One-atom chains are refused even
// if all have that length, since they hold no bond.
std::size_t PolymerChains::ensure_equal_length() const {
    if (chains.empty()) return 0;
    const std::size_t length = chains.front().size();
    for (const auto& chain : chains) {
        if (chain.size() < 2) throw TrajError::mismatch("polymer chain must have at least 2 atoms");
        if (chain.size() != length) throw TrajError::mismatch("all polymer chains must have same length");
    }
    return length;
}

std::vector<float> histogram_centers(std::size_t n_bins, float max) {
    // With 10 bins and a maximum of 5 the width is 0.5 and the centres run from 0.25 to 4.75. The
    // histogram plan raises a bin count of zero to one before it calls this, which keeps the
    // division defined.
    const float width = max / static_cast<float>(n_bins);
    std::vector<float> out(n_bins);
    for (std::size_t i = 0; i < n_bins; ++i) out[i] = (static_cast<float>(i) + 0.5f) * width;
    return out;
}

namespace {

// Selection position of every selected atom.
std::unordered_map<std::uint32_t, std::size_t> position_map(const Selection& selection) {
    // An atom that occurs twice keeps its first position, because emplace does not overwrite.
    std::unordered_map<std::uint32_t, std::size_t> map;
    const auto atoms = selection.view();
    for (std::size_t p = 0; p < atoms.size(); ++p) map.emplace(atoms[p], p);
    return map;
}

// Turns a global atom index into its row in a chunk that holds the selected atoms alone. The tag
// names the analysis in the error raised when the atom is not in the map.
std::size_t position_of(const std::unordered_map<std::uint32_t, std::size_t>& map, std::size_t atom,
                        const char* tag) {
    const auto it = map.find(static_cast<std::uint32_t>(atom));
    if (it == map.end()) throw TrajError::mismatch(std::string("polymer selection/index mapping mismatch for ") + tag);
    return it->second;
}

// Plain distance between the coordinates as they stand. No box is consulted, so a bond split
// across a periodic boundary would be measured at its split length.
float length3(const Row4& p, const Row4& q) {
    const float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

// ---- Bond-length and bond-angle histograms ---------------------------------------------------------

PolymerHistogramPlan::PolymerHistogramPlan(Kind kind, Selection selection, std::size_t bins, float max, bool degrees)
    : kind_(kind),
      selection_(std::move(selection)),
      n_bins_(bins == 0 ? 1 : bins),
      max_(max),
      degrees_(degrees),
      counts_(n_bins_, 0),
      centers_(histogram_centers(n_bins_, max)) {}
PolymerHistogramPlan::~PolymerHistogramPlan() = default;
PolymerHistogramPlan::PolymerHistogramPlan(PolymerHistogramPlan&&) noexcept = default;

// Builds the list of atoms to measure twice, with global indices and with positions in the
// selection, so that count_cpu can read either kind of chunk. Branched chains are accepted here,
// because pairs and triplets come from the bonds themselves.
void PolymerHistogramPlan::init(const System& system, const executor::Device& device) {
    const bool angles = kind_ == Kind::BondAngle;
    use_selected_io_ = true;
    PolymerChains chains = PolymerChains::from_selection(system, selection_);
    if (!angles && chains.bond_pairs.empty()) throw TrajError::mismatch("no bonds in selection");
    if (angles && chains.angle_triplets.empty()) throw TrajError::mismatch("no angles in selection");
    // Refilled here because finalize moves both vectors out, so a second run needs them rebuilt.
    counts_.assign(n_bins_, 0);
    centers_ = histogram_centers(n_bins_, max_);
    const auto map = position_map(selection_);
    // A flat list with two entries per bond or three per angle. local_ keeps the same order, so
    // both are walked with the same stride.
    global_ = angles ? chains.angle_triplets : chains.bond_pairs;
    local_.clear();
    for (const std::uint32_t atom : global_)
        local_.push_back(static_cast<std::uint32_t>(position_of(map, atom, angles ? "bond_angle" : "bond_length")));
    device_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        // The device data hold global atom indices, so the device needs whole frames instead of
        // the selected rows.
        use_selected_io_ = false;
        device_ = std::make_unique<quor_gpu::GpuPolymer>(
            angles ? gpu->polymer_data(chains.chain_offsets, chains.chain_indices, std::nullopt, chains.angle_triplets)
                   : gpu->polymer_data(chains.chain_offsets, chains.chain_indices, chains.bond_pairs));
    }
    chains_ = std::move(chains);
}

// The returned span points into selection_, so it is valid as long as the plan keeps that
// selection unchanged.
std::optional<std::span<const std::uint32_t>> PolymerHistogramPlan::io_selection() const {
    if (!use_selected_io_) return std::nullopt;
    return selection_.view();
}

void PolymerHistogramPlan::count_cpu(const FrameChunk& chunk) {
    // A chunk with as many atoms as the selection is read as selected rows in selection order. Any
    // other size is read as a whole frame with global indices.
    const std::vector<std::uint32_t>& list =
        use_selected_io_ && chunk.n_atoms == selection_.size() ? local_ : global_;
    const float width = max_ / static_cast<float>(n_bins_);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const std::span<const Row4> rows = chunk.frame(f);
        if (kind_ == Kind::BondLength) {
            for (std::size_t k = 0; k + 1 < list.size(); k += 2) {
                const float r = length3(rows[list[k]], rows[list[k + 1]]);
                // Written as a negated comparison so that a NaN distance is dropped together with
                // those at or beyond the maximum.
                if (!(r < max_)) continue;
                const std::size_t bin = stats::truncate_bin(r / width);
                // Rounding in the division can lift a value just below the maximum to the bin
                // count itself, and this test keeps that out of the array. With width 0.5 a length
                // of 1.7 gives 3.4 and lands in bin 3.
                if (bin < n_bins_) ++counts_[bin];
            }
            continue;
        }
        for (std::size_t k = 0; k + 2 < list.size(); k += 3) {
            const Row4& a = rows[list[k]];
            const Row4& b = rows[list[k + 1]];
            const Row4& c = rows[list[k + 2]];
            const float u[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
            const float w[3] = {c[0] - b[0], c[1] - b[1], c[2] - b[2]};
            const float uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
            const float ww = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
            // An arm of zero length has no direction, and the cosine would divide by zero, so the
            // triplet is left out of the counts.
            if (uu == 0.0f || ww == 0.0f) continue;
            // Rounding can push the cosine of nearly straight or folded arms slightly past 1 in
            // size, where acos returns NaN.
            const float cosine = std::clamp((u[0] * w[0] + u[1] * w[1] + u[2] * w[2]) / (std::sqrt(ww) * std::sqrt(uu)),
                                            -1.0f, 1.0f);
            float angle = std::acos(cosine);
            // The conversion comes before the range test, so max_ is in degrees when degrees_ is
            // set and in radians otherwise.
            if (degrees_) angle *= quor_core::kRadToDeg<float>;
            if (!(angle < max_)) continue;
            const std::size_t bin = stats::truncate_bin(angle / width);
            if (bin < n_bins_) ++counts_[bin];
        }
    }
}

void PolymerHistogramPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (device_ && device.gpu()) {
        const quor_gpu::GpuContext& gpu = *device.gpu();
        const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
        const quor_gpu::GpuCounts counts = gpu.alloc_counts(n_bins_);
        // The device counts start from zero for each chunk and are added to counts_ afterwards, so
        // the running total lives on the host.
        gpu.reset_counts(counts);
        if (kind_ == Kind::BondLength) {
            gpu.polymer_bond_hist(coords, chunk.n_atoms, chunk.n_frames, max_, *device_, n_bins_, counts);
        } else {
            gpu.polymer_angle_hist(coords, chunk.n_atoms, chunk.n_frames, max_, *device_, n_bins_, degrees_, counts);
        }
        const std::vector<std::uint64_t> add = gpu.read_counts(counts);
        for (std::size_t i = 0; i < add.size() && i < counts_.size(); ++i) counts_[i] += add[i];
        return;
    }
    count_cpu(chunk);
}

void PolymerHistogramPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>,
                                                  const System& system, const executor::Device& device) {
    // Both entry points share one path, because count_cpu tells selected rows from whole frames by
    // the atom count.
    process_chunk(chunk, system, device);
}

executor::PlanOutput PolymerHistogramPlan::finalize() {
    // The vectors are moved out, which leaves the plan empty until init fills them again.
    executor::Histogram out{std::move(centers_), std::move(counts_)};
    centers_.clear();
    counts_.clear();
    return out;
}

// ---- Chain size metrics ----------------------------------------------------------------------------

ChainSizePlan::ChainSizePlan(Kind kind, Selection selection) : kind_(kind), selection_(std::move(selection)) {}
ChainSizePlan::~ChainSizePlan() = default;
ChainSizePlan::ChainSizePlan(ChainSizePlan&&) noexcept = default;

// Prepares one index list per chain. The result for chain k of every frame depends on the order of
// these lists matching chains.chains.
void ChainSizePlan::init(const System& system, const executor::Device& device) {
    results_.clear();
    local_.clear();
    endpoints_.clear();
    PolymerChains chains = PolymerChains::from_selection(system, selection_);
    if (kind_ != Kind::Rg) chains.ensure_unbranched();  // both ends and the contour need a path
    n_chains_ = chains.chains.size();
    use_selected_io_ = device.is_cpu();
    if (kind_ == Kind::EndToEnd) {
        for (std::size_t k = 0; k < n_chains_; ++k) {
            const auto& chain = chains.chains[k];
            // Selected reads for this kind fetch two atoms per chain, its first and last. Chain k
            // then finds them in rows 2k and 2k + 1, so chain 1 reads rows 2 and 3. Without
            // selected reads the global indices are kept.
            if (use_selected_io_) {
                endpoints_.push_back(static_cast<std::uint32_t>(chain.front()));
                endpoints_.push_back(static_cast<std::uint32_t>(chain.back()));
                local_.push_back({2 * k, 2 * k + 1});
            } else {
                local_.push_back({chain.front(), chain.back()});
            }
        }
    } else {
        // The other kinds need every atom of the chain, in path order for the contour, translated
        // to positions in the selection.
        const auto map = position_map(selection_);
        const char* tag = kind_ == Kind::Rg ? "chain_rg" : "contour_length";
        for (const auto& chain : chains.chains) {
            std::vector<std::size_t>& positions = local_.emplace_back();
            for (const std::size_t atom : chain) positions.push_back(position_of(map, atom, tag));
        }
    }
    device_.reset();
    if (const quor_gpu::GpuContext* gpu = device.gpu())
        device_ = std::make_unique<quor_gpu::GpuPolymer>(gpu->polymer_data(chains.chain_offsets, chains.chain_indices));
    chains_ = std::move(chains);
}

// Must agree with the indices init put into local_: the endpoint pairs for end-to-end, the whole
// selection for the rest.
std::optional<std::span<const std::uint32_t>> ChainSizePlan::io_selection() const {
    if (!use_selected_io_) return std::nullopt;
    if (kind_ == Kind::EndToEnd) return std::span<const std::uint32_t>(endpoints_);
    return selection_.view();
}

std::optional<std::size_t> EndToEndPlan::preferred_n_atoms_hint(const System& system) const {
    if (!use_selected_io_) return std::nullopt;
    // An empty selection is answered here because from_selection throws on one.
    if (selection_.size() == 0) return 0;
    // Two atoms are read per chain, so three chains give 6. The chains are derived from the System
    // again, so the count does not lean on what init stored.
    return 2 * PolymerChains::from_selection(system, selection_).chains.size();
}

// Appends one value per chain for each frame, frame after frame, which is the row order finalize
// relies on.
void ChainSizePlan::measure_cpu(const FrameChunk& chunk, bool selected) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const std::span<const Row4> rows = chunk.frame(f);
        for (std::size_t k = 0; k < n_chains_; ++k) {
            // For end-to-end, init has already stored the indices that fit the way of reading, so
            // local_ serves both cases. The other kinds use positions for selected rows and global
            // indices for whole frames.
            const std::vector<std::size_t>& chain = selected || kind_ == Kind::EndToEnd ? local_[k] : chains_->chains[k];
            if (kind_ == Kind::EndToEnd) {
                results_.push_back(length3(rows[chain.front()], rows[chain.back()]));
            } else if (kind_ == Kind::Contour) {
                double sum = 0.0;
                // Summed in double so that long chains do not lose short bonds to rounding. Four
                // atoms add three bonds, and a one-atom chain gives 0.
                for (std::size_t j = 0; j + 1 < chain.size(); ++j) sum += length3(rows[chain[j]], rows[chain[j + 1]]);
                results_.push_back(static_cast<float>(sum));
            } else {
                // All atoms weigh the same. The first pass finds the centre and the second sums
                // squared distances from it. Two atoms 2 apart give a sum of 1 + 1, halved to 1,
                // and so a radius of 1.
                const double g = 1.0 / static_cast<double>(chain.size());
                double c[3] = {0, 0, 0};
                for (const std::size_t a : chain)
                    for (int i = 0; i < 3; ++i) c[i] += rows[a][i];
                for (double& v : c) v *= g;
                double sq = 0.0;
                for (const std::size_t a : chain)
                    for (int i = 0; i < 3; ++i) sq += (rows[a][i] - c[i]) * (rows[a][i] - c[i]);
                results_.push_back(static_cast<float>(std::sqrt(std::max(g * sq, 0.0))));
            }
        }
    }
}

void ChainSizePlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (device_ && device.gpu()) {
        const quor_gpu::GpuContext& gpu = *device.gpu();
        const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
        // The values must come back as one per chain for each frame, the same layout measure_cpu
        // produces, since both end up in results_.
        const std::vector<float> values =
            kind_ == Kind::Rg        ? gpu.polymer_chain_rg(coords, chunk.n_atoms, chunk.n_frames, *device_)
            : kind_ == Kind::Contour ? gpu.polymer_contour_length(coords, chunk.n_atoms, chunk.n_frames, *device_)
                                     : gpu.polymer_end_to_end(coords, chunk.n_atoms, chunk.n_frames, *device_);
        results_.insert(results_.end(), values.begin(), values.end());
        return;
    }
    measure_cpu(chunk, false);
}

void ChainSizePlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>,
                                           const System& system, const executor::Device& device) {
    if (device_ && device.gpu()) {
        process_chunk(chunk, system, device);
        return;
    }
    // Here the rows are those named by io_selection, so the position lists apply instead of the
    // global ones.
    measure_cpu(chunk, true);
}

executor::PlanOutput ChainSizePlan::finalize() {
    executor::Matrix out;
    out.cols = n_chains_;
    // Each frame contributed n_chains_ values, so the quotient is the frame count: 6 values for 2
    // chains make 3 rows. Without chains the matrix has no rows, which avoids dividing by zero.
    out.rows = n_chains_ == 0 ? 0 : results_.size() / n_chains_;
    out.data = std::move(results_);
    results_.clear();
    return out;
}

}  // namespace quor_engine::plans
