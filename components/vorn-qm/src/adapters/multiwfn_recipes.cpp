/*
 * Turns a request into a recipe: the menu answers to feed Multiwfn, the files those answers should
 * leave behind, and the charge model if there is one. recipe_for_request makes the choice, taking
 * a script from the settings first and the task kind second. The built-in recipes assemble their
 * answers with script_of and close them with exit_script, while user scripts skip that closing
 * step. Output names matter beyond this point, because the adapter fails a run whose expected
 * files are absent. cube_point_count works on the other side of the run and reads the grid size
 * back from a finished cube.
 */
#include "vorn_qm/adapters.hpp"
#include "vorn_common/record.hpp"

#include "vorn_qm/contract.hpp"

#include "../parsers/text_scan.hpp"

#include <cstdlib>
#include <filesystem>
#include <limits>

namespace vorn_qm::adapters::multiwfn {

namespace {

// Returns a pointer into the map, or null when the key is absent. It must not outlive `settings`.
const nlohmann::json* setting(const JsonMap& settings, const char* key) {
    const auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
}

// A value of another type is treated like an absent key, so a numeric "grid_quality" falls back to
// the default instead of raising an error.
const std::string* string_setting(const JsonMap& settings, const char* key) {
    const auto* value = setting(settings, key);
    return (value && value->is_string()) ? &value->get_ref<const std::string&>() : nullptr;
}

// A JSON integer that fits a signed 64-bit value (a whole number such as 2.0 counts).
std::optional<std::int64_t> integer_setting(const JsonMap& settings, const char* key) {
    const auto* value = setting(settings, key);
    if (!value) return std::nullopt;
    return vorn_common::json_integer(*value);
}

// One answer per line, each ended by a newline: {"5", "12"} becomes "5\n12\n".
std::string script_of(const std::vector<std::string>& lines) {
    std::string script;
    for (const auto& line : lines) script += line + "\n";
    return script;
}

// The script is used as given apart from a final newline. The closing answers of exit_script are
// not added, so the script has to leave the menus itself.
MultiwfnRecipe user_recipe(const contract::QmRequest& request, std::string name, const std::string& script) {
    MultiwfnRecipe recipe{std::move(name), ensure_trailing_newline(script), {}, request.task.charge_model};
    // Without an array here the recipe expects no files, and the run can't fail for missing ones.
    // Elements that aren't strings are dropped.
    if (const auto* outputs = setting(request.engine.settings, "expected_outputs"); outputs && outputs->is_array()) {
        for (const auto& element : *outputs) {
            if (element.is_string()) recipe.expected_outputs.push_back(element.get<std::string>());
        }
    }
    return recipe;
}

// One row per fixed cube task: `kind` is matched against the task kind, `name` follows "cube_" in
// the recipe name, `menu` is the answer given after "5", and `output` is the file the run must
// leave.
struct CubeKind {
    const char* kind;
    const char* name;
    const char* menu;
    const char* output;
};

// The name "ESP" is tied to write_esp_manifest, which looks for "cube_ESP"; renaming it would
// silently drop that manifest.
constexpr CubeKind kCubes[] = {
    {"esp", "ESP", "12", "totesp.cub"},
    {"electron_density_cube", "electron_density", "1", "density.cub"},
    {"laplacian_cube", "laplacian", "3", "laplacian.cub"},
    {"elf_cube", "ELF", "9", "ELF.cub"},
    {"lol_cube", "LOL", "10", "LOL.cub"},
};

// Signed decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Stops while value * 10 + 9 still fits in 64 unsigned bits, so the next line can't wrap
        // whatever the digit is.
        if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The negative range reaches one further: "-9223372036854775808" is accepted, the same digits
    // without the sign are not.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    if (value > limit) return std::nullopt;
    // Negating in unsigned arithmetic avoids signed overflow for the smallest value, whose
    // magnitude has no positive signed counterpart.
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

}  // namespace

// Empty text becomes a single newline, and text that already ends in one is returned unchanged, so
// a second call adds nothing.
std::string ensure_trailing_newline(const std::string& text) {
    if (text.empty() || text.back() != '\n') return text + "\n";
    return text;
}

// Appends the answers "0" and "q" that end a built-in script: "7\n1" becomes "7\n1\n0\nq\n".
std::string exit_script(const std::string& text) { return ensure_trailing_newline(text) + "0\nq\n"; }

// Maps the setting to a menu answer. "2" covers an absent setting, a non-string and other words,
// so a misspelt quality gives the default grid without a message.
std::string grid_quality(const JsonMap& settings) {
    if (const auto* value = string_setting(settings, "grid_quality")) {
        if (*value == "low") return "1";
        if (*value == "high") return "3";
        if (*value == "ultra") return "4";
    }
    return "2";
}

// Appends the grid answer and a fixed "2" to the prefix. For ELF at default quality the lines are
// 5, 9, 2, 2, then 0 and q; the first 2 is the grid, the second is the fixed one.
MultiwfnRecipe cube_recipe(const std::string& cube_name, const std::vector<std::string>& menu_prefix, const std::string& grid,
                           const std::string& output_file) {
    std::vector<std::string> lines = menu_prefix;
    lines.push_back(grid);
    lines.push_back("2");
    return {"cube_" + cube_name, exit_script(script_of(lines)), {output_file}, std::nullopt};
}

std::variant<MultiwfnRecipe, std::string> orbital_cube_recipe(const JsonMap& settings) {
    auto number = integer_setting(settings, "orbital");
    if (!number) number = integer_setting(settings, "orbital_number");
    if (!number) return std::string("orbital_cube requires engine.settings.orbital or engine.settings.orbital_number");
    if (*number <= 0) return std::string("orbital_cube orbital number must be positive");
    const std::string n = std::to_string(*number);
    MultiwfnRecipe recipe = cube_recipe("orbital_" + n, {"5", "4", n}, grid_quality(settings), "MOvalue.cub");
    return recipe;
}

// Shared by plain RESP tasks and both RESP2 legs. The answers are 7, 18, 1, y, 0, followed by the
// closing 0 and q.
MultiwfnRecipe resp_recipe(const std::string& input_path) {
    return {"resp_standard_two_stage", exit_script(script_of({"7", "18", "1", "y", "0"})), {charge_output_name(input_path)}, "resp"};
}

// Predicts the table's name from the input's: "a.b.fchk" gives "a.b.chg". The directory part is
// dropped, since the table is expected in the work directory.
std::string charge_output_name(const std::string& input_path) {
    const std::filesystem::path name = std::filesystem::path(input_path).filename();
    std::string file = name.string();
    // A path without a usable file name, or a name that isn't valid UTF-8, is replaced, which
    // gives "charges.chg".
    if (file.empty() || file == "." || file == ".." || lossy_utf8(file) != file) file = "charges";
    std::string stem;
    // Tested before the general rule, which would cut at the last dot and turn "mol.molden.input"
    // into "mol.molden.chg" instead of "mol.chg".
    if (file.size() >= 13 && file.ends_with(".molden.input")) {
        stem = file.substr(0, file.size() - 13);
    } else if (file.size() >= 7 && file.ends_with(".molden")) {
        stem = file.substr(0, file.size() - 7);
    } else {
        const std::size_t dot = file.rfind('.');
        stem = dot == std::string::npos ? file : file.substr(0, dot);
    }
    return stem + ".chg";
}

// A script in the settings wins over the task kind, and inline text wins over a file. The string
// alternative is an error message, which run() reports with exit code 2.
std::variant<MultiwfnRecipe, std::string> recipe_for_request(const contract::QmRequest& request, const std::string& input_path) {
    const auto& settings = request.engine.settings;
    if (const auto* script = string_setting(settings, "menu_script")) return user_recipe(request, "custom_menu_script", *script);
    if (const auto* file = string_setting(settings, "menu_script_file")) {
        std::string text;
        try {
            text = read_text_file(*file);
        } catch (const QmFailure& e) {
            return "failed to read Multiwfn menu_script_file '" + *file + "': " + e.what();
        }
        return user_recipe(request, "custom_menu_script_file", text);
    }
    const std::string& kind = request.task.kind;
    for (const auto& cube : kCubes) {
        if (kind == cube.kind) return cube_recipe(cube.name, {"5", cube.menu}, grid_quality(settings), cube.output);
    }
    if (kind == "orbital_cube") return orbital_cube_recipe(settings);
    // The charge model isn't looked at for these kinds. run() has already sent the "resp2" ones
    // down their own path through takes_resp2_path.
    if (kind == "resp_fit" || kind == "resp_prepare" || kind == "resp_postprocess") return resp_recipe(input_path);
    if (kind == "population") {
        // Compared in lower case, so "RESP" works as well. A population task that names no model
        // gets hirshfeld.
        const std::string model = text_scan::ascii_lower(request.task.charge_model.value_or("hirshfeld"));
        if (model == "resp") return resp_recipe(input_path);
        if (model == "hirshfeld") {
            return MultiwfnRecipe{"population_hirshfeld", exit_script(script_of({"7", "1", "1", "y"})), {charge_output_name(input_path)},
                                  "hirshfeld"};
        }
        return "Multiwfn population charge model '" + model +
               "' is not verified for this adapter; supported verified models are resp and hirshfeld";
    }
    if (kind == "generic_run") return std::string("Multiwfn generic_run requires engine.settings.menu_script or engine.settings.menu_script_file");
    return "Multiwfn adapter does not support task kind '" + kind + "'";
}

// An absent charge model is written as null, so the key is present in either case. The script text
// isn't included; callers list it as an artifact.
nlohmann::json recipe_properties(const MultiwfnRecipe& recipe) {
    return {{"multiwfn_recipe",
             {{"charge_model", recipe.charge_model ? nlohmann::json(*recipe.charge_model) : nlohmann::json(nullptr)},
              {"expected_outputs", recipe.expected_outputs},
              {"name", recipe.name}}}};
}

// Multiplies the grid sizes at the start of header lines four to six: 80, 80 and 60 give 384000
// points. The whole file is read for this, and an unreadable file, a short header or a field that
// is no integer gives no count.
std::optional<std::uint64_t> cube_point_count(const std::string& path) {
    std::string text;
    try {
        text = read_text_file(path);
    } catch (const QmFailure&) {
        return std::nullopt;
    }
    std::uint64_t count = 1;
    std::size_t start = 0;
    for (int line = 0; line < 6; ++line) {
        if (start > text.size() || (start == text.size())) return std::nullopt;
        std::size_t nl = text.find('\n', start);
        const bool last = nl == std::string::npos;
        if (last) nl = text.size();
        std::size_t end = nl;
        if (!last && end > start && text[end - 1] == '\r') --end;
        const std::string_view row(text.data() + start, end - start);
        start = last ? text.size() + 1 : nl + 1;
        // In the cube format the first three lines are two titles and the line with atom count and
        // origin, so they carry no grid size.
        if (line < 3) continue;
        const std::size_t a = row.find_first_not_of(" \t\v\f\r");
        if (a == std::string_view::npos) return std::nullopt;
        const std::size_t b = row.find_first_of(" \t\v\f\r", a);
        const auto axis = parse_signed(row.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a));
        if (!axis) return std::nullopt;
        // The sign of an axis count is not part of the size, so -80 counts as 80. Unsigned
        // negation also handles the smallest 64-bit value.
        const std::uint64_t magnitude = *axis < 0 ? 0 - static_cast<std::uint64_t>(*axis) : static_cast<std::uint64_t>(*axis);
        // A product beyond 64 bits gives no count rather than a wrapped one.
        if (__builtin_mul_overflow(count, magnitude, &count)) return std::nullopt;
    }
    return count;
}

}  // namespace vorn_qm::adapters::multiwfn
