#include "vorn_pack/agent/validation.hpp"

#include "vorn_pack/agent/chemistry.hpp"
#include "vorn_pack/agent/handoff.hpp"
#include "vorn_pack/config.hpp"

#include "text.hpp"

#include <vorn_structure/records.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace vorn_pack::agent {

namespace {

using shared_contract::ErrorDetail;
using shared_contract::to_error;

constexpr const char* kInvalid = "E_CONFIG_VALIDATION";
constexpr const char* kUnsupported = "E_UNSUPPORTED_FEATURE";

const std::array<std::string_view, 20> kFormats = {"pdb",  "pdb-strict", "brk",       "ent", "pqr",  "xyz",    "pdbx",
                                                    "cif",  "mmcif",      "gro",       "g96", "gromos96", "lammps", "lammps-data",
                                                    "lmp",  "mol2",       "crd",       "inpcrd", "rst", "rst7"};
const std::array<std::string_view, 5> kKinds = {"protein", "complex", "assembly", "polymer_chain", "small_molecule"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::string q(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '\'';
    out += s;
    out += '\'';
    return out;
}

// Moves a hand-off error's /polymer_build prefix under the given pointer.
ErrorDetail moved_under(ErrorDetail error, const std::string& pointer) {
    if (!error.path) return error;
    std::string& p = *error.path;
    const std::string from = "/polymer_build";
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = p.find(from, at)) != std::string::npos; at = found + from.size()) out += p.substr(at, found - at) + pointer;
    out += p.substr(at);
    p = out;
    return error;
}

// A figure as a short decimal text: 1e+30, 0.15, 60.
std::string figure(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", x);
    return text;
}

std::string count_text(unsigned __int128 n) {
    std::string out;
    do {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    } while (n != 0);
    return out;
}

}  // namespace

std::string resolved_md_package_path(const OutputRequest& outputs) {
    if (outputs.md_package) return *outputs.md_package;
    const std::filesystem::path manifest(outputs.manifest);
    std::string stem = manifest.stem().string();
    if (stem.empty()) stem = "system_manifest";
    return (manifest.parent_path() / (stem + ".md-ready.json")).string();
}

std::variant<std::array<float, 3>, ErrorDetail> parse_alignment_axis(std::string_view axis) {
    std::string t(text::trim(axis));
    for (char& c : t) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    float sign = 1.0f;
    std::string_view letter = t;
    if (!letter.empty() && (letter.front() == '+' || letter.front() == '-')) {
        sign = letter.front() == '-' ? -1.0f : 1.0f;
        letter.remove_prefix(1);
    }
    if (letter == "x") return std::array<float, 3>{sign, 0.0f, 0.0f};
    if (letter == "y") return std::array<float, 3>{0.0f, sign, 0.0f};
    if (letter == "z") return std::array<float, 3>{0.0f, 0.0f, sign};
    return to_error(kInvalid, std::string("/environment/morphology/alignment_axis"), "alignment_axis must be one of x, y, z, -x, -y, -z");
}

