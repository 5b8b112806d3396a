#include "vorn_pack/agent/validation.hpp"

#include "vorn_pack/agent/chemistry.hpp"
#include "vorn_pack/agent/handoff.hpp"
#include "vorn_pack/config.hpp"

#include "text.hpp"
#include "quor_core/ascii_text.hpp"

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
    std::string t = quor_core::ascii_lower(text::trim(axis));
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

namespace {

// What the steps of `validate_request` share: the request, the problems found so far and the
// chemistry catalog and instance count that later steps read.
struct RequestCheck {
    explicit RequestCheck(const BuildRequest& r) : request(r), neutralize(neutralize_enabled(r.environment.ions.neutralize)) {}

    void add(const char* code, std::string path, std::string message) {
        errors.push_back(to_error(code, std::move(path), std::move(message)));
    }
    const std::string& morphology_mode() const { return request.environment.morphology.mode; }

    const BuildRequest& request;
    const bool neutralize;
    std::shared_ptr<const ChemistryCatalog> catalog;
    std::uint64_t instances = 0;
    std::vector<ErrorDetail> errors;
};

void check_catalog(RequestCheck& c) {
    try {
        c.catalog = shared_chemistry_catalog_for_request(c.request.environment.ions);
    } catch (const PackError& e) {
        c.add(kInvalid, "/environment/ions/catalog", e.what());
    }
}

void check_document(RequestCheck& c) {
    const BuildRequest& request = c.request;
    if (request.schema_version != kAgentSchemaVersion)
        c.add("E_CONFIG_VERSION", "/schema_version",
              "unsupported schema_version " + q(request.schema_version) + "; expected " + kAgentSchemaVersion);
    const int inputs = int(request.components.has_value()) + int(request.solute.has_value()) + int(request.polymer_build.has_value());
    if (inputs == 0) c.add(kInvalid, "/components", "provide one of components, solute, or polymer_build");
    if (inputs > 1) c.add(kInvalid, "/components", "provide exactly one of components, solute, or polymer_build");
}

void check_outputs(RequestCheck& c) {
    const OutputRequest& out = c.request.outputs;
    if (text::is_blank(out.coordinates)) c.add(kInvalid, "/outputs/coordinates", "outputs.coordinates cannot be empty");
    if (text::is_blank(out.manifest)) c.add(kInvalid, "/outputs/manifest", "outputs.manifest cannot be empty");
    if (out.coordinates == out.manifest) c.add(kInvalid, "/outputs/manifest", "outputs.coordinates and outputs.manifest must differ");
    const std::string format = out.format ? *out.format : vorn_structure::OutputSpec::infer_format_from_path(out.coordinates);
    if (!one_of(kFormats, format)) c.add(kInvalid, "/outputs/format", "unsupported output format " + q(format));
    const std::string md_package = resolved_md_package_path(out);
    if (md_package == out.coordinates || md_package == out.manifest)
        c.add(kInvalid, "/outputs/md_package", "outputs.md_package must differ from outputs.coordinates and outputs.manifest");
}

void check_box_and_solvent(RequestCheck& c) {
    const EnvironmentRequest& env = c.request.environment;
    const BoxRequest& box = env.box;
    auto check_length = [&](const nlohmann::json& v, const std::string& pointer, const char* what) {
        if (!v.is_number()) return;
        const double x = v.get<double>();
        if (!(x > 0.0))
            c.add(kInvalid, pointer, std::string(what) + " " + figure(x) + " A must be above 0");
        else if (auto problem = coordinate_reach_problem(what, x))
            c.add(kInvalid, pointer, *problem);
    };
    if (box.size_angstrom) {
        // As the run reads it (value_to_triplet): one edge, or three.
        const nlohmann::json& size = *box.size_angstrom;
        if (!size.is_number() && !(size.is_array() && size.size() == 3)) {
            c.add(kInvalid, "/environment/box/size_angstrom",
                  "environment.box.size_angstrom must be a number or 3-vector" +
                      (size.is_array() ? " (it holds " + std::to_string(size.size()) + " edges)" : std::string()));
        } else if (size.is_array()) {
            for (std::size_t k = 0; k < size.size(); ++k) {
                if (!size[k].is_number())
                    c.add(kInvalid, "/environment/box/size_angstrom/" + std::to_string(k),
                          "size_angstrom[" + std::to_string(k) + "] must be numeric");
                check_length(size[k], "/environment/box/size_angstrom/" + std::to_string(k), "box edge");
            }
        } else {
            check_length(*box.size_angstrom, "/environment/box/size_angstrom", "box edge");
        }
    }
    if (box.padding_angstrom && *box.padding_angstrom > 0.0f)
        check_length(nlohmann::json(static_cast<double>(*box.padding_angstrom)), "/environment/box/padding_angstrom", "padding");
    if (box.mode == "padding") {
        if (!box.padding_angstrom || !(*box.padding_angstrom > 0.0f))
            c.add(kInvalid, "/environment/box/padding_angstrom", "padding mode requires positive padding_angstrom");
    } else if (box.mode == "fixed_size") {
        if (!box.size_angstrom && !env.morphology.target_density_g_cm3)
            c.add(kInvalid, "/environment/box/size_angstrom", "fixed_size mode requires size_angstrom or target_density_g_cm3");
    } else {
        c.add(kInvalid, "/environment/box/mode", "unsupported box mode " + q(box.mode) + " (box modes: padding, fixed_size)");
    }
    if (box.shape != "cubic" && box.shape != "orthorhombic") c.add(kInvalid, "/environment/box/shape", "unsupported box shape " + q(box.shape) + " (box shapes: cubic, orthorhombic)");
    const SolventRequest& solvent = env.solvent;
    if (solvent.mode == "explicit") {
        if (!solvent.model) c.add(kInvalid, "/environment/solvent/model", "explicit solvent mode requires solvent.model");
        else if (*solvent.model != "tip3p" && *solvent.model != "tip4pew" && *solvent.model != "tip5p" && *solvent.model != "spce")
            c.add(kInvalid, "/environment/solvent/model", "unsupported solvent model " + q(*solvent.model));
    } else if (solvent.mode != "none") {
        c.add(kInvalid, "/environment/solvent/mode", "unsupported solvent mode " + q(solvent.mode));
    }
}

void check_ions(RequestCheck& c) {
    const IonRequest& ions = c.request.environment.ions;
    auto lookup = [&](const std::string& species) -> std::optional<IonSpeciesInfo> {
        if (!c.catalog) return std::nullopt;
        return ion_species_info_with(c.catalog->ions, species);
    };
    if (ions.cation) {
        const auto info = lookup(*ions.cation);
        if (!info) c.add(kInvalid, "/environment/ions/cation", "unsupported cation " + q(*ions.cation));
        else if (info->charge_e <= 0) c.add(kInvalid, "/environment/ions/cation", "cation must have positive charge");
    }
    if (ions.anion) {
        const auto info = lookup(*ions.anion);
        if (!info) c.add(kInvalid, "/environment/ions/anion", "unsupported anion " + q(*ions.anion));
        else if (info->charge_e >= 0) c.add(kInvalid, "/environment/ions/anion", "anion must have negative charge");
        if (ions.cation && *ions.cation == *ions.anion) c.add(kInvalid, "/environment/ions/anion", "cation and anion must differ");
    }
    if (ions.salt_molar && *ions.salt_molar < 0.0f) c.add(kInvalid, "/environment/ions/salt_molar", "salt_molar must be >= 0");
    if (ions.salt && ions.salt->molar && *ions.salt->molar < 0.0f) c.add(kInvalid, "/environment/ions/salt/molar", "salt.molar must be >= 0");
    auto check_molar = [&](std::optional<float> molar, const char* pointer, const char* what) {
        if (molar && !(*molar <= kMaxSaltMolar) && !(*molar < 0.0f))
            c.add(kInvalid, pointer, std::string(what) + " " + figure(*molar) + " M exceeds the limit of " + figure(kMaxSaltMolar) + " M");
    };
    check_molar(ions.salt_molar, "/environment/ions/salt_molar", "salt_molar");
    if (ions.salt) check_molar(ions.salt->molar, "/environment/ions/salt/molar", "salt.molar");
    if (const auto with = neutralize_with(ions.neutralize); with && !lookup(*with))
        c.add(kInvalid, "/environment/ions/neutralize/with", "unsupported neutralize.with ion species " + q(*with));
    if (c.catalog) {
        try {
            (void)normalized_salt_with(ions, *c.catalog);
        } catch (const PackError& e) {
            c.add(kInvalid, "/environment/ions/salt", e.what());
        }
    }
}

void check_morphology(RequestCheck& c) {
    const EnvironmentRequest& env = c.request.environment;
    const MorphologyRequest& morph = env.morphology;
    const BoxRequest& box = env.box;
    const std::string& mode = morph.mode;
    const bool bulk = mode == "amorphous_bulk" || mode == "backbone_aligned_bulk";
    if (mode != "single_chain_solution" && !bulk)
        c.add(kUnsupported, "/environment/morphology/mode",
              "morphology mode " + q(mode) + " is not executable; supported: single_chain_solution, amorphous_bulk, backbone_aligned_bulk");
    if (morph.target_density_g_cm3) {
        if (!(*morph.target_density_g_cm3 > 0.0f))
            c.add(kInvalid, "/environment/morphology/target_density_g_cm3", "target_density_g_cm3 must be > 0");
        else if (!(*morph.target_density_g_cm3 <= kMaxDensityGcm3))
            c.add(kInvalid, "/environment/morphology/target_density_g_cm3",
                  "target_density_g_cm3 " + figure(*morph.target_density_g_cm3) + " exceeds the limit of " + figure(kMaxDensityGcm3) + " g/cm3");
        if (mode == "single_chain_solution")
            c.add(kUnsupported, "/environment/morphology/target_density_g_cm3", "target_density_g_cm3 is only executable for bulk morphologies");
        if (env.solvent.mode != "none" && !box.size_angstrom)
            c.add(kUnsupported, "/environment/solvent/mode", "target_density_g_cm3 with explicit solvent currently requires fixed box size_angstrom");
    }
    if (bulk && box.mode != "fixed_size") c.add(kInvalid, "/environment/box/mode", mode + " requires fixed_size box mode");
    if (bulk && !morph.target_density_g_cm3 && !box.size_angstrom)
        c.add(kInvalid, "/environment/box/size_angstrom", mode + " requires size_angstrom or target_density_g_cm3");
    if (mode == "backbone_aligned_bulk" && !morph.alignment_axis)
        c.add(kInvalid, "/environment/morphology/alignment_axis", "backbone_aligned_bulk requires alignment_axis");
    if (morph.alignment_axis) {
        auto axis = parse_alignment_axis(*morph.alignment_axis);
        if (auto* error = std::get_if<ErrorDetail>(&axis)) c.errors.push_back(std::move(*error));
    }
}

void check_components(RequestCheck& c) {
    const auto& components = c.request.components;
    if (!components) return;
    const bool aligned = c.morphology_mode() == "backbone_aligned_bulk";
    // Added in 128 bits: two counts near the 64-bit limit must not wrap to a small total.
    unsigned __int128 total_count = 0;
    if (components->empty()) c.add(kInvalid, "/components", "components cannot be empty");
    for (std::size_t i = 0; i < components->size(); ++i) {
        const ComponentRequest& component = (*components)[i];
        const std::string base = "/components/" + std::to_string(i);
        if (text::is_blank(component.name)) c.add(kInvalid, base + "/name", "component name cannot be empty");
        if (component.count == 0) c.add(kInvalid, base + "/count", "component count must be >= 1");
        if (const auto* build = std::get_if<PolymerBuildArtifactRef>(&component.source)) {
            auto loaded = load_polymer_build_handoff(*build);
            if (auto* error = std::get_if<ErrorDetail>(&loaded)) {
                c.errors.push_back(moved_under(std::move(*error), base + "/source/polymer_build"));
            } else {
                const auto& h = std::get<LoadedPolymerBuildHandoff>(loaded);
                if (c.neutralize && !h.charge_manifest && !h.topology)
                    c.add(kInvalid, base + "/source/polymer_build/charge_manifest", "neutralize requires polymer_build charge_manifest or topology");
            }
        } else {
            const ArtifactRef& a = std::get<ArtifactRef>(component.source);
            if (text::is_blank(a.path)) c.add(kInvalid, base + "/source/artifact/path", "artifact path cannot be empty");
            if (a.kind && !one_of(kKinds, *a.kind)) c.add(kInvalid, base + "/source/artifact/kind", "unsupported component kind " + q(*a.kind));
            if (c.neutralize && !a.charge_manifest && !a.topology)
                c.add(kInvalid, base + "/source/artifact/charge_manifest", "neutralize requires component charge_manifest or topology");
            if (aligned && a.kind.value_or("") != "polymer_chain")
                c.add(kInvalid, base + "/source/artifact/kind", "backbone_aligned_bulk requires polymer_chain components");
        }
        c.instances += component.count;
        if (component.count > kMaxPackedAtoms)
            c.add(kInvalid, base + "/count",
                  "component count " + std::to_string(component.count) + " exceeds the limit of " + std::to_string(kMaxPackedAtoms) + " atoms in one packing");
        total_count += component.count;
    }
    if (total_count > kMaxPackedAtoms && components->size() > 1)
        c.add(kInvalid, "/components",
              "component counts add up to " + count_text(total_count) + ", more than the limit of " + std::to_string(kMaxPackedAtoms) +
                  " atoms in one packing");
}

void check_solute_and_polymer_build(RequestCheck& c) {
    const BuildRequest& request = c.request;
    if (request.solute) {
        const ArtifactRef& s = *request.solute;
        if (text::is_blank(s.path)) c.add(kInvalid, "/solute/path", "solute.path cannot be empty");
        if (s.kind && !one_of(kKinds, *s.kind)) c.add(kInvalid, "/solute/kind", "unsupported solute kind " + q(*s.kind));
        if (c.neutralize && !s.charge_manifest && !s.topology)
            c.add(kInvalid, "/solute/charge_manifest", "neutralize requires solute.charge_manifest or solute.topology");
        if (c.morphology_mode() == "backbone_aligned_bulk" && s.kind.value_or("") != "polymer_chain")
            c.add(kInvalid, "/solute/kind", "backbone_aligned_bulk requires polymer_chain inputs");
        c.instances += 1;
    }
    if (request.polymer_build) {
        auto loaded = load_polymer_build_handoff(*request.polymer_build);
        if (auto* error = std::get_if<ErrorDetail>(&loaded)) {
            c.errors.push_back(std::move(*error));
        } else {
            const auto& h = std::get<LoadedPolymerBuildHandoff>(loaded);
            if (c.neutralize && !h.charge_manifest && !h.topology)
                c.add(kInvalid, "/polymer_build/charge_manifest", "neutralize requires polymer_build charge_manifest or topology");
        }
        c.instances += 1;
    }
}

void check_instances(RequestCheck& c) {
    if (c.morphology_mode() == "single_chain_solution" && c.instances != 1)
        c.add(kInvalid, "/components", "single_chain_solution requires exactly one total component instance");
}

}  // namespace

// The steps run in order; a later step may read what an earlier one found (the chemistry catalog,
// the instance count), and the problems come out in the order they were found.
std::vector<ErrorDetail> validate_request(const BuildRequest& request) {
    RequestCheck check(request);
    check_catalog(check);
    check_document(check);
    check_outputs(check);
    check_box_and_solvent(check);
    check_ions(check);
    check_morphology(check);
    check_components(check);
    check_solute_and_polymer_build(check);
    check_instances(check);
    return std::move(check.errors);
}

}  // namespace vorn_pack::agent
