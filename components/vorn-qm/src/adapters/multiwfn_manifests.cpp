// The manifests written after a Multiwfn recipe: cube and ESP grid descriptions and the QM charge
// manifest of a ".chg" table.

#include "vorn_qm/adapters.hpp"

#include "multiwfn_files.hpp"
#include "../parsers/text_scan.hpp"
#include "vorn_common/record.hpp"
#include "vorn_qm/contract.hpp"
#include "vorn_qm/render.hpp"

#include <filesystem>

namespace vorn_qm::adapters::multiwfn {

namespace fs = std::filesystem;

// The first expected output with the extension `ext` that exists in the work directory.
std::optional<fs::path> first_output(const std::string& work_dir, const MultiwfnRecipe& recipe, const char* ext) {
    // The recipe's order decides, not the directory's: with "b.cub" listed before "a.cub" and both
    // present, "b.cub" is returned.
    for (const auto& name : recipe.expected_outputs) {
        const fs::path path = fs::path(work_dir) / name;
        // Compares the last suffix with its dot, so `ext` must be passed as ".cub", not "cub".
        if (path.extension() != ext) continue;
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (!ec && fs::exists(status)) return path;
    }
    return std::nullopt;
}

namespace {

JsonMap multiwfn_provenance(const MultiwfnRecipe& recipe) { return {{"recipe", recipe.name}, {"tool", "Multiwfn"}}; }

}  // namespace

// Writes `text` to the work directory's `name`; the artifact, or nothing when the write fails.
std::optional<contract::QmArtifact> write_manifest(const std::string& work_dir, const char* name, const std::string& text,
                                                   const char* kind) {
    const std::string path = (fs::path(work_dir) / name).string();
    try {
        write_text_file(path, text);
    } catch (const std::exception&) {
        // A failed write costs the run this one artifact and nothing more, since the callers
        // append a manifest only when they get one.
        return std::nullopt;
    }
    return contract::artifact(path, "json", kind);
}

// Describes the first cube the recipe left behind, and gives nothing when there is none. The
// property is the whole recipe name, for example "cube_ELF" or "cube_orbital_12".
std::optional<contract::QmArtifact> write_cube_manifest(const std::string& work_dir, const MultiwfnRecipe& recipe) {
    const auto cube = first_output(work_dir, recipe, ".cub");
    if (!cube) return std::nullopt;
    contract::CubeManifest m;
    m.property = recipe.name;
    m.grid_path = lossy_utf8(cube->string());
    m.grid_format = "cube";
    m.coordinate_unit = "bohr";
    // An unreadable or malformed header leaves the count without a value, and the manifest is
    // still written.
    m.point_count = cube_point_count(cube->string());
    m.provenance = multiwfn_provenance(recipe);
    return write_manifest(work_dir, "cube_manifest.json", pretty_json_text(vorn_common::write_declared_order(m)), "cube_manifest");
}

std::optional<contract::QmArtifact> write_esp_manifest(const std::string& work_dir, const MultiwfnRecipe& recipe) {
    // Matches the name that cube_recipe builds for task kind "esp" ("cube_" plus "ESP"). Such a
    // run gets this manifest as well as the cube manifest, while a custom script that writes a
    // potential cube gets the cube manifest alone.
    if (recipe.name != "cube_ESP") return std::nullopt;
    const auto cube = first_output(work_dir, recipe, ".cub");
    if (!cube) return std::nullopt;
    contract::EspManifest m;
    m.grid_path = lossy_utf8(cube->string());
    m.grid_format = "cube";
    m.potential_unit = "atomic_unit";
    m.coordinate_unit = "bohr";
    m.point_count = cube_point_count(cube->string());
    m.provenance = multiwfn_provenance(recipe);
    return write_manifest(work_dir, "esp_manifest.json", pretty_json_text(vorn_common::write_declared_order(m)), "esp_manifest");
}

// Takes the last column of each line, so "C 0.0 0.0 0.0 -0.12" yields -0.12. Blank lines and lines
// whose last piece is no number are skipped, and a table without a single charge counts as
// unreadable. parse_chg_rows is stricter and wants five columns.
std::optional<std::vector<double>> parse_chg_charges(const std::string& path) {
    std::string text;
    try {
        text = read_text_file(path);
    } catch (const QmFailure&) {
        return std::nullopt;
    }
    std::vector<double> charges;
    for (const std::string_view line : text_scan::split_lines(text)) {
        const auto pieces = text_scan::split_ws(line);
        if (pieces.empty()) continue;
        if (const auto value = text_scan::parse_float(pieces.back())) charges.push_back(*value);
    }
    if (charges.empty()) return std::nullopt;
    return charges;
}

std::optional<contract::QmArtifact> write_charge_manifest(const JsonMap& settings, const std::string& work_dir,
                                                          const MultiwfnRecipe& recipe) {
    const auto table = first_output(work_dir, recipe, ".chg");
    if (!table) return std::nullopt;
    auto charges = parse_chg_charges(table->string());
    if (!charges) return std::nullopt;

    contract::ChargeManifest m;
    // A custom script may come without a charge model; the recipe name, such as
    // "custom_menu_script", then stands in for it.
    m.model = recipe.charge_model.value_or(recipe.name);
    m.charge_unit = "elementary_charge";
    // Negative zero is the true neutral start of a floating-point sum: -0.0 + -0.0 stays -0.0,
    // while a start of +0.0 would lose the sign. Other sums come out the same.
    double total = -0.0;
    for (const double q : *charges) total += q;
    m.total_charge_e = total;
    // Labels are an extra taken from the first column in a second read. If that read fails,
    // atom_labels stays unset and the manifest goes out with the charges.
    try {
        const std::string text = read_text_file(table->string());
        std::vector<std::string> labels;
        for (const std::string_view line : text_scan::split_lines(text)) {
            const auto first = text_scan::split_ws_first<1>(line);
            if (!first.empty()) labels.emplace_back(first[0]);
        }
        if (!labels.empty()) m.atom_labels = std::move(labels);
    } catch (const QmFailure&) {
    }
    // Must come before the next line, which moves the charges out of the vector that this call
    // reads.
    m.projection = charge_projection_from_request(settings, *charges);
    m.atom_charges_e = std::move(*charges);
    m.provenance = {{"recipe", recipe.name}, {"source", lossy_utf8(table->string())}, {"tool", "Multiwfn"}};
    return write_manifest(work_dir, "charge_manifest.json", charge_manifest_text(m), "charge_manifest");
}

}  // namespace vorn_qm::adapters::multiwfn
