// Source mapping: request sections, bonded term labels and class resolution.

#include <gtest/gtest.h>

#include "quor_test_support.hpp"
#include "quor_core/unit_cell.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/source_map/mapping.hpp"
#include "vorn_common/record.hpp"
#include "vorn_structure/dispatch.hpp"

#include <cmath>
#include <limits>

namespace source_map_mapping_test {

namespace {

namespace ag = vorn_cg::agent;
namespace sm = vorn_cg::source_map;
namespace vc = vorn_common;
using nlohmann::json;

vorn_structure::AtomRecord atom(std::string name, std::array<float, 3> position, std::string resname = "ALA",
                                std::int32_t resid = 1) {
    vorn_structure::AtomRecord a;
    a.name = std::move(name);
    a.resname = std::move(resname);
    a.resid = resid;
    a.position = position;
    return a;
}

template <class F>
std::string failure_of(F&& f) {
    try {
        f();
    } catch (const vorn_cg::CgError& e) {
        return e.what();
    }
    return "";
}

template <class T>
std::string read_error(const std::string& text) {
    try {
        vc::read_json_document<T>(text);
    } catch (const vc::RecordReadError& e) {
        return e.message();
    }
    return "";
}

TEST(SourceMapRequest, ReadingFaultsAndDefaults) {
    const auto empty = vc::read_json_document<ag::CgMappingRequest>("{}");
    EXPECT_EQ(empty.mode, "auto");
    EXPECT_TRUE(empty.expected_beads_per_role.empty());
    EXPECT_EQ(vc::read_json_document<ag::CgMappingRequest>(R"({"expected_beads_per_role": {"head": 2, "head": 3}})")
                  .expected_beads_per_role.at("head"),
              3u);
    EXPECT_EQ(read_error<ag::CgMappingRequest>(R"({"mode": null})"), "invalid type: null, expected a string");
    EXPECT_EQ(read_error<ag::CgMappingRequest>(R"({"target_bead_size": -1})"), "invalid value: integer `-1`, expected usize");
    EXPECT_EQ(read_error<ag::ChemistryPolicyRequest>(R"({"x": 1})"), "unknown field `x`, expected `hint_mode` or `on_conflict`");
    EXPECT_EQ(read_error<ag::ChemistryHintRequest>(R"({"kind": "smiles"})"), "missing field `scope`");
    EXPECT_EQ(read_error<ag::ChemistryHintRequest>(R"(["smiles"])"),
              "invalid length 1, expected struct ChemistryHintRequest with 4 elements");
    EXPECT_EQ(read_error<ag::BondedClassingRequest>(R"({"mode": "a", "mode": "b"})"), "duplicate field `mode`");
    EXPECT_EQ(read_error<ag::ExplicitBondClass>(R"({"label": "b", "members": [[1]]})"),
              "invalid length 1, expected an array of length 2");
    EXPECT_EQ(read_error<ag::BondedClassSplit>(R"(["bond.a"])"), "invalid length 1, expected struct BondedClassSplit with 2 elements");
    const auto patch = vc::read_json_document<ag::BondedClassingRequest>(R"(["patch"])");
    EXPECT_EQ(patch.mode, "patch");
    EXPECT_FALSE(patch.source);
}

TEST(SourceMapLabels, SafeTextsAndTermLabels) {
    EXPECT_EQ(sm::parameter_safe_label(" C 1 "), "C_1");
    EXPECT_EQ(sm::parameter_safe_label("P-O4.a"), "P-O4.a");
    EXPECT_EQ(sm::parameter_safe_label(""), "bead");
    EXPECT_EQ(sm::parameter_safe_label("a_ b"), "a__b");
    const std::vector<sm::SourceBeadClassContext> ctx{
        {"head", "C1", 0}, {"middle", "C2", 1}, {"middle", "C1", 1}, {"tail", "C2", 2}, {"end cap", "C3", 2}};
    EXPECT_EQ(sm::term_label("bond", {0, 1}, ctx), "bond.head_middle.H_C1__M1_C2");
    EXPECT_EQ(sm::term_label("bond", {4, 7}, ctx), "bond.end cap_unknown.end_cap_C3__U0_B7");
    // (tail, middle) reads reversed, the stored member keeps its order
    const auto set = sm::template_bonded_term_set(5, {{3, 2}, {3, 2}, {0, 5}}, ctx);
    ASSERT_EQ(set.bonds.size(), 1u);
    EXPECT_EQ(*set.bonds[0].label, "bond.middle_tail.M0_C1__T_C2");
    EXPECT_EQ(set.bonds[0].members.size(), 2u);
}

TEST(SourceMapClassing, ModesAndPatches) {
    vorn_cg::BondedTermSet generated;
    generated.bonds = {{"bond.a", {{0, 1}}}, {"bond.b", {{1, 2}, {2, 3}}}};
    generated.angles = {{"angle.x", {{0, 1, 2}, {1, 2, 3}}}};
    const auto none = sm::resolve_bonded_classing(std::nullopt, generated, 4);
    EXPECT_EQ(none.terms, generated);
    EXPECT_EQ(none.summary["source"], "template_role_order");
    const auto fails = [&](const std::string& json, std::size_t beads = 4) {
        try {
            sm::resolve_bonded_classing(vc::read_json_document<ag::BondedClassingRequest>(json), generated, beads);
        } catch (const vorn_cg::CgError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(fails(R"({"mode": "Auto"})"), "mapping.bonded_classing.mode must be auto, explicit, or patch, got 'Auto'");
    EXPECT_EQ(fails(R"({"mode": "explicit", "bonds": [{"label": "x", "members": [[0, 9]]}]})", 9),
              "mapping.bonded_classing.bonds member [0, 9] has bead index 9 outside 0..9");
    EXPECT_EQ(fails(R"({"mode": "explicit", "on_unclassified": "error", "bonds": [{"label": "x", "members": [[1, 0]]}]})"),
              "mapping.bonded_classing.on_unclassified=error but generated bonds remain unclassified");
    EXPECT_EQ(fails(R"({"mode": "patch", "merge": [{"label": "bond.ab", "from": ["bond.a", "angle.x"]}]})"),
              "mapping.bonded_classing.merge.from must reference one term kind");
    EXPECT_EQ(fails(R"({"mode": "patch", "merge": [{"label": "m", "from": ["bond.a", "bond.zz"]}]})"),
              "mapping.bonded_classing.patch requested bonds class label does not exist: bond.zz");
    const auto merged = sm::resolve_bonded_classing(
        vc::read_json_document<ag::BondedClassingRequest>(
            R"({"mode": "patch", "merge": [{"label": " bond.ab ", "from": ["bond.a", "bond.b"]}],
                "split": [{"from": "angle.x", "into": [{"label": "angle.y", "members": [[3, 2, 1]]}]}]})"),
        generated, 4);
    ASSERT_EQ(merged.terms.bonds.size(), 1u);
    EXPECT_EQ(*merged.terms.bonds[0].label, "bond.ab");
    EXPECT_EQ(merged.terms.bonds[0].members.size(), 3u);
    ASSERT_EQ(merged.terms.angles.size(), 2u);
    EXPECT_EQ(*merged.terms.angles[0].label, "angle.y");
    EXPECT_EQ(*merged.terms.angles[1].label, "angle.x");
    EXPECT_EQ(merged.summary["class_source"], "patch");
}

TEST(SourceMapBox, Cryst1Records) {
    quor_core::CellsReadAsNone noted;
    const auto read = [&](std::string_view text) { return sm::read_pdb_cryst1_box_vectors(text, noted); };
    const auto box = read("CRYST1   10.000   10.000   20.000  90.00  90.00 120.00 P 1           1\n");
    ASSERT_TRUE(box);
    EXPECT_NEAR((*box)[1][0], -5.0f, 1e-4);
    EXPECT_NEAR((*box)[1][1], 8.660254f, 1e-4);
    EXPECT_NEAR((*box)[2][2], 20.0f, 1e-4);
    try {
        read("CRYST1   10.000   10.000   20.000  90.00  90.00\n");
        ADD_FAILURE();
    } catch (const vorn_cg::CgError& e) {
        EXPECT_STREQ(e.what(), "invalid CRYST1 gamma field in source PDB CRYST1 record");
    }
    EXPECT_FALSE(read("ATOM\n"));
    // The core's cell of the six numbers: a general cell gives MDAnalysis's triclinic_vectors; zero
    // edges say "no cell"; angles that enclose no volume make none, and the refusal is noted.
    const auto general = read("CRYST1   61.000   67.000   73.000  81.00  97.00 103.00 P 1\n");
    ASSERT_TRUE(general);
    const float mdanalysis[3][3] = {{61.0f, 0.0f, 0.0f}, {-15.071721f, 65.28279f, 0.0f}, {-8.896462f, 9.666191f, 71.808205f}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR((*general)[i][k], mdanalysis[i][k], 1e-4f) << i << k;
    EXPECT_FALSE(read("CRYST1    0.000    0.000    0.000  90.00  90.00  90.00 P 1\n"));
    EXPECT_EQ(noted.count, 0u);
    EXPECT_FALSE(read("CRYST1   10.000   10.000   10.000 150.00  30.00  90.00 P 1\n"));
    EXPECT_EQ(noted.count, 1u);
    EXPECT_EQ(noted.first,
              "the cell (a, b, c, alpha, beta, gamma) = (10, 10, 10, 150, 30, 90) makes no cell: its angles enclose no volume");
}

// The cells that cannot serve a source: the PDB placeholder, and any cell narrower than twice the
// longest bond its elements admit (2 x 0.76 + 0.45 Å for carbon, 2 x 1.05 + 0.45 Å with sulfur).
TEST(SourceMapBox, UnusableCells) {
    const std::vector<vorn_structure::AtomRecord> carbon{atom("C1", {0, 0, 0})}, sulfur{atom("C1", {0, 0, 0}), atom("S1", {1, 0, 0})};
    const auto cell = [](const char* line) {
        quor_core::CellsReadAsNone noted;
        return *sm::read_pdb_cryst1_box_vectors(line, noted);
    };
    const auto placeholder = cell("CRYST1    1.000    1.000    1.000  90.00  90.00  90.00 P 1           1\n");
    const auto reason = [](const std::optional<json>& w) { return w ? (*w)["reason"].get<std::string>() : std::string("serves"); };
    EXPECT_EQ(reason(sm::unusable_source_cell(placeholder, carbon, "CRYST1 record")), "placeholder_cell");
    const auto w = sm::unusable_source_cell(cell("CRYST1    3.000   50.000   50.000  90.00  90.00  90.00 P 1\n"), carbon, "x");
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)["reason"], "cell_too_small");
    EXPECT_EQ((*w)["smallest_width_angstrom"], 3.0);
    EXPECT_EQ((*w)["required_width_angstrom"], 3.94);
    EXPECT_EQ((*w)["cell_source"], "x");
    EXPECT_EQ(reason(sm::unusable_source_cell(cell("CRYST1    4.000    4.000    4.000  90.00  90.00  90.00 P 1\n"), carbon, "x")), "serves");
    EXPECT_EQ(reason(sm::unusable_source_cell(cell("CRYST1    4.000    4.000    4.000  90.00  90.00  90.00 P 1\n"), sulfur, "x")),
              "cell_too_small");
    // A slanted cell of long edges can still be narrow: its width, not its edges, counts.
    EXPECT_EQ(reason(sm::unusable_source_cell(cell("CRYST1   40.000   40.000   40.000  90.00  90.00   5.00 P 1\n"), carbon, "x")),
              "cell_too_small");
    EXPECT_EQ(reason(sm::unusable_source_cell(sm::Mat3{}, carbon, "x")), "cell_too_small");  // no volume
    // A cell of 1 Å whose angles are not all right is no placeholder, only too small.
    EXPECT_EQ(reason(sm::unusable_source_cell(cell("CRYST1    1.000    1.000    1.000  90.00  90.00 120.00 P 1\n"), carbon, "x")),
              "cell_too_small");
}

// A cell that holds the bonds can still be smaller than a residue: the residue's extent across a
// pair of faces plus the longest bond must stay below that width, or the residue would touch its
// own image. A slanted cell is measured across its faces, not along its edges.
TEST(SourceMapBox, ResiduesLargerThanTheCell) {
    std::vector<vorn_structure::AtomRecord> atoms{atom("C1", {0, 0, 0}, "LIG", 1), atom("C2", {1.5f, 0, 0}, "LIG", 1),
                                                  atom("C3", {5, 0, 0}, "LIG", 1), atom("C4", {20, 0, 0}, "ION", 2)};
    const auto residues = sm::source_residues(atoms);
    const auto cell = [](const char* line) {
        quor_core::CellsReadAsNone noted;
        return *sm::read_pdb_cryst1_box_vectors(line, noted);
    };
    const auto w = sm::residue_exceeding_cell(cell("CRYST1    6.000   30.000   30.000  90.00  90.00  90.00 P 1\n"), atoms, residues, "x");
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)["reason"], "cell_too_small");
    EXPECT_EQ((*w)["smallest_width_angstrom"], 6.0);
    EXPECT_EQ((*w)["required_width_angstrom"], 6.97);  // 5 Å of residue and a C-C bond of 1.97 Å
    EXPECT_EQ((*w)["residue"], (json{{"resname", "LIG"}, {"chain", "A"}, {"resid", 1}}));
    EXPECT_FALSE(sm::residue_exceeding_cell(cell("CRYST1    7.000   30.000   30.000  90.00  90.00  90.00 P 1\n"), atoms, residues, "x"));
    // b slanted by 60 degrees from a: the cell is 7 Å long along x but only 6.06 Å wide across the
    // faces that a and c span, so the residue lying along x no longer fits.
    EXPECT_TRUE(sm::residue_exceeding_cell(cell("CRYST1    7.000    7.000   30.000  90.00  90.00  60.00 P 1\n"), atoms, residues, "x"));
}

