// Neutralisation, placement diagnostics, solvent candidates and solvent and ion emission.

#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "vorn_membrane/solvent/fill.hpp"

namespace solvent_fill_test {

namespace {
using namespace vorn_membrane;

IonPolicy ions(const char* method = "add") {
    IonPolicy p;
    p.neutralize = true;
    p.salt_method = method;
    return p;
}

TEST(BuildNeutralization, PreliminarySummaries) {
    struct Case {
        const char* method;
        float charge;
        std::int32_t cation_q, anion_q;
        std::optional<std::string> counterion;
        std::uint64_t count;
        std::int64_t cation_delta, anion_delta;
        float residual;
    };
    const Case cases[] = {
        {"add", -7, 1, -1, "Na+", 7, 7, 0, 0},
        {"mean", 7, 1, -1, "Cl-", 7, -3, 4, 0},
        {"remove", -7, 1, -1, "Na+", 7, 0, -7, 0},
        {"add", -2.5f, 2, -1, "Na+", 2, 2, 0, 1.5f},
        {"add", 3, 1, 0, "Cl-", 0, 0, 0, 3},
        {"other", 4, 1, -1, "Cl-", 4, 0, 4, 0},
    };
    for (const Case& c : cases) {
        IonPolicy p = ions(c.method);
        p.cation_charge_e = c.cation_q;
        p.anion_charge_e = c.anion_q;
        const auto s = resolve_neutralization(p, c.charge);
        EXPECT_TRUE(s.enabled);
        EXPECT_EQ(s.salt_method, c.method);
        EXPECT_EQ(s.counterion, c.counterion) << c.method << " " << c.charge;
        EXPECT_EQ(s.counterion_count, c.count) << c.method << " " << c.charge;
        EXPECT_EQ(s.cation_delta, c.cation_delta) << c.method << " " << c.charge;
        EXPECT_EQ(s.anion_delta, c.anion_delta) << c.method << " " << c.charge;
        EXPECT_FLOAT_EQ(*s.residual_charge_e, c.residual) << c.method << " " << c.charge;
    }
    IonPolicy off = ions();
    off.neutralize = false;
    EXPECT_FLOAT_EQ(*resolve_neutralization(off, -3.5f).residual_charge_e, -3.5f);
    EXPECT_FALSE(resolve_neutralization(off, std::nullopt).residual_charge_e);
    EXPECT_FALSE(resolve_neutralization(ions(), std::nullopt).residual_charge_e);
    EXPECT_FLOAT_EQ(*resolve_neutralization(ions(), 0.0f).residual_charge_e, 0.0f);
    EXPECT_FALSE(resolve_neutralization(ions(), 0.0f).counterion);
}

TEST(BuildNeutralization, SolventStageDeltasAndApplication) {
    const std::vector<ResolvedIonSpecies> two{{"NA", "NA", "NA", 1.0f, 1}, {"K", "K", "K", 1.0f, 1}};
    const auto small = solvent_neutralization_deltas(ions(), two, {}, 5e-6f);
    EXPECT_FALSE(small.counterion);
    EXPECT_EQ(small.cation_delta, 0);
    const auto neg = solvent_neutralization_deltas(ions(), two, {}, -3.0f);
    EXPECT_EQ(neg.counterion, "NA");
    EXPECT_EQ(neg.cation_delta, 3);
    const auto pos = solvent_neutralization_deltas(ions(), two, {}, 2.0f);
    EXPECT_FALSE(pos.counterion);  // no anion species: the policy charge, no name
    EXPECT_EQ(pos.counterion_charge_e, -1);
    EXPECT_EQ(pos.anion_delta, 2);

    std::vector<std::int64_t> counts{0, 0};
    apply_delta_to_ions(counts, two, 3);  // ties go to the later species
    EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2}));
    std::vector<std::int64_t> one{5};
    apply_delta_to_ions(one, {two[0]}, -7);
    EXPECT_EQ(one, (std::vector<std::int64_t>{-2}));
    std::vector<std::int64_t> over{6, 2};
    apply_delta_to_ions(over, two, -3);
    EXPECT_EQ(over, (std::vector<std::int64_t>{3, 2}));
}

