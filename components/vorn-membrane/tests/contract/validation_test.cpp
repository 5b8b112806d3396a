// Request validation: the first broken rule wins, with its path-led message.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_membrane/contract/validation.hpp"

namespace contract_validation_test {

namespace {
using namespace vorn_membrane;

// The cases below edit this request by index, so its shape matters: an upper leaflet by fraction
// with one exclusion and one region, a lower leaflet by count, one protein with a bead, one solute
// and two zones. The zones are 50 A deep about z 25 and -25, so they meet at z 0 and fill the 100
// A box without overlapping. Dropping an entry would make some edits index past the end.
const char* kBase = R"({
  "system": {"box_size_angstrom": [100, 100, 100]},
  "membranes": [{"name": "bilayer", "leaflets": [
    {"name": "upper", "side": "upper", "composition": [{"lipid": "POPC", "fraction": 1}],
     "exclusions": [{"center_angstrom": [0, 0], "radius_angstrom": 5}],
     "regions": [{"role": "hole", "geometry": {"shape": "circle", "center_angstrom": [10, 0], "radius_angstrom": 4}}]},
    {"name": "lower", "side": "lower", "composition": [{"lipid": "POPC", "count": 10}]}]}],
  "proteins": [{"name": "P", "beads": [{"name": "BB"}]}],
  "solutes": [{"name": "LYS"}],
  "environment": {"solvent": {"enabled": true,
     "zones": [{"name": "a", "box_size_angstrom": [100, 100, 50], "center_angstrom": [0, 0, 25]},
               {"species": [{"name": "W"}], "box_size_angstrom": [100, 100, 50], "center_angstrom": [0, 0, -25]}]},
     "ions": {"cations": [{"name": "Na+"}], "anions": [{"name": "CL"}]}}
})";

// Parses the text afresh on each call, so the edits of one case cannot reach the next.
BuildRequest base() { return read_build_request(kBase); }
// Shorthand for the upper leaflet of the first membrane. The reference points into `r` and holds
// only until the membranes or leaflets are cleared or resized.
LeafletRequest& L(BuildRequest& r) { return r.membranes[0].leaflets[0]; }
constexpr float kInf = std::numeric_limits<float>::infinity();

// `change` edits a fresh base request in place. `message` is the full expected text in two of the
// tests, but only its beginning in the one about the order of ranges.
struct Case {
    std::function<void(BuildRequest&)> change;
    std::string message;
};

// The tables rest on this: if the base request had a fault of its own, a case could report that
// one instead of the fault it adds.
TEST(BuildContractValidation, BaseRequestPasses) { EXPECT_EQ(validate_request(base()), std::nullopt); }

