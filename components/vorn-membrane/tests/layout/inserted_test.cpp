// Inserted components: molecule definition documents, the charge of one copy with its source, the
// molecule counts and the body rotation.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_membrane/layout/inserted.hpp"
#include "vorn_membrane/geometry/math3d.hpp"

namespace layout_inserted_test {

namespace {
using namespace vorn_membrane;
namespace fs = std::filesystem;

// Gives a test its own scratch directory for the JSON, topology and structure files that the
// loaders read from disk. The process id in the name keeps test binaries running at the same time
// apart. Tests within one process reuse the name, which works because TearDown deletes the
// directory before the next SetUp creates it again.
class BuildInserted : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vorn_cg_inserted_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Writes the text and returns the full path. The temporary stream is destroyed at the end of
    // its statement, so the content is flushed and closed before a loader opens the path. Reusing
    // a name replaces the earlier content.
    std::string file(const std::string& name, const std::string& text) {
        const auto p = (dir_ / name).string();
        std::ofstream(p) << text;
        return p;
    }
    // Turns a load into a comparable string: the message of the exception, or an empty string when
    // the definition loads. The path differs from run to run, so its first occurrence becomes {}
    // and expected messages can be written as constants. Messages without a path come back
    // unchanged.
    std::string load_error(const std::string& text) {
        const auto p = file("def.json", text);
        try {
            load_molecule_definition(p);
        } catch (const std::exception& e) {
            std::string m = e.what();
            const auto at = m.find(p);
            return at == std::string::npos ? m : m.replace(at, p.size(), "{}");
        }
        return "";
    }
    fs::path dir_;
};

// A JSON fragment without its outer braces, so that a case can append bonds, angles or dihedrals
// and close the object itself. It holds three beads, so 2 is the last valid index and 3 the first
// invalid one.
constexpr const char* kTwoBeads = R"("beads": [{"name": "A", "charge_e": 0.5}, {"name": "B", "charge_e": 0.5}, {"name": "C"}])";

TEST_F(BuildInserted, DefinitionLoaderMessages) {
    // Each case breaks one rule, and the expected text also pins which check comes first. Indices
    // [5, 5] are both repeated and beyond the three beads, yet the repeat is what gets reported.
    // The second bond of the range case shows that the message carries the position of the
    // offending entry. An angle of exactly 180 is refused, so the upper bound is exclusive.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "molecule definition must contain at least one bead"},
        {R"({"schema_version": "v2", "beads": [{"name": "A"}]})", "molecule definition {} schema_version must be vorn-cg.molecule_definition.v1"},
        {R"({"beads": [{"name": "A"}], "residues": [{"beads": [{"name": "A"}]}]})",
         "molecule definition cannot contain both top-level beads and residues"},
        {R"({"beads": [{"name": "  "}]})", "molecule definition {} beads[0].name must not be empty"},
        {std::string("{") + kTwoBeads + R"(, "bonds": [{"bead_indices": [5, 5]}]})",
         "molecule definition {} bonds[0].bead_indices must reference two distinct beads"},
        {std::string("{") + kTwoBeads + R"(, "bonds": [{"bead_indices": [0, 1]}, {"bead_indices": [1, 3]}]})",
         "molecule definition {} bonds[1].bead_indices out of range for 3 beads"},
        {std::string("{") + kTwoBeads + R"(, "bonds": [{"bead_indices": [0, 1], "length_nm": 0}]})",
         "molecule definition {} bonds[0].length_nm must be finite and > 0"},
        {std::string("{") + kTwoBeads + R"(, "angles": [{"bead_indices": [0, 1, 2], "angle_degrees": 180}]})",
         "molecule definition {} angles[0].angle_degrees must be finite and between 0 and 180"},
        {std::string("{") + kTwoBeads + R"(, "dihedrals": [{"bead_indices": [0, 1, 2, 0]}]})",
         "molecule definition {} dihedrals[0].bead_indices must reference four distinct beads"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(load_error(text), message) << text;
    // Reader faults: the wrong count of indices, a residue without beads, an unknown key.
    EXPECT_NE(load_error(std::string("{") + kTwoBeads + R"(, "bonds": [{"bead_indices": [0]}]})").find("failed to parse molecule definition {}: invalid length 1"),
              std::string::npos);
    // Leaving the key out is an error, whereas an empty beads list in a residue is accepted, as
    // the residue test below relies on.
    EXPECT_NE(load_error(R"({"residues": [{"name": "R"}]})").find("missing field `beads`"), std::string::npos);
    EXPECT_NE(load_error(R"({"bead": []})").find("unknown field `bead`"), std::string::npos);
    // An angle of 179.9 and a force of -0.0 both pass, so the loader gets as far as the dihedral.
    // Its four indices are distinct, which leaves index 3 against three beads as the reported
    // error.
    EXPECT_EQ(load_error(std::string("{") + kTwoBeads + R"(, "angles": [{"bead_indices": [0, 1, 2], "angle_degrees": 179.9,
              "force_kj_mol_rad2": -0.0}], "dihedrals": [{"bead_indices": [0, 1, 2, 3]}]})"),
              "molecule definition {} dihedrals[0].bead_indices out of range for 3 beads");
}

