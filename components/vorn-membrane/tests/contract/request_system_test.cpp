// The system block of the build request: reading rules, writing, placement option rules, the box
// contract, box resolution and periodic axes.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "vorn_membrane/contract/request.hpp"

namespace contract_request_system_test {

namespace {
using namespace vorn_membrane;

// Gives the message of a failed read. The last return marks acceptance, which the closing check of
// ReadingErrors compares against.
std::string read_error(std::string_view text) {
    try {
        read_build_system(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Shorthand for building fixtures. It does not catch, so a fixture that fails to read ends its
// test with the reader's exception.
BuildSystem box(std::string_view json) { return read_build_system(json); }

TEST(BuildRequestSystem, ReadsWithDefaultsAndWritesEveryKey) {
    const auto s = box(R"({"box_size_angstrom": [100, 100, 80]})");
    EXPECT_EQ(s.force_field, "martini3");
    EXPECT_EQ(s.box_type, "orthorhombic");
    EXPECT_EQ(s.pbc, "xyz");
    EXPECT_FALSE(s.unit_cell_angstrom);
    EXPECT_FALSE(s.box_vectors_angstrom);
    EXPECT_EQ(s.placement.mode, "deterministic");
    EXPECT_EQ(s.placement.max_steps, 100u);
    const auto j = write_build_system(s);
    EXPECT_EQ(j.size(), 7u);
    EXPECT_TRUE(j["unit_cell_angstrom"].is_null());
    EXPECT_TRUE(j["box_vectors_angstrom"].is_null());
    EXPECT_EQ(j["placement"].size(), 8u);
    EXPECT_TRUE(j["placement"]["random_seed"].is_null());
    // The field is a float, and 0.01f widened to double is 0.009999999776482582. The writer passes
    // that value on without rounding, so comparing with the double 0.01 would fail.
    EXPECT_EQ(j["placement"]["push_tolerance_angstrom"].get<double>(), 0.009999999776482582);
    // Position 1 is just after the opening brace. box_size_angstrom sorts ahead of box_type and
    // box_vectors_angstrom, so finding it there shows sorted output.
    EXPECT_EQ(j.dump().find("\"box_size_angstrom\""), 1u);  // keys sorted
    // Written text reads back to the same record.
    const auto again = read_build_system(j.dump());
    EXPECT_EQ(write_build_system(again), j);

    const auto seeded = box(R"({"box_size_angstrom": [1, 2, 3], "placement": {"mode": "seeded", "random_seed": 7}})");
    EXPECT_EQ(seeded.placement.random_seed, 7u);
    EXPECT_FALSE(box(R"({"box_size_angstrom": [1, 2, 3], "placement": {"random_seed": null}})").placement.random_seed);
    // Four values in field order end with the box size. The unit cell, box vectors and placement
    // that would follow take their defaults.
    const auto arr = box(R"([ "martini2", "triclinic", "xy", [1, 2, 3] ])");
    EXPECT_EQ(arr.force_field, "martini2");
    EXPECT_EQ(arr.pbc, "xy");
    EXPECT_FLOAT_EQ(arr.box_size_angstrom[2], 3.0f);
}

TEST(BuildRequestSystem, ReadingErrors) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The empty array is reported as length 3 because force_field, box_type and pbc have defaults
    // and the box size at position 3 does not. A null placement is refused: the block may be
    // omitted, but it is not an optional value.
    const Case cases[] = {
        {"{}", "missing field `box_size_angstrom`"},
        {"[]", "invalid length 3, expected struct BuildSystem with 7 elements"},
        {R"({"box_size_angstrom": [1, 2, 3], "pbcs": "xyz"})",
         "unknown field `pbcs`, expected one of `force_field`, `box_type`, `pbc`, `box_size_angstrom`, "
         "`unit_cell_angstrom`, `box_vectors_angstrom`, `placement`"},
        {R"({"box_size_angstrom": [1, 2, 3], "pbc": "xy", "pbc": "x"})", "duplicate field `pbc`"},
        {R"({"box_size_angstrom": [1, 2, 3], "placement": {"seed": 1}})",
         "unknown field `seed`, expected one of `mode`, `candidate_source`, `random_seed`, `relaxation`, `max_steps`, "
         "`push_tolerance_angstrom`, `lipid_push_multiplier`, `edge_push_multiplier`"},
        {R"({"box_size_angstrom": [1, 2, 3], "placement": {"random_seed": -1}})", "invalid"},
        {R"({"box_size_angstrom": [1, 2, 3], "placement": null})", "invalid type"},
        {R"({"box_size_angstrom": [1, 2]})", "invalid length"},
    };
    for (const auto& c : cases) {
        const auto e = read_error(c.text);
        EXPECT_NE(e.find(c.message), std::string::npos) << c.text << " -> " << e;
        EXPECT_NE(e.find(" at line "), std::string::npos) << e;
    }
    // The counterpart to the null placement row: the unit cell is optional, so null is accepted
    // and means unset.
    EXPECT_EQ(read_error(R"({"box_size_angstrom": [1, 2, 3], "unit_cell_angstrom": null})"), "");
}

TEST(BuildRequestSystem, PlacementRulesInOrder) {
    struct Case {
        const char* placement;
        const char* message;  // empty: accepted
    };
    // The validator returns one message, so the order of its checks is part of the contract: with
    // both mode and candidate_source wrong, the mode is named. Relaxation is on by default, which
    // is why max_steps 0 fails alone but passes with relaxation false. The push tolerance must be
    // above zero, while the two multipliers are refused only when negative.
    const Case cases[] = {
        {"{}", ""},
        {R"({"mode": "random"})", "system.placement.mode must be deterministic or seeded"},
        {R"({"mode": "random", "candidate_source": "x"})", "system.placement.mode must be deterministic or seeded"},
        {R"({"candidate_source": "x"})", "system.placement.candidate_source must be grid or random"},
        {R"({"mode": "seeded"})", "system.placement.random_seed is required when system.placement.mode is seeded"},
        {R"({"candidate_source": "random"})", "system.placement.candidate_source random requires system.placement.mode seeded"},
        {R"({"mode": "seeded", "random_seed": 1, "candidate_source": "random"})", ""},
        {R"({"max_steps": 0})", "system.placement.max_steps must be > 0 when relaxation is enabled"},
        {R"({"max_steps": 0, "relaxation": false})", ""},
        {R"({"push_tolerance_angstrom": 0})", "system.placement.push_tolerance_angstrom must be > 0"},
        {R"({"lipid_push_multiplier": -0.1})", "system.placement.lipid_push_multiplier must be >= 0"},
        {R"({"edge_push_multiplier": -1})", "system.placement.edge_push_multiplier must be >= 0"},
    };
    for (const auto& c : cases) {
        // Reading must accept every row, bad values included, since the rules are applied only by
        // the validator on the next line.
        const auto p = read_placement_options(c.placement);
        EXPECT_EQ(validate_placement_options(p).value_or(""), c.message) << c.placement;
    }
    // A default-constructed record is already deterministic. The name follows from mode and source
    // without validation: no seed is set below, though the validator would demand one for seeded
    // mode.
    PlacementOptions p;
    EXPECT_EQ(placement_algorithm_name(p), "rectangular_grid_pair_edge_exclusion_relaxation");
    p.mode = "seeded";
    p.candidate_source = "random";
    EXPECT_EQ(placement_algorithm_name(p), "seeded_random_leaflet_candidates_pair_edge_exclusion_relaxation");
}

TEST(BuildRequestSystem, BoxContract) {
    struct Case {
        const char* extra;
        const char* message;  // empty: accepted
    };
    // A gamma of 0.00001 lies between 0 and 180, but its sine is about 1.7e-7, too small to divide
    // by. Angles of 60, 60 and 150 cannot close a cell, because 60 + 60 is less than 150. The
    // right-angle tolerance lies between 0.00009 and 0.001 degrees. A zero vector gets the length
    // message although the volume is zero too, so lengths are checked first; [10,0,0] and [20,0,0]
    // are parallel and reach the volume check. Rows without box_type are orthorhombic by default.
    const Case cases[] = {
        {R"("pbc": "XY")", "system.pbc must be one of xyz, xy, xz, yz, x, y, z, none"},
        {R"("pbc": "yx")", "system.pbc must be one of xyz, xy, xz, yz, x, y, z, none"},
        {R"("pbc": "none")", ""},
        {R"("box_type": "cubic")", "system.box_type must be orthorhombic or triclinic"},
        {R"("box_type": "triclinic", "unit_cell_angstrom": [10, 10, 10, 90, 90, 0.00001])",
         "system.unit_cell_angstrom gamma angle cannot define a stable unit cell"},
        {R"("box_type": "triclinic", "unit_cell_angstrom": [10, 10, 10, 180, 90, 90])",
         "system.unit_cell_angstrom angles must be finite and between 0 and 180 degrees"},
        {R"("box_type": "triclinic", "unit_cell_angstrom": [10, 0, 10, 90, 90, 90])",
         "system.unit_cell_angstrom lengths must be finite and > 0"},
        {R"("box_type": "triclinic", "unit_cell_angstrom": [10, 10, 10, 60, 60, 150])",
         "system.unit_cell_angstrom angles cannot define a non-zero volume"},
        {R"("unit_cell_angstrom": [10, 10, 10, 90, 90, 90.00009])", ""},
        {R"("unit_cell_angstrom": [10, 10, 10, 90, 90, 90.001])",
         "system.unit_cell_angstrom angles must be 90 for orthorhombic boxes"},
        {R"("box_vectors_angstrom": [[10,0,0],[0,10,0],[0,0,0]])",
         "system.box_vectors_angstrom vectors must have positive length"},
        {R"("box_vectors_angstrom": [[10,0,0],[20,0,0],[0,0,10]])",
         "system.box_vectors_angstrom vectors must define a non-zero volume"},
        {R"("box_type": "triclinic", "box_vectors_angstrom": [[10,0,0],[0.5,10,0],[0,0,10]])", ""},
        {R"("box_vectors_angstrom": [[10,0,0],[0.5,10,0],[0,0,10]])",
         "system.box_vectors_angstrom must be axis-aligned for orthorhombic boxes"},
        {R"("box_type": "triclinic")", ""},
    };
    for (const auto& c : cases) {
        // The box size is valid in every row, so a message can come only from the keys spliced in
        // after it.
        const auto s = box(std::string(R"({"box_size_angstrom": [10, 10, 10], )") + c.extra + "}");
        EXPECT_EQ(validate_box_contract(s).value_or(""), c.message) << c.extra;
    }
}

TEST(BuildRequestSystem, BoxResolutionAndPeriodicAxes) {
    // The result is a variant of summary or error text. std::get throws if the text is held, so an
    // unexpected refusal fails the test here.
    const auto plain = std::get<BuildBoxSummary>(resolved_box_metadata(box(R"({"box_size_angstrom": [100, 100, 80]})")));
    EXPECT_EQ(plain.box_vectors_angstrom[0], (Triple{100, 0, 0}));
    EXPECT_EQ(plain.box_vectors_angstrom[2], (Triple{0, 0, 80}));
    EXPECT_EQ(plain.unit_cell_angstrom, (std::array<float, 6>{100, 100, 80, 90, 90, 90}));

    // With a on the x axis and gamma 60, b is (20 cos 60, 20 sin 60), about (10, 17.32), and c
    // stays on z at 30. The box size of 1 has no effect once a cell is given.
    const auto cell = std::get<BuildBoxSummary>(resolved_box_metadata(
        box(R"({"box_size_angstrom": [1, 1, 1], "box_type": "triclinic", "unit_cell_angstrom": [10, 20, 30, 90, 90, 60]})")));
    EXPECT_FLOAT_EQ(cell.box_vectors_angstrom[1][0], 10.0f);
    EXPECT_NEAR(cell.box_vectors_angstrom[1][1], 20.0f * std::sqrt(3.0f) / 2.0f, 1e-4);
    EXPECT_NEAR(cell.box_vectors_angstrom[2][2], 30.0f, 1e-4);
    EXPECT_EQ(cell.unit_cell_angstrom[5], 60.0f);

    // The opposite direction: b = (10,10,0) has length sqrt(200), and its angle to a has cosine
    // 100 / (10 * 14.14) = 0.707, so gamma is 45 degrees.
    const auto vec = std::get<BuildBoxSummary>(resolved_box_metadata(
        box(R"({"box_size_angstrom": [1, 1, 1], "box_type": "triclinic", "box_vectors_angstrom": [[10,0,0],[10,10,0],[0,0,5]]})")));
    EXPECT_FLOAT_EQ(vec.unit_cell_angstrom[1], std::sqrt(200.0f));
    EXPECT_NEAR(vec.unit_cell_angstrom[5], 45.0f, 1e-4);
    EXPECT_NEAR(vec.unit_cell_angstrom[3], 90.0f, 1e-4);

    // When both forms are given, each is kept as supplied and neither is derived from the other,
    // so the summary can hold a cell length of 1 beside a vector of 5.
    const auto both = std::get<BuildBoxSummary>(resolved_box_metadata(box(
        R"({"box_size_angstrom": [1, 1, 1], "unit_cell_angstrom": [1, 2, 3, 90, 90, 90], "box_vectors_angstrom": [[5,0,0],[0,5,0],[0,0,5]]})")));
    EXPECT_EQ(both.unit_cell_angstrom[0], 1.0f);
    EXPECT_EQ(both.box_vectors_angstrom[0][0], 5.0f);

    // A zero box size reads without error and is refused during resolution, as returned text and
    // not as an exception.
    const auto bad = resolved_box_metadata(box(R"({"box_size_angstrom": [0, 1, 1]})"));
    EXPECT_EQ(std::get<std::string>(bad), "box vectors must have positive length");

    EXPECT_EQ(pbc_axes("none"), (std::array<bool, 3>{false, false, false}));
    // The slots stand for x, y and z in that order, so xz sets the first and third.
    EXPECT_EQ(pbc_axes("xz"), (std::array<bool, 3>{true, false, true}));
    EXPECT_EQ(pbc_axes(""), (std::array<bool, 3>{false, false, false}));
    EXPECT_EQ(pbc_axes("xyz"), (std::array<bool, 3>{true, true, true}));
}

}  // namespace

}  // namespace contract_request_system_test
