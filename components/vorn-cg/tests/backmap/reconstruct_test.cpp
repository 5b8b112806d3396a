/*
 * Covers the backmap plan from its JSON form to placed atoms. A plan is read without judging its
 * indices, then checked against a frame of beads, where the first fault in a fixed order is
 * reported, and then executed: each template is turned and moved onto its beads, with links to
 * neighbours steering the turn. The diagnostics are tested both through executed frames and on
 * hand-placed atoms passed in directly. Fixtures build beads from known atom positions, so the
 * expected answer is mostly the input itself. Results come in output order, which follows source
 * indices when the plan has them, so tests that look at single templates have to undo that order.
 */
#include <gtest/gtest.h>

#include <set>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vorn_cg/backmap/reconstruct.hpp"
#include "vorn_common/record.hpp"

#include <nlohmann/json.hpp>

namespace backmap_reconstruct_test {

namespace {

using namespace vorn_cg::backmap;
using K = BackmapError::Kind;

// Reads through the plain record reader, so messages come back without the prefix and position
// that `from_json` adds. The sentinel lets inputs that must succeed sit in the same table as those
// that fail.
std::string read_error(const std::string& text) {
    try {
        BackmapArtifact::read_json(text);
    } catch (const vorn_common::RecordReadError& e) {
        return e.message();
    }
    return "<no error>";
}

std::string wrap_plan(const std::string& plan) { return R"({"schema_version": "vorn-cg.backmap-plan.v1", "plan": )" + plan + "}"; }

std::string wrap_template(const std::string& tpl) { return wrap_plan(R"({"templates": [)" + tpl + R"(], "fudge_factor": 1})"); }

const std::string kMinimalTemplate =
    R"({"name": "ALA", "atom_names": ["N", "CA"], "reference_coords": [[0, 0, 0], [1.5, 0, 0]], "bead_sites": [{"target_bead_index": 0, "atom_indices": [0, 1]}]})";

TEST(BackmapPlanReading, DefaultsAndOpenRecords) {
    const auto empty = BackmapArtifact::read_json(wrap_plan(R"({"templates": [], "fudge_factor": 1})"));
    EXPECT_TRUE(empty.plan.templates.empty());
    EXPECT_TRUE(empty.plan.links.empty());

    // Unknown `comment` keys are skipped in the plan and in all the records inside it, while the
    // outermost record refuses them, as the message table shows. The contents are deliberately
    // nonsense, such as a bond from an atom to itself, a sign of 2 and a link to a template that
    // does not exist: reading accepts them, since judging them is the work of `validate`.
    const std::string with_comments = wrap_plan(
        R"({"comment": 1, "templates": [{"comment": {"x": [1]}, "name": "ALA", "atom_names": ["N"], "reference_coords": [[0, 0, 0]],
            "bead_sites": [{"comment": null, "target_bead_index": 0, "atom_indices": [0], "weights": null}],
            "bonds": [{"atom_i": 0, "atom_j": 0, "target_distance": 1, "comment": 2}],
            "chirality": [{"center": 0, "neighbor_a": 0, "neighbor_b": 0, "neighbor_c": 0, "reference_sign": 2, "comment": 3}]}],
            "links": [{"from_template": 0, "from_atom": 0, "to_template": 1, "to_atom": 0, "target_distance": null, "comment": 4}],
            "fudge_factor": 1})");
    const auto a = BackmapArtifact::read_json(with_comments);
    const auto& t = a.plan.templates.at(0);
    EXPECT_TRUE(t.elements.empty() && t.residue_names.empty() && t.residue_ids.empty() && t.chains.empty());
    EXPECT_TRUE(t.source_atom_indices.empty());
    EXPECT_FALSE(t.bead_sites[0].weights.has_value());
    EXPECT_EQ(t.chirality[0].reference_sign, 2);
    EXPECT_FALSE(a.plan.links[0].target_distance.has_value());

    // Positional form of the nested records. The template gives its name, atom names, five empty
    // lists, the coordinates and the sites, and drops bonds and chirality from the end. The site
    // `[4, [0, 1]]` means bead 4 with atoms 0 and 1 and no weights, and the link `[0, 3, 1, 0]`
    // leaves out its distance.
    const auto positional = BackmapArtifact::read_json(
        wrap_plan(R"({"templates": [["T", ["A"], [], [], [], [], [], [[1, 2, 3]], [[4, [0, 1]]]]], "links": [[0, 3, 1, 0]], "fudge_factor": 0.5})"));
    EXPECT_EQ(positional.plan.templates[0].bead_sites[0].target_bead_index, 4u);
    EXPECT_FALSE(positional.plan.templates[0].bead_sites[0].weights);
    EXPECT_EQ(positional.plan.links[0].from_atom, 3u);
    EXPECT_FALSE(positional.plan.links[0].target_distance);
}