EmittedBead bead(std::uint32_t residue, Triple p, float scale, const char* name = "B") {
    return {"RES", name, residue, 0.0f, p, scale};
}

TEST(BuildPlacementDiagnostics, PairsMarginsAndExamples) {
    BuildSystem s;
    s.box_size_angstrom = {100, 100, 100};
    s.pbc = "xy";
    const auto empty = placement_diagnostics(s, {});
    EXPECT_EQ(empty.bead_count, 0u);
    EXPECT_FALSE(empty.bounds_min_angstrom);
    EXPECT_FALSE(empty.min_inter_residue_distance_angstrom);
    EXPECT_EQ(empty.pbc_axes, (std::array<bool, 3>{true, true, false}));
    EXPECT_TRUE(empty.uses_minimum_image);

    const auto same = placement_diagnostics(s, {bead(1, {0, 0, 0}, 1), bead(1, {1, 0, 0}, 1)});
    EXPECT_FALSE(same.min_inter_residue_distance_angstrom);
    EXPECT_EQ(same.distinct_residue_count, 1u);

    const auto clash = placement_diagnostics(s, {bead(1, {0, 0, 0}, 1, "L"), bead(2, {5, 0, 0}, 1, "R")});
    EXPECT_EQ(clash.exclusion_violation_count, 1u);
    ASSERT_EQ(clash.exclusion_violation_examples.size(), 1u);
    EXPECT_EQ(clash.exclusion_violation_examples[0].left_atom_name, "L");
    EXPECT_NEAR(clash.exclusion_violation_examples[0].margin_angstrom, -0.28f, 1e-5f);
    EXPECT_FLOAT_EQ(clash.exclusion_violation_examples[0].exclusion_distance_angstrom, 5.28f);

    const auto close = placement_diagnostics(s, {bead(1, {0, 0, 0}, 1), bead(2, {5.2795f, 0, 0}, 1)});
    EXPECT_EQ(close.exclusion_violation_count, 0u);
    EXPECT_NEAR(*close.min_exclusion_margin_angstrom, -0.0005f, 1e-5f);

    const auto water = placement_diagnostics(s, {bead(1, {0, 0, 0}, 0), bead(2, {1, 0, 0}, 0)});
    EXPECT_FLOAT_EQ(*water.min_inter_residue_distance_angstrom, 1.0f);
    EXPECT_FALSE(water.min_exclusion_margin_angstrom);
    EXPECT_EQ(water.excluded_bead_count, 0u);

    // Across the periodic x edge the pair is 2 apart: a lipid-protein clash (7.92).
    const auto wrapped = placement_diagnostics(s, {bead(1, {-49, 0, 0}, 1), bead(2, {49, 0, 0}, 2)});
    EXPECT_FLOAT_EQ(*wrapped.min_inter_residue_distance_angstrom, 2.0f);
    EXPECT_NEAR(wrapped.exclusion_violation_examples.at(0).exclusion_distance_angstrom, 7.92f, 1e-5f);

    std::vector<EmittedBead> row;
    for (std::uint32_t i = 0; i < 11; ++i) row.push_back(bead(i + 1, {static_cast<float>(i) * 5.0f - 25.0f, 0, 0}, 1));
    const auto many = placement_diagnostics(s, row);
    EXPECT_EQ(many.exclusion_violation_count, 10u);
    ASSERT_EQ(many.exclusion_violation_examples.size(), 4u);
    EXPECT_EQ(many.exclusion_violation_examples[3].left_residue_id, 4);
    EXPECT_EQ(*many.bounds_min_angstrom, (Triple{-25, 0, 0}));
}

TEST(BuildPlacementDiagnostics, AlgorithmNames) {
    PlacementOptions p;
    p.mode = "seeded";
    p.candidate_source = "random";
    EXPECT_EQ(placement_algorithm_name(p), "seeded_random_leaflet_candidates_pair_edge_exclusion_relaxation");
    EXPECT_EQ(solvent_algorithm_name(p, false), "free_volume_count_deterministic_grid");
    p.random_seed = 3;
    EXPECT_EQ(solvent_algorithm_name(p, true), "multi_zone_free_volume_count_seeded_random");
    p.candidate_source = "grid";
    EXPECT_EQ(solvent_algorithm_name(p, false), "free_volume_count_seeded_grid");
    p.mode = "deterministic";
    EXPECT_EQ(solvent_algorithm_name(p, true), "multi_zone_free_volume_count_deterministic_grid");
    EXPECT_EQ(placement_algorithm_name(p), "rectangular_grid_pair_edge_exclusion_relaxation");
}