TEST(BuildContractValidation, FirstBrokenRuleMessages) {
    const float nan = std::nanf("");
    // Apart from the last two rows, a row is meant to break one rule, so its message shows that
    // this rule exists and how its path is spelt. On failure the row's index is printed, so
    // inserting a row shifts the numbers after it.
    const std::vector<Case> cases = {
        {[](BuildRequest& r) { r.schema_version = "v0"; }, "schema_version must be vorn-cg.build.v1, got v0"},
        {[](BuildRequest& r) { r.mode = "bilayer"; }, "build mode must be membrane"},
        {[=](BuildRequest& r) { r.system.box_size_angstrom[2] = nan; }, "system.box_size_angstrom values must be finite and > 0"},
        {[](BuildRequest& r) { r.system.pbc = "XY"; }, "system.pbc must be one of xyz, xy, xz, yz, x, y, z, none"},
        {[](BuildRequest& r) { r.system.placement.candidate_source = "random"; },
         "system.placement.candidate_source random requires system.placement.mode seeded"},
        {[](BuildRequest& r) { r.system.placement.max_steps = 0; }, "system.placement.max_steps must be > 0 when relaxation is enabled"},
        {[](BuildRequest& r) {
             // Membranes, inserted components and enabled solvent each satisfy this rule by
             // themselves, so all of them have to go. Leaving the solvent enabled would make the
             // request acceptable to the rule again.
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
             // Two molecule types against one topology file: the lengths are compared after the
             // types are resolved, so the list given here counts and not the protein's name.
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
             // The boundary is optional and absent from the base request, so it has to be created
             // before a field is set through the arrow. 1.01 lies just above the range; 1 itself
             // passes in the boundary test below.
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
             // This edit comes last but its message is expected first: the order of the checks
             // decides, not the order of the edits.
             r.proteins[0].count = 0;
         },
         "proteins[0].count must be > 0"},
        {[](BuildRequest& r) {
             // The same request without the protein fault, so the membrane rule comes to the
             // surface while the ion fault is still hidden behind it.
             r.environment.ions.salt_method = std::string("sum");
             r.membranes[0].leaflets.clear();
         },
         "membranes[0].leaflets cannot be empty"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = base();
        cases[i].change(r);
        // A request that passes turns into "<passed>", which equals none of the expected messages,
        // so a rule that no longer fires gives a readable failure.
        EXPECT_EQ(validate_request(r).value_or("<passed>"), cases[i].message) << "case " << i;
    }
}

TEST(BuildContractValidation, BoundaryValuesThatPass) {
    // These rows sit on the accepted side of a rule, to catch a check that grows too strict.
    // Negative zero, for example, is a legal fraction because it compares equal to zero.
    const std::vector<std::function<void(BuildRequest&)>> passing = {
        [](BuildRequest& r) { r.system.placement.relaxation = false, r.system.placement.max_steps = 0; },
        [](BuildRequest& r) { r.membranes[0].leaflets[0].composition[0].fraction = -0.0f; },
        [](BuildRequest& r) {
            r.membranes[0].protein_boundary = ProteinBoundaryRequest{};
            // The upper end belongs to the range: 1 passes here and 1.01 is refused in the table
            // above.
            r.membranes[0].protein_boundary->radius_quantile = 1.0f;
        },
        // Solutes have no footprint rule; disabled solvent is not looked at.
        [](BuildRequest& r) { r.solutes[0].footprint = ComponentFootprint{std::array<float, 2>{0, 0}, std::nullopt, 5.0f}; },
        [](BuildRequest& r) {
            r.environment.solvent.enabled = false;
            r.environment.solvent.name = "";
            // With the solvent enabled a mapping ratio of 0 is refused, so this row passes only
            // because the whole solvent block is skipped.
            r.environment.solvent.mapping_ratio = 0;
        },
        // A valid tail code resolves to a generated solvent of the library.
        [](BuildRequest& r) { r.environment.solvent.name = "fa:CC"; },
        [](BuildRequest& r) { r.environment.ions.cations[0] = IonComponent{"Na+", 1.0f, 0}; },
    };
    for (std::size_t i = 0; i < passing.size(); ++i) {
        auto r = base();
        passing[i](r);
        EXPECT_EQ(validate_request(r), std::nullopt) << "case " << i;
    }
    // Only family words are looked up; an empty prefix passes.
    EXPECT_EQ(validate_generated_solvent_name("p", "water_box"), std::nullopt);
    // This function judges only the form of generated names, not whether a name is known.
    // water_box passes it, yet validate_request refuses the same name further down because the
    // solvent library does not hold it.
    EXPECT_EQ(validate_generated_solvent_name("p", ":CC"), std::nullopt);
}

TEST(BuildContractValidation, ImpossibleValuesAndBudgets) {
    // Values the build could only turn into infinite coordinates, unbounded work or a topology
    // whose molecules have no beads: refused with the field's path.
    const auto dir = std::filesystem::temp_directory_path() / ("vorn_membrane_validation_" + std::to_string(::getpid()));
    // The process id in the folder name keeps test processes running at the same time from
    // sharing, and deleting, each other's file.
    std::filesystem::create_directories(dir);
    const std::string empty_file = (dir / "empty.pdb").string();
    // Opening and closing the stream is enough to create a file of zero bytes, which separates the
    // "is empty" message from the "does not exist" one. It must exist before the loop below runs
    // the cases.
    std::ofstream(empty_file).close();
    // Most of these values are finite or well-typed and so get past the plain form checks. The row
    // that uses the empty file captures its path by value, so the stored function owns a copy.
    const std::vector<Case> cases = {
        {[](BuildRequest& r) { r.system.box_size_angstrom[0] = 1e30f; }, "system.box_size_angstrom values must be at most 100000"},
        {[](BuildRequest& r) { r.solutes[0].count = 1000000000; }, "solutes[0].count must be at most 10000000"},
        {[](BuildRequest& r) { r.proteins[0].coordinates = "/nonexistent/p.pdb"; },
         "proteins[0].coordinates file /nonexistent/p.pdb does not exist"},
        {[=](BuildRequest& r) { r.proteins[0].coordinates = empty_file; }, "proteins[0].coordinates file " + empty_file + " is empty"},
        {[](BuildRequest& r) { r.solutes[0].name = "NOTAMOLECULE"; },
         "solutes[0] NOTAMOLECULE has no beads to place: give coordinates, definition or beads, or name a molecule of the "
         "solute or solvent library"},
        {[](BuildRequest& r) { r.membranes[0].center_z_angstrom = kInf; },
         "membranes[0].center_z_angstrom must be finite and between -100000 and 100000"},
        {[](BuildRequest& r) { L(r).apl_angstrom2 = kInf; }, "membranes[0].leaflets[0].apl_angstrom2 must be finite and between 10 and 1000"},
        {[](BuildRequest& r) { L(r).apl_angstrom2 = -64.0f; }, "membranes[0].leaflets[0].apl_angstrom2 must be finite and between 10 and 1000"},
        {[](BuildRequest& r) { L(r).apl_angstrom2 = 1e30f; }, "membranes[0].leaflets[0].apl_angstrom2 must be finite and between 10 and 1000"},
        {[](BuildRequest& r) { L(r).composition[0].beads = {BuildBeadTemplate{"C1", {0, 0, kInf}}}; },
         "membranes[0].leaflets[0].composition[0].beads[0].offset_angstrom values must be finite and between -100000 and 100000"},
        {[](BuildRequest& r) { L(r).composition[0].charge_e = kInf; },
         "membranes[0].leaflets[0].composition[0].charge_e must be finite and between -1000 and 1000"},
        {[](BuildRequest& r) {
             // A 60 x 60 A leaflet is far too small for this count as well, but the fixed limit of
             // 10000000 lipids is reported before the area is considered.
             r.system.box_size_angstrom = {60, 60, 60};
             r.membranes[0].leaflets[1].composition[0].count = 1000000000;
         },
         "membranes[0].leaflets[1] asks for 1000000000 lipids, more than the 10000000 a leaflet may hold"},
        {[](BuildRequest& r) {
             // 60 x 60 gives 3600 A^2, and at one lipid per 10 A^2 that is room for 360, so 1000
             // is refused. The count itself is far below the fixed limit, which leaves the area
             // rule as the one that speaks.
             r.system.box_size_angstrom = {60, 60, 60};
             r.membranes[0].leaflets[1].composition[0].count = 1000;
         },
         "membranes[0].leaflets[1] asks for 1000 lipids in 3600 A^2, more than one per 10 A^2"},
        {[](BuildRequest& r) {
             // Without membranes no leaflet limit can answer first, and without zones the grid is
             // counted for environment.solvent as a whole. Along one axis 100000 / 2.64 is
             // 37878.8, so 37878 points fit, and 37878 cubed is the 54345190960152 of the message.
             r.membranes.clear();
             r.system.box_size_angstrom = {1e5f, 1e5f, 1e5f};
             r.environment.solvent.zones.clear();
         },
         "environment.solvent.grid_spacing_angstrom: environment.solvent would hold 54345190960152 grid points at a spacing of "
         "2.64 A, more than the budget of 100000000"},
        {[](BuildRequest& r) { r.environment.ions.anions[0].name = "Xx-"; r.environment.ions.anions[0].charge_e = -1; },
         "environment.ions.anions[0].name Xx- is not in the ion library"},
        {[](BuildRequest& r) { r.environment.ions.cations.clear(); r.environment.ions.cation = "Q+"; },
         "environment.ions.cation Q+ is not in the ion library"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = base();
        cases[i].change(r);
        // The whole message is compared, so the limits and the figures worked out from the request
        // are pinned along with the path.
        EXPECT_EQ(validate_request(r).value_or("<passed>"), cases[i].message) << "case " << i;
    }
    // A few million beads stay inside every budget: 1200 x 1200 x 250 A with 24,000 lipids in
    // the upper leaflet and about 3 million water beads.
    auto big = base();
    // A counterweight to the refusals above, so that the budgets do not shut out large but
    // workable systems. Counted as before, the grid is 454 x 454 x 94, or 19374904 points, about a
    // fifth of the 100000000 allowed.
    big.system.box_size_angstrom = {1200, 1200, 250};
    // The zones were cut for the 100 A base box; without them the solvent is measured against the
    // whole enlarged box.
    big.environment.solvent.zones.clear();
    EXPECT_EQ(validate_request(big), std::nullopt);
    // EXPECT failures do not end the test, so the folder is removed even when a case above has
    // failed. It has to stay until the loop is done, because validation looks at the file on disk.
    std::filesystem::remove_all(dir);
}

TEST(BuildContractValidation, RangesRunAfterTheContractsRulesOfTheirGroup) {
    // A request breaking a contract rule and a range of the same group reports the contract's rule.
    const std::vector<Case> order = {
        {[](BuildRequest& r) {
             // An area per lipid of -1 lies outside its range of 10 to 1000, but the empty
             // composition breaks a contract rule of the same leaflet and is reported instead.
             L(r).apl_angstrom2 = -1.0f;
             L(r).composition.clear();
         },
         "membranes[0].leaflets[0].composition cannot be empty"},
        {[](BuildRequest& r) {
             // The infinite centre is a range fault and the boundary mode a contract fault, so the
             // mode wins although both belong to the same membrane.
             r.membranes[0].center_z_angstrom = kInf;
             r.membranes[0].protein_boundary = ProteinBoundaryRequest{};
             r.membranes[0].protein_boundary->mode = "outside";
         },
         "membranes[0].protein_boundary.mode must be inside"},
        {[](BuildRequest& r) {
             // 20000000 is over the limit of 10000000 copies, yet the blank path is reported. A
             // count of 0 would be a contract fault instead, as the solute row below shows.
             r.proteins[0].count = 20000000;
             r.proteins[0].coordinates = " ";
         },
         "proteins[0].coordinates must not be empty"},
        {[](BuildRequest& r) {
             // Looking for the file on disk belongs to the later group of checks, so a missing
             // file does not hide the negative footprint buffer.
             r.proteins[0].coordinates = "/nonexistent/p.pdb";
             r.proteins[0].footprint = ComponentFootprint{std::nullopt, 10.0f, -1.0f};
         },
         "proteins[0].footprint.buffer_angstrom must be finite and >= 0"},
        // A range of an earlier component still comes after the contract's rules of a later one.
        {[](BuildRequest& r) {
             // The contract's rules go through proteins and solutes alike before the ranges start,
             // so the solute's count of 0 overtakes the protein's excess.
             r.proteins[0].count = 20000000;
             r.solutes[0].count = 0;
         },
         "solutes[0].count must be > 0"},
    };
    // Numbers that pass the contract's rules but would write NaN, wrap a count or grind.
    const std::vector<Case> ranges = {
        {[](BuildRequest& r) { r.system.placement.lipid_push_multiplier = kInf; },
         "system.placement.lipid_push_multiplier must be finite and between 0 and 10"},
        {[](BuildRequest& r) { r.system.placement.edge_push_multiplier = 1e30f; },
         "system.placement.edge_push_multiplier must be finite and between 0 and 10"},
        {[](BuildRequest& r) { r.system.placement.push_tolerance_angstrom = kInf; },  // passes the contract's "> 0"
         "system.placement.push_tolerance_angstrom must be finite and between 1e-05 and 100000"},
        {[](BuildRequest& r) { r.system.placement.push_tolerance_angstrom = 1e-30f; },
         "system.placement.push_tolerance_angstrom must be finite and between 1e-05 and 100000"},
        {[](BuildRequest& r) { r.system.placement.max_steps = 1000000000000ULL; }, "system.placement.max_steps must be at most 10000"},
        {[](BuildRequest& r) {
             // 10000 steps is the highest value allowed, so the step limit itself is kept and the
             // product is what fails. 5000 x 5000 A at 60 A^2 per lipid gives 416667 lipids, and
             // times 10000 steps that is 4166670000 moves against a budget of 1000000000.
             r.system.placement.max_steps = 10000;
             r.system.box_size_angstrom = {5000, 5000, 100};
         },
         "system.placement.max_steps: membranes[0].leaflets[0] would relax 416667 lipids for up to 10000 steps, 4166670000 lipid "
         "moves, more than the budget of 1000000000"},
        {[](BuildRequest& r) { r.system.unit_cell_angstrom = std::array<float, 6>{1e30f, 100, 100, 90, 90, 90}; },
         "system.unit_cell_angstrom values must be finite and between 0 and 100000"},
        {[](BuildRequest& r) { r.proteins[0].net_charge_e = 1e30f; }, "proteins[0].net_charge_e must be finite and between -1000 and 1000"},
        {[](BuildRequest& r) { r.proteins[0].placement.center_angstrom[2] = 1e30f; },
         "proteins[0].placement.center_angstrom values must be finite and between -100000 and 100000"},
        {[](BuildRequest& r) { L(r).regions[0].geometry = RegionGeometry::circle({1e30f, 0}, 4); },
         "membranes[0].leaflets[0].regions[0].center_angstrom values must be finite and between -250 and 250"},
        // Regions reach at most twice the membrane's 100 A extent beyond it, and span at most 400 A.
        {[](BuildRequest& r) { L(r).regions[0].geometry = RegionGeometry::rectangle({0, 0}, 1e5f, 10, 0); },
         "membranes[0].leaflets[0].regions[0].size_angstrom values must be finite and between 0 and 400"},
        {[](BuildRequest& r) {
             // The points themselves are harmless, 10 A wide on both axes. Scaled by 100 in x the
             // polygon becomes 1000 A wide, over the 400 A limit, while y stays at 10 A; the scale
             // has to be judged together with the points.
             L(r).regions[0].geometry = RegionGeometry::polygon({{0, 0}, {10, 0}, {10, 10}}, 0.0f, Point{100.0f, 1.0f});
         },
         "membranes[0].leaflets[0].regions[0].scale_xy values must keep the polygon within 400 A on each axis"},
        {[](BuildRequest& r) { L(r).composition[0].charge_e = 1e30f; },
         "membranes[0].leaflets[0].composition[0].charge_e must be finite and between -1000 and 1000"},
        {[](BuildRequest& r) { L(r).composition[0].fraction = 1e30f; },
         "membranes[0].leaflets[0].composition[0].fraction must be finite and between 0 and 1000000"},
        {[](BuildRequest& r) { r.environment.ions.cation_charge_e = 1000; },
         "environment.ions.cation_charge_e must be finite and between 1 and 10"},
        {[](BuildRequest& r) { r.environment.solvent.grid_spacing_angstrom = 1e-6f; },
         "environment.solvent.grid_spacing_angstrom must be finite and between 0.5 and 100000"},
        {[](BuildRequest& r) { r.environment.solvent.name = "water_box"; }, "environment.solvent.name water_box is not in the solvent library"},
        {[](BuildRequest& r) { r.environment.solvent.zones[1].species[0].name = "MYSOLVENT"; },
         "environment.solvent.zones[1].species[0].name MYSOLVENT is not in the solvent library"},
        {[](BuildRequest& r) { r.environment.solvent.zones[1].center_angstrom = Triple{0, 0, 20}; },
         "environment.solvent.zones[1] overlaps environment.solvent.zones[0]; solvent zones must not share volume (give each a "
         "box_size_angstrom and center_angstrom of its own)"},
        {[](BuildRequest& r) {
             // Without a size or centre of their own both zones fall back to the same volume, so
             // the second is reported as overlapping the first. The comma joins both resets into
             // the one statement of the loop.
             for (auto& z : r.environment.solvent.zones) z.box_size_angstrom.reset(), z.center_angstrom.reset();
         },
         "environment.solvent.zones[1] overlaps environment.solvent.zones[0]; solvent zones must not share volume (give each a "
         "box_size_angstrom and center_angstrom of its own)"},
        // A zone crosses a periodic face only within one period, and stays in the box along an
        // axis that is not periodic.
        {[](BuildRequest& r) { r.environment.solvent.zones[0].box_size_angstrom = Triple{716, 100, 50}; },
         "environment.solvent.zones[0] leaves the system box: its box_size_angstrom about its center_angstrom spans 716 A in x, "
         "more than the 100 A of one period"},
        {[](BuildRequest& r) {
             // With pbc "xy" the z axis does not wrap. A depth of 50 A about z 30 runs from 5 to
             // 55 and passes the top of the box at 50. The other zone ends at z 0, so no overlap
             // gets in the way of this message.
             r.system.pbc = "xy";
             r.environment.solvent.zones[0].center_angstrom = Triple{0, 0, 30};
         },
         "environment.solvent.zones[0] leaves the system box: its box_size_angstrom about its center_angstrom runs in z from 5 to "
         "55 A, the system box from -50 to 50 A"},
        {[](BuildRequest& r) { r.environment.ions.salt_molarity_mol_l = 1e6f; },
         "environment.ions.salt_molarity_mol_l: environment.solvent.zones[0] would hold "},
        // Counts past 64 bits are said to overflow, not printed as a saturated figure.
        {[](BuildRequest& r) { r.environment.solvent.zones[1].salt_molarity_mol_l = 1e18f; },
         "environment.solvent.zones[1].salt_molarity_mol_l: environment.solvent.zones[1] would hold a number of solvent molecules "
         "and salt ions that overflows a 64-bit count in "},
        {[](BuildRequest& r) { r.environment.solvent.molarity_mol_l = 1000.0f; },
         "environment.solvent.molarity_mol_l: environment.solvent.zones[0] would hold "},
    };
    // Both tables run through the same loop body, so a case number in a failure counts within its
    // own table and not across the two.
    for (const auto* table : {&order, &ranges})
        for (std::size_t i = 0; i < table->size(); ++i) {
            auto r = base();
            (*table)[i].change(r);
            const std::string message = validate_request(r).value_or("<passed>");
            // Only the start of the message is compared, because some rows stop at "would hold "
            // and leave the figure after it open. The full message is printed on failure, since
            // the expected text may be just a part of it.
            EXPECT_EQ(message.rfind((*table)[i].message, 0), 0u) << "case " << i << ": " << message;
        }
}

TEST(BuildContractValidation, StackedSolventZonesMeetWithoutOverlapping) {
    // The zones of a stack meet at the membranes' mid-planes; rounding of their bounds is no overlap.
    for (const int layers : {2, 3, 5})
        for (const char* distance : {"7.1", "13.7", "33.3333"})
            for (const char* pbc : {"split", "bottom"}) {
                // The request is put together from raw text pieces around the pbc mode and the
                // distance. The one distance is given once, however many layers there are. Values
                // such as 33.3333 have no exact binary form, so the shared bound of two
                // neighbouring zones can come out slightly different on its two sides.
                std::string text = R"({"system": {"box_size_angstrom": [61.3, 61.3, 10]}, "membranes": [],
                  "stacked_membranes": [{"pbc": ")" + std::string(pbc) + R"(", "distance_angstrom": [)" + distance + R"(], "layers": [)";
                // The comma goes in front of each layer but the first, which keeps the list valid
                // JSON for any count. Layers are named m0, m1 and so on, and an empty solvent
                // object asks for a zone made of defaults.
                for (int i = 0; i < layers; ++i)
                    text += std::string(i ? "," : "") + R"({"membrane": {"name": "m)" + std::to_string(i) +
                            R"(", "leaflets": [{"name": "u", "side": "upper", "composition": [{"lipid": "POPC", "fraction": 1}]},
                               {"name": "l", "side": "lower", "composition": [{"lipid": "POPC", "fraction": 1}]}]}, "solvent": {}})";
                text += "]}]}";
                // Stacks have to be expanded into plain membranes and zones before validation,
                // since it is the resulting zones that this test is about.
                auto expanded = expand_stacked_membranes(read_build_request(text));
                // The result is a variant that may hold something other than a request. ASSERT
                // leaves the test at this point, whereas std::get on the wrong alternative would
                // throw.
                ASSERT_TRUE(std::holds_alternative<BuildRequest>(expanded));
                EXPECT_EQ(validate_request(std::get<BuildRequest>(expanded)), std::nullopt) << layers << " " << distance << " " << pbc;
            }
}