// Bond indices count through the joined bead list, not within one residue. The empty middle
// residue adds nothing, so B gets index 1 and the bond [0, 1] links the first and third residues.
// A bond without a length leaves the optional unset.
TEST_F(BuildInserted, ResiduesConcatenateAndIndicesSpanThem) {
    const auto p = file("res.json", R"({"name": "DIM", "residues": [{"beads": [{"name": "A"}]}, {"beads": []}, {"beads": [{"name": "B"}]}],
                                       "bonds": [{"bead_indices": [0, 1]}]})");
    const auto d = load_molecule_definition(p);
    const auto beads = molecule_definition_beads(d);
    ASSERT_EQ(beads.size(), 2u);
    EXPECT_EQ(beads[1].name, "B");
    EXPECT_FALSE(d.bonds[0].length_nm);
}

struct ChargeOutcome {
    std::optional<float> per_copy;
    std::string source;
    std::size_t sources;
};

// Runs the charge step on fresh vectors, so entry 0 belongs to this component. On the way it
// checks two rules for every caller: both output lists carry the same per-copy charge, and a known
// charge gives a total of count times that value. An unknown charge skips the total.
ChargeOutcome charge_of(const InsertedComponent& c) {
    std::vector<ComponentChargeSummary> summaries;
    std::vector<vorn_common::ComponentCharge> charges;
    std::vector<std::string> sources;
    append_inserted_charge(c, summaries, charges, sources);
    EXPECT_EQ(charges.at(0).net_charge_e, summaries.at(0).per_instance_net_charge_e);
    if (summaries[0].per_instance_net_charge_e) {
        EXPECT_EQ(*summaries[0].total_charge_e, static_cast<float>(c.count) * *summaries[0].per_instance_net_charge_e);
    }
    return {summaries[0].per_instance_net_charge_e, summaries[0].source, sources.size()};
}