std::vector<ErrorDetail> validate_request(const BuildRequest& request) {
    std::vector<ErrorDetail> errors;
    auto add = [&](const char* code, std::string path, std::string message) {
        errors.push_back(to_error(code, std::move(path), std::move(message)));
    };
    const EnvironmentRequest& env = request.environment;
    const IonRequest& ions = env.ions;
    const bool neutralize = neutralize_enabled(ions.neutralize);

    // Step 1: the chemistry catalog.
    std::shared_ptr<const ChemistryCatalog> catalog;
    try {
        catalog = shared_chemistry_catalog_for_request(ions);
    } catch (const PackError& e) {
        add(kInvalid, "/environment/ions/catalog", e.what());
    }

    // Step 2: the document.
    if (request.schema_version != kAgentSchemaVersion)
        add("E_CONFIG_VERSION", "/schema_version",
            "unsupported schema_version " + q(request.schema_version) + "; expected " + kAgentSchemaVersion);
    const int inputs = int(request.components.has_value()) + int(request.solute.has_value()) + int(request.polymer_build.has_value());
    if (inputs == 0) add(kInvalid, "/components", "provide one of components, solute, or polymer_build");
    if (inputs > 1) add(kInvalid, "/components", "provide exactly one of components, solute, or polymer_build");

    // Step 3: outputs.
    const OutputRequest& out = request.outputs;
    if (text::is_blank(out.coordinates)) add(kInvalid, "/outputs/coordinates", "outputs.coordinates cannot be empty");
    if (text::is_blank(out.manifest)) add(kInvalid, "/outputs/manifest", "outputs.manifest cannot be empty");
    if (out.coordinates == out.manifest) add(kInvalid, "/outputs/manifest", "outputs.coordinates and outputs.manifest must differ");
    const std::string format = out.format ? *out.format : vorn_structure::OutputSpec::infer_format_from_path(out.coordinates);
    if (!one_of(kFormats, format)) add(kInvalid, "/outputs/format", "unsupported output format " + q(format));
    const std::string md_package = resolved_md_package_path(out);
    if (md_package == out.coordinates || md_package == out.manifest)
        add(kInvalid, "/outputs/md_package", "outputs.md_package must differ from outputs.coordinates and outputs.manifest");

    // Step 4: box and solvent.
    const BoxRequest& box = env.box;
    auto check_length = [&](const nlohmann::json& v, const std::string& pointer, const char* what) {
        if (!v.is_number()) return;
        const double x = v.get<double>();
        if (!(x > 0.0))
            add(kInvalid, pointer, std::string(what) + " " + figure(x) + " A must be above 0");
        else if (auto problem = coordinate_reach_problem(what, x))
            add(kInvalid, pointer, *problem);
    };
    if (box.size_angstrom) {
        if (box.size_angstrom->is_array()) {
            for (std::size_t k = 0; k < box.size_angstrom->size(); ++k)
                check_length((*box.size_angstrom)[k], "/environment/box/size_angstrom/" + std::to_string(k), "box edge");
        } else {
            check_length(*box.size_angstrom, "/environment/box/size_angstrom", "box edge");
        }
    }
    if (box.padding_angstrom && *box.padding_angstrom > 0.0f)
        check_length(nlohmann::json(static_cast<double>(*box.padding_angstrom)), "/environment/box/padding_angstrom", "padding");
    if (box.mode == "padding") {
        if (!box.padding_angstrom || !(*box.padding_angstrom > 0.0f))
            add(kInvalid, "/environment/box/padding_angstrom", "padding mode requires positive padding_angstrom");
    } else if (box.mode == "fixed_size") {
        if (!box.size_angstrom && !env.morphology.target_density_g_cm3)
            add(kInvalid, "/environment/box/size_angstrom", "fixed_size mode requires size_angstrom or target_density_g_cm3");
    } else {
        add(kInvalid, "/environment/box/mode", "unsupported box mode " + q(box.mode) + " (box modes: padding, fixed_size)");
    }
    if (box.shape != "cubic" && box.shape != "orthorhombic") add(kInvalid, "/environment/box/shape", "unsupported box shape " + q(box.shape) + " (box shapes: cubic, orthorhombic)");
    const SolventRequest& solvent = env.solvent;
    if (solvent.mode == "explicit") {
        if (!solvent.model) add(kInvalid, "/environment/solvent/model", "explicit solvent mode requires solvent.model");
        else if (*solvent.model != "tip3p" && *solvent.model != "tip4pew" && *solvent.model != "tip5p" && *solvent.model != "spce")
            add(kInvalid, "/environment/solvent/model", "unsupported solvent model " + q(*solvent.model));
    } else if (solvent.mode != "none") {
        add(kInvalid, "/environment/solvent/mode", "unsupported solvent mode " + q(solvent.mode));
    }

    // Step 5: ions.
    auto lookup = [&](const std::string& species) -> std::optional<IonSpeciesInfo> {
        if (!catalog) return std::nullopt;
        return ion_species_info_with(catalog->ions, species);
    };
    if (ions.cation) {
        const auto info = lookup(*ions.cation);
        if (!info) add(kInvalid, "/environment/ions/cation", "unsupported cation " + q(*ions.cation));
        else if (info->charge_e <= 0) add(kInvalid, "/environment/ions/cation", "cation must have positive charge");
    }
    if (ions.anion) {
        const auto info = lookup(*ions.anion);
        if (!info) add(kInvalid, "/environment/ions/anion", "unsupported anion " + q(*ions.anion));
        else if (info->charge_e >= 0) add(kInvalid, "/environment/ions/anion", "anion must have negative charge");
        if (ions.cation && *ions.cation == *ions.anion) add(kInvalid, "/environment/ions/anion", "cation and anion must differ");
    }
    if (ions.salt_molar && *ions.salt_molar < 0.0f) add(kInvalid, "/environment/ions/salt_molar", "salt_molar must be >= 0");
    if (ions.salt && ions.salt->molar && *ions.salt->molar < 0.0f) add(kInvalid, "/environment/ions/salt/molar", "salt.molar must be >= 0");
    auto check_molar = [&](std::optional<float> molar, const char* pointer, const char* what) {
        if (molar && !(*molar <= kMaxSaltMolar) && !(*molar < 0.0f))
            add(kInvalid, pointer, std::string(what) + " " + figure(*molar) + " M exceeds the limit of " + figure(kMaxSaltMolar) + " M");
    };
    check_molar(ions.salt_molar, "/environment/ions/salt_molar", "salt_molar");
    if (ions.salt) check_molar(ions.salt->molar, "/environment/ions/salt/molar", "salt.molar");
    if (const auto with = neutralize_with(ions.neutralize); with && !lookup(*with))
        add(kInvalid, "/environment/ions/neutralize/with", "unsupported neutralize.with ion species " + q(*with));
    if (catalog) {
        try {
            (void)normalized_salt_with(ions, *catalog);
        } catch (const PackError& e) {
            add(kInvalid, "/environment/ions/salt", e.what());
        }
    }

    // Step 6: morphology.
    const MorphologyRequest& morph = env.morphology;
    const std::string& mode = morph.mode;
    const bool bulk = mode == "amorphous_bulk" || mode == "backbone_aligned_bulk";
    if (mode != "single_chain_solution" && !bulk)
        add(kUnsupported, "/environment/morphology/mode",
            "morphology mode " + q(mode) + " is not executable; supported: single_chain_solution, amorphous_bulk, backbone_aligned_bulk");
    if (morph.target_density_g_cm3) {
        if (!(*morph.target_density_g_cm3 > 0.0f))
            add(kInvalid, "/environment/morphology/target_density_g_cm3", "target_density_g_cm3 must be > 0");
        else if (!(*morph.target_density_g_cm3 <= kMaxDensityGcm3))
            add(kInvalid, "/environment/morphology/target_density_g_cm3",
                "target_density_g_cm3 " + figure(*morph.target_density_g_cm3) + " exceeds the limit of " + figure(kMaxDensityGcm3) + " g/cm3");
        if (mode == "single_chain_solution")
            add(kUnsupported, "/environment/morphology/target_density_g_cm3", "target_density_g_cm3 is only executable for bulk morphologies");
        if (solvent.mode != "none" && !box.size_angstrom)
            add(kUnsupported, "/environment/solvent/mode", "target_density_g_cm3 with explicit solvent currently requires fixed box size_angstrom");
    }
    if (bulk && box.mode != "fixed_size") add(kInvalid, "/environment/box/mode", mode + " requires fixed_size box mode");
    if (bulk && !morph.target_density_g_cm3 && !box.size_angstrom)
        add(kInvalid, "/environment/box/size_angstrom", mode + " requires size_angstrom or target_density_g_cm3");
    if (mode == "backbone_aligned_bulk" && !morph.alignment_axis)
        add(kInvalid, "/environment/morphology/alignment_axis", "backbone_aligned_bulk requires alignment_axis");
    if (morph.alignment_axis) {
        auto axis = parse_alignment_axis(*morph.alignment_axis);
        if (auto* error = std::get_if<ErrorDetail>(&axis)) errors.push_back(std::move(*error));
    }

    // Step 7: components.
    std::uint64_t instances = 0;
    // Added in 128 bits: two counts near the 64-bit limit must not wrap to a small total.
    unsigned __int128 total_count = 0;
    if (request.components) {
        if (request.components->empty()) add(kInvalid, "/components", "components cannot be empty");
        for (std::size_t i = 0; i < request.components->size(); ++i) {
            const ComponentRequest& c = (*request.components)[i];
            const std::string base = "/components/" + std::to_string(i);
            if (text::is_blank(c.name)) add(kInvalid, base + "/name", "component name cannot be empty");
            if (c.count == 0) add(kInvalid, base + "/count", "component count must be >= 1");
            if (const auto* build = std::get_if<PolymerBuildArtifactRef>(&c.source)) {
                auto loaded = load_polymer_build_handoff(*build);
                if (auto* error = std::get_if<ErrorDetail>(&loaded)) {
                    errors.push_back(moved_under(std::move(*error), base + "/source/polymer_build"));
                } else {
                    const auto& h = std::get<LoadedPolymerBuildHandoff>(loaded);
                    if (neutralize && !h.charge_manifest && !h.topology)
                        add(kInvalid, base + "/source/polymer_build/charge_manifest", "neutralize requires polymer_build charge_manifest or topology");
                }
            } else {
                const ArtifactRef& a = std::get<ArtifactRef>(c.source);
                if (text::is_blank(a.path)) add(kInvalid, base + "/source/artifact/path", "artifact path cannot be empty");
                if (a.kind && !one_of(kKinds, *a.kind)) add(kInvalid, base + "/source/artifact/kind", "unsupported component kind " + q(*a.kind));
                if (neutralize && !a.charge_manifest && !a.topology)
                    add(kInvalid, base + "/source/artifact/charge_manifest", "neutralize requires component charge_manifest or topology");
                if (mode == "backbone_aligned_bulk" && a.kind.value_or("") != "polymer_chain")
                    add(kInvalid, base + "/source/artifact/kind", "backbone_aligned_bulk requires polymer_chain components");
            }
            instances += c.count;
            if (c.count > kMaxPackedAtoms)
                add(kInvalid, base + "/count",
                    "component count " + std::to_string(c.count) + " exceeds the limit of " + std::to_string(kMaxPackedAtoms) + " atoms in one packing");
            total_count += c.count;
        }
        if (total_count > kMaxPackedAtoms && request.components->size() > 1)
            add(kInvalid, "/components",
                "component counts add up to " + count_text(total_count) + ", more than the limit of " + std::to_string(kMaxPackedAtoms) +
                    " atoms in one packing");
    }

    // Step 8: solute and polymer build.
    if (request.solute) {
        const ArtifactRef& s = *request.solute;
        if (text::is_blank(s.path)) add(kInvalid, "/solute/path", "solute.path cannot be empty");
        if (s.kind && !one_of(kKinds, *s.kind)) add(kInvalid, "/solute/kind", "unsupported solute kind " + q(*s.kind));
        if (neutralize && !s.charge_manifest && !s.topology)
            add(kInvalid, "/solute/charge_manifest", "neutralize requires solute.charge_manifest or solute.topology");
        if (mode == "backbone_aligned_bulk" && s.kind.value_or("") != "polymer_chain")
            add(kInvalid, "/solute/kind", "backbone_aligned_bulk requires polymer_chain inputs");
        instances += 1;
    }
    if (request.polymer_build) {
        auto loaded = load_polymer_build_handoff(*request.polymer_build);
        if (auto* error = std::get_if<ErrorDetail>(&loaded)) {
            errors.push_back(std::move(*error));
        } else {
            const auto& h = std::get<LoadedPolymerBuildHandoff>(loaded);
            if (neutralize && !h.charge_manifest && !h.topology)
                add(kInvalid, "/polymer_build/charge_manifest", "neutralize requires polymer_build charge_manifest or topology");
        }
        instances += 1;
    }

    // Step 9: instances.
    if (mode == "single_chain_solution" && instances != 1)
        add(kInvalid, "/components", "single_chain_solution requires exactly one total component instance");
    return errors;
}

}  // namespace vorn_pack::agent
