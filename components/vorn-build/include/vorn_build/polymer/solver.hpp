#pragma once
// The rotatable-edge solver: turns whole branches about the inter-residue bonds that join them to
// the rest of the polymer, scoring every trial with the build quality check, until the check
// passes or the passes run out. Deterministic; the seed is only recorded.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_build/polymer/qc.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_build::polymer {

// One branch that may turn about the bond joining it to its parent residue.
struct RotatableEdge {
    std::vector<std::size_t> moving_atoms;  // the residue and its subtree
    std::size_t parent_atom = 0;            // axis from parent_atom to child_atom
    std::size_t child_atom = 0;
    std::string torsion_mode;
    std::optional<float> torsion_deg;
    std::optional<std::pair<float, float>> torsion_window_deg;

    bool operator==(const RotatableEdge&) const = default;
};

struct BuildSolverReport {
    bool enabled = true;
    std::string mode = "torsion_solve";
    std::uint64_t seed = 0;
    std::uint64_t passes_requested = 3;
    std::uint64_t passes_executed = 0;
    std::uint64_t rotatable_edge_count = 0;
    std::uint64_t candidate_evaluations = 0;
    std::uint64_t accepted_moves = 0;
    std::string termination_reason;
    float best_score = 0.0f;
    std::optional<std::string> hard_fail_reason;

    bool operator==(const BuildSolverReport&) const = default;
};

inline constexpr std::uint64_t kSolverPassBudget = 3;

// Lower is better: distance from the origin, clashes, bond violations and a close-contact penalty.
float build_solver_score(const vorn_structure::PackOutput& structure, const BuildQcReport& report);

// Candidate turns (degrees) of an edge, ascending, near-duplicates dropped.
std::vector<float> solver_candidate_angles_deg(const RotatableEdge& edge);

// Turns the edge's moving atoms by `delta_deg` about its bond axis (right-hand rule). Throws
// PackError (invalid config) for an attach atom beyond the structure.
void rotate_edge(std::vector<vorn_structure::AtomRecord>& atoms, const RotatableEdge& edge, float delta_deg);

// Scores candidate turns of one edge without re-running the whole quality check. A turn about
// the bond axis keeps every atom's height along the axis and its distance from it, so the pairs
// of a moving and a fixed atom that any turn can bring within reach are found once per edge (a
// grid of atom blocks in those two coordinates, listed a few blocks at a time as candidates walk
// them) and only they are measured per candidate; close pairs within the moving set or within the
// fixed set are cached. The radial term is bounded per edge from the same coordinates and summed
// exactly only for a candidate the bound cannot rule out, before its pairs are walked. The scores
// equal build_solver_score of the full check bit for bit.
class SolverScorer {
public:
    struct Trial {
        float score = 0.0f;
        std::uint64_t clash_count = 0;
        std::uint64_t bond_violation_count = 0;
        // False when scoring stopped early: the score cannot be better than the bound by the
        // acceptance margin, the score is a lower bound and the counts are partial.
        bool complete = true;
    };

    SolverScorer(const vorn_structure::PackOutput& structure, const BuildQcContext& context);
    // False when coordinates are not finite or too far out; then only the full check
    // may score.
    bool usable() const noexcept { return usable_; }
    // The calls below only while usable().
    // Takes new positions of all the structure's atoms.
    void reset(const std::vector<vorn_structure::AtomRecord>& atoms);
    // Takes the positions after `edge` was turned (only its moving atoms changed).
    void accept(const RotatableEdge& edge, const std::vector<vorn_structure::AtomRecord>& atoms);
    // The structure as it stands.
    Trial current() const;
    // The structure with `edge` turned by `delta_deg`, as rotate_edge would leave it. Scoring may
    // stop early once the score cannot be better than `bound` by the solver's acceptance margin.
    // Throws as rotate_edge does. The edge's pairs are kept for the next call with the same
    // edge object until the positions change.
    Trial evaluate(const RotatableEdge& edge, float delta_deg,
                   float bound = std::numeric_limits<float>::infinity());

private:
    struct Pair {
        std::uint32_t i, j;
        float d;
    };
    struct Box {
        float h0 = std::numeric_limits<float>::infinity(), h1 = -std::numeric_limits<float>::infinity();
        float r0 = std::numeric_limits<float>::infinity(), r1 = -std::numeric_limits<float>::infinity();
        float ch = 0.0f, cr = 0.0f;
    };
    bool excluded(std::size_t i, std::size_t j) const;
    template <class Visit>
    void for_each_close_pair(const std::vector<std::array<float, 3>>& p, Visit&& visit);
    Trial rescore(const std::vector<std::array<float, 3>>& p);
    bool prepare(const RotatableEdge& edge);
    void list_pairs();
    void start_listing();
    bool list_more();
    void forget_edge();
    Trial finish(float radial, float deviation, std::uint64_t violations, std::uint64_t clashes,
                 float minimum) const;