// Returns the exception text, or an empty string if the charge resolves. The checks inside
// charge_of still run in that case.
std::string charge_error(const InsertedComponent& c) {
    try {
        charge_of(c);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Walks through the places a charge can come from, and checks both the value and the source label.
// Where two places disagree, the result shows which one wins or that the mismatch is refused.
TEST_F(BuildInserted, ChargeSourcesInOrder) {
    // Type A sums to 1.0 and type B to -0.5 + 0.0, so one copy of the component carries 0.5. The
    // count of 2 affects the total, not this per-copy value.
    const auto itp = file("two.itp", "[ moleculetype ]\nA 1\n[ atoms ]\n1 Q5 1 A A1 1 1.0\n\n[ moleculetype ]\nB 1\n[ atoms ]\n"
                                     "1 Q5 1 B B1 1 -0.5\n2 P1 1 B B2 2 0.0\n");
    InsertedComponent topo = read_inserted_component(R"({"name": "P", "count": 2, "molecule_types": ["A", "B"]})");
    topo.charge_topology = itp;
    auto out = charge_of(topo);
    EXPECT_EQ(out.per_copy, 0.5f);
    EXPECT_EQ(out.source, "gromacs_topology:" + itp + ":A+gromacs_topology:" + itp + ":B");
    // A list with one file for two molecule types is refused, even though the single
    // charge_topology set above is still present.
    topo.charge_topologies = {itp};
    EXPECT_EQ(charge_error(topo), "inserted component P charge_topologies length must match molecule_types length");

    const auto def = file("d.json", R"({"beads": [{"name": "A", "charge_e": -1}], "net_charge_e": -1})");
    // The component's own bead says 3 while the definition says -1. Getting -1 without an error
    // shows that the definition takes precedence over the inline beads, and that the declared net
    // charge is compared with the definition.
    auto defined = read_inserted_component(R"({"name": "D", "net_charge_e": -1, "beads": [{"name": "X", "charge_e": 3}]})");
    defined.definition = def;
    out = charge_of(defined);
    EXPECT_EQ(out.per_copy, -1.0f);
    EXPECT_EQ(out.source, "molecule_definition:" + def);
    defined.net_charge_e = 1.0f;
    EXPECT_EQ(charge_error(defined), "inserted component D net_charge_e (1) does not match definition bead charge sum (-1)");

    // The declared charge may differ slightly from the bead sum: 0.00005 is accepted here, and
    // 0.001 is refused below.
    out = charge_of(read_inserted_component(R"({"name": "S", "net_charge_e": 1.00005, "beads": [{"name": "A", "charge_e": 1}]})"));
    EXPECT_EQ(out.source, "inserted_component.beads.charge_e");
    EXPECT_EQ(charge_error(read_inserted_component(R"({"name": "S", "net_charge_e": 1.001, "beads": [{"name": "A", "charge_e": 1}]})")),
              "inserted component S net_charge_e (1.001) does not match explicit bead charge sum (1)");

    // With no beads, files or declared charge, the name alone selects the template row.
    out = charge_of(read_inserted_component(R"({"name": "LYS", "count": 3})"));
    EXPECT_EQ(out.per_copy, 1.0f);
    EXPECT_EQ(out.source, "solute_template:martini3_amino_acid_library.LYS");

    // A structure file's atoms carry the charges that are placed and written, so they are the ones
    // counted: a PQR's, and none (0 e) for a PDB. A declared net charge is counted instead (its
    // block is then withheld when the atoms do not carry it), also under a solute template's name.
    const auto pqr = file("p.pqr", "ATOM      1  N   LYS A   1       0.000   0.000   0.000 -1.2500 1.8\n"
                                   "ATOM      2  CA  LYS A   1       1.500   0.000   0.000 -2.7500 1.9\nEND\n");
    const auto pdb = file("p.pdb", "ATOM      1  CA  ALA A   1       0.000   0.000   0.000  1.00  0.00           C\nEND\n");
    auto placed = read_inserted_component(R"({"name": "LYS"})");
    placed.coordinates = pqr;
    // The two PQR charges add up to -1.25 - 2.75 = -4.0, which replaces the +1 that the name LYS
    // gave above.
    out = charge_of(placed);
    EXPECT_EQ(out.per_copy, -4.0f);
    EXPECT_EQ(out.source, "coordinates:" + pqr);
    EXPECT_EQ(out.sources, 1u);
    placed.coordinates = pdb;
    EXPECT_EQ(charge_of(placed).per_copy, 0.0f);
    placed.net_charge_e = -3.0f;
    placed.charge_source = "paper";
    out = charge_of(placed);
    EXPECT_EQ(out.per_copy, -3.0f);
    EXPECT_EQ(out.source, "paper");
}

// A type listed twice is counted twice. Two copies of A, B, A give A 4 and B 2; the second
// component has no molecule types, so it is counted once under its own name and brings A to 5.
TEST(BuildInsertedCounts, MoleculeTypesAddCountEach) {
    std::map<std::string, std::uint64_t> counts;
    append_inserted_counts(read_inserted_component(R"({"name": "P", "count": 2, "molecule_types": ["A", "B", "A"]})"), counts);
    append_inserted_counts(read_inserted_component(R"({"name": "A"})"), counts);
    EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"A", 5}, {"B", 2}}));
}

// Fixes the sign of a rotation and the order of the axes: a quarter turn about x takes +y to +z.
// Zero angles must return the input exactly, hence the comparison without tolerance.
TEST(BuildInsertedRotation, ReferenceOrder) {
    const auto v = rotate_xyz_reference_order({0, 1, 0}, {90, 0, 0});
    EXPECT_NEAR(v[0], 0, 1e-6);
    EXPECT_NEAR(v[1], 0, 1e-6);
    EXPECT_NEAR(v[2], 1, 1e-6);
    // Rx·Ry·Rz: z is applied first. (1,0,0) about z by 90 gives (0,1,0), then about x by 90 gives (0,0,1).
    const auto w = rotate_xyz_reference_order({1, 0, 0}, {90, 0, 90});
    EXPECT_NEAR(w[2], 1, 1e-6);
    EXPECT_EQ(rotate_xyz_reference_order({1, 2, 3}, {0, 0, 0}), (Triple{1, 2, 3}));
}

}  // namespace