TEST(BuildContractValidation, ZonesInASkewedCellMayNotOverlapTheirImages) {
    // The zones of a stack take the system box's x and y: a 100 x 86.6 A rectangle covers the
    // hexagonal cell once, though it spans 1.5 lengths of its a vector.
    const auto request = [](const char* box, const char* solvent) {
        // `box` is the system's box size and `solvent` the first layer's solvent block, both
        // spliced in as JSON text. The second layer keeps default solvent, so a fault in the
        // messages below comes from the first zone.
        return expand_stacked_membranes(read_build_request(std::string(R"({"system": {"box_size_angstrom": )") + box + R"(,
          "box_type": "triclinic", "box_vectors_angstrom": [[100, 0, 0], [50, 86.6, 0], [0, 0, 160]]}, "membranes": [],
          "stacked_membranes": [{"distance_angstrom": [30], "layers": [
            {"membrane": {"name": "m0", "leaflets": [{"name": "u", "side": "upper", "composition": [{"lipid": "POPC", "fraction": 1}]},
              {"name": "l", "side": "lower", "composition": [{"lipid": "POPC", "fraction": 1}]}]}, "solvent": )" + solvent + R"(},
            {"membrane": {"name": "m1", "leaflets": [{"name": "u", "side": "upper", "composition": [{"lipid": "POPC", "fraction": 1}]},
              {"name": "l", "side": "lower", "composition": [{"lipid": "POPC", "fraction": 1}]}]}, "solvent": {}}]}]})"));
    };
    // Parses, expands and validates in one step. If the expansion gave no request, std::get would
    // throw and fail the test instead of returning a message.
    const auto message = [&](const char* box, const char* solvent) {
        auto expanded = request(box, solvent);
        return validate_request(std::get<BuildRequest>(expanded)).value_or("<passed>");
    };
    // The rectangle and the cell have the same area, 100 x 86.6 = 8660 A^2, because the b vector's
    // 50 A lean in x adds none. The zone therefore touches its images all round, and touching must
    // not count as overlapping.
    EXPECT_EQ(message("[100, 86.6, 160]", "{}"), "<passed>");
    // A deeper box meets its image one b vector away; one longer than the a vector meets that one.
    EXPECT_EQ(message("[100, 86.6, 160]", R"({"box_size_angstrom": [100, 90, 20]})"),
              std::string("environment.solvent.zones[0] leaves the system cell: its box_size_angstrom about its center_angstrom ") +
                  "overlaps its own periodic image shifted by (-50, 86.6, 0) A");
    // 40 A in y is well under the 86.6 A between rows, so the b images stay clear. 120 A in x is
    // 20 A more than the a vector, so the zone runs into the copy one a vector away.
    EXPECT_EQ(message("[100, 86.6, 160]", R"({"box_size_angstrom": [120, 40, 20]})"),
              std::string("environment.solvent.zones[0] leaves the system cell: its box_size_angstrom about its center_angstrom ") +
                  "overlaps its own periodic image shifted by (-100, 0, 0) A");
}