    const BuildQcContext& context_;
    std::size_t n_ = 0;
    bool usable_ = true;
    std::vector<std::vector<std::uint64_t>> neighbours_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> span_;
    std::vector<std::array<float, 3>> pos_, trial_;
    std::vector<float> radial_, prefix_, measured_, terms_;
    // The coordinates of pos_ side by side.
    std::vector<float> pos_x_, pos_y_, pos_z_;
    // The close pairs of the structure: those that may score, and the others within reach.
    std::vector<Pair> near_, far_;
    // The score of the structure as it stands, once asked for.
    mutable std::optional<Trial> current_;
    // Rounding that turns since the last rebuild may have brought into distances not cached, and
    // the largest coordinate since.
    float drift_ = 0.0f, largest_ = 0.0f;

    // The edge whose moving set is marked and whose pairs are listed.
    const RotatableEdge* edge_ = nullptr;
    const std::size_t* edge_atoms_ = nullptr;
    std::size_t edge_size_ = 0, edge_parent_ = 0, edge_child_ = 0;
    std::vector<std::uint8_t> moving_;
    std::vector<std::size_t> moved_;
    std::size_t first_ = 0;
    bool repeated_ = false;
    // Moving against fixed atoms that some turn may bring within the score's reach, and those
    // only within the cached reach.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> score_pairs_, close_pairs_;
    // Whether the block boxes and their grid stand, and the next moving block to list.
    bool listing_started_ = false;
    std::size_t next_block_ = 0;
    // Close pairs within the moving set that a turn may bring below the score's reach, and what
    // the close pairs within the fixed atoms add to the score.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> inner_pairs_;
    std::uint64_t fixed_clashes_ = 0;
    float fixed_minimum_ = 0.0f;
    // Excluded pairs (bonded, or sharing a neighbour) of the structure: the quality check counts
    // them as clashes only when they have collapsed below the clash distance. Per edge, those a
    // turn may bring below it or lift above it (across the axis, or near the distance); the
    // others add to fixed_clashes_.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> excluded_pairs_, excluded_watch_;
    // Per atom the excluded pairs it is in (indices into excluded_pairs_, from excluded_start_).
    std::vector<std::size_t> excluded_start_;
    std::vector<std::uint32_t> excluded_of_;
    // Their distances at pos_, how many of them have collapsed, and those near the clash distance.
    std::vector<float> excluded_d_;
    std::uint64_t collapsed_ = 0;
    std::vector<std::uint32_t> excluded_near_;
    std::uint64_t collapsed(const std::vector<std::array<float, 3>>& p) const;
    void measure_excluded(std::uint32_t k);
    // Expected bonds a turn may change or that are violated, in list order.
    std::vector<std::uint32_t> bond_list_;
    // A lower bound of the radial sum over every turn of the edge.
    float radial_low_ = 0.0f;
    // Working lists: the (h, r) plane of the edge's axis, block boxes and their grid.
    std::vector<float> plane_h_, plane_r_;
    std::vector<Box> boxes_;
    std::vector<std::uint32_t> moving_blocks_, fixed_blocks_, block_cell_, cell_start_, cell_fill_, cell_items_;
    struct PlaneGrid {
        float h_lo = 0.0f, cell_h = 1.0f, cell_r = 1.0f;
        std::int64_t dh = 1, dr = 1;
        std::int64_t h(float x) const {
            return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((x - h_lo) / cell_h)), 0, dh - 1);
        }
        std::int64_t r(float x) const {
            return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(x / cell_r)), 0, dr - 1);
        }
    } grid_;
};

// Repairs `structure` in place as far as it can. Throws PackError (invalid config) for an attach
// atom beyond the structure; turns accepted before that stay.
BuildSolverReport solve_rotatable_edges(vorn_structure::PackOutput& structure, const BuildQcContext& context,
                                        const std::vector<RotatableEdge>& edges, std::uint64_t seed);

// Compact JSON text with the keys in declared order; the absent failure reason as null.
void write_build_solver_report(std::ostream& out, const BuildSolverReport& report);
// The same keys as a generic JSON value (sorted keys).
nlohmann::json build_solver_report_to_json(const BuildSolverReport& report);

}  // namespace vorn_build::polymer