BuildRequest cube_request(float edge, const char* pbc = "xyz") {
    BuildRequest r;
    r.system.box_size_angstrom = {edge, edge, edge};
    r.system.pbc = pbc;
    r.environment.solvent.enabled = true;
    return r;
}

TEST(BuildSolventPlacement, LatticeClearanceAndVoids) {
    BuildRequest r = cube_request(10.0f, "none");
    const auto lattice = solvent_candidates(r, {}, {}, r.environment.solvent, {{0, 0, 0}}, 2.64f);
    ASSERT_EQ(lattice.size(), 27u);
    EXPECT_FLOAT_EQ(lattice[0][0], -3.68f);
    EXPECT_NEAR(lattice[1][0], -1.04f, 1e-5f);
    EXPECT_NEAR(lattice[2][0], 1.6f, 1e-5f);

    for (const char* pbc : {"none", "xyz"}) {
        BuildRequest big = cube_request(30.0f, pbc);
        const std::vector<EmittedBead> one{bead(1, {0, 0, 0}, 1)};
        const auto kept = solvent_candidates(big, {}, one, big.environment.solvent, {{0, 0, 0}}, 2.64f);
        EXPECT_FALSE(kept.empty());
        for (const Triple& c : kept) EXPECT_GE(c[0] * c[0] + c[1] * c[1] + c[2] * c[2], 4.64f * 4.64f) << pbc;
    }

    BuildRequest holes = cube_request(60.0f, "none");
    MembraneRequest m;
    m.solvate_voids = false;
    m.solvent_exclusion_half_thickness_angstrom = 20.0f;
    LeafletRequest l;
    l.regions.push_back({std::nullopt, "hole", RegionGeometry::circle({0, 0}, 10)});
    m.leaflets.push_back(l);
    holes.membranes.push_back(m);
    const auto void_at = [&](const Triple& c) {
        return candidate_in_unsolvated_membrane_void(membrane_solvent_slabs_before_reading(holes), c);
    };
    EXPECT_TRUE(void_at({0, 0, 10}));
    EXPECT_FALSE(void_at({0, 0, 25}));
    EXPECT_FALSE(void_at({15, 0, 0}));
    holes.membranes[0].leaflets[0].regions[0].role = "patch";
    EXPECT_TRUE(void_at({15, 0, 0}));
    EXPECT_FALSE(void_at({0, 0, 0}));

    // A hole across the periodic x face at 50, in a membrane about z = 40 whose dry column wraps
    // past the z face: the images on the far sides are dry as well.
    holes = cube_request(100.0f);
    holes.membranes.push_back(m);
    holes.membranes[0].center_z_angstrom = 40.0f;
    holes.membranes[0].leaflets[0].regions[0] = {std::nullopt, "hole", RegionGeometry::circle({45, 0}, 15)};
    struct Case {
        Triple p;
        bool dry;
    } cases[] = {
        {{40, 0, 40}, true},     // the hole's own side
        {{-45, 0, 40}, true},    // 55 across the x face
        {{-45, 0, -45}, true},   // and 55 across the z face
        {{-45, 5, -39}, false},  // 61 across the z face: past the half thickness
        {{-30, 0, 40}, false},   // 70: outside the hole
    };
    for (const auto& c : cases) EXPECT_EQ(void_at(c.p), c.dry) << c.p[0] << " " << c.p[1] << " " << c.p[2];
}