namespace {

// Builds a cubic box without membranes through the JSON reader, so defaults are filled in as for a
// real request. The placement text is spliced in as it stands and must be a complete JSON object.
BuildRequest small_box(float edge, const char* placement = "{}") {
    return read_build_request(std::string(R"({"system": {"box_size_angstrom": [)") + std::to_string(edge) + ", " +
                              std::to_string(edge) + ", " + std::to_string(edge) + R"(], "placement": )" + placement +
                              R"(}, "membranes": []})");
}

// A single copy sits exactly on the requested centre and reports no spacing. Several copies are
// spread out, keeping clear of existing beads and of each other.
TEST(BuildInsertedPlacement, CopyCentresClearOfBeadsAndEachOther) {
    const auto request = small_box(40.0f);
    auto c = read_inserted_component(R"({"name": "D", "count": 1, "placement": {"center_angstrom": [1, 2, 3]}})");
    const std::vector<Triple> offsets{{-2, 0, 0}, {2, 0, 0}};
    auto one = inserted_copy_centers(c, request, {}, offsets, false);
    EXPECT_EQ(one.centers, (std::vector<Triple>{{1, 2, 3}}));
    EXPECT_FALSE(one.min_spacing_angstrom);

    c.count = 12;
    const std::vector<EmittedBead> beads{{"W", "W", 1, 0.0f, {0, 0, 0}, 0.0f}};
    const auto flood = inserted_copy_centers(c, request, beads, offsets, false);
    ASSERT_EQ(flood.centers.size(), 12u);
    // The bead offsets reach 2 from the centre, so two copies need 2 + 2 + 5.28 = 9.28 between
    // centres. Against an existing bead the limit checked below is 2 + 2.64 = 4.64. The bound of 4
    // between centres is looser than the reported spacing.
    EXPECT_EQ(flood.min_spacing_angstrom, 2 * 2.0f + 5.28f);
    const SystemDistance distance(request.system);
    for (std::size_t i = 0; i < flood.centers.size(); ++i) {
        EXPECT_GE(distance.squared(flood.centers[i], beads[0].position_angstrom), (2.0f + 2.64f) * (2.0f + 2.64f));
        for (std::size_t j = 0; j < i; ++j) EXPECT_GE(distance.squared(flood.centers[i], flood.centers[j]), 16.0f);
    }
    // Deterministic order: nearest grid points to the requested centre first; the same input gives the same centres.
    EXPECT_EQ(inserted_copy_centers(c, request, beads, offsets, false).centers, flood.centers);

    // Far more copies than the box can hold must end in an exception, not in a shorter list.
    // ADD_FAILURE catches the case where the call returns normally.
    c.count = 5000;
    try {
        inserted_copy_centers(c, request, beads, offsets, true);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "inserted protein component D could not place 5000 non-overlapping copies in the system box");
    }
}

TEST(BuildInsertedPlacement, SeededPlacementAndOrientation) {
    const auto request = small_box(60.0f, R"({"mode": "seeded", "candidate_source": "random", "random_seed": 11})");
    auto c = read_inserted_component(R"({"name": "S", "count": 6, "placement": {"orientation": "seeded_random"},
                                         "beads": [{"name": "A", "offset_angstrom": [-2, 0, 0]}, {"name": "B", "offset_angstrom": [2, 0, 0]}]})");
    InsertedFloodPlacementSummary summary;
    // The counter is passed by reference and gives one id to each copy, not to each bead. Starting
    // at 7, six copies take 7 to 12 and leave 13 for whatever is placed next.
    std::uint32_t next = 7;
    const auto beads = emit_inserted_component(c, true, request, {}, summary, next);
    ASSERT_EQ(beads.size(), 12u);
    EXPECT_EQ(next, 13u);
    EXPECT_EQ(beads[0].residue_id, 7u);
    EXPECT_EQ(beads[11].residue_id, 12u);
    EXPECT_EQ(beads[0].residue_name, "S");
    EXPECT_EQ(summary.density.placed_count, 6u);
    EXPECT_EQ(summary.grid_squeeze_pass_count, 0u);
    EXPECT_TRUE(summary.min_spacing_angstrom);
    // Rotated copies keep their bead separation.
    for (std::size_t i = 0; i < beads.size(); i += 2) {
        const auto& p = beads[i].position_angstrom;
        const auto& q = beads[i + 1].position_angstrom;
        EXPECT_NEAR(std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]), 4.0f, 1e-4f);
    }
    // The angles depend on the copy index and are repeatable: copy 0 gives the same result twice,
    // and copy 1 a different one. Code that recomputes them later can rely on that.
    const auto angles = seeded_inserted_orientation_degrees(request.system.placement, c, 0);
    EXPECT_NE(angles, (Triple{0, 0, 0}));
    EXPECT_EQ(angles, seeded_inserted_orientation_degrees(request.system.placement, c, 0));
    EXPECT_NE(angles, seeded_inserted_orientation_degrees(request.system.placement, c, 1));
    c.placement.orientation = "fixed";
    EXPECT_EQ(seeded_inserted_orientation_degrees(request.system.placement, c, 0), (Triple{0, 0, 0}));
    // A protein named like a solute template has no bead source; a solute finds the row in any case.
    auto arg = read_inserted_component(R"({"name": "arg"})");
    EXPECT_TRUE(emit_inserted_component(arg, false, request, {}, summary, next).empty());
    const auto solute = emit_inserted_component(arg, true, request, {}, summary, next);
    ASSERT_FALSE(solute.empty());
    EXPECT_EQ(solute[0].residue_name, "ARG");
    EXPECT_EQ(solute[0].exclusion_scale, 0.0f);
}

}  // namespace

}  // namespace layout_inserted_test