TEST(BackmapPlanReading, MessagesOfFailedReads) {
    const std::string ref_template = R"({"name": "T", "atom_names": ["A"], "reference_coords": [%], "bead_sites": []})";
    // Puts a coordinate text in place of the `%` mark and wraps the template in a full document,
    // so a row shows just the part that is wrong.
    const auto with_ref = [&](const std::string& point) {
        std::string t = ref_template;
        t.replace(t.find('%'), 1, point);
        return wrap_template(t);
    };
    // Whole numbers may be written as floats: 1.0 and 0e0 are accepted as indices, 1.5 is not, and
    // 2e2 becomes 200 before it fails the signed 8-bit range. For short positional records, the
    // reported length is the place of the first field that cannot be defaulted. Both `[[]]` and
    // `[[], []]` therefore say 2, because `links` at place 1 may be missing but `fudge_factor` at
    // place 2 may not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {wrap_template(R"({"name": "T", "reference_coords": []})"), "missing field `atom_names`"},
        {wrap_plan(R"({"templates": []})"), "missing field `fudge_factor`"},
        {wrap_plan(R"({"templates": [], "links": null, "fudge_factor": 1})"), "invalid type: null, expected a sequence"},
        {wrap_plan(R"({"templates": [], "templates": [], "fudge_factor": 1})"), "duplicate field `templates`"},
        {R"({"schema_version": "x", "plan": {"templates": [], "fudge_factor": 1}, "comment": 1})",
         "unknown field `comment`, expected `schema_version` or `plan`"},
        {with_ref("[1, 2]"), "invalid length 2, expected an array of length 3"},
        {with_ref("[1, 2, 3, 4]"), "trailing characters"},
        {wrap_template(R"({"name": "T", "atom_names": [], "reference_coords": [], "bead_sites": [], "residue_ids": [3000000000]})"),
         "invalid value: integer `3000000000`, expected i32"},
        {wrap_template(R"({"name": "T", "atom_names": [], "reference_coords": [], "bead_sites": [{"target_bead_index": 1.5, "atom_indices": []}]})"),
         "invalid type: floating point `1.5`, expected usize"},
        {wrap_template(R"({"name": "T", "atom_names": [], "reference_coords": [], "bead_sites": [{"target_bead_index": 1.0, "atom_indices": [0e0]}]})"),
         "<no error>"},
        {wrap_template(R"({"name": "T", "atom_names": [], "reference_coords": [], "bead_sites": [],
            "chirality": [{"center": 0, "neighbor_a": 0, "neighbor_b": 0, "neighbor_c": 0, "reference_sign": 200}]})"),
         "invalid value: integer `200`, expected i8"},
        {wrap_template(R"({"name": "T", "atom_names": [], "reference_coords": [], "bead_sites": [],
            "chirality": [{"center": 0, "neighbor_a": 0, "neighbor_b": 0, "neighbor_c": 0, "reference_sign": 2e2}]})"),
         "invalid value: integer `200`, expected i8"},
        {wrap_template(R"({"name": "T", "atom_names": [], "reference_coords": [], "bead_sites": [], "bonds": [[0, 1]]})"),
         "invalid length 2, expected struct BondConstraint with 3 elements"},
        {wrap_template(R"({"name": "T", "atom_names": [], "reference_coords": [], "bead_sites": [], "bonds": [{"atom_i": 0, "atom_j": 1, "target_distance": null}]})"),
         "invalid type: null, expected f64"},
        {wrap_plan("[[], []]"), "invalid length 2, expected struct BackmapPlan with 3 elements"},
        {wrap_plan("[[]]"), "invalid length 2, expected struct BackmapPlan with 3 elements"},
        {R"({"schema_version": "v", "plan": 3})", "invalid type: integer `3`, expected struct BackmapPlan"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

// The loader adds two things to the plain read: it insists on the exact schema version, and it
// puts a prefix and a position around read errors.
TEST(BackmapPlanReading, LoaderMessages) {
    const std::string body = R"(, "plan": {"templates": [], "fudge_factor": 1}})";
    EXPECT_NO_THROW(BackmapArtifact::from_json(R"({"schema_version": "vorn-cg.backmap-plan.v1")" + body));
    try {
        BackmapArtifact::from_json(R"({"schema_version": "vorn-cg.backmap-plan.v2")" + body);
        FAIL();
    } catch (const vorn_cg::CgError& e) {
        EXPECT_STREQ(e.what(), "unsupported backmap schema_version vorn-cg.backmap-plan.v2; expected vorn-cg.backmap-plan.v1");
    }
    try {
        BackmapArtifact::from_json(R"({"schema_version": "vorn-cg.backmap-plan.v1", "x": 1)" + body);
        FAIL();
    } catch (const vorn_cg::CgError& e) {
        // Searching backwards from position 0 can match just at the start, which makes this a test
        // for a prefix. The column is left open, so the text of the input may change without
        // breaking it.
        EXPECT_EQ(std::string(e.what()).rfind("invalid backmap artifact: unknown field `x`, expected `schema_version` or `plan` at line 1 column ", 0), 0u)
            << e.what();
    }
}

// Values such as 0.1 and 1e-7 have no exact binary form, so full equality after the round trip
// requires that numbers are written with enough digits. The plan would not pass `validate`, since
// atom 1 sits in two sites; writing and reading do not mind.
TEST(BackmapPlanReading, WrittenPlanReadsBackAndLeavesAbsentMembersOut) {
    BackmapPlan plan;
    ResidueTemplate t;
    t.name = "ALA";
    t.atom_names = {"N", "CA"};
    t.reference_coords = {{0.0, 0.1, -2.5}, {1.25, 1e-7, 3.0}};
    t.bead_sites = {{0, {0, 1}, std::nullopt}, {1, {1}, std::vector<double>{2.0}}};
    t.chirality = {{0, 1, 0, 1, -1}};
    plan.templates = {t, t};
    plan.links = {{0, 1, 1, 0, std::nullopt}, {1, 0, 0, 0, 1.5}};
    plan.fudge_factor = 0.7;
    const std::string text = BackmapArtifact::make(plan).to_json();
    const auto json = nlohmann::json::parse(text);
    // An unset optional must vanish from the text and not appear as null. The second site and the
    // second link do have values, so equality after reading covers both forms.
    EXPECT_FALSE(json["plan"]["templates"][0]["bead_sites"][0].contains("weights"));
    EXPECT_FALSE(json["plan"]["links"][0].contains("target_distance"));
    EXPECT_EQ(text.substr(0, 4), "{\n  ");
    EXPECT_EQ(BackmapArtifact::from_json(text).plan, plan);
    EXPECT_EQ(plan.clone(), plan);
}

// Spot checks on the generated schema. Lists that may be left out show an empty default, while an
// optional number such as the link distance has none. The required names are compared as an array,
// so their alphabetical order counts.
TEST(BackmapPlanSchema, DescribesTheRecords) {
    const auto schema = nlohmann::json::parse(plan_schema_json());
    EXPECT_EQ(schema["$schema"], "http://json-schema.org/draft-07/schema#");
    EXPECT_EQ(schema["additionalProperties"], false);
    const auto& defs = schema["definitions"];
    EXPECT_EQ(defs["BeadSite"]["description"].get<std::string>().substr(0, 20), "Forward atom-to-bead");
    EXPECT_TRUE(defs["BackmapPlan"]["properties"]["fudge_factor"].contains("description"));
    EXPECT_EQ(defs["BackmapPlan"]["required"], nlohmann::json({"fudge_factor", "templates"}));
    EXPECT_EQ(defs["BackmapPlan"]["properties"]["links"]["default"], nlohmann::json::array());
    EXPECT_FALSE(defs["Link"]["properties"]["target_distance"].contains("default"));
    EXPECT_EQ(defs["ChiralConstraint"]["properties"]["reference_sign"]["format"], "int8");
    EXPECT_EQ(defs["ResidueTemplate"]["properties"]["reference_coords"]["items"]["minItems"], 3);
}

// ---- plan check ---------------------------------------------------------------------------------

// "A3" and the like (formatted into a buffer: GCC 12 warns falsely on string concatenation here).
std::string label(char prefix, std::size_t i) {
    // Large enough for the prefix, the 20 digits of the largest 64-bit index and the terminator.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%c%zu", prefix, i);
    return buffer;
}

// Atom i sits at (i, i²/2, 0), for example (2, 2, 0) for atom 2. The points lie on a parabola, so
// no three are in line, but all are in one plane. One unweighted site maps all the atoms to the
// given bead, and with no source indices the output keeps template order.
ResidueTemplate simple_template(std::size_t atoms, std::uint64_t bead) {
    ResidueTemplate t;
    t.name = "RES";
    for (std::size_t i = 0; i < atoms; ++i) {
        t.atom_names.push_back(label('A', i));
        t.reference_coords.push_back({static_cast<double>(i), 0.5 * static_cast<double>(i * i), 0.0});
    }
    BeadSite site;
    site.target_bead_index = bead;
    for (std::size_t i = 0; i < atoms; ++i) site.atom_indices.push_back(i);
    t.bead_sites = {site};
    return t;
}

// Each case applies one edit to a fresh copy of a valid plan and frame and names the fault that
// must come back, with its indices. Some edits cause two faults in order to fix which is found
// first: a bad bead is reported before an emptied template, and an empty atom group before the
// impossible bead 99 of the same site.
TEST(BackmapPlanCheck, FirstFaultInOrder) {
    const Frame frame(4, Vec3{0.0, 0.0, 0.0});
    // Templates of 3, 2 and 4 atoms on beads 0, 1 and 2. Bead 3 of the frame belongs to nobody,
    // which is allowed, and it is still checked for finite values.
    const auto base = [] {
        BackmapPlan p;
        p.templates = {simple_template(3, 0), simple_template(2, 1), simple_template(4, 2)};
        return p;
    };
    struct Case {
        std::string name;
        std::function<void(BackmapPlan&, Frame&)> edit;
        // Empty when the edited plan must still pass.
        std::optional<BackmapError> expected;
    };
    const double nan = std::nan("");
    // The fudge factor must lie above 0 and at most 1. Source indices are all or nothing: giving
    // them to template 0 alone faults template 1, and they must be unique across the whole plan,
    // whereas local atom indices may repeat between templates. A bond target or a chirality sign
    // of zero is reported as an invalid atom index, with the template, the constraint and its
    // first atom, as in (2, 0, 3); a zero link distance is reported as an invalid link atom in the
    // same spirit.
    const std::vector<Case> cases = {
        {"valid", [](BackmapPlan&, Frame&) {}, std::nullopt},
        {"fudge one passes", [](BackmapPlan& p, Frame&) { p.fudge_factor = 1.0; }, std::nullopt},
        {"fudge zero", [](BackmapPlan& p, Frame&) { p.fudge_factor = 0.0; }, BackmapError(K::InvalidFudgeFactor, {})},
        {"fudge minus zero", [](BackmapPlan& p, Frame&) { p.fudge_factor = -0.0; }, BackmapError(K::InvalidFudgeFactor, {})},
        {"fudge above one", [](BackmapPlan& p, Frame&) { p.fudge_factor = 1.0000001; }, BackmapError(K::InvalidFudgeFactor, {})},
        {"fudge nan", [nan](BackmapPlan& p, Frame&) { p.fudge_factor = nan; }, BackmapError(K::InvalidFudgeFactor, {})},
        {"frame before plan", [](BackmapPlan& p, Frame& f) { f[3][1] = INFINITY; p.templates[0].reference_coords.clear(); },
         BackmapError(K::NonFiniteCgCoordinate, {3})},
        {"empty template", [](BackmapPlan& p, Frame&) { p.templates[1].reference_coords.clear(); p.templates[1].atom_names.clear(); },
         BackmapError(K::EmptyTemplate, {1})},
        {"elements short", [](BackmapPlan& p, Frame&) { p.templates[2].elements = {"C", "C", "C"}; }, BackmapError(K::AtomNameCountMismatch, {2})},
        {"source missing", [](BackmapPlan& p, Frame&) { p.templates[0].source_atom_indices = {0, 1, 2}; },
         BackmapError(K::SourceAtomIndexCountMismatch, {1})},
        {"source duplicate", [](BackmapPlan& p, Frame&) {
             p.templates[0].source_atom_indices = {0, 1, 7};
             p.templates[1].source_atom_indices = {7, 3};
             p.templates[2].source_atom_indices = {4, 5, 6, 8};
         }, BackmapError(K::DuplicateSourceAtomIndex, {7})},
        {"no sites", [](BackmapPlan& p, Frame&) { p.templates[1].bead_sites.clear(); }, BackmapError(K::EmptyMapping, {1})},
        {"reference nan", [nan](BackmapPlan& p, Frame&) { p.templates[0].reference_coords[2][2] = nan; },
         BackmapError(K::NonFiniteReferenceCoordinate, {0, 2})},
        {"empty group before bead", [](BackmapPlan& p, Frame&) { p.templates[0].bead_sites.push_back({99, {}, std::nullopt}); },
         BackmapError(K::EmptyAtomGroup, {0, 1})},
        {"target bead", [](BackmapPlan& p, Frame&) { p.templates[2].bead_sites[0].target_bead_index = 4; },
         BackmapError(K::InvalidTargetBeadIndex, {2, 4})},
        {"weights length", [](BackmapPlan& p, Frame&) { p.templates[1].bead_sites[0].weights = std::vector<double>{1.0}; },
         BackmapError(K::InvalidMappingWeights, {1, 0})},
        {"zero weight", [](BackmapPlan& p, Frame&) { p.templates[1].bead_sites[0].weights = std::vector<double>{1.0, 0.0}; },
         BackmapError(K::InvalidMappingWeight, {1, 0})},
        {"atom index", [](BackmapPlan& p, Frame&) { p.templates[1].bead_sites[0].atom_indices.push_back(2); },
         BackmapError(K::InvalidAtomIndex, {1, 0, 2})},
        {"duplicate mapped", [](BackmapPlan& p, Frame&) { p.templates[0].bead_sites.push_back({1, {1}, std::nullopt}); },
         BackmapError(K::DuplicateMappedAtom, {0, 1})},
        {"same local atom in two templates", [](BackmapPlan& p, Frame&) { p.templates[1].bead_sites[0].atom_indices = {0}; }, std::nullopt},
        {"bond target zero", [](BackmapPlan& p, Frame&) { p.templates[2].bonds = {{3, 1, 0.0}}; }, BackmapError(K::InvalidAtomIndex, {2, 0, 3})},
        {"chirality sign zero", [](BackmapPlan& p, Frame&) { p.templates[2].chirality = {{2, 0, 1, 3, 0}}; },
         BackmapError(K::InvalidAtomIndex, {2, 0, 2})},
        {"link template", [](BackmapPlan& p, Frame&) { p.links = {{0, 0, 3, 0, std::nullopt}}; }, BackmapError(K::InvalidLinkTemplate, {0, 3})},
        {"self link", [](BackmapPlan& p, Frame&) { p.links = {{0, 0, 1, 0, std::nullopt}, {1, 0, 1, 1, std::nullopt}}; },
         BackmapError(K::SelfLink, {1})},
        {"link to atom", [](BackmapPlan& p, Frame&) { p.links = {{0, 0, 1, 2, std::nullopt}}; }, BackmapError(K::InvalidLinkAtom, {1, 2})},
        {"link distance zero", [](BackmapPlan& p, Frame&) { p.links = {{0, 1, 1, 0, 0.0}}; }, BackmapError(K::InvalidLinkAtom, {0, 1})},
    };
    for (const auto& c : cases) {
        // The edit works on copies made anew for each case, so no change leaks into the next.
        BackmapPlan plan = base();
        Frame f = frame;
        c.edit(plan, f);
        EXPECT_EQ(plan.validate(f), c.expected) << c.name << ": " << (plan.validate(f) ? plan.validate(f)->what() : "ok");
    }
    // A plan without templates is valid at this level, even with an empty frame. The refusal of a
    // plan that rebuilds nothing comes from the request validation.
    BackmapPlan nothing;
    EXPECT_FALSE(nothing.validate({}));
}

// The text is the name of the kind followed by its indices, and the parentheses disappear when
// there are none. Other tests recognise faults by this text.
TEST(BackmapPlanCheck, DisplayTexts) {
    EXPECT_STREQ(BackmapError(K::InvalidAtomIndex, {2, 0, 17}).what(), "InvalidAtomIndex(2, 0, 17)");
    EXPECT_STREQ(BackmapError(K::InvalidFudgeFactor, {}).what(), "InvalidFudgeFactor");
    EXPECT_STREQ(BackmapError(K::SelfLink, {4}).what(), "SelfLink(4)");
}

// ---- reconstruction -----------------------------------------------------------------------------

using Mat = std::array<Vec3, 3>;

// Rows of `m` times `v`, plus the shift. Points are rotated first and moved afterwards.
Vec3 apply(const Mat& m, const Vec3& v, const Vec3& shift) {
    Vec3 out{};
    for (int r = 0; r < 3; ++r) out[r] = m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2] + shift[r];
    return out;
}