TEST(BuildSolventPlacement, MembraneSlabFromHeadGroupPlaneToHeadGroupPlane) {
    // POPC: head 18 Å from the mid-plane, so the slab runs from -18 to 18, widened by the 2.64 Å
    // bead radius; the upper leaflet has a hole, the lower one a patch.
    BuildRequest r = cube_request(100.0f);
    MembraneRequest m;
    m.name = "bilayer";
    m.center_z_angstrom = 40.0f;  // the upper head-group plane at 58 + 2.64 wraps past the face at 50
    LeafletRequest up, down;
    up.name = "up";
    up.side = "upper";
    up.composition.push_back({"POPC", 10, {}, {}, {}, {}});
    up.regions.push_back({std::nullopt, "hole", RegionGeometry::circle({20, 0}, 10)});
    down.name = "down";
    down.side = "lower";
    down.composition.push_back({"POPC", 10, {}, {}, {}, {}});
    down.regions.push_back({std::nullopt, "patch", RegionGeometry::circle({-20, 0}, 15)});
    m.leaflets = {up, down};
    r.membranes.push_back(m);
    const auto built = membrane_solvent_slabs(r, LeafletProteins{});
    ASSERT_TRUE(std::holds_alternative<MembraneSlabs>(built));
    const MembraneSlabs& slabs = std::get<MembraneSlabs>(built);
    ASSERT_EQ(slabs.leaflets.size(), 2u);
    EXPECT_FLOAT_EQ(slabs.leaflets[0].z_high, 58.0f);
    EXPECT_FLOAT_EQ(slabs.leaflets[1].z_low, 22.0f);
    const float margin = 2.64f;
    struct Case {
        Triple p;
        bool in_slab;
    } cases[] = {
        {{-20, 0, 40}, true},    // mid-plane, inside the patch, outside the hole
        {{-20, 0, 23}, true},    // lower head-group region
        {{-20, 0, 19.5f}, true},  // within the margin below the lower plane
        {{-20, 0, 19.0f}, false},  // past it
        {{20, 0, 45}, false},    // upper hole: the pore is open above the mid-plane
        {{20, 0, 35}, false},    // outside the lower patch: open as well
        {{-20, 0, -45}, true},   // -45 is 55 one period up: the upper leaflet's heads
        {{-20, 0, -39}, false},  // 61 one period up: past 58 + 2.64
        {{45, 45, 39}, false},   // outside the lower patch, below the mid-plane
        {{45, 45, 41}, true},    // above it: the upper leaflet's lipids
    };
    for (const auto& c : cases)
        EXPECT_EQ(candidate_in_membrane_slab(slabs, c.p, margin), c.in_slab) << c.p[0] << " " << c.p[1] << " " << c.p[2];
    // The lattice of the zone keeps none of its candidates in the slab.
    for (const Triple& c : solvent_candidates(r, slabs, {}, r.environment.solvent, {{0, 0, 0}}, 2.64f))
        EXPECT_FALSE(candidate_in_membrane_slab(slabs, c, margin));
}

TEST(BuildSolventPlacement, VolumeTheMembranesKeepFromTheSolvent) {
    // A POPC bilayer about z = 40 in a periodic 100 A cube: its slab runs 20.64 A to each side
    // (head-group plane at 18 A plus the bead radius), across the face at 50.
    BuildRequest r = cube_request(100.0f);
    MembraneRequest m;
    m.name = "bilayer";
    m.center_z_angstrom = 40.0f;
    LeafletRequest up, down;
    up.name = "up";
    up.side = "upper";
    up.composition.push_back({"POPC", 10, {}, {}, {}, {}});
    down = up;
    down.name = "down";
    down.side = "lower";
    m.leaflets = {up, down};
    r.membranes.push_back(m);
    const auto slabs = [&] { return std::get<MembraneSlabs>(membrane_solvent_slabs(r, LeafletProteins{})); };
    const SolventPolicy& whole = r.environment.solvent;
    EXPECT_NEAR(membrane_excluded_volume_nm3(r, slabs(), whole), 100 * 100 * 41.28 * 1e-3, 1e-3);
    // A zone from 50 to 70 A holds the slab's part past the face, 10.64 A of it.
    SolventPolicy zone = whole;
    zone.box_size_angstrom = Triple{100, 100, 20};
    zone.center_angstrom = Triple{0, 0, 60};
    EXPECT_NEAR(membrane_excluded_volume_nm3(r, slabs(), zone), 100 * 100 * 10.64 * 1e-3, 1e-3);
    // A hole of radius 10 in the upper leaflet gives its column of 20.64 A back.
    r.membranes[0].leaflets[0].regions.push_back({std::nullopt, "hole", RegionGeometry::circle({0, 0}, 10)});
    const double hole = 3.14159265 * 100 * 20.64 * 1e-3;
    EXPECT_NEAR(membrane_excluded_volume_nm3(r, slabs(), whole), 412.8 - hole, 0.02 * hole);
    // With its voids kept dry the hole stays closed within the half thickness (default 20 A) of
    // the mid-plane, here moved to the box centre.
    r.membranes[0].solvate_voids = false;
    r.membranes[0].center_z_angstrom = 0.0f;
    const double dry = 3.14159265 * 100 * (r.membranes[0].solvent_exclusion_half_thickness_angstrom - 0.0) * 1e-3;
    EXPECT_NEAR(membrane_excluded_volume_nm3(r, slabs(), whole), 412.8 - hole + dry, 0.02 * hole);
    EXPECT_NEAR(solvent_zone_volume_nm3(r.system, zone), 200.0, 1e-6);
    // A skewed cell counts its own volume, not its bounding box's.
    r.system.box_vectors_angstrom = CellVectors{Triple{100, 0, 0}, Triple{50, 86.6f, 0}, Triple{0, 0, 100}};
    EXPECT_NEAR(solvent_zone_volume_nm3(r.system, whole), 866.0, 0.01);
}

