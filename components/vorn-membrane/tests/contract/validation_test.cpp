// Request validation: the first broken rule wins, with its path-led message.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_membrane/contract/validation.hpp"

namespace {
using namespace vorn_membrane;

const char* kBase = R"({
  "system": {"box_size_angstrom": [100, 100, 100]},
  "membranes": [{"name": "bilayer", "leaflets": [
    {"name": "upper", "side": "upper", "composition": [{"lipid": "POPC", "fraction": 1}],
     "exclusions": [{"center_angstrom": [0, 0], "radius_angstrom": 5}],
     "regions": [{"role": "hole", "geometry": {"shape": "circle", "center_angstrom": [10, 0], "radius_angstrom": 4}}]},
    {"name": "lower", "side": "lower", "composition": [{"lipid": "POPC", "count": 10}]}]}],
  "proteins": [{"name": "P", "beads": [{"name": "BB"}]}],
  "solutes": [{"name": "S"}],
  "environment": {"solvent": {"enabled": true,
     "zones": [{"name": "a"}, {"species": [{"name": "W"}]}]},
     "ions": {"cations": [{"name": "Na+"}], "anions": [{"name": "CL"}]}}
})";

BuildRequest base() { return read_build_request(kBase); }
LeafletRequest& L(BuildRequest& r) { return r.membranes[0].leaflets[0]; }
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Case {
    std::function<void(BuildRequest&)> change;
    std::string message;
};

TEST(BuildContractValidation, BaseRequestPasses) { EXPECT_EQ(validate_request(base()), std::nullopt); }