// Residues of metal ions or hydrogens alone hold no bead; the report names them and narrows the
// request's selection: by name where every residue of that name is one, else residue by residue.
TEST(SourceMapResidues, ResiduesWithoutBeads) {
    std::vector<vorn_structure::AtomRecord> atoms{atom("CA", {0, 0, 0}, "ALA", 1), atom("ZN", {5, 0, 0}, "ZN", 2),
                                                  atom("MG", {9, 0, 0}, "MG", 3), atom("C1", {9, 5, 0}, "MG", 4)};
    atoms[1].element = "Zn";
    atoms[2].element = "MG";
    atoms[1].chain = atoms[2].chain = U'B';
    const auto residues = sm::source_residues(atoms);
    const auto beadless = sm::beadless_residues(atoms, residues);
    EXPECT_EQ(beadless, (std::vector<std::size_t>{1, 2}));
    const auto report = sm::beadless_residue_report(atoms, residues, beadless, std::nullopt);
    EXPECT_EQ(report.selection, "not (resname ZN or (resname MG and resid 3 and chain B))");
    EXPECT_EQ(report.residues[0], (json{{"resname", "ZN"}, {"chain", "B"}, {"resid", 2}, {"elements", {"Zn"}}}));
    EXPECT_NE(report.message.find("ZN (chain B, residue 2, elements Zn), MG (chain B, residue 3, elements MG)"), std::string::npos);
    EXPECT_EQ(sm::beadless_residue_report(atoms, residues, {1}, std::string("protein")).selection, "(protein) and not resname ZN");
}