double dist(const Vec3& a, const Vec3& b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

// Takes the three edges from `c` and returns (u × v) · w, six times the volume of the tetrahedron.
// The sign is the handedness: with `c` at the origin and the others on +x, +y and +z it is 1, and
// exchanging two neighbours makes it -1. Points in one plane give 0.
double signed_volume(const Vec3& c, const Vec3& a, const Vec3& b, const Vec3& d) {
    const Vec3 u{a[0] - c[0], a[1] - c[1], a[2] - c[2]}, v{b[0] - c[0], b[1] - c[1], b[2] - c[2]}, w{d[0] - c[0], d[1] - c[1], d[2] - c[2]};
    return (u[1] * v[2] - u[2] * v[1]) * w[0] + (u[2] * v[0] - u[0] * v[2]) * w[1] + (u[0] * v[1] - u[1] * v[0]) * w[2];
}

// Three linked residues of a small chiral chain, two beads each, source indices interleaved.
struct Chain {
    BackmapPlan plan;
    std::vector<Vec3> atoms;  // all-atom positions by source index
};

// Builds three residues of seven atoms along one winding curve, with no symmetry that could hide a
// wrong rotation. Bond targets and chirality signs are measured from the reference itself, so a
// correct reconstruction must show no bond error and no inversion.
Chain chain_fixture(bool linked, bool single_site = false) {
    Chain c;
    const std::size_t per = 7;
    for (std::size_t r = 0; r < 3; ++r) {
        ResidueTemplate t;
        t.name = label('R', r);
        for (std::size_t i = 0; i < per; ++i) {
            const double x = 1.5 * static_cast<double>(r * per + i);
            const Vec3 p{x * 0.4 + std::sin(x), std::cos(1.3 * x) * 1.2 + 0.1 * static_cast<double>(i), 0.7 * std::sin(0.9 * x + 0.2 * static_cast<double>(r))};
            t.atom_names.push_back(label('X', i));
            t.elements.push_back("C");
            t.residue_ids.push_back(static_cast<std::int32_t>(r + 1));
            t.reference_coords.push_back(p);
            // Spreads the source indices: the atoms of residue 0 get 0, 5, 10, 15, 20, 4 and 9.
            // Since 5 and 21 share no factor, the 21 atoms receive each index from 0 to 20 exactly
            // once. This makes output order differ from template order, so mixing up the two
            // shows.
            const std::uint64_t source = (r * per + i) * 5 % (3 * per);
            t.source_atom_indices.push_back(source);
            // Indices arrive out of order, so the array grows to the largest seen so far and the
            // gaps are filled by later atoms.
            if (c.atoms.size() <= source) c.atoms.resize(source + 1);
            c.atoms[source] = p;
        }
        // Residue r has three sites on beads 3r, 3r + 1 and 3r + 2, so the plan needs beads 0 to
        // 8. The first site is weighted unevenly, which makes its centre differ from the plain
        // mean.
        t.bead_sites = {{3 * r, {0, 1, 2}, std::vector<double>{12.0, 14.0, 1.0}}, {3 * r + 1, {3, 4}, std::nullopt},
                        {3 * r + 2, {5}, std::nullopt}};  // atom 6 in no site
        if (single_site) t.bead_sites = {{r, {0, 1, 2, 3, 4, 5, 6}, std::nullopt}};
        t.bonds = {{0, 1, dist(t.reference_coords[0], t.reference_coords[1])}};
        // Centre atom 1 with neighbours 0, 2 and 3. The arguments have the same order as the
        // constraint, otherwise the stored sign could be the opposite one.
        t.chirality = {{1, 0, 2, 3, signed_volume(t.reference_coords[1], t.reference_coords[0], t.reference_coords[2], t.reference_coords[3]) > 0 ? std::int8_t{1} : std::int8_t{-1}}};
        c.plan.templates.push_back(std::move(t));
    }
    // Atom 4 of a residue is joined to atom 0 of the next. No distance is given, so the one in the
    // reference geometry serves as the target.
    if (linked) c.plan.links = {{0, 4, 1, 0, std::nullopt}, {1, 4, 2, 0, std::nullopt}};
    return c;
}

// Makes the beads that a moved copy of the source would have: all atoms are moved, then the centre
// of each site is taken with the site's own weights. `move` may be any function, so a frame can
// also be mirrored or distorted. The frame grows to the highest bead in use.
Frame beads_of(const BackmapPlan& plan, const std::function<Vec3(const Vec3&)>& move) {
    Frame frame;
    for (const auto& t : plan.templates) {
        std::vector<Vec3> moved;
        for (const auto& p : t.reference_coords) moved.push_back(move(p));
        for (const auto& s : t.bead_sites) {
            if (frame.size() <= s.target_bead_index) frame.resize(s.target_bead_index + 1);
            frame[s.target_bead_index] = weighted_center(moved, s);
        }
    }
    return frame;
}

const double kA = 0.8, kB = -1.1;
// A turn by `kA` about z followed by a turn by `kB` about x. It is a proper rotation, so
// handedness is kept. The angles must be defined above it, because constants in a source file are
// initialised in order.
const Mat kRot = {Vec3{std::cos(kA), -std::sin(kA), 0.0}, Vec3{std::sin(kA) * std::cos(kB), std::cos(kA) * std::cos(kB), -std::sin(kB)},
                  Vec3{std::sin(kA) * std::sin(kB), std::cos(kA) * std::sin(kB), std::cos(kB)}};
const Vec3 kShift{10.0, -4.0, 2.5};

// Per template, its placed atoms in local order.
std::vector<std::vector<Vec3>> by_template(const BackmapPlan& plan, const std::vector<Vec3>& coordinates) {
    std::vector<std::vector<Vec3>> out;
    for (const auto& t : plan.templates) out.emplace_back(t.reference_coords.size());
    // Entry k of the order names the template and local atom that stand at position k of the
    // result, so writing each coordinate back through it undoes the interleaving.
    const auto order = plan.output_order();
    for (std::size_t k = 0; k < order.size(); ++k) out[order[k].first][order[k].second] = coordinates[k];
    return out;
}

TEST(BackmapReconstruction, SourceComesBackExactlyWhereItsBeadsCameFrom) {
    // Beads taken from the source itself, or from a rigidly moved copy of it, give the source (or
    // the moved copy) back, linked templates included: the links agree with the bead fit. With one
    // site per template the turn about the partner direction is only fixed by the neighbours, so
    // that case is checked on the unmoved source.
    struct Case {
        const char* name;
        bool linked, single_site, moved;
    };
    const Case cases[] = {{"unlinked", false, false, false},          {"unlinked moved", false, false, true},
                          {"linked", true, false, false},             {"linked moved", true, false, true},
                          {"linked single sites", true, true, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Chain c = chain_fixture(k.linked, k.single_site);
        const auto move = [&](const Vec3& p) { return k.moved ? apply(kRot, p, kShift) : p; };
        const auto result = c.plan.execute_frame(beads_of(c.plan, move));
        ASSERT_EQ(result.coordinates.size(), c.atoms.size());
        double worst = 0.0;
        // The two arrays can be compared index by index because the source indices run from 0 to
        // 20 without gaps, so sorted output puts source atom i at position i.
        for (std::size_t i = 0; i < c.atoms.size(); ++i) worst = std::max(worst, dist(result.coordinates[i], move(c.atoms[i])));
        EXPECT_LT(worst, 1e-9);
        const auto& d = result.diagnostics;
        EXPECT_LT(d.mapped_bead_max_error, 1e-9);
        EXPECT_LT(d.internal_bond_max_error, 1e-9);
        EXPECT_LT(d.link_bond_max_error, 1e-9);
        EXPECT_EQ(d.chirality_inversion_count, 0u);
        // Three residues in a row have two links between them.
        EXPECT_EQ(d.link_count, k.linked ? 2u : 0u);
        EXPECT_TRUE(d.finite);
    }
}

TEST(BackmapReconstruction, PreparedPlanGivesEachFrameWhatTheOneFrameCallGives) {
    // One prepared plan over several frames, against a fresh call per frame; the plan check holds
    // for the bead count it was made for, so a later frame's own faults are still found.
    const Chain c = chain_fixture(true);
    PreparedPlan prepared(c.plan);
    for (int k = 0; k < 4; ++k) {
        const double a = 0.3 * k;
        // Besides turning and shifting, x gets a wobble that depends on z and on the frame. The
        // beads are then no rigid copy of the reference, so the fit leaves real errors and the
        // comparison is about more than zeros.
        const auto move = [&](const Vec3& p) {
            return Vec3{std::cos(a) * p[0] - std::sin(a) * p[1] + 0.1 * std::sin(3.0 * p[2] + k),
                        std::sin(a) * p[0] + std::cos(a) * p[1], p[2] + 2.0 * k};
        };
        const Frame frame = beads_of(c.plan, move);
        const auto once = c.plan.execute_frame(frame);
        const auto again = prepared.execute_frame(frame);
        // Compared exactly: reusing the prepared plan must give the same result to the last bit,
        // with nothing carried over from the frame before.
        EXPECT_EQ(again.coordinates, once.coordinates);
        // The diagnostics are compared as text. The shortest form of a double reads back to the
        // same value, so equal text means equal numbers, and it covers all the members that are
        // written.
        const auto text = [](const BackmapDiagnostics& d) { return vorn_common::write_json_text(d, false, vorn_common::FloatText::Shortest); };
        EXPECT_EQ(text(again.diagnostics), text(once.diagnostics));
    }
    Frame frame = beads_of(c.plan, [](const Vec3& p) { return p; });
    // The prepared plan has already accepted four good frames of this size, so this shows that
    // coordinates are still checked for each frame.
    frame[4][1] = std::numeric_limits<double>::quiet_NaN();
    const auto message = [](auto&& call) {
        try {
            call();
        } catch (const BackmapError& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    EXPECT_EQ(message([&] { prepared.execute_frame(frame); }), "NonFiniteCgCoordinate(4)");
    frame[4][1] = 0.0;
    // The frame shrinks from 9 beads to 5. Template 0 uses beads 0 to 2 and still fits; template 1
    // uses beads 3 to 5, so bead 5 is the first one missing. The plan check made for 9 beads must
    // not be reused here.
    frame.resize(5);
    EXPECT_EQ(message([&] { prepared.execute_frame(frame); }), message([&] { c.plan.execute_frame(frame); }));
    EXPECT_EQ(message([&] { prepared.execute_frame(frame); }), "InvalidTargetBeadIndex(1, 5)");
}

TEST(BackmapReconstruction, LinkedTemplatesStayRigidAndCentredOnTheirBeads) {
    // Links pull on the orientation only: each template stays a rigid copy of its reference and
    // the mean of its placed site centres is the mean of its beads.
    const Chain c = chain_fixture(true);
    const auto move = [&](const Vec3& p) { return apply(kRot, p, kShift); };
    const Frame frame = beads_of(c.plan, move);
    const auto result = c.plan.execute_frame(frame);
    const auto placed = by_template(c.plan, result.coordinates);
    for (std::size_t t = 0; t < 3; ++t) {
        const auto& tpl = c.plan.templates[t];
        // Each template has three sites, which is where the division by 3 comes from. The plain
        // mean of the site centres is compared, without regard to how many atoms a site holds.
        Vec3 placed_mean{0, 0, 0}, bead_mean{0, 0, 0};
        for (const auto& s : tpl.bead_sites) {
            const Vec3 pc = weighted_center(placed[t], s);
            for (int k = 0; k < 3; ++k) {
                placed_mean[k] += pc[k] / 3.0;
                bead_mean[k] += frame[s.target_bead_index][k] / 3.0;
            }
        }
        EXPECT_LT(dist(placed_mean, bead_mean), 1e-9);
        // Unchanged distances between all pairs prove that the template kept its shape, up to a
        // mirror image. The inversion count below rules the mirror image out.
        for (std::size_t i = 0; i < 7; ++i)
            for (std::size_t j = 0; j < 7; ++j) EXPECT_NEAR(dist(placed[t][i], placed[t][j]), dist(tpl.reference_coords[i], tpl.reference_coords[j]), 1e-9);
    }
    EXPECT_EQ(result.diagnostics.link_count, 2u);
    EXPECT_EQ(result.diagnostics.chirality_inversion_count, 0u);
}

TEST(BackmapReconstruction, MirroredFrameStillGivesProperRotations) {
    for (const bool linked : {false, true}) {
        const Chain c = chain_fixture(linked);
        // Flipping x gives beads whose best match would be a reflection. The fit has to settle for
        // the best proper rotation, even though the beads are then not met exactly.
        const auto mirror = [](const Vec3& p) { return Vec3{-p[0], p[1], p[2]}; };
        const auto result = c.plan.execute_frame(beads_of(c.plan, mirror));
        // A proper rotation keeps every handedness of the template: no inversion is counted.
        EXPECT_EQ(result.diagnostics.chirality_inversion_count, 0u);
        const auto placed = by_template(c.plan, result.coordinates);
        for (std::size_t t = 0; t < 3; ++t) {
            const auto& ref = c.plan.templates[t].reference_coords;
            const auto& p = placed[t];
            // The product is positive when placed and reference volumes have the same sign. The
            // distances checked next would look the same for a mirrored template, so this is the
            // line that catches one.
            EXPECT_GT(signed_volume(p[0], p[1], p[2], p[3]) * signed_volume(ref[0], ref[1], ref[2], ref[3]), 0.0);
            for (std::size_t i = 0; i < 7; ++i)
                for (std::size_t j = 0; j < 7; ++j) EXPECT_NEAR(dist(p[i], p[j]), dist(ref[i], ref[j]), 1e-9);
        }
    }
}

TEST(BackmapReconstruction, SingleSiteIsOnlyTranslatedAndContractionHalvesOffsets) {
    BackmapPlan plan;
    ResidueTemplate t = simple_template(3, 0);
    // The centre of atoms 0 and 1 is (0.5, 0.25, 0). Atom 2 at (2, 2, 0) is (1.5, 1.75, 0) away
    // from it, half of which is (0.75, 0.875, 0), so with the bead at (5, 6, 7) it lands at (5.75,
    // 6.875, 7).
    t.bead_sites[0].atom_indices = {0, 1};  // atom 2 follows the only site
    plan.templates = {t};
    plan.fudge_factor = 0.5;
    const Frame frame{{5.0, 6.0, 7.0}};
    const auto result = plan.execute_frame(frame);
    const Vec3 center = weighted_center(t.reference_coords, t.bead_sites[0]);
    for (std::size_t i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(result.coordinates[i][k], frame[0][k] + 0.5 * (t.reference_coords[i][k] - center[k]), 1e-12);
    // Offsets shrink towards the site centre, which stays on the bead, so contraction costs no
    // bead error.
    EXPECT_NEAR(result.diagnostics.mapped_bead_max_error, 0.0, 1e-12);
    EXPECT_EQ(result.diagnostics.link_count, 0u);
    // With no links to average over, the mean must be 0 and not the NaN of a division by zero.
    EXPECT_EQ(result.diagnostics.link_bond_rmse, 0.0);
}

TEST(BackmapReconstruction, LinkTurnsTemplateTowardPlacedNeighbour) {
    // Template 1: one bead, its link atom X 1 Å along +x from the site centre, the neighbour's
    // atom 2 Å further along +x in the reference. The frame puts the neighbour along +y: the
    // template turns so that X points at it, at the link's distance.
    BackmapPlan plan;
    ResidueTemplate anchor = simple_template(1, 0);
    anchor.reference_coords = {{3.0, 0.0, 0.0}};
    ResidueTemplate arm;
    arm.name = "ARM";
    arm.atom_names = {"C", "X"};
    arm.reference_coords = {{-1.0, 0.0, 0.0}, {1.0, 0.0, 0.0}};
    arm.bead_sites = {{1, {0, 1}, std::nullopt}};
    plan.templates = {anchor, arm};
    plan.links = {{0, 0, 1, 1, std::nullopt}};
    // The anchor lands on its bead at (0, 3, 0). The arm must turn from +x to +y, which puts X at
    // (0, 1, 0) and C at (0, -1, 0); X is then 3 - 1 = 2 from the anchor, as in the reference.
    // There are no source indices, so position 0 is the anchor and positions 1 and 2 are C and X.
    const auto result = plan.execute_frame({{0.0, 3.0, 0.0}, {0.0, 0.0, 0.0}});
    EXPECT_NEAR(result.coordinates[2][0], 0.0, 1e-9);
    EXPECT_NEAR(result.coordinates[2][1], 1.0, 1e-9);
    EXPECT_NEAR(result.coordinates[1][1], -1.0, 1e-9);
    EXPECT_NEAR(result.diagnostics.link_bond_max_error, 0.0, 1e-9);
}

TEST(BackmapReconstruction, OutputOrderAndMetadata) {
    BackmapPlan plan;
    ResidueTemplate a = simple_template(2, 0), b = simple_template(1, 1);
    // Sorted by source index, 3, 4 and 5 belong to template 0 atom 1, template 1 atom 0 and
    // template 0 atom 0, which is the order expected below.
    a.source_atom_indices = {5, 3};
    b.source_atom_indices = {4};
    b.name = "GLY";
    b.residue_names = {"LYS"};
    plan.templates = {a, b};
    using P = std::pair<std::size_t, std::size_t>;
    EXPECT_EQ(plan.output_order(), (std::vector<P>{{0, 1}, {1, 0}, {0, 0}}));
    const auto meta = plan.atom_metadata_in_output_order();
    ASSERT_EQ(meta.size(), 3u);
    // Template `a` has no per-atom lists, so its residue name comes from the template's own name
    // and the other entries are fallbacks. Template `b` does list a residue name, and that "LYS"
    // wins over its template name "GLY".
    EXPECT_EQ(meta[0], (BackmapAtomMetadata{"A1", "", "RES", 1, "A"}));
    EXPECT_EQ(meta[1].residue_name, "LYS");
    EXPECT_EQ(meta[2].name, "A0");
    // Without source indices, the order falls back to template by template and atom by atom. The
    // plan holds copies, so the changed templates have to be assigned again.
    a.source_atom_indices.clear();
    b.source_atom_indices.clear();
    plan.templates = {a, b};
    EXPECT_EQ(plan.output_order(), (std::vector<P>{{0, 0}, {0, 1}, {1, 0}}));
}

TEST(BackmapReconstruction, PlacementFollowsLinksBreadthFirst) {
    // Templates 0 and 2 are linked; 1 is not. Template 2 is placed second, so its link uses the
    // placed atom of template 0 (moved from +x in the reference to +z in the frame) and its link
    // atom lands at the target distance from it.
    BackmapPlan plan;
    ResidueTemplate t0 = simple_template(1, 0), t1 = simple_template(1, 1), t2;
    t0.reference_coords = {{4.0, 0.0, 0.0}};
    t2.name = "ARM";
    t2.atom_names = {"C", "X"};
    t2.reference_coords = {{-1.0, 0.0, 0.0}, {1.0, 0.0, 0.0}};
    t2.bead_sites = {{2, {0, 1}, std::nullopt}};
    plan.templates = {t0, t1, t2};
    // The link is written from template 2 to template 0, against the order of placement, so it has
    // to work in both directions. Its target of 3 equals the reference distance between x = 1 and
    // x = 4.
    plan.links = {{2, 1, 0, 0, 3.0}};
    const auto result = plan.execute_frame({{0.0, 0.0, 4.0}, {50.0, 50.0, 50.0}, {0.0, 0.0, 0.0}});
    EXPECT_NEAR(result.diagnostics.link_bond_max_error, 0.0, 1e-9);
    // Templates 0 and 1 have one atom each, so positions 2 and 3 are C and X. X has to sit at z =
    // 1, which is 3 below the placed atom at z = 4.
    const Vec3 x = result.coordinates[3];
    EXPECT_NEAR(dist(x, {0.0, 0.0, 1.0}), 0.0, 1e-9);
    EXPECT_NEAR(dist(result.coordinates[1], {50.0, 50.0, 50.0}), 0.0, 1e-9);
}

// ---- diagnostics ----------------------------------------------------------------------------------

TEST(BackmapDiagnosticsTest, ClashSearchAndChirality) {
    const auto one_atom_template = [](std::uint64_t bead) { return simple_template(1, bead); };
    struct Case {
        std::string name;
        std::vector<std::vector<Vec3>> placed;
        bool link;
        bool bond;
        std::uint64_t clashes;
        std::optional<double> minimum;
    };
    // The limit is strict: a pair exactly 0.6 Å apart sets the minimum but is no clash. Atoms at x
    // = 0.59 and 1.59 fall in cells 0 and 2 of width 0.6, so they are never compared and there is
    // no minimum, although a second atom exists. A linked pair is left out of both the count and
    // the minimum.
    const std::vector<Case> cases = {
        {"unlinked pair", {{{0.0, 0.0, 0.0}}, {{0.5, 0.0, 0.0}}}, false, false, 1, 0.5},
        {"linked pair", {{{0.0, 0.0, 0.0}}, {{0.5, 0.0, 0.0}}}, true, false, 0, std::nullopt},
        {"exactly 0.6", {{{0.0, 0.0, 0.0}}, {{0.6, 0.0, 0.0}}}, false, false, 0, 0.6},
        {"never compared", {{{0.59, 0.0, 0.0}}, {{1.59, 0.0, 0.0}}}, false, false, 0, std::nullopt},
        {"single atom", {{{0.0, 0.0, 0.0}}}, false, false, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        BackmapPlan plan;
        for (std::size_t t = 0; t < c.placed.size(); ++t) plan.templates.push_back(one_atom_template(0));
        if (c.link) plan.links = {{0, 0, 1, 0, std::nullopt}};
        // The atoms are handed in as placed, so the measurements are tested without any fitting.
        // Bead errors are of no interest here, and the templates can share bead 0.
        const auto d = plan.diagnostics({{0.0, 0.0, 0.0}}, c.placed);
        EXPECT_EQ(d.steric_clash_count, c.clashes) << c.name;
        EXPECT_EQ(d.minimum_nonbonded_distance.has_value(), c.minimum.has_value()) << c.name;
        if (c.minimum && d.minimum_nonbonded_distance) {
            EXPECT_NEAR(*d.minimum_nonbonded_distance, *c.minimum, 1e-12) << c.name;
        }
    }
    // Within one template: bonded atoms at 0.3 Å do not clash, atoms sharing a neighbour do.
    BackmapPlan plan;
    ResidueTemplate t = simple_template(3, 0);
    t.bonds = {{0, 1, 0.3}, {1, 2, 0.3}};
    plan.templates = {t};
    // The bonded pairs 0-1 and 1-2 are 0.3 Å apart and are skipped. Atoms 0 and 2 are about 0.42 Å
    // apart with no bond between them, so they are the one clash.
    const auto d = plan.diagnostics({{0.0, 0.0, 0.0}}, {{{0.0, 0.0, 0.0}, {0.3, 0.0, 0.0}, {0.3, 0.3, 0.0}}});
    EXPECT_EQ(d.steric_clash_count, 1u);

    // Chirality: coplanar counts nothing, a mirrored centre counts one.
    ResidueTemplate chiral = simple_template(4, 0);
    chiral.chirality = {{0, 1, 2, 3, 1}};
    plan.templates = {chiral};
    // The signed volumes about atom 0 are 1, -1 and 0 for the three shapes. Against the reference
    // sign of 1, just the negative one counts as an inversion.
    const std::vector<Vec3> tetra = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const std::vector<Vec3> mirrored = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
    const std::vector<Vec3> flat = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    EXPECT_EQ(plan.diagnostics({{0, 0, 0}}, {tetra}).chirality_inversion_count, 0u);
    EXPECT_EQ(plan.diagnostics({{0, 0, 0}}, {mirrored}).chirality_inversion_count, 1u);
    EXPECT_EQ(plan.diagnostics({{0, 0, 0}}, {flat}).chirality_inversion_count, 0u);
    // A NaN atom: not finite, the NaN bead error leaves the maximum and poisons the mean.
    std::vector<Vec3> bad = tetra;
    // The single site averages all four atoms, so one NaN makes its centre and its bead error NaN.
    // The maximum then stays at 0, and it is `finite` that tells such a frame from a perfect one.
    bad[2][0] = std::nan("");
    const auto nd = plan.diagnostics({{0, 0, 0}}, {bad});
    EXPECT_FALSE(nd.finite);
    EXPECT_TRUE(std::isnan(nd.mapped_bead_rmse));
    EXPECT_EQ(nd.mapped_bead_max_error, 0.0);
}

TEST(BackmapDiagnosticsTest, ClashSearchExaminesExactlyTheNeighbourCellPairs) {
    // A dense random cloud in three templates with bonds and links, against every pair whose
    // 0.6 Å cells differ by at most one per axis (negative coordinates included); once more with
    // one atom far away, so that the occupied cells span a huge rectangle.
    for (const bool far : {false, true}) {
        SCOPED_TRACE(far ? "with a far atom" : "compact");
        // A fixed seed and an own generator give the same cloud on each run. Unsigned arithmetic
        // wraps without harm, and the top 53 bits divided by 2^53 give a value from 0 up to, but
        // not including, 1.
        std::uint64_t state = 12345;
        const auto next = [&] {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return static_cast<double>(state >> 11) / 9007199254740992.0;
        };
        BackmapPlan plan;
        std::vector<std::vector<Vec3>> placed(3);
        for (std::size_t t = 0; t < 3; ++t) {
            // The template describes a single atom, yet 400 are placed for it: the clash search
            // goes by the placed positions, the bonds and the links.
            plan.templates.push_back(simple_template(1, 0));
            plan.templates[t].bonds.clear();
            // Values in braces are evaluated from left to right, so x, y and z draw from the
            // generator in a fixed order.
            for (std::size_t i = 0; i < 400; ++i) placed[t].push_back({6.0 * next() - 3.0, 6.0 * next() - 3.0, 3.0 * next() - 1.5});
            for (std::size_t i = 0; i + 1 < 400; i += 2) plan.templates[t].bonds.push_back({i, i + 1, 1.0});
        }
        if (far) placed[2][399] = {3.0e7, -2.0e7, 0.0};
        plan.links = {{0, 3, 1, 5, std::nullopt}, {1, 7, 2, 9, std::nullopt}};
        // Pairs to leave out, by atom number across all templates, with the smaller number first
        // to match the loops below. Atom i of template t has the number 400t + i.
        std::set<std::pair<std::size_t, std::size_t>> bonded;
        std::vector<Vec3> all;
        for (std::size_t t = 0; t < 3; ++t) {
            for (const auto& b : plan.templates[t].bonds) bonded.insert({400 * t + b.atom_i, 400 * t + b.atom_j});
            all.insert(all.end(), placed[t].begin(), placed[t].end());
        }
        // The two links in these numbers: atom 3 with 400 + 5, and 400 + 7 with 800 + 9.
        bonded.insert({3, 405});
        bonded.insert({407, 809});
        std::uint64_t clashes = 0;
        double minimum = 1e300;
        // Rounding must go down and not towards zero: x = -0.3 belongs to cell -1, but truncation
        // would put it into cell 0 together with x = 0.3 and change which pairs are neighbours.
        const auto cell = [](double x) { return static_cast<std::int64_t>(std::floor(x / 0.6)); };
        for (std::size_t a = 0; a < all.size(); ++a)
            for (std::size_t b = a + 1; b < all.size(); ++b) {
                bool near = true;
                for (int k = 0; k < 3; ++k) near = near && std::llabs(cell(all[a][k]) - cell(all[b][k])) <= 1;
                if (!near || bonded.contains({a, b})) continue;
                const double r = dist(all[a], all[b]);
                // All pairs from neighbouring cells count for the minimum, including those further
                // apart than the clash limit.
                minimum = std::min(minimum, r);
                clashes += r < 0.6;
            }
        const auto d = plan.diagnostics({{0.0, 0.0, 0.0}}, placed);
        // Makes sure that the cloud is crowded enough for the comparison to mean something; two
        // empty searches would agree as well.
        EXPECT_GT(clashes, 1000u);
        EXPECT_EQ(d.steric_clash_count, clashes);
        ASSERT_TRUE(d.minimum_nonbonded_distance);
        // No tolerance here: both searches must find the same closest pair and the same double for
        // its distance.
        EXPECT_EQ(*d.minimum_nonbonded_distance, minimum);
    }
}

}  // namespace

}  // namespace backmap_reconstruct_test