TEST(BuildContractValidation, ImageShiftsArePrintedWithoutFloatNoise) {
    // A b vector read from lengths and angles is not exactly in the xy plane.
    auto expanded = expand_stacked_membranes(read_build_request(R"({"system": {"box_size_angstrom": [100, 86.6, 300],
      "box_type": "triclinic", "box_vectors_angstrom": [[100, 0, 0], [50, 86.6, 1.514207e-06], [0, 0, 300]]},
      "membranes": [], "stacked_membranes": [{"distance_angstrom": [30], "layers": [
        {"membrane": {"name": "m0", "leaflets": [{"name": "u", "side": "upper", "composition": [{"lipid": "POPC", "fraction": 1}]},
          {"name": "l", "side": "lower", "composition": [{"lipid": "POPC", "fraction": 1}]}]}, "solvent": {"box_size_angstrom": [100, 90, 20]}},
        {"membrane": {"name": "m1", "leaflets": [{"name": "u", "side": "upper", "composition": [{"lipid": "POPC", "fraction": 1}]},
          {"name": "l", "side": "lower", "composition": [{"lipid": "POPC", "fraction": 1}]}]}, "solvent": {}}]}]})"));
    const std::string message = validate_request(std::get<BuildRequest>(expanded)).value_or("<passed>");
    // The shift is b minus a: 50 - 100 is -50 in x, and 86.6 stays in y. The z part is the tiny
    // 1.514207e-06 of the b vector, which has to be printed as 0. Only this piece of the message
    // is searched for, as the rest is covered by the test above.
    EXPECT_NE(message.find("overlaps its own periodic image shifted by (-50, 86.6, 0) A"), std::string::npos) << message;
}