TEST(BuildSolventPlacement, QueuePhasesAndSeeds) {
    BuildRequest r = cube_request(20.0f, "none");
    r.system.placement.mode = "seeded";
    r.system.placement.random_seed = 11;
    r.system.placement.candidate_source = "random";
    EXPECT_EQ(build_solvent_queue(r, {}, {}, r.environment.solvent, 0).initial_candidate_count, 0u);
    const auto a = build_solvent_queue(r, {}, {}, r.environment.solvent, 20);
    EXPECT_EQ(a.positions.size(), 20u);
    EXPECT_EQ(a.positions, build_solvent_queue(r, {}, {}, r.environment.solvent, 20).positions);
    for (std::size_t i = 0; i < a.positions.size(); ++i)
        for (std::size_t j = i + 1; j < a.positions.size(); ++j) {
            float d2 = 0;
            for (int k = 0; k < 3; ++k) d2 += (a.positions[i][k] - a.positions[j][k]) * (a.positions[i][k] - a.positions[j][k]);
            EXPECT_GE(d2, 4.64f * 4.64f);
        }
    r.system.placement.random_seed = 12;
    EXPECT_NE(a.positions, build_solvent_queue(r, {}, {}, r.environment.solvent, 20).positions);

    // Deterministic grid short of its target: squeeze passes run, never kicks.
    BuildRequest d = cube_request(20.0f, "none");
    const auto squeezed = build_solvent_queue(d, {}, {}, d.environment.solvent, 500);
    EXPECT_EQ(squeezed.initial_candidate_count, 343u);
    EXPECT_EQ(squeezed.squeeze_pass_count, 8u);
    EXPECT_EQ(squeezed.kick_attempt_count, 0u);
    EXPECT_LT(squeezed.min_grid_spacing_angstrom, 2.64f * 0.3f);
    // The deterministic queue comes in one fixed mixed order, not plane by plane from the bottom:
    // the first tenth reaches the top half of the cube.
    EXPECT_EQ(squeezed.positions, build_solvent_queue(d, {}, {}, d.environment.solvent, 500).positions);
    EXPECT_NE(squeezed.positions[0], (Triple{-8.68f, -8.68f, -8.68f}));
    std::size_t upper = 0;
    for (std::size_t i = 0; i < 50; ++i) upper += squeezed.positions[i][2] > 0.0f;
    EXPECT_GT(upper, 15u);
}

