#pragma once
// The last stages of a membrane build: neutralisation with counter-ions, solvent and ions filled
// in zone by zone from a queue of free positions, and the placement diagnostics of the finished
// bead list with the names of the placement algorithms.

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <variant>
#include <vector>

#include "quor_core/cancel.hpp"
#include "vorn_common/work_count.hpp"
#include "vorn_membrane/geometry/math3d.hpp"
#include "vorn_membrane/layout/leaflet.hpp"
#include "vorn_membrane/runtime.hpp"
#include "vorn_membrane/solvent/solvents.hpp"

namespace vorn_membrane {

// ---- neutralisation ----------------------------------------------------------------------------

struct CounterionDeltas {
    std::optional<std::string> counterion;
    std::int64_t cation_delta = 0;
    std::int64_t anion_delta = 0;
    std::optional<std::int32_t> counterion_charge_e;
};

// Counter-ions needed for a charge: ceil(|Q| / |q|), 0 for q = 0 or a non-finite Q.
std::uint64_t counterion_number(float charge, std::int32_t counterion_charge);

// Preliminary summary from the net charge of lipids and inserted components.
NeutralizationSummary resolve_neutralization(const IonPolicy& policy, std::optional<float> net_charge);

CounterionDeltas solvent_neutralization_deltas(const IonPolicy& policy, const std::vector<ResolvedIonSpecies>& cations,
                                               const std::vector<ResolvedIonSpecies>& anions, float charge);

// Changes the counts one ion at a time towards the species ratios (counts may go negative).
void apply_delta_to_ions(std::vector<std::int64_t>& counts, const std::vector<ResolvedIonSpecies>& species,
                         std::int64_t delta);

// ---- placement diagnostics ---------------------------------------------------------------------

PlacementDiagnostics placement_diagnostics(const BuildSystem& system, const std::vector<EmittedBead>& beads);
std::string solvent_algorithm_name(const PlacementOptions& placement, bool multi_zone);

// ---- membrane slabs ----------------------------------------------------------------------------

// One leaflet's share of its membrane's slab, which solvent keeps out of: the heights from the
// mid-plane (or the leaflet's innermost bead, when that lies past it) to the leaflet's head-group
// plane, the outermost bead height of its lipids. The test widens the head-group side by a margin,
// the radius the lipid beads exclude. The leaflet's lipid-free parts stay open at every height:
// holes, the outside of its patches, the outside of the protein boundary and of the membrane's
// own rectangle.
struct LeafletSlab {
    float z_low = 0.0f;   // lower and upper bound before the margin
    float z_high = 0.0f;
    bool upper = true;     // the head-group plane is z_high (upper leaflet) or z_low (lower leaflet)
    std::vector<LeafletRegion> regions;
    LayoutRect rect;
    std::optional<LayoutBasis> basis;
    bool periodic_x = false;
    bool periodic_y = false;
    std::shared_ptr<const ProteinBoundaryGeometry> boundary;
    std::shared_ptr<const RegionLookup> lookup;  // the regions, binned
};

// The dry column of a membrane that keeps solvent out of its voids: the heights within its
// solvent exclusion half thickness of its mid-plane, over every leaflet's holes and the outside of
// the patches of a leaflet that has patches, with their periodic images.
struct DryVoid {
    float z_low = 0.0f;
    float z_high = 0.0f;
    std::vector<std::shared_ptr<const RegionLookup>> leaflets;
};

struct MembraneSlabs {
    std::vector<LeafletSlab> leaflets;
    std::vector<DryVoid> voids;
    // The cell's third vector when z is periodic: a slab near a box face continues past the
    // opposite face.
    std::optional<Triple> period_z;
};

// The slabs of every leaflet of every membrane whose lipids have beads; the error is the protein
// boundary's message.
std::variant<MembraneSlabs, std::string> membrane_solvent_slabs(const BuildRequest& request,
                                                                const LeafletProteins& proteins);
// The slabs before any protein file is read (at validation): a protein boundary given by its own
// centre and radius is known; a membrane with another boundary counts as holding lipids over its
// whole rectangle.
MembraneSlabs membrane_solvent_slabs_before_reading(const BuildRequest& request);
std::variant<MembraneSlabs, std::string> membrane_solvent_slabs(const BuildRequest& request,
                                                                const LeafletProteins* proteins);

// The zone's volume in nm^3: its box, or the volume of the system's cell.
double solvent_zone_volume_nm3(const BuildSystem& system, const SolventPolicy& policy);
// The volume (nm^3) of the zone that solvent may not enter for the membranes: every slab (its
// lipid-free parts given back) and every void that stays dry, each counted once where they meet.
// Measured column by column over the zone's plane extent, at most 1 A apart; the heights of each
// column are exact.
double membrane_excluded_volume_nm3(const BuildRequest& request, const MembraneSlabs& slabs, const SolventPolicy& policy);

// Whether a solvent candidate lies in some leaflet's slab, widened by `margin` on the head-group
// side, and off that leaflet's lipid-free parts.
bool candidate_in_membrane_slab(const MembraneSlabs& slabs, const Triple& candidate, float margin);

// ---- solvent candidates --------------------------------------------------------------------------

// Occupancy bins keyed by floor(position / bin size) per axis.
class OccupancyBins {
public:
    explicit OccupancyBins(float bin_size);
    void insert(const Triple& p);
    bool empty() const { return count_ == 0; }
    // Whether a stored point lies closer than sqrt(r2) to p (the 27 bins around p's bin). Polls
    // the cancellation check once per 4,096 queries, as the periodic grid does.
    bool any_within(const Triple& p, float r2) const;

private:
    struct Key {
        std::int32_t x, y, z;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    Key key_of(const Triple& p) const;
    float size_;
    std::size_t count_ = 0;
    std::unordered_map<Key, std::vector<Triple>, KeyHash> bins_;
    mutable quor_core::CancelPoll poll_{4096};
};

OccupancyBins occupied_position_bins(const std::vector<EmittedBead>& beads, float bin_size);
bool candidate_overlaps_occupied_for_system(const Triple& candidate, const OccupancyBins& bins,
                                            const std::vector<Triple>& list_a, const std::vector<Triple>& list_b,
                                            float r2, const SystemDistance& distance);
// Whether the candidate, or its image one period away along a periodic z, lies in a dry void.
bool candidate_in_unsolvated_membrane_void(const MembraneSlabs& slabs, const Triple& candidate);
bool point_inside_solvent_zone(const Triple& p, const BuildSystem& system, const SolventPolicy& policy);
// Outside every void that stays dry and outside every membrane slab.
bool outside_membranes(const MembraneSlabs& slabs, const SolventPolicy& policy,
                       const Triple& candidate);
// In the zone, outside every void that stays dry and outside every membrane slab.
bool solvent_candidate_allowed(const BuildRequest& request, const MembraneSlabs& slabs, const SolventPolicy& policy,
                               const Triple& candidate);
std::vector<Triple> solvent_candidates(const BuildRequest& request, const MembraneSlabs& slabs,
                                       const std::vector<EmittedBead>& beads, const SolventPolicy& policy,
                                       const std::vector<Triple>& offsets, float spacing);

// The candidate queue of one zone for a target count with the counters of its phases.
struct SolventQueue {
    std::vector<Triple> positions;
    std::uint64_t initial_candidate_count = 0;
    std::uint64_t squeeze_pass_count = 0;
    std::uint64_t squeezed_candidate_count = 0;
    std::uint64_t kick_attempt_count = 0;
    std::uint64_t kicked_inserted_count = 0;
    float min_grid_spacing_angstrom = 0.0f;
};
// The first lattice of a zone at its grid spacing: the points clear of the beads and outside the
// membranes, in lattice order, with the room each stands for (a share of the lattice's cell, cut
// at the room's edges), and the room of the points dropped for a membrane's bead too close: the
// water counted for the zone leaves that room out, as no position may take it, so the water
// beyond the head groups is at the open water's density whatever the height of the box.
struct SolventLattice {
    std::vector<Triple> kept;
    std::vector<double> kept_room;  // filled when `weighted`
    // The room of each kept point in lattice steps from it: (low, high) along each step.
    std::vector<std::array<float, 6>> kept_reach;
    std::array<Triple, 3> steps{};
    bool weighted = false;          // the lattice is whole (a box or a sound cell)
    double membrane_clearance_volume_nm3 = 0.0;
};
SolventLattice solvent_lattice(const BuildRequest& request, const MembraneSlabs& slabs, const std::vector<EmittedBead>& beads,
                               const SolventPolicy& policy);
// The queue for `target` molecules; the first lattice is built here unless given.
SolventQueue build_solvent_queue(const BuildRequest& request, const MembraneSlabs& slabs,
                                 const std::vector<EmittedBead>& beads, const SolventPolicy& policy,
                                 std::uint64_t target, const SolventLattice* lattice = nullptr);

// ---- solvent and ion emission --------------------------------------------------------------------

std::vector<std::uint64_t> coarse_molarity_counts(const std::vector<std::pair<float, float>>& species, float volume_nm3,
                                                  float molarity);
std::vector<ResolvedIonSpecies> resolved_ion_species(const std::vector<IonComponent>& components,
                                                     const std::string& name, std::int32_t charge);
// The volume (nm^3) the solvent's molecules take as material, from each species' mapping ratio,
// molar mass and density: the volume the salt molarity counts its ions in.
double solvent_material_volume_nm3(const std::vector<ResolvedSolventSpecies>& species, const std::vector<std::uint64_t>& counts);
// Salt ions of each species of one sign at `molarity` in `volume_nm3`.
std::vector<std::uint64_t> salt_ion_counts(const std::vector<ResolvedIonSpecies>& species, float volume_nm3, float molarity);
void emit_simple_molecules(std::vector<EmittedBead>& beads, std::uint32_t& next_residue,
                           const std::vector<Triple>& queue, std::size_t& cursor, const std::string& molecule_name,
                           float charge, const std::string& atom_name, std::uint64_t count);

// The most molecules the queue of one zone can hold: its share `open_fraction` (the part of its
// volume outside the membranes) of the lattice points at the zone's grid spacing and of as many
// points as fit at the clash distance R (excluded radius plus buffer) from one another at the
// densest packing of spheres in the zone's extent grown by R. Every position beyond the lattice
// (squeezes, kicks, random candidates) keeps R from every other.
vorn_common::WorkCount solvent_zone_capacity(const BuildSystem& system, const SolventPolicy& policy, double open_fraction = 1.0);
// A count from the saturating conversions as a work count: the largest 64-bit count stands for
// one that overflowed, and stays past every budget when added to.
inline vorn_common::WorkCount molecule_work_count(std::uint64_t count) {
    return count == UINT64_MAX ? vorn_common::WorkCount::from_double(HUGE_VAL) : vorn_common::WorkCount(count);
}
// Lattice points of the zone at its grid spacing (the first phase of its queue).
vorn_common::WorkCount solvent_zone_grid_points(const BuildSystem& system, const SolventPolicy& policy);

// The solvent and ion policies of zone `zone` of the environment's solvent (its own policy when
// no zone is given): the zone's values where it gives them, the environment's otherwise.
SolventPolicy solvent_zone_policy(const SolventPolicy& base, std::optional<std::size_t> zone);
IonPolicy solvent_zone_ions(const IonPolicy& ions, const SolventPolicy& base, std::optional<std::size_t> zone);

// The request fields behind one zone's counts, named when the zone cannot hold them.
struct ZoneFields {
    std::string zone;      // "environment.solvent" or "environment.solvent.zones[1]"
    std::string molarity;  // the field that sets the solvent count
    std::string salt;      // the field that sets the salt count
};
ZoneFields solvent_zone_fields(const SolventPolicy& base, std::optional<std::size_t> zone);
// Molecules a zone is asked to hold: solvent, then salt ions, then counter-ions.
struct ZoneDemand {
    vorn_common::WorkCount solvent, salt, counterions;
};
// Nothing when the zone can hold its molecules; otherwise the refusal, naming the field whose
// molecules no longer fit, the counts, the zone's volume (and the part of it outside the
// membranes, `open_volume_nm3`) and its capacity.
std::optional<std::string> zone_demand_problem(const BuildSystem& system, const SolventPolicy& policy, const ZoneFields& fields,
                                               const ZoneDemand& demand, double open_volume_nm3);

std::variant<SolventEmission, std::string> emit_solvent_zone_and_ions(
    const BuildRequest& request, const MembraneSlabs& slabs, const SolventPolicy& solvent, const IonPolicy& ions, std::optional<float> net_charge,
    NeutralizationSummary& neutralization, std::vector<EmittedBead>& beads, std::uint32_t& next_residue,
    const ZoneFields& fields);

// Every zone of the environment in order (the environment's own policy when it lists none),
// outside the slabs of the membranes (their protein boundaries come from `proteins`).
std::variant<SolventEmission, std::string> emit_solvent_and_ions(const BuildRequest& request,
                                                                 const LeafletProteins& proteins,
                                                                 std::optional<float> net_charge,
                                                                 NeutralizationSummary& neutralization,
                                                                 std::vector<EmittedBead>& beads,
                                                                 std::uint32_t& next_residue);

}  // namespace vorn_membrane