TEST(BuildContractValidation, MoleculeTypesAndGeneratedNames) {
    InsertedComponent c;
    c.name = "P";
    // The same component gains one field after another, and each step overrides the one before:
    // the name is the fallback, charge_molecule_type replaces it, and a molecule_types list
    // replaces both.
    EXPECT_EQ(inserted_molecule_types(c), std::vector<std::string>{"P"});
    c.charge_molecule_type = "Protein_A";
    EXPECT_EQ(inserted_molecule_types(c), std::vector<std::string>{"Protein_A"});
    c.molecule_types = {"A", "B"};
    EXPECT_EQ(inserted_molecule_types(c), (std::vector<std::string>{"A", "B"}));
    // The function returns a message when it refuses a name, so true here means refused: Z is not
    // one of the tail codes C, c, D, T, t and F. "PW" has no family word in front, so there is
    // nothing to check and the optional stays empty.
    EXPECT_TRUE(validate_generated_solvent_name("p", "hydrocarbon:CZ"));
    EXPECT_FALSE(validate_generated_solvent_name("p", "PW"));
}

}  // namespace

}  // namespace contract_validation_test

namespace contract_validation_test {
namespace {

// A lipid names its residues in the coordinate files' five columns, as does a protein or solute
// whose residues the builder names after it; coordinates or a charge topology name their own.
TEST(BuildContractValidation, LipidAndComponentNamesKeepToTheResidueColumns) {
    // Works on the raw JSON, before it is read into a BuildRequest, and collects the messages of
    // all field problems found, not just the first.
    const auto lipid_problems = [](const nlohmann::json& request) {
        std::vector<std::string> out;
        for (const auto& p : vorn_common::agent::ruled_field_problems(request, ruled_fields())) out.push_back(p.message);
        return out;
    };
    // The doubled braces matter: nlohmann::json turns a list of string-led pairs into an object
    // and other lists into arrays. This builds one leaflet whose composition holds two lipids, a
    // name of 6 bytes and one of 5 with a plus sign.
    const nlohmann::json leaflets = {{"leaflets", {{{"composition", {{{"lipid", "POPCX1"}}, {{"lipid", "DP+PC"}}}}}}}};
    // The expected list has a single entry, which also shows that DP+PC is accepted: it fills the
    // 5 columns exactly and the plus sign is allowed.
    EXPECT_EQ(lipid_problems({{"membranes", {leaflets}}}),
              (std::vector<std::string>{"membranes[0].leaflets[0].composition[0].lipid is 6 bytes long, wider than the 5 "
                                        "columns the file gives it; it is written into the columns of a structure file and "
                                        "into a topology"}));
    // The same leaflets placed in a stacked layer, to show that the rule reaches lipids there too
    // and reports the longer path.
    const auto stacked = lipid_problems({{"stacked_membranes", {{{"layers", {{{"membrane", leaflets}}}}}}}});
    // ASSERT, because the next line reads the first element, which would not exist in an empty
    // list.
    ASSERT_EQ(stacked.size(), 1u);
    // 83 is the length of the expected text, so the comparison ends right after the byte count.
    // The number must change along with the text.
    EXPECT_EQ(stacked[0].substr(0, 83),
              "stacked_membranes[0].layers[0].membrane.leaflets[0].composition[0].lipid is 6 bytes");

    // Applies one edit to a fresh base request and returns the field followed by the message up to
    // its first semicolon, which leaves out the explanation. A message without a semicolon is kept
    // whole, and no fault gives an empty string.
    const auto fault = [](const std::function<void(BuildRequest&)>& change) {
        BuildRequest r = base();
        change(r);
        const auto f = component_residue_name_fault(r);
        return f ? f->field + ": " + f->message.substr(0, f->message.find(';')) : std::string();
    };
    // The base names P and LYS both fit, so the faults below come from the edits.
    EXPECT_EQ(fault([](BuildRequest&) {}), "");
    EXPECT_EQ(fault([](BuildRequest& r) { r.proteins[0].name = "PROT1A"; }),
              "proteins[0].name: proteins[0].name is 6 bytes long, wider than the 5 columns the file gives it");
    // Width is not the only rule: P.1 takes just three columns and is refused for its dot.
    EXPECT_EQ(fault([](BuildRequest& r) { r.proteins[0].name = "P.1"; }), "proteins[0].name: proteins[0].name holds \".\"");
    EXPECT_EQ(fault([](BuildRequest& r) {
                  r.solutes[0].name = "LIGAND";
                  // A definition does not exempt the component: the name is still checked, and its
                  // 6 letters are too wide. Coordinates or a charge topology do lift the check, as
                  // the loop below shows.
                  r.solutes[0].definition = "ligand.itp";
              }).substr(0, 16),
              "solutes[0].name:");
    // Named by their own files, or with nothing the builder names: no fault.
    for (const auto& own : std::vector<std::function<void(InsertedComponent&)>>{
             [](InsertedComponent& c) { c.coordinates = "p.pdb"; }, [](InsertedComponent& c) { c.charge_topology = "p.itp"; },
             [](InsertedComponent& c) { c.charge_topologies = {"p.itp"}; }, [](InsertedComponent& c) { c.beads.clear(); }})
        EXPECT_EQ(fault([&](BuildRequest& r) {
                      // PROTEIN has 7 letters and would be a fault by itself. Each entry of the
                      // list then either names a file for the residues or removes the beads, and
                      // that alone has to make the fault go away.
                      r.proteins[0].name = "PROTEIN";
                      own(r.proteins[0]);
                  }),
                  "");
}

}  // namespace
}  // namespace contract_validation_test
