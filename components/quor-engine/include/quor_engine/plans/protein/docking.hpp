#pragma once
// Non-covalent receptor-ligand interactions frame by frame (Matrix of event rows: frame, receptor
// atom, ligand atom, interaction code, distance, strength): hydrogen bonds, hydrophobic and close
// contacts, clashes, salt bridges, halogen bonds, metal coordination, cation-pi and pi-pi stacking,
// from atom typing and ring / charged-group perception by residue and atom names. CPU only.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

// Interaction codes of the event rows.
enum DockingInteraction : std::uint8_t {
    kHydrogenBond = 1,
    kHydrophobic = 2,
    kCloseContact = 3,
    kClash = 4,
    kSaltBridge = 5,
    kHalogenBond = 6,
    kMetalCoordination = 7,
    kCationPi = 8,
    kPiStacking = 9,
};

struct AtomFlags {
    std::int32_t resid = 0;  // the residue, as a run of atoms (quor_core::residue_runs), not its number
    std::uint32_t chain = 0;
    bool donor = false;
    bool acceptor = false;
    bool carbon = false;
    bool halogen = false;
    bool metal = false;
    bool positive = false;
    bool negative = false;
    bool aromatic = false;
    bool hydrogen = false;
};

struct Ring {
    std::vector<std::size_t> atoms;
    std::array<float, 3> center{};
    std::array<float, 3> normal{};
    float radius = 0.0f;
    bool receptor = false;
};

struct ChargeCenter {
    std::vector<std::size_t> atoms;
    std::array<float, 3> center{};
    bool positive = false;
    bool receptor = false;
};

using ResidueKey = std::pair<std::uint32_t, std::int32_t>;  // (chain, resid)
using HydrogenMap = std::map<ResidueKey, std::vector<std::size_t>>;

std::vector<AtomFlags> build_atom_flags(const quor_core::System& system);
std::pair<std::vector<Ring>, std::vector<ChargeCenter>> build_rings_and_charge_centers(
    const quor_core::System& system, std::span<const AtomFlags> flags, std::span<const std::uint32_t> receptor,
    std::span<const std::uint32_t> ligand);

struct HbondTest {
    double donor_hydrogen_cutoff2 = 0.0;
    double min_angle_deg = 120.0;
    double length_scale = 1.0;
    bool allow_missing_hydrogen = true;
};

// (is a hydrogen bond, score in [0, 1]) of a donor-acceptor pair in one frame's rows.
std::pair<bool, double> donor_acceptor_hbond_score(std::size_t donor, std::size_t acceptor,
                                                   std::span<const quor_core::Row4> frame,
                                                   std::span<const AtomFlags> flags, const HbondTest& test,
                                                   const HydrogenMap& hydrogens_by_residue);

class DockingAnalysisPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "DockingAnalysisPlan", .area = "protein", .whole = executor::WholeRule::OwnAtoms};

    // Throws TrajError (Mismatch for an empty selection, Parse for a cut-off out of range).
    DockingAnalysisPlan(quor_core::Selection receptor, quor_core::Selection ligand, double close_contact_cutoff,
                        double hydrophobic_cutoff, double hydrogen_bond_cutoff, double clash_cutoff);

    double salt_bridge_cutoff = 5.5;
    double halogen_bond_cutoff = 5.5;
    double metal_coordination_cutoff = 3.5;
    double cation_pi_cutoff = 6.0;
    double pi_pi_cutoff = 7.5;
    double hbond_min_angle_deg = 120.0;
    double donor_hydrogen_cutoff = 1.25;
    bool allow_missing_hydrogen = true;
    double length_scale = 1.0;
    std::size_t max_events_per_frame = 20000;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

    const std::vector<Ring>& rings() const noexcept { return rings_; }
    const std::vector<ChargeCenter>& charge_centers() const noexcept { return charge_centers_; }
    const std::vector<AtomFlags>& flags() const noexcept { return flags_; }

private:
    void process_frame(std::span<const quor_core::Row4> frame, float frame_index);

    quor_core::Selection receptor_;
    quor_core::Selection ligand_;
    double close_contact_cutoff_;
    double hydrophobic_cutoff_;
    double hydrogen_bond_cutoff_;
    double clash_cutoff_;
    std::vector<AtomFlags> flags_;
    std::vector<Ring> rings_;
    std::vector<ChargeCenter> charge_centers_;
    HydrogenMap hydrogens_by_residue_;
    std::vector<float> events_;
    std::uint64_t frames_ = 0;
};

}  // namespace quor_engine::plans
