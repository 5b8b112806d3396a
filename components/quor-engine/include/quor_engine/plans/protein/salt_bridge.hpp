#pragma once
// Distances between the charge centres of charged atom groups, per frame (TimeSeries frames x
// reported pairs): the selection is grouped by atom, residue, chain or residue-in-chain, neutral
// groups are dropped, and every pair of charged groups is followed, classed as like-charged or
// opposite (a salt bridge), with its minimum distance and optionally its frames in contact.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/molecules.hpp"
#include "quor_engine/plans/transport/grouping.hpp"

namespace quor_engine::plans {

struct SaltBridgeGroup {
    std::vector<std::size_t> atoms;
    std::string label;
    double charge = 0.0;
    int sign = 0;  // +1 positive, -1 otherwise
};

// Pair classes: both groups positive, both negative, opposite signs.
enum SaltBridgeClass : std::uint8_t { kBothPositive = 0, kBothNegative = 1, kOpposite = 2 };

struct SaltBridgePair {
    std::uint32_t group_i = 0;
    std::uint32_t group_j = 0;
    std::string label;
    std::uint8_t pair_class = kOpposite;
    float min_distance = 0.0f;
    std::uint64_t contact_count = 0;
};

struct SaltBridgeOptions {
    std::vector<double> charges;  // one per atom of the System
    GroupBy group_by = GroupBy::Atom;
    std::optional<double> truncate;
    std::optional<double> contact_cutoff;
    double length_scale = 1.0;
};

class SaltBridgePlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "SaltBridgePlan", .area = "protein",
        .cell = executor::CellRule::AnyOptions};

    SaltBridgePlan(quor_core::Selection selection, SaltBridgeOptions options)
        : selection_(std::move(selection)), options_(std::move(options)) {}

    // Throws TrajError: Mismatch "charges length does not match atom count", Parse "saltbr charges
    // must contain only finite values", Parse "saltbr truncate / contact_cutoff / length_scale must be
    // finite and > 0", the grouping's errors, Mismatch "saltbr requires at least two non-neutral
    // charged groups".
    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

    const std::vector<SaltBridgeGroup>& groups() const noexcept { return groups_; }
    // After finalize: the reported pairs, in column order.
    const std::vector<SaltBridgePair>& pairs() const noexcept { return pairs_; }
    const SaltBridgeOptions& options() const noexcept { return options_; }

private:
    quor_core::Selection selection_;
    SaltBridgeOptions options_;
    std::vector<SaltBridgeGroup> groups_;
    std::vector<SaltBridgePair> pairs_;
    std::vector<float> times_;
    std::vector<float> distances_;
    std::size_t n_frames_ = 0;
    // The walk that makes each group of several atoms whole, from the run's first frame.
    WholeGroups whole_;
    bool whole_ready_ = false;
};

}  // namespace quor_engine::plans