// A warning under the policy "error" fails with the warning object as compact JSON text (sorted
// keys) and is not appended; any other policy text appends it with that text as its severity.
TEST(SourceMapPolicies, ErrorPolicyFailsWithTheWarningText) {
    const std::vector<sm::SourceResidue> residues{{"ALA", U'A', 5, {0, 1}}, {"GLY", U'B', 6, {2}}, {"ALA", U'A', 7, {3}}};
    const std::vector<std::vector<std::size_t>> residue_beads{{0, 1}, {2}, {3, 4, 5}};
    struct Case {
        const char* mapping;
        bool polymer;
        const char* error;                 // expected failure, or empty
        std::vector<std::string> severities;  // of the appended mismatch warnings
    };
    const Case cases[] = {
        // the default policy is "error": the first mismatching residue decides the message
        {R"({"expected_beads_per_role": {"standalone": 1}})", false,
         R"({"actual_bead_count":2,"chain":"A","code":"vorn_cg.bead_count_mismatch","expected_bead_count":1,)"
         R"("message":"mapped bead count does not match mapping.expected_beads_per_role","resid":5,"residue_index":0,)"
         R"("resname":"ALA","role":"standalone","severity":"error"})",
         {}},
        {R"({"expected_beads_per_role": {"middle": 2, "tail": 3}})", true,
         R"({"actual_bead_count":1,"chain":"B","code":"vorn_cg.bead_count_mismatch","expected_bead_count":2,)"
         R"("message":"mapped bead count does not match mapping.expected_beads_per_role","resid":6,"residue_index":1,)"
         R"("resname":"GLY","role":"middle","severity":"error"})",
         {}},
        {R"({"expected_beads_per_role": {"standalone": 1}, "on_bead_count_mismatch": "warn"})", false, "", {"warn", "warn"}},
        {R"({"expected_beads_per_role": {"standalone": 1}, "on_bead_count_mismatch": "Error"})", false, "", {"Error", "Error"}},
        // roles without an entry are not checked; polymer off makes every residue standalone
        {R"({"expected_beads_per_role": {"middle": 5}})", false, "", {}},
        {R"({"expected_beads_per_role": {"head": 2, "tail": 3}})", true, "", {}},
        {R"({})", false, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mapping);
        const auto mapping = vc::read_json_document<ag::CgMappingRequest>(c.mapping);
        sm::Warnings warnings{json{{"code", "earlier"}}};
        const auto error =
            failure_of([&] { sm::append_bead_count_mismatch_warnings(mapping, residues, residue_beads, c.polymer, warnings); });
        EXPECT_EQ(error, c.error);
        std::vector<std::string> severities;
        for (std::size_t k = 1; k < warnings.size(); ++k) severities.push_back(warnings[k]["severity"]);
        EXPECT_EQ(severities, c.severities);
        EXPECT_EQ(warnings[0]["code"], "earlier");  // what came before stays
    }

    // bond inference: a carbon pair 1.5 Å apart bonds, 2.0 Å apart does not; a name without a letter is "X"
    struct Inference {
        std::vector<vorn_structure::AtomRecord> atoms;
        const char* bonding;  // JSON, or nullptr for no section
        const char* error;
        const char* code;
        const char* severity;
        std::size_t inferred;
    };
    const Inference inference[] = {
        {{atom("C1", {0, 0, 0}), atom("C2", {1.5f, 0, 0})}, nullptr, "", "vorn_cg.bonds_inferred_from_coordinates", "warning", 1},
        {{atom("C1", {0, 0, 0}), atom("C2", {2.0f, 0, 0})}, nullptr, "", "vorn_cg.bond_inference_ambiguous", "warn", 0},
        {{atom("C1", {0, 0, 0}), atom("C2", {1.5f, 0, 0}), atom("1234", {9, 0, 0})},
         R"({"on_ambiguous": "error"})",
         R"({"code":"vorn_cg.bond_inference_ambiguous","inferred_bonds":1,"message":"bond inference from coordinates is ambiguous",)"
         R"("severity":"error","unknown_element_atoms":1})",
         nullptr, nullptr, 0},
        {{atom("C1", {0, 0, 0}), atom("C2", {2.0f, 0, 0})},
         R"({"infer_bonds": true, "on_ambiguous": "error"})",
         R"({"code":"vorn_cg.bond_inference_ambiguous","inferred_bonds":0,"message":"bond inference from coordinates is ambiguous",)"
         R"("severity":"error","unknown_element_atoms":0})",
         nullptr, nullptr, 0},
        {{atom("C1", {0, 0, 0}), atom("C2", {1.5f, 0, 0}), atom("1234", {9, 0, 0})},
         R"({"on_ambiguous": "ignore"})", "", "vorn_cg.bond_inference_ambiguous", "ignore", 1},
    };
    for (const auto& c : inference) {
        SCOPED_TRACE(c.bonding ? c.bonding : "no bonding section");
        ag::SourceRequest request;
        request.source = ag::CgSourceSection{"structure", std::nullopt, std::nullopt, std::nullopt};
        if (c.bonding) request.bonding = vc::read_json_document<ag::BondingPolicyRequest>(c.bonding);
        vorn_structure::MoleculeData molecule;
        molecule.atoms = c.atoms;
        sm::Warnings warnings;
        std::string label;
        const auto error = failure_of([&] { label = sm::resolve_bonds(request, molecule, warnings); });
        EXPECT_EQ(error, c.error);
        if (!*c.error) {
            EXPECT_EQ(label, "inferred_distance");
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0]["code"], c.code);
            EXPECT_EQ(warnings[0]["severity"], c.severity);
            EXPECT_EQ(warnings[0]["inferred_bonds"], c.inferred);
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }

    // a SMILES hint that does not parse, under on_conflict "error": the failure is the warning text
    ag::SourceRequest request;
    request.chemistry_hints = {{"smiles", "ligand", std::string("c1cc"), std::nullopt}};
    request.chemistry_policy = ag::ChemistryPolicyRequest{std::nullopt, std::string("error")};
    vorn_structure::MoleculeData molecule;
    sm::Warnings warnings;
    const auto error = failure_of([&] { sm::append_chemistry_hint_warnings(request, molecule, warnings); });
    const auto warning = json::parse(error);
    EXPECT_EQ(warning.dump(), error);
    EXPECT_EQ(warning["code"], "vorn_cg.chemistry_hint_invalid_smiles");
    EXPECT_EQ(warning["severity"], "error");
    EXPECT_EQ(warning["scope"], "ligand");
    ASSERT_EQ(warnings.size(), 1u);  // the recorded notice came first and stays
    EXPECT_EQ(warnings[0]["code"], "vorn_cg.chemistry_hints_recorded");
}

