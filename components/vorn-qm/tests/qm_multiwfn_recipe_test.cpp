// Multiwfn menu-script recipes chosen from requests, and the helpers shared with the run.
#include "quor_test_support.hpp"
#include "vorn_qm/adapters.hpp"

#include <gtest/gtest.h>

namespace qm_multiwfn_recipe_test {

namespace {

using namespace vorn_qm;
using namespace vorn_qm::adapters::multiwfn;
using quor_test::TempDir;

// Settings go in as JSON text so a case can choose the JSON type of a value: 7, 7.0, 7.5 and "5"
// reach the recipe code as different things, and the orbital cases depend on that. A model of
// nullopt leaves the charge model unset, which is not the same request as an empty string.
contract::QmRequest request(const std::string& kind, const char* settings = "{}", std::optional<std::string> model = std::nullopt) {
    contract::QmRequest r;
    r.engine.name = "multiwfn";
    r.task.kind = kind;
    r.task.method = "b3lyp";
    r.task.charge_model = std::move(model);
    r.engine.settings = nlohmann::json::parse(settings).get<JsonMap>();
    return r;
}

// An unexpected error message is recorded as a test failure first; std::get then throws, so the
// test stops with the message shown instead of comparing an empty recipe.
MultiwfnRecipe recipe(const contract::QmRequest& r, const std::string& input = "work/job.molden.input") {
    auto result = recipe_for_request(r, input);
    if (auto* message = std::get_if<std::string>(&result)) ADD_FAILURE() << *message;
    return std::get<MultiwfnRecipe>(result);
}

// An unexpected recipe turns into the text "(recipe)", so it shows up as a plain mismatch with the
// expected message and the remaining cases still run.
std::string failure(const contract::QmRequest& r) {
    auto result = recipe_for_request(r, "job.molden.input");
    return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "(recipe)";
}

TEST(MultiwfnRecipes, BuiltIn) {
    // The grid answer is the one before the closing "2, 0, q": low gives 1, medium 2, high 3 and
    // ultra 4. Names are matched by exact case and type, so "High" and the number 3 both fall back
    // to 2. For orbitals, a whole number wins even when written 7.0, while 7.5 and the string "5"
    // are passed over in favour of orbital_number.
    struct Case {
        std::string kind;
        const char* settings;
        std::optional<std::string> model;
        std::string name, script, output;
        // The recipe's own model, in lower case whatever the request's spelling: "RESP" gives
        // resp. The resp_* kinds set it without being asked, population without a model falls back
        // to hirshfeld, and cube recipes leave it unset.
        std::optional<std::string> charge_model;
    } cases[] = {
        {"esp", "{}", std::nullopt, "cube_ESP", "5\n12\n2\n2\n0\nq\n", "totesp.cub", std::nullopt},
        {"esp", R"({"grid_quality": "High"})", std::nullopt, "cube_ESP", "5\n12\n2\n2\n0\nq\n", "totesp.cub", std::nullopt},
        {"esp", R"({"grid_quality": "medium"})", std::nullopt, "cube_ESP", "5\n12\n2\n2\n0\nq\n", "totesp.cub", std::nullopt},
        {"electron_density_cube", R"({"grid_quality": "low"})", std::nullopt, "cube_electron_density", "5\n1\n1\n2\n0\nq\n", "density.cub",
         std::nullopt},
        {"laplacian_cube", R"({"grid_quality": "high"})", std::nullopt, "cube_laplacian", "5\n3\n3\n2\n0\nq\n", "laplacian.cub", std::nullopt},
        {"elf_cube", R"({"grid_quality": "ultra"})", std::nullopt, "cube_ELF", "5\n9\n4\n2\n0\nq\n", "ELF.cub", std::nullopt},
        {"lol_cube", R"({"grid_quality": 3})", std::nullopt, "cube_LOL", "5\n10\n2\n2\n0\nq\n", "LOL.cub", std::nullopt},
        {"orbital_cube", R"({"orbital": 7})", std::nullopt, "cube_orbital_7", "5\n4\n7\n2\n2\n0\nq\n", "MOvalue.cub", std::nullopt},
        {"orbital_cube", R"({"orbital": 7.5, "orbital_number": 3, "grid_quality": "low"})", std::nullopt, "cube_orbital_3",
         "5\n4\n3\n1\n2\n0\nq\n", "MOvalue.cub", std::nullopt},
        {"orbital_cube", R"({"orbital": 7.0, "orbital_number": 3, "grid_quality": "low"})", std::nullopt, "cube_orbital_7",
         "5\n4\n7\n1\n2\n0\nq\n", "MOvalue.cub", std::nullopt},
        {"orbital_cube", R"({"orbital": "5", "orbital_number": 12})", std::nullopt, "cube_orbital_12", "5\n4\n12\n2\n2\n0\nq\n",
         "MOvalue.cub", std::nullopt},
        {"resp_fit", "{}", std::nullopt, "resp_standard_two_stage", "7\n18\n1\ny\n0\n0\nq\n", "job.chg", "resp"},
        {"resp_prepare", "{}", std::nullopt, "resp_standard_two_stage", "7\n18\n1\ny\n0\n0\nq\n", "job.chg", "resp"},
        {"resp_postprocess", "{}", std::nullopt, "resp_standard_two_stage", "7\n18\n1\ny\n0\n0\nq\n", "job.chg", "resp"},
        {"population", "{}", "RESP", "resp_standard_two_stage", "7\n18\n1\ny\n0\n0\nq\n", "job.chg", "resp"},
        {"population", "{}", std::nullopt, "population_hirshfeld", "7\n1\n1\ny\n0\nq\n", "job.chg", "hirshfeld"},
        {"population", "{}", "HirshFeld", "population_hirshfeld", "7\n1\n1\ny\n0\nq\n", "job.chg", "hirshfeld"},
    };
    for (const auto& c : cases) {
        const auto got = recipe(request(c.kind, c.settings, c.model));
        EXPECT_EQ(got.name, c.name) << c.kind << c.settings;
        // Compared as a whole because Multiwfn reads the script as successive answers to its
        // menus; one missing or extra line would shift all the answers after it.
        EXPECT_EQ(got.script, c.script) << c.kind << c.settings;
        // The charge file takes its name from the input, here work/job.molden.input: the directory
        // and both extensions go, leaving job.chg. Cube names are the same for any input in this
        // table.
        EXPECT_EQ(got.expected_outputs, std::vector<std::string>{c.output}) << c.kind;
        EXPECT_EQ(got.charge_model, c.charge_model) << c.kind;
    }
    // JSON objects print their keys sorted, so the text can be compared directly. The menu script
    // is not among the recorded properties.
    EXPECT_EQ(recipe_properties(recipe(request("population"))).dump(),
              R"({"multiwfn_recipe":{"charge_model":"hirshfeld","expected_outputs":["job.chg"],"name":"population_hirshfeld"}})");
    EXPECT_EQ(recipe_properties(recipe(request("esp")))["multiwfn_recipe"]["charge_model"], nullptr);
}

TEST(MultiwfnRecipes, Failures) {
    struct Case {
        contract::QmRequest request;
        // Messages quote the charge model in lower case but the task kind as given. An empty model
        // is refused, not treated as unset. An orbital of 18446744073709551615 is too large for a
        // signed 64-bit number and counts as no orbital at all, whereas 0 is a readable number and
        // is refused even though orbital_number 4 stands beside it.
        std::string message;
    } cases[] = {
        {request("population", "{}", "RESP2"),
         "Multiwfn population charge model 'resp2' is not verified for this adapter; supported verified models are resp and hirshfeld"},
        {request("population", "{}", ""),
         "Multiwfn population charge model '' is not verified for this adapter; supported verified models are resp and hirshfeld"},
        {request("generic_run"), "Multiwfn generic_run requires engine.settings.menu_script or engine.settings.menu_script_file"},
        {request("Single_Point"), "Multiwfn adapter does not support task kind 'Single_Point'"},
        {request("orbital_cube"), "orbital_cube requires engine.settings.orbital or engine.settings.orbital_number"},
        {request("orbital_cube", R"({"orbital": 18446744073709551615})"),
         "orbital_cube requires engine.settings.orbital or engine.settings.orbital_number"},
        {request("orbital_cube", R"({"orbital": 0, "orbital_number": 4})"), "orbital_cube orbital number must be positive"},
        {request("orbital_cube", R"({"orbital_number": -2})"), "orbital_cube orbital number must be positive"},
        {request("esp", R"({"menu_script_file": "/nonexistent/script.txt"})"),
         "failed to read Multiwfn menu_script_file '/nonexistent/script.txt': No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.request), c.message);
}

TEST(MultiwfnRecipes, UserScripts) {
    TempDir dir("qm_mwfn_script");
    // The file ends right after q with no newline, so the script read from it below shows the
    // newline being added.
    const auto file = dir.file("menu.txt", "7\n18\n1\ny\n0\n0\nq").string();
    // Both script settings are given, and the inline text wins over the file. The number 3 in the
    // output list is dropped and the names around it keep their order.
    const std::string both = R"({"menu_script": "5\n1\n", "menu_script_file": ")" + file + R"(", "expected_outputs": ["a.cub", 3, "b.chg"]})";
    auto r = recipe(request("generic_run", both.c_str(), "resp"));
    EXPECT_EQ(r.name, "custom_menu_script");
    EXPECT_EQ(r.script, "5\n1\n");
    EXPECT_EQ(r.expected_outputs, (std::vector<std::string>{"a.cub", "b.chg"}));
    EXPECT_EQ(r.charge_model, "resp");

    // A menu_script that is not a string is passed over and the file is used; a bare string for
    // expected_outputs gives an empty list.
    const std::string numeric = R"({"menu_script": 5, "menu_script_file": ")" + file + R"(", "expected_outputs": "a.cub"})";
    // A user script is looked for before the task kind is judged, so even an unknown kind gets a
    // recipe here.
    r = recipe(request("unknown_kind", numeric.c_str()));
    EXPECT_EQ(r.name, "custom_menu_script_file");
    EXPECT_EQ(r.script, "7\n18\n1\ny\n0\n0\nq\n");
    EXPECT_TRUE(r.expected_outputs.empty());
    EXPECT_FALSE(r.charge_model);

    // An empty menu_script still counts as given: the result is a lone newline, not the built-in
    // ESP script.
    EXPECT_EQ(recipe(request("esp", R"({"menu_script": ""})")).script, "\n");
    // The text is first closed with a newline, even when empty, and then 0 and q are appended to
    // leave the menus.
    EXPECT_EQ(exit_script(""), "\n0\nq\n");
    EXPECT_EQ(exit_script("5\n1"), "5\n1\n0\nq\n");
    EXPECT_EQ(ensure_trailing_newline("a\n"), "a\n");
}

TEST(MultiwfnRecipes, ChargeTableNames) {
    // The last extension is cut in any letter case, and .molden.input goes as one, while a.b.wfn
    // keeps its inner dot. A name that is all extension, .molden, leaves an empty stem. Inputs
    // without a file name or with bytes that are not UTF-8 get charges.chg.
    const std::pair<const char*, const char*> cases[] = {
        {"job.molden.input", "job.chg"}, {"dir/mol.molden", "mol.chg"}, {"water.fchk", "water.chg"}, {"a.b.wfn", "a.b.chg"},
        {"wfn", "wfn.chg"},           {"work/", "charges.chg"},       {".molden", ".chg"},          {"x.MOLDEN", "x.chg"},
        {"", "charges.chg"},          {"bad\xff.wfn", "charges.chg"},
    };
    for (const auto& [input, name] : cases) EXPECT_EQ(charge_output_name(input), name) << input;
}

TEST(MultiwfnRecipes, CubePointCount) {
    TempDir dir("qm_cube");
    // Two comment lines, then atom count and origin; the three axis lines follow, and the point
    // count is the product of their first fields without sign.
    const std::string head = "comment 1\ncomment 2\n    3   -5.0   -5.0   -5.0\n";
    struct Case {
        std::string text;
        // The first case gives 40 * 40 * 40 = 64000 from -40, 40 and +40, with a carriage return
        // tolerated. There is no count when an axis line is missing, blank, or starts with 4.0 or
        // a lone minus. The last case gives 2 * 3 * 4 = 24 although the step vectors and final
        // newline are absent.
        std::optional<std::uint64_t> count;
    } cases[] = {
        {head + "  -40  0.25 0 0\n   40  0 0.25 0\r\n +40 0 0 0.25\n 8 0.0 0 0 0\n", 64000},
        {head + "40 0 0 0\n40 0 0 0\n", std::nullopt},
        {head + "40 0 0 0\n\n40 0 0 0\n", std::nullopt},
        {head + "40 0 0 0\n4.0 0 0 0\n40 0 0 0\n", std::nullopt},
        {head + "40 0 0 0\n-\n40 0 0 0\n", std::nullopt},
        {head + "2\t0\n3\n4", 24},
    };
    for (const auto& c : cases) EXPECT_EQ(cube_point_count(dir.file("grid.cube", c.text).string()), c.count) << c.text;
    EXPECT_FALSE(cube_point_count((dir / "missing.cube").string()));
}

}  // namespace

}  // namespace qm_multiwfn_recipe_test
