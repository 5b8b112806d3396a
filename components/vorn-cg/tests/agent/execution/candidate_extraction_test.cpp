// Value checks of candidate trajectory extraction and surface-area sections: the first broken
// rule's message under the section's path.

#include "vorn_cg/agent/execution/candidate_extraction.hpp"

#include "vorn_common/record.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace agent_execution_candidate_extraction_test {

namespace {

using namespace vorn_cg::agent;
using namespace vorn_cg::agent::agent_validation::candidate_extraction;

// Handed to the validator as an argument, so the section's location stands at the head of each
// message the first test expects. The second test passes another path to its own validator for the
// same purpose.
const std::string kPath = "optimization.runner.candidate_extraction";

// Reads the text with the request reader's options and then applies the value rules. An empty
// result becomes "ok", so one string comparison serves both accepted and refused sections.
std::string check(const std::string& text) {
    const auto section = vorn_common::read_json_document<CandidateTrajectoryExtractionRequest>(text, request_reader_options());
    return validate_candidate_trajectory_extraction(section, kPath).value_or("ok");
}

TEST(AgentCandidateExtraction, FirstBrokenRuleWins) {
    // A valid mapping of two beads, the second owning two atoms. It has neither connections nor
    // bonded_terms, so a row built on it must add one of them to get past the target extraction
    // rule.
    const std::string two = R"("mapping":{"bead_names":["A","B"],"atom_indices":[[0],[1,2]]})";
    struct Case {
        std::string body;
        std::string message;
    };
    // Bodies come without their outer braces. The third row breaks two rules, empty bead_names and
    // stride 0, and expects only the first message, which pins the order of the checks. Blank text
    // counts as empty, yet kind is matched exactly, without trimming or case folding, and may be
    // left out. With two beads the highest valid index is 1, so the connection [0,2] is refused.
    // 1e300 is finite as a double and still refused as a length_scale. Start and stop are compared
    // only when both are given, and equal values fail.
    const Case cases[] = {
        {two + R"(,"connections":[[0,1]])", "ok"},
        {two + R"(,"bonded_terms":{"kind":"gromacs_itp","path":"m.itp","molecule_type":"MOL"})", "ok"},
        {R"("mapping":{"bead_names":[],"atom_indices":[]},"stride":0)", kPath + ".mapping.bead_names must not be empty"},
        {R"("mapping":{"bead_names":["A"],"atom_indices":[]})", kPath + ".mapping.atom_indices length must match mapping.bead_names length"},
        {R"("mapping":{"bead_names":["A","B","   "],"atom_indices":[[0],[1],[2]]})", kPath + ".mapping.bead_names[2] must not be empty"},
        {R"("mapping":{"bead_names":["A","B"],"atom_indices":[[0],[]]})", kPath + ".mapping.atom_indices[1] must not be empty"},
        {two + R"(,"connections":[[0,2]])", kPath + ".connections entries must reference valid bead indices"},
        {R"("mapping":{"bead_names":["A"],"atom_indices":[[0]]})", kPath + " requires connections or bonded_terms for target extraction"},
        {two + R"(,"bonded_terms":{"kind":"GROMACS_ITP","path":"m.itp","molecule_type":"MOL"})",
         kPath + ".bonded_terms.kind must be gromacs_topology or gromacs_itp"},
        {two + R"(,"bonded_terms":{"kind":" gromacs_itp","path":"m.itp","molecule_type":"MOL"})",
         kPath + ".bonded_terms.kind must be gromacs_topology or gromacs_itp"},
        {two + R"(,"bonded_terms":{"path":" ","molecule_type":"MOL"})", kPath + ".bonded_terms.path is required"},
        {two + R"(,"bonded_terms":{"path":"t.top","molecule_type":""})", kPath + ".bonded_terms.molecule_type is required"},
        {two + R"(,"connections":[[0,1]],"mapped_trajectory_name":" ")", kPath + ".mapped_trajectory_name must not be empty"},
        {two + R"(,"connections":[[0,1]],"topology_format":"")", kPath + ".topology_format must not be empty"},
        {two + R"(,"connections":[[0,1]],"stride":0)", kPath + ".stride must be greater than zero"},
        {two + R"(,"connections":[[0,1]],"chunk_frames":0)", kPath + ".chunk_frames must be greater than zero"},
        {two + R"(,"connections":[[0,1]],"length_scale":0)", kPath + ".length_scale must be finite and positive"},
        {two + R"(,"connections":[[0,1]],"length_scale":-1.5)", kPath + ".length_scale must be finite and positive"},
        {two + R"(,"connections":[[0,1]],"length_scale":1e300)", kPath + ".length_scale must be finite and positive"},
        {two + R"(,"connections":[[0,1]],"start":10,"stop":10)", kPath + ".start must be less than stop"},
        {two + R"(,"connections":[[0,1]],"start":10)", "ok"},
        {two + R"(,"connections":[[0,1]],"stop":0)", "ok"},
        {two + R"(,"connections":[[0,1]],"sasa":{"n_sphere_points":7})", kPath + ".sasa.n_sphere_points must be at least 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(check("{" + c.body + "}"), c.message) << c.body;
}

// The rows with two faults fix the order here: probe radius, then sphere points, then fallback
// radius, then the radii list. Fields left out take defaults that pass, as the row with only a
// probe radius shows.
TEST(AgentCandidateExtraction, SurfaceAreaRules) {
    const std::string path = "trajectory_source.sasa";
    struct Case {
        std::string text;
        std::string message;
    };
    // The probe radius may be zero, negative zero included, while the fallback radius and each
    // listed radius must be above zero. In the last row the message carries index 1, the
    // zero-based place of the bad radius.
    const Case cases[] = {
        {R"({"probe_radius_nm":0,"n_sphere_points":8,"radii_nm":[0.2],"fallback_radius_nm":0.1})", "ok"},
        {R"({"probe_radius_nm":-0.0})", "ok"},
        {R"({"probe_radius_nm":-0.1,"n_sphere_points":7})", path + ".probe_radius_nm must be finite and non-negative"},
        {R"({"n_sphere_points":7,"fallback_radius_nm":0})", path + ".n_sphere_points must be at least 8"},
        {R"({"radii_nm":[],"fallback_radius_nm":0})", path + ".fallback_radius_nm must be finite and greater than zero"},
        {R"({"radii_nm":[]})", path + ".radii_nm must not be empty"},
        {R"({"radii_nm":[0.2,0.0]})", path + ".radii_nm[1] must be finite and greater than zero"},
    };
    for (const auto& c : cases) {
        const auto sasa = vorn_common::read_json_document<SasaRequest>(c.text, request_reader_options());
        EXPECT_EQ(validate_sasa_request(sasa, path).value_or("ok"), c.message) << c.text;
    }
    // JSON has no way to write NaN, so the field is set on the struct directly. NaN compares false
    // with every number, so a plain "less than zero" test would let it through.
    SasaRequest not_a_number;
    not_a_number.probe_radius_nm = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(validate_sasa_request(not_a_number, path), path + ".probe_radius_nm must be finite and non-negative");
}

}  // namespace

}  // namespace agent_execution_candidate_extraction_test