TEST(BuildSolventEmission, WaterAndSaltCountsOfAnEmptyCube) {
    BuildRequest r = cube_request(100.0f);
    std::vector<EmittedBead> beads;
    std::uint32_t next = 1;
    NeutralizationSummary n = resolve_neutralization(r.environment.ions, std::nullopt);
    const auto out = emit_solvent_and_ions(r, {}, std::nullopt, n, beads, next);
    ASSERT_TRUE(std::holds_alternative<SolventEmission>(out)) << std::get<std::string>(out);
    const auto& e = std::get<SolventEmission>(out);
    EXPECT_EQ(e.solvent_counts.at("W"), 8365u);
    EXPECT_EQ(e.solvent_counts.at("NA"), 91u);
    EXPECT_EQ(e.solvent_counts.at("CL"), 91u);
    EXPECT_NEAR(e.summary.solvent_material_volume_nm3, 1004.28f, 0.01f);
    EXPECT_EQ(e.summary.inserted_count, 8547u);
    EXPECT_EQ(e.summary.algorithm, "free_volume_count_deterministic_grid");
    EXPECT_EQ(next, 8548u);
    EXPECT_EQ(beads.size(), 8547u);
    EXPECT_EQ(beads.front().residue_name, "W");
    EXPECT_EQ(beads.back().residue_id, 8547u);
    EXPECT_FLOAT_EQ(e.neutralization_input_charge_e, 0.0f);
    const auto diag = placement_diagnostics(r.system, beads);
    // Lattice candidates keep the grid spacing between each other, not the clearance radius.
    EXPECT_NEAR(*diag.min_inter_residue_distance_angstrom, 2.64f, 1e-3f);
    EXPECT_EQ(diag.exclusion_violation_count, 0u);
}

TEST(BuildSolventEmission, NeutralisesAndMergesZones) {
    BuildRequest r = cube_request(60.0f);
    r.environment.ions.neutralize = true;
    std::vector<EmittedBead> beads;
    std::uint32_t next = 1;
    NeutralizationSummary n = resolve_neutralization(r.environment.ions, -7.0f);
    const auto one = emit_solvent_and_ions(r, {}, -7.0f, n, beads, next);
    ASSERT_TRUE(std::holds_alternative<SolventEmission>(one));
    float total = -7.0f;
    for (const auto& b : beads) total += b.charge_e;
    EXPECT_NEAR(total, 0.0f, 1e-4f);
    EXPECT_EQ(n.counterion, "Na+");
    EXPECT_EQ(n.cation_delta, 7);
    EXPECT_FLOAT_EQ(*n.residual_charge_e, 0.0f);

    // Two slab zones: sums, the smaller spacing, only the first neutralises.
    BuildRequest z = cube_request(60.0f);
    z.environment.ions.neutralize = true;
    SolventZone top, bottom;
    top.box_size_angstrom = Triple{60, 60, 20};
    top.center_angstrom = Triple{0, 0, 20};
    bottom.box_size_angstrom = Triple{60, 60, 20};
    bottom.center_angstrom = Triple{0, 0, -20};
    bottom.salt_molarity_mol_l = 0.0f;
    z.environment.solvent.zones = {top, bottom};
    std::vector<EmittedBead> zb;
    std::uint32_t zn = 1;
    NeutralizationSummary zs = resolve_neutralization(z.environment.ions, 3.0f);
    const auto merged = emit_solvent_and_ions(z, {}, 3.0f, zs, zb, zn);
    ASSERT_TRUE(std::holds_alternative<SolventEmission>(merged)) << std::get<std::string>(merged);
    const auto& m = std::get<SolventEmission>(merged);
    EXPECT_EQ(m.summary.algorithm, "multi_zone_free_volume_count_deterministic_grid");
    EXPECT_NEAR(m.summary.box_volume_nm3, 144.0f, 1e-3f);
    EXPECT_EQ(zs.anion_delta, 3);
    float ztotal = 3.0f;
    for (const auto& b : zb) ztotal += b.charge_e;
    EXPECT_NEAR(ztotal, 0.0f, 1e-4f);
    std::set<std::uint32_t> ids;
    for (const auto& b : zb) ids.insert(b.residue_id);
    EXPECT_EQ(ids.size(), zb.size());
    EXPECT_EQ(m.summary.inserted_count, zb.size());
}