TEST(BuildContractValidation, FirstBrokenRuleMessages) {
    const float nan = std::nanf("");
    const std::vector<Case> cases = {
        {[](BuildRequest& r) { r.schema_version = "v0"; }, "schema_version must be vorn-cg.build.v1, got v0"},
        {[](BuildRequest& r) { r.mode = "bilayer"; }, "build mode must be membrane"},
        {[=](BuildRequest& r) { r.system.box_size_angstrom[2] = nan; }, "system.box_size_angstrom values must be finite and > 0"},
        {[](BuildRequest& r) { r.system.pbc = "XY"; }, "system.pbc must be one of xyz, xy, xz, yz, x, y, z, none"},
        {[](BuildRequest& r) { r.system.placement.candidate_source = "random"; },
         "system.placement.candidate_source random requires system.placement.mode seeded"},
        {[](BuildRequest& r) { r.system.placement.max_steps = 0; }, "system.placement.max_steps must be > 0 when relaxation is enabled"},
        {[](BuildRequest& r) {
             r.membranes.clear();
             r.proteins.clear();
             r.solutes.clear();
             r.environment.solvent.enabled = false;
         },
         "build request must contain membranes, inserted components, or enabled solvent"},
        {[](BuildRequest& r) { r.outputs.log = std::string(" "); }, "outputs.log must not be empty"},
        {[](BuildRequest& r) { r.outputs.overwrite = false, r.outputs.backup_existing = true; },
         "outputs.backup_existing requires outputs.overwrite to be true"},
        {[](BuildRequest& r) { r.proteins[0].count = 0; }, "proteins[0].count must be > 0"},
        {[](BuildRequest& r) { r.solutes[0].definition = ""; }, "solutes[0].definition must not be empty"},
        {[](BuildRequest& r) {
             r.proteins[0].molecule_types = {"A", "B"};
             r.proteins[0].charge_topologies = {"a.itp"};
         },
         "proteins[0].charge_topologies length must match resolved molecule_types length"},
        {[](BuildRequest& r) { r.proteins[0].beads[0].offset_angstrom[1] = kInf; }, "proteins[0].beads[0].offset_angstrom values must be finite"},
        {[](BuildRequest& r) { r.solutes[0].placement.center_method = "com"; }, "solutes[0].placement.center_method must be cog or none"},
        {[](BuildRequest& r) { r.proteins[0].placement.orientation = "seeded_random"; },
         "proteins[0].placement.orientation seeded_random requires system.placement.mode seeded"},
        {[](BuildRequest& r) { r.proteins[0].footprint = ComponentFootprint{std::array<float, 2>{0, 0}, std::nullopt, 5.0f}; },
         "proteins[0].footprint.radius_angstrom is required when center_angstrom is provided without coordinates"},
        {[](BuildRequest& r) { r.membranes[0].solvent_exclusion_half_thickness_angstrom = kInf; },
         "membranes[0].solvent_exclusion_half_thickness_angstrom must be finite and > 0"},
        {[](BuildRequest& r) {
             r.membranes[0].protein_boundary = ProteinBoundaryRequest{};
             r.membranes[0].protein_boundary->radius_quantile = 1.01f;
         },
         "membranes[0].protein_boundary.radius_quantile must be finite and between 0 and 1"},
        {[](BuildRequest& r) { r.membranes[0].leaflets[1].side = "Upper"; }, "membranes[0].leaflets[1].side must be upper or lower"},
        {[=](BuildRequest& r) { L(r).exclusions[0].center_angstrom[0] = nan; },
         "membranes[0].leaflets[0].exclusions[0].center_angstrom values must be finite"},
        {[](BuildRequest& r) { L(r).regions[0].geometry = RegionGeometry::polygon({{0, 0}, {1, 1}}); },
         "membranes[0].leaflets[0].regions[0].points_angstrom must contain at least three points"},
        {[](BuildRequest& r) { L(r).regions[0].geometry = RegionGeometry::ellipse({0, 0}, 3, 0); },
         "membranes[0].leaflets[0].regions[0].radius_angstrom values must be finite and > 0"},
        {[](BuildRequest& r) { L(r).regions[0].role = "island"; }, "membranes[0].leaflets[0].regions[0].role must be hole or patch"},
        {[](BuildRequest& r) { r.membranes[0].leaflets[1].composition[0].count = 0; },
         "membranes[0].leaflets[1].composition[0].count must be > 0"},
        {[](BuildRequest& r) { L(r).composition[0].beads = {BuildBeadTemplate{"  "}}; },
         "membranes[0].leaflets[0].composition[0].beads names cannot be empty"},
        {[](BuildRequest& r) { r.environment.ions.cations.push_back(IonComponent{"XYZ", 1.0f, 0}); },
         "environment.ions.cations[1].charge_e must be positive"},
        {[](BuildRequest& r) { r.environment.ions.anions[0].ratio = 0; }, "environment.ions.anions[0].ratio must be finite and > 0"},
        {[](BuildRequest& r) { r.environment.ions.salt_method = "Add"; }, "environment.ions.salt_method must be add, remove, or mean"},
        {[](BuildRequest& r) { r.environment.solvent.mapping_ratio = 0; }, "environment.solvent.mapping_ratio must be finite and > 0"},
        {[](BuildRequest& r) { r.environment.solvent.name = "TG:CXQ"; },
         "environment.solvent.name has an invalid generated solvent tail code; expected hydrocarbon:<tailcode>, fattyacid:<tailcode>, "
         "monoglyceride:<tailcode>, diglyceride:<tailcode>,<tailcode>, triglyceride:<tailcode>,<tailcode>,<tailcode>, "
         "bmp2:<tailcode>,<tailcode>, bmp3:<tailcode>,<tailcode>, cardiolipin:<tailcode>,<tailcode>,<tailcode>,<tailcode>, "
         "or sphingolipid:<head>,<tailcode>,<tailcode> with C/c/D/T/t/F codes"},
        {[](BuildRequest& r) { r.environment.solvent.zones[1].species[0].ratio = 0; },
         "environment.solvent.zones[1].species[0].ratio must be finite and > 0"},
        {[](BuildRequest& r) { r.environment.solvent.zones[0].name = ""; }, "environment.solvent.zones[0].name must not be empty"},
        // Several rules broken: proteins come before membranes, membranes before ions.
        {[](BuildRequest& r) {
             r.environment.ions.salt_method = std::string("sum");
             r.membranes[0].leaflets.clear();
             r.proteins[0].count = 0;
         },
         "proteins[0].count must be > 0"},
        {[](BuildRequest& r) {
             r.environment.ions.salt_method = std::string("sum");
             r.membranes[0].leaflets.clear();
         },
         "membranes[0].leaflets cannot be empty"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = base();
        cases[i].change(r);
        EXPECT_EQ(validate_request(r).value_or("<passed>"), cases[i].message) << "case " << i;
    }
}

TEST(BuildContractValidation, BoundaryValuesThatPass) {
    const std::vector<std::function<void(BuildRequest&)>> passing = {
        [](BuildRequest& r) { r.system.placement.relaxation = false, r.system.placement.max_steps = 0; },
        [](BuildRequest& r) { r.system.placement.push_tolerance_angstrom = kInf; },
        [](BuildRequest& r) { r.membranes[0].leaflets[0].composition[0].fraction = -0.0f; },
        [](BuildRequest& r) {
            r.membranes[0].protein_boundary = ProteinBoundaryRequest{};
            r.membranes[0].protein_boundary->radius_quantile = 1.0f;
        },
        // Solutes have no footprint rule; disabled solvent is not looked at.
        [](BuildRequest& r) { r.solutes[0].footprint = ComponentFootprint{std::array<float, 2>{0, 0}, std::nullopt, 5.0f}; },
        [](BuildRequest& r) {
            r.environment.solvent.enabled = false;
            r.environment.solvent.name = "";
            r.environment.solvent.mapping_ratio = 0;
        },
        // Only family words are looked up; an empty prefix passes; a valid tail code resolves.
        [](BuildRequest& r) { r.environment.solvent.name = "water_box"; },
        [](BuildRequest& r) { r.environment.solvent.name = ":CC"; },
        [](BuildRequest& r) { r.environment.solvent.name = "fa:CC"; },
        [](BuildRequest& r) { r.environment.ions.cations[0] = IonComponent{"Na+", 1.0f, 0}; },
    };
    for (std::size_t i = 0; i < passing.size(); ++i) {
        auto r = base();
        passing[i](r);
        EXPECT_EQ(validate_request(r), std::nullopt) << "case " << i;
    }
}

TEST(BuildContractValidation, MoleculeTypesAndGeneratedNames) {
    InsertedComponent c;
    c.name = "P";
    EXPECT_EQ(inserted_molecule_types(c), std::vector<std::string>{"P"});
    c.charge_molecule_type = "Protein_A";
    EXPECT_EQ(inserted_molecule_types(c), std::vector<std::string>{"Protein_A"});
    c.molecule_types = {"A", "B"};
    EXPECT_EQ(inserted_molecule_types(c), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(validate_generated_solvent_name("p", "hydrocarbon:CZ"));
    EXPECT_FALSE(validate_generated_solvent_name("p", "PW"));
}

}  // namespace