TEST(SourceMapProvenance, SelectionAndResidueInterpretation) {
    const std::vector<vorn_structure::AtomRecord> atoms{atom(" N ", {0, 0, 0}, "ALA", 1), atom("CA", {1, 0, 0}, "ALA", 1),
                                                        atom("CA", {2, 0, 0}, "GLY", 2), atom("CA", {3, 0, 0}, "ALA", 3)};
    const auto residues = sm::source_residues(atoms);
    const sm::AtomToBead atom_to_bead{{1, 0}, {2, 1}, {3, 2}};  // atom 0 is in no bead
    ag::SourceHandoff handoff{"in.pdb", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const std::string declared =
        "source.selection/source.target_selection declared; provenance records atoms mapped by the resolved source coordinates";
    struct Case {
        const char* what;
        std::optional<ag::CgSourceSection> source;
        const char* polymer;  // JSON or nullptr
        const char* mapping;  // JSON or nullptr
        std::string policy;
        json selection, target_selection;
        bool polymer_enabled, terminal_aware;
        std::vector<std::string> roles;
    };
    const std::optional<ag::CgSourceSection> none;
    const ag::CgSourceSection target_only{"structure", std::nullopt, std::nullopt, std::string("protein")};
    const ag::CgSourceSection both{"structure", std::nullopt, std::string("name CA"), std::string("protein")};
    const ag::CgSourceSection plain{"structure", std::nullopt, std::nullopt, std::nullopt};
    const std::vector<std::string> standalone(3, "standalone"), chain{"head", "middle", "tail"};
    const Case cases[] = {
        {"no sections", none, nullptr, nullptr, "default_all_source_coordinate_atoms_and_residues", nullptr, nullptr, false, false, standalone},
        {"source without selection", plain, nullptr, nullptr, "default_all_source_coordinate_atoms_and_residues", nullptr, nullptr, false,
         false, standalone},
        {"target selection only", target_only, nullptr, nullptr, declared, nullptr, "protein", false, false, standalone},
        {"both selections", both, nullptr, nullptr, declared, "name CA", "protein", false, false, standalone},
        {"strategy turns polymer on", none, nullptr, R"({"strategy": "polymer_residue_graph"})", "default_all_source_coordinate_atoms_and_residues",
         nullptr, nullptr, true, true, chain},
        {"mapping terminal_aware false", none, nullptr, R"({"strategy": "polymer_residue_graph", "terminal_aware": false})",
         "default_all_source_coordinate_atoms_and_residues", nullptr, nullptr, true, false, chain},
        {"polymer terminal_aware wins", none, R"({"terminal_aware": true})",
         R"({"strategy": "polymer_residue_graph", "terminal_aware": false})", "default_all_source_coordinate_atoms_and_residues", nullptr,
         nullptr, true, true, chain},
        {"polymer disabled", none, R"({"enabled": false, "terminal_aware": true})", R"({"strategy": "other"})",
         "default_all_source_coordinate_atoms_and_residues", nullptr, nullptr, false, false, standalone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ag::SourceRequest request;
        request.source = c.source;
        if (c.polymer) request.polymer = vc::read_json_document<ag::PolymerPolicyRequest>(c.polymer);
        if (c.mapping) request.mapping = vc::read_json_document<ag::CgMappingRequest>(c.mapping);
        const auto doc = sm::source_mapping_provenance(request, handoff, residues, atoms, {json{{"entry", 0}}}, atom_to_bead, "auto");
        const auto& sel = doc["selection"];
        EXPECT_EQ(sel["policy"], c.policy);
        EXPECT_EQ(sel["selection"], c.selection);
        EXPECT_EQ(sel["target_selection"], c.target_selection);
        const auto& ri = doc["residue_interpretation"];
        EXPECT_EQ(ri["polymer_enabled"], c.polymer_enabled);
        EXPECT_EQ(ri["terminal_aware"], c.terminal_aware);
        std::vector<std::string> roles;
        for (const auto& r : ri["residues"]) roles.push_back(r["role"]);
        EXPECT_EQ(roles, c.roles);
    }

    // defaults of everything not given, and the atom lists
    ag::SourceRequest request;
    const auto doc = sm::source_mapping_provenance(request, handoff, residues, atoms, {}, atom_to_bead, "template");
    EXPECT_EQ(doc["mapping_mode"], "template");
    EXPECT_EQ(doc["source_topology"], nullptr);
    EXPECT_EQ(doc["source_trajectory"], nullptr);
    EXPECT_EQ(doc["chemistry_hints"], json::array());
    EXPECT_EQ(doc["chemistry_policy"], nullptr);
    EXPECT_EQ(doc["residue_to_bead_map"], json::array());
    const auto& ri = doc["residue_interpretation"];
    EXPECT_EQ(ri["role_mode"], "infer");
    EXPECT_EQ(ri["end_group_policy"], "preserve");
    EXPECT_EQ(ri["repeat_unit_hint"], nullptr);
    EXPECT_EQ(ri["repeat_unit_interpretation"], "structure input is treated as standalone residue/molecule mapping");
    EXPECT_EQ(ri["residue_name_counts"], (json{{"ALA", 2}, {"GLY", 1}}));
    EXPECT_EQ(ri["residue_count"], 3);
    // atom 0 is in no bead: absent from the selected atoms, still listed with its residue (name trimmed)
    EXPECT_EQ(doc["selection"]["selected_atom_indices"], (json{1, 2, 3}));
    EXPECT_EQ(doc["selection"]["selected_atom_count"], 3);
    EXPECT_EQ(doc["selection"]["selected_residue_count"], 3);
    EXPECT_EQ(doc["aa_atom_to_cg_bead"][0], (json{{"aa_atom_index", 1}, {"cg_bead_index", 0}}));
    EXPECT_EQ(ri["residues"][0]["atom_indices"], (json{0, 1}));
    EXPECT_EQ(ri["residues"][0]["atom_names"], (json{"N", "CA"}));
    EXPECT_EQ(ri["residues"][0]["chain"], "A");
}

TEST(SourceMapSelection, RenumbersSelectedAtomsAndTheirBonds) {
    quor_test::TempDir dir("srcmap_sel");
    std::string pdb;
    vorn_structure::MoleculeData molecule;
    for (int k = 0; k < 10; ++k) {
        char line[96];
        std::snprintf(line, sizeof line, "ATOM  %5d A%-2d  ALA A   1    %8.3f%8.3f%8.3f  1.00  0.00           C\n", k + 1, k,
                      1.5 * k, 0.0, 0.0);
        pdb += line;
        molecule.atoms.push_back(atom("A" + std::to_string(k), {1.5f * k, 0, 0}));
    }
    const auto path = dir.file("ten.pdb", pdb + "END\n");
    molecule.bonds = {{7, 4}, {4, 5}, {2, 4}};
    molecule.ter_after = {2, 3, 7};
    const ag::SourceHandoff handoff{path.string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const auto select = [&](std::optional<std::string> selection, std::optional<std::string> target, sm::Warnings& warnings) {
        return sm::apply_source_selection(ag::CgSourceSection{"structure", std::nullopt, std::move(selection), std::move(target)}, handoff,
                                          molecule, warnings);
    };

    sm::Warnings warnings;
    // `selection` wins over `target_selection`
    const auto cut = select("name A7 A2 A4", "name A9", warnings);
    ASSERT_EQ(cut.atoms.size(), 3u);
    EXPECT_EQ(cut.atoms[0].name, "A2");
    EXPECT_EQ(cut.atoms[1].name, "A4");
    EXPECT_EQ(cut.atoms[2].name, "A7");
    EXPECT_EQ(cut.bonds, (std::vector<vorn_structure::BondPair>{{2, 1}, {0, 1}}));
    EXPECT_EQ(cut.ter_after, (std::vector<std::uint64_t>{0, 2}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["selected_atoms"], 3);
    EXPECT_EQ(warnings[0]["source_atoms"], 10);
    EXPECT_EQ(warnings[0]["selection"], "name A7 A2 A4");

    // the target selection alone; everything selected; nothing selected; a bad expression
    sm::Warnings more;
    EXPECT_EQ(select(std::nullopt, "name A9", more).atoms.size(), 1u);
    EXPECT_EQ(select("all", std::nullopt, more), molecule);
    EXPECT_EQ(more.size(), 1u);
    EXPECT_EQ(failure_of([&] { select("name ZZ", std::nullopt, more); }), "source selection 'name ZZ' selected no atoms");
    EXPECT_EQ(failure_of([&] { select("resid", std::nullopt, more); }).rfind("source selection 'resid' failed: ", 0), 0u);
    // without a selection the coordinates are not read again
    const ag::SourceHandoff missing{(dir / "absent.pdb").string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(sm::apply_source_selection(ag::CgSourceSection{"structure", std::nullopt, std::nullopt, std::nullopt}, missing, molecule, more),
              molecule);
    EXPECT_EQ(failure_of([&] {
                  sm::apply_source_selection(ag::CgSourceSection{"structure", std::nullopt, std::string("all"), std::nullopt}, missing,
                                             molecule, more);
              }).rfind("failed to read source coordinates for selection: ", 0),
              0u);
}

TEST(SourceMapClassing, ExplicitModePolicies) {
    vorn_cg::BondedTermSet generated;
    generated.bonds = {{"bond.a", {{0, 1}, {1, 2}}}, {"bond.b", {{2, 3}}}};
    generated.angles = {{"angle.x", {{0, 1, 2}, {1, 2, 3}}}};
    generated.dihedrals = {{"dihedral.q", {{0, 1, 2, 3}}}};
    using Labels = std::vector<std::string>;
    const auto labels = [](const auto& groups) {
        Labels out;
        for (const auto& g : groups) out.push_back(g.label.value_or("<none>") + ":" + std::to_string(g.members.size()));
        return out;
    };
    struct Case {
        const char* request;
        const char* error;
        Labels bonds, angles;
        json unclassified;
    };
    const Case cases[] = {
        // nothing explicit: "auto" brings every generated class back, "drop" leaves nothing
        {R"({"mode": "explicit"})", "", {"bond.a:2", "bond.b:1"}, {"angle.x:2"}, {{"angles", 0}, {"bonds", 0}, {"dihedrals", 0}}},
        {R"({"mode": "explicit", "on_unclassified": "drop"})", "", {}, {}, {{"angles", 2}, {"bonds", 3}, {"dihedrals", 1}}},
        // a reversed member is the same term; the rest of its class stays under the generated label
        {R"({"mode": "explicit", "bonds": [{"label": "  bond.x  ", "members": [[2, 1]]}]})", "", {"bond.x:1", "bond.a:1", "bond.b:1"},
         {"angle.x:2"}, {{"angles", 0}, {"bonds", 0}, {"dihedrals", 0}}},
        // one class per left-over term, named from its beads in its own order
        {R"({"mode": "explicit", "on_unclassified": "singleton", "angles": [{"label": "angle.y", "members": [[2, 1, 0]]}]})", "",
         {"bond.singleton.0_1:1", "bond.singleton.1_2:1", "bond.singleton.2_3:1"}, {"angle.y:1", "angle.singleton.1_2_3:1"},
         {{"angles", 0}, {"bonds", 0}, {"dihedrals", 0}}},
        // the same term in two classes: refused by default, kept in both under "allow"
        {R"({"mode": "explicit", "bonds": [{"label": "bond.x", "members": [[0, 1]]}, {"label": "bond.y", "members": [[1, 0]]}]})",
         "mapping.bonded_classing.bonds member [1, 0] is assigned to more than one class", {}, {}, nullptr},
        {R"({"mode": "explicit", "on_duplicate_member": "allow", "on_unclassified": "drop",
             "bonds": [{"label": "bond.x", "members": [[0, 1]]}, {"label": "bond.y", "members": [[1, 0]]}]})",
         "", {"bond.x:1", "bond.y:1"}, {}, {{"angles", 2}, {"bonds", 2}, {"dihedrals", 1}}},
        // checks in order: duplicate policy first, member checks, the unclassified policy last
        {R"({"mode": "explicit", "on_duplicate_member": "Allow", "bonds": [{"label": " ", "members": []}]})",
         "mapping.bonded_classing.on_duplicate_member must be error or allow, got 'Allow'", {}, {}, nullptr},
        {R"({"mode": "explicit", "on_unclassified": "keep", "bonds": [{"label": "\u3000", "members": [[0, 1]]}]})",
         "mapping.bonded_classing.bonds.label must not be empty", {}, {}, nullptr},
        {R"({"mode": "explicit", "angles": [{"label": "angle.y", "members": []}]})", "mapping.bonded_classing.angles class has no members",
         {}, {}, nullptr},
        {R"({"mode": "explicit", "bonds": [{"label": "bond.x", "members": [[0, 2]]}]})",
         "mapping.bonded_classing.bonds member [0, 2] is not present in the generated CG bonded graph", {}, {}, nullptr},
        {R"({"mode": "explicit", "on_unclassified": "keep", "bonds": [{"label": "bond.x", "members": [[0, 1]]}]})",
         "mapping.bonded_classing.on_unclassified must be auto, singleton, drop, or error, got 'keep'", {}, {}, nullptr},
        {R"({"mode": "explicit", "on_unclassified": "error", "bonds": [{"label": "bond.x", "members": [[0, 1], [1, 2], [2, 3]]}]})",
         "mapping.bonded_classing.on_unclassified=error but generated angles remain unclassified", {}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        std::optional<sm::BondedClassing> result;
        const auto error = failure_of([&] {
            result = sm::resolve_bonded_classing(vc::read_json_document<ag::BondedClassingRequest>(c.request), generated, 4);
        });
        EXPECT_EQ(error, c.error);
        if (!result) continue;
        EXPECT_EQ(labels(result->terms.bonds), c.bonds);
        EXPECT_EQ(labels(result->terms.angles), c.angles);
        EXPECT_EQ(result->summary["unclassified_counts"], c.unclassified);
        EXPECT_EQ(result->summary["class_source"], "explicit");
        EXPECT_EQ(result->summary["raw_instance_counts"], (json{{"angles", 2}, {"bonds", 3}, {"dihedrals", 1}}));
    }
    // a member keeps the orientation it was written in
    const auto reversed = sm::resolve_bonded_classing(
        vc::read_json_document<ag::BondedClassingRequest>(R"({"mode": "explicit", "bonds": [{"label": "bond.x", "members": [[2, 1]]}]})"),
        generated, 4);
    EXPECT_EQ(reversed.terms.bonds[0].members[0], (std::array<std::uint64_t, 2>{2, 1}));
}

// Bead connections: atom bonds between beads, neighbours in a residue, and successive residues;
// when the source carries atom bonds, residue order joins beads only inside one molecule.
TEST(SourceMapConnections, AtomBondsAloneJoinBeads) {
    using Pairs = std::vector<sm::BeadPair>;
    // residues [0, 1], [2], [3]: bead 0 = atom 0, bead 1 = atom 1, bead 2 = atoms 2 and 3,
    // bead 3 = atoms 4 and 5; atom 6 belongs to no bead
    const sm::AtomToBead atom_to_bead{{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {5, 3}};
    const std::vector<std::vector<std::size_t>> residues{{0, 1}, {2}, {3}};
    struct Case {
        const char* what;
        std::vector<sm::BondPair> bonds;
        std::vector<std::vector<std::size_t>> residue_beads;
        Pairs expected;
    };
    const Case cases[] = {
        {"no atom bonds: every successive residue is joined", {}, residues, {{0, 1}, {1, 2}, {2, 3}}},
        {"two molecules: no bond from the end of one to the start of the next",
         {{0, 1}, {1, 2}, {2, 3}, {4, 5}}, residues, {{0, 1}, {1, 2}}},
        {"one molecule through an unmapped atom", {{0, 1}, {1, 2}, {3, 6}, {6, 4}}, residues,
         {{0, 1}, {1, 2}, {2, 3}}},
        {"an unmapped atom on one bead joins nothing", {{0, 1}, {1, 2}, {3, 6}}, residues, {{0, 1}, {1, 2}}},
        {"a bond from bead 0 to bead 2 adds (0, 2); residue neighbours without a bond are not joined",
         {{0, 2}, {0, 3}, {4, 5}}, {{0, 1}, {2}}, {{0, 2}}},
        {"an empty residue between two of one molecule changes nothing",
         {{0, 1}, {1, 2}, {3, 4}}, {{0, 1}, {}, {2}, {3}}, {{0, 1}, {1, 2}, {2, 3}}},
        {"copies sharing a residue key: beads of one residue in two molecules are not neighbours",
         {{0, 2}, {1, 4}}, {{0, 1}, {2, 3}}, {{0, 2}, {1, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sm::source_connections_from_mapping(c.bonds, atom_to_bead, c.residue_beads), c.expected);
    }
}

TEST(SourceMapResidues, CopiesSharingAKeyAreSplitByMolecule) {
    // Two copies of a two-residue molecule, both numbered A1, A2; an ion (no bond) under A1.
    std::vector<vorn_structure::AtomRecord> atoms(9);
    const int resids[] = {1, 1, 2, 2, 1, 1, 2, 2, 1};
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        atoms[i].resname = i == 8 ? "NA" : "RES";
        atoms[i].resid = resids[i];
        atoms[i].chain = U'A';
    }
    atoms[8].resname = "RES";
    const std::vector<sm::BondPair> bonds{{0, 1}, {1, 2}, {2, 3}, {4, 5}, {5, 6}, {6, 7}};
    EXPECT_EQ(sm::source_residues(atoms).size(), 2u);
    const auto split = sm::source_residues(atoms, bonds);
    std::vector<std::vector<std::uint64_t>> members;
    for (const auto& r : split) members.push_back(r.atom_indices);
    EXPECT_EQ(members, (std::vector<std::vector<std::uint64_t>>{{0, 1, 8}, {2, 3}, {4, 5}, {6, 7}}));
    EXPECT_EQ(split[2].resid, 1);
    EXPECT_EQ(sm::source_residues(atoms, {}), sm::source_residues(atoms));
}

// The cell-grid bond search gives exactly the bonds, in the same order, of the all-pairs walk.
TEST(SourceMapBonds, CellGridMatchesAllPairs) {
    std::vector<std::vector<vorn_structure::AtomRecord>> structures;
    if (const auto data = quor_test::mdanalysis_data_dir()) {
        for (const char* name : {"adk_open.pdb", "1hvr.pdb", "4E43.pdb", "water_methane_acetic-acid_ammonia.pdb"}) {
            const auto path = *data / name;
            if (std::filesystem::exists(path)) structures.push_back(vorn_structure::read_molecule(path, std::nullopt, true, false, std::nullopt).atoms);
        }
        EXPECT_EQ(structures.size(), 4u);
    }
    // edge cases of the grid: coincident and 0.1 Å pairs, an unknown element, non-finite and far
    // away coordinates (the far one spans more cells than the grid takes and falls back)
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<vorn_structure::AtomRecord> odd{atom("C1", {0, 0, 0}),      atom("C2", {0, 0, 0}),     atom("C3", {0.1f, 0, 0}),
                                                atom("I1", {3.2f, 0, 0}),   atom("I2", {6.4f, 0, 0}),  atom("1X", {1.0f, 0, 0}),
                                                atom("C4", {nan, 0, 0}),    atom("C5", {inf, 0, 0}),   atom("H1", {-1.0f, -0.2f, 0.1f}),
                                                atom("N1", {-1.5f, 1.f, 0})};
    structures.push_back(odd);
    odd.push_back(atom("C6", {3e9f, 0, 0}));
    odd.push_back(atom("C7", {3e9f, 1.5f, 0}));
    structures.push_back(odd);
    for (const auto& atoms : structures) {
        SCOPED_TRACE(atoms.size());
        const auto grid = sm::infer_distance_bonds(atoms);
        EXPECT_EQ(grid, sm::infer_distance_bonds_all_pairs(atoms));
        EXPECT_FALSE(grid.empty());
    }
}

}  // namespace

TEST(SourceMapBonds, PeriodicBondsWithinAndBetweenSuccessiveResidues) {
    // A 20 Å cubic box. Residue 1: carbons at x = 0.5 and x = 19.3, 1.2 Å apart through the x face;
    // residue 2: a carbon 1.5 Å from the second one, bonded without the box; residue 3: a carbon
    // 1.3 Å from the first one through the y face, but residues 1 and 3 are not successive.
    // Residue 4: a ring of three carbons cut by the x face; both bonds that cross the face count,
    // though the first already joins the ring into one molecule.
    std::vector<vorn_structure::AtomRecord> atoms(7);
    const int resids[] = {1, 1, 2, 3, 4, 4, 4};
    const std::array<float, 3> positions[] = {{0.5f, 0.5f, 5.0f},   {19.3f, 0.5f, 5.0f},  {17.8f, 0.5f, 5.0f},
                                              {0.5f, 19.2f, 5.0f},  {19.4f, 5.0f, 15.0f}, {19.6f, 6.2f, 15.0f},
                                              {0.3f, 5.6f, 15.0f}};
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        atoms[i].name = "C";
        atoms[i].element = "C";
        atoms[i].resname = "RES";
        atoms[i].resid = resids[i];
        atoms[i].chain = U'A';
        atoms[i].position = positions[i];
    }
    const vorn_structure::Mat3 box{{{20.0f, 0.0f, 0.0f}, {0.0f, 20.0f, 0.0f}, {0.0f, 0.0f, 20.0f}}};
    const auto plain = sm::infer_distance_bonds(atoms);
    EXPECT_EQ(plain, (std::vector<sm::BondPair>{{1, 2}, {4, 5}}));
    EXPECT_EQ(sm::periodic_residue_bonds(atoms, box), (std::vector<sm::BondPair>{{0, 1}, {4, 6}, {5, 6}}));
    // A box without volume adds nothing.
    const vorn_structure::Mat3 flat{};
    EXPECT_TRUE(sm::periodic_residue_bonds(atoms, flat).empty());
}

TEST(SourceMapBonds, MetalsBondWithinTheirResidueOnly) {
    // Residue 1, a haem-like group: its iron 2.0 Å from a nitrogen, 2.0 Å from a second through the
    // x face of a 20 Å box, 2.3 Å from a sulphur, 3.0 Å from a carbon (a ring carbon, out of reach)
    // and 2.7 Å from a second iron. Residue 2: a nitrogen 2.0 Å from the iron (a histidine's, joined
    // only by a record). Residue 3: a lone zinc 2.1 Å from an oxygen of residue 2.
    struct Site {
        const char* element;
        int resid;
        std::array<float, 3> position;
    };
    const Site sites[] = {{"FE", 1, {0.5f, 5.0f, 5.0f}}, {"N", 1, {2.5f, 5.0f, 5.0f}},  {"N", 1, {18.5f, 5.0f, 5.0f}},
                          {"S", 1, {0.5f, 7.3f, 5.0f}},  {"C", 1, {0.5f, 2.0f, 5.0f}},  {"Fe", 1, {0.5f, 5.0f, 7.7f}},
                          {"N", 2, {0.5f, 5.0f, 3.0f}},  {"O", 2, {10.0f, 10.0f, 10.0f}}, {"ZN", 3, {10.0f, 10.0f, 12.1f}}};
    std::vector<vorn_structure::AtomRecord> atoms;
    for (const auto& site : sites) {
        auto a = atom(site.element, site.position, site.resid == 1 ? "HEM" : site.resid == 2 ? "HIS" : "ZN", site.resid);
        a.element = site.element;
        a.chain = U'A';
        atoms.push_back(a);
    }
    const vorn_structure::Mat3 box{{{20.0f, 0.0f, 0.0f}, {0.0f, 20.0f, 0.0f}, {0.0f, 0.0f, 20.0f}}};
    EXPECT_EQ(sm::residue_metal_bonds(atoms), (std::vector<sm::BondPair>{{0, 1}, {0, 3}}));
    EXPECT_EQ(sm::residue_metal_bonds(atoms, box), (std::vector<sm::BondPair>{{0, 1}, {0, 2}, {0, 3}}));
    // The plain rule leaves metals out: no metal bond comes from it.
    for (const auto& [a, b] : sm::infer_distance_bonds(atoms)) {
        EXPECT_EQ(sm::residue_metal_radius_angstrom(atoms[a].element), 0.0f);
        EXPECT_EQ(sm::residue_metal_radius_angstrom(atoms[b].element), 0.0f);
    }
}

}  // namespace source_map_mapping_test