TEST(BuildSolventEmission, ShortQueueFailsWithBothNumbers) {
    // 28 molecules fit the zone's capacity, but a bead at the centre clears most of the lattice.
    BuildRequest r = cube_request(10.0f);
    r.environment.solvent.molarity_mol_l = 200.0f;
    std::vector<EmittedBead> beads{bead(1, {0, 0, 0}, 1)};
    std::uint32_t next = 2;
    NeutralizationSummary n;
    const auto out = emit_solvent_and_ions(r, {}, std::nullopt, n, beads, next);
    ASSERT_TRUE(std::holds_alternative<std::string>(out));
    EXPECT_NE(std::get<std::string>(out).find("valid grid points but needs 28 molecules"), std::string::npos) << std::get<std::string>(out);
    EXPECT_EQ(beads.size(), 1u);
    EXPECT_EQ(next, 2u);
}

TEST(BuildSolventEmission, CountsPastTheZoneCapacityAreRefusedBeforeAnyQueue) {
    // The zone's capacity is its 27 lattice points plus the spheres of the 4.64 A clash distance
    // that fit its extent grown by that distance. Each count is refused under the field that
    // pushed the total past it, before any position is looked for.
    struct Case {
        float molarity, salt;
        bool neutralize;
        float charge;
        const char* message;
    };
    const Case cases[] = {
        {2000.0f, 0.0f, false, 0.0f,
         "environment.solvent.molarity_mol_l: environment.solvent would hold 301 solvent molecules in 1 nm^3 (10 x 10 x 10 A), "
         "more than the 72 it can hold at grid_spacing_angstrom 2.64 and a clash distance of 4.64 A"},
        {55.56f, 1e18f, false, 0.0f,
         "environment.ions.salt_molarity_mol_l: environment.solvent would hold "},
        {55.56f, 0.0f, true, -1e9f,
         "environment.ions.neutralize: environment.solvent would hold 1000000008 solvent molecules, salt ions and counter-ions in 1 "
         "nm^3 (10 x 10 x 10 A), more than the 72"},
    };
    for (const auto& c : cases) {
        BuildRequest r = cube_request(10.0f);
        r.environment.solvent.molarity_mol_l = c.molarity;
        r.environment.ions.salt_molarity_mol_l = c.salt;
        r.environment.ions.neutralize = c.neutralize;
        std::vector<EmittedBead> beads;
        std::uint32_t next = 1;
        NeutralizationSummary n = resolve_neutralization(r.environment.ions, c.charge);
        const auto out = emit_solvent_and_ions(r, {}, c.charge, n, beads, next);
        ASSERT_TRUE(std::holds_alternative<std::string>(out)) << c.message;
        EXPECT_EQ(std::get<std::string>(out).rfind(c.message, 0), 0u) << std::get<std::string>(out);
        EXPECT_TRUE(beads.empty());
    }
}

TEST(BuildSolventEmission, MolarityCountsAndIonSpecies) {
    EXPECT_EQ(coarse_molarity_counts({{1.0f, 4.0f}}, 100.0f, 55.56f), (std::vector<std::uint64_t>{836}));
    EXPECT_EQ(coarse_molarity_counts({{1.0f, 4.0f}}, 100.0f, 0.0f), (std::vector<std::uint64_t>{0}));
    const auto split = coarse_molarity_counts({{1.0f, 1.0f}, {2.0f, 1.0f}}, 100.0f, 1.0f);
    EXPECT_EQ(split[0], 20u);  // 0.3333 * 60.22
    EXPECT_EQ(split[1], 40u);
    const auto na = resolved_ion_species({}, "Na-", 1);
    EXPECT_EQ(na[0].molecule_name, "NA");
    EXPECT_EQ(na[0].charge_e, 1);
    // Not in the library: names from the fallback atom name, the component's own charge.
    const auto ca = resolved_ion_species({{"Ca2+", 1.0f, 2}}, "", 0);
    EXPECT_EQ(ca[0].molecule_name, "CA2");
    EXPECT_EQ(ca[0].charge_e, 2);
}

}  // namespace

namespace {

// Beads scattered by a fixed stream, residues of three beads, scales 0, 1 and 2.
std::vector<EmittedBead> scattered(std::size_t n, float edge, std::uint64_t seed) {
    SeededStream s(seed, "test", "beads", n);
    std::vector<EmittedBead> out;
    for (std::size_t i = 0; i < n; ++i) {
        Triple p{};
        for (float& x : p) x = static_cast<float>(s.unit() - 0.5) * edge;
        out.push_back({"R", "B", static_cast<std::uint32_t>(i / 3 + 1), 0.0f, p, static_cast<float>(i % 3)});
    }
    return out;
}

TEST(BuildPlacementDiagnostics, CellSearchMatchesTheWholeScan) {
    // Boxes of 40 A hold several cells; boxes of 14 A fewer than three along each periodic axis,
    // so the cells around a bead repeat; a sparse box of 400 A holds its nearest pair farther
    // than the first cut-off; one bead at a position that is not a finite number.
    for (const float edge : {40.0f, 14.0f, 400.0f})
    for (const char* pbc : {"xyz", "xy", "none"}) {
        for (const bool skewed : {false, true}) {
            BuildSystem s;
            s.box_size_angstrom = {edge, edge, edge};
            s.pbc = pbc;
            if (skewed) s.box_vectors_angstrom = CellVectors{Triple{edge, 0, 0}, Triple{0.3f * edge, 0.95f * edge, 0}, Triple{0, 0.125f * edge, edge}};
            auto beads = scattered(edge > 100.0f ? 60 : 600, edge, skewed ? 5 : 6);
            if (edge < 20.0f) beads[7].position_angstrom[1] = std::nanf("");
            const auto d = placement_diagnostics(s, beads);
            std::uint64_t violations = 0;
            float min_distance = 1e30f, min_margin = 1e30f;
            std::vector<std::pair<std::uint32_t, std::uint32_t>> first;
            for (std::size_t i = 0; i < beads.size(); ++i)
                for (std::size_t j = i + 1; j < beads.size(); ++j) {
                    if (beads[i].residue_id == beads[j].residue_id) continue;
                    const float dist = std::sqrt(squared_distance3_for_system(beads[i].position_angstrom,
                                                                              beads[j].position_angstrom, s));
                    if (!std::isnan(dist)) min_distance = std::fmin(min_distance, dist);
                    const float e = 2.64f * (beads[i].exclusion_scale + beads[j].exclusion_scale);
                    if (e <= 0.0f) continue;
                    if (!std::isnan(dist)) min_margin = std::fmin(min_margin, dist - e);
                    if (dist - e < -0.001f) {
                        ++violations;
                        if (first.size() < 4) first.emplace_back(i, j);
                    }
                }
            const std::string label = std::to_string(edge) + " " + pbc + (skewed ? " skewed" : "");
            EXPECT_EQ(d.exclusion_violation_count, violations) << label;
            EXPECT_FLOAT_EQ(*d.min_inter_residue_distance_angstrom, min_distance) << label;
            EXPECT_FLOAT_EQ(*d.min_exclusion_margin_angstrom, min_margin) << label;
            ASSERT_EQ(d.exclusion_violation_examples.size(), first.size()) << label;
            for (std::size_t k = 0; k < first.size(); ++k) {
                EXPECT_EQ(d.exclusion_violation_examples[k].left_position_angstrom,
                          beads[first[k].first].position_angstrom) << label;
                EXPECT_EQ(d.exclusion_violation_examples[k].right_position_angstrom,
                          beads[first[k].second].position_angstrom) << label;
            }
        }
    }
}

TEST(BuildSolventPlacement, PeriodicClearanceSeesImagesAcrossFaces) {
    for (const bool skewed : {false, true}) {
        BuildRequest r = cube_request(30.0f, "xyz");
        if (skewed) r.system.box_vectors_angstrom = CellVectors{Triple{30, 0, 0}, Triple{9, 29, 0}, Triple{0, 4, 30}};
        const auto beads = scattered(40, 30.0f, 9);
        const auto kept = solvent_candidates(r, {}, beads, r.environment.solvent, {{0, 0, 0}}, 2.64f);
        const auto all = solvent_candidates(r, {}, {}, r.environment.solvent, {{0, 0, 0}}, 2.64f);
        std::size_t clear = 0;
        for (const Triple& c : all) {
            bool free = true;
            for (const auto& b : beads)
                free = free && squared_distance3_for_system(c, b.position_angstrom, r.system) >= 4.64f * 4.64f;
            clear += free;
        }
        EXPECT_EQ(kept.size(), clear) << skewed;
        EXPECT_LT(kept.size(), all.size());
    }
}

}  // namespace

}  // namespace solvent_fill_test
