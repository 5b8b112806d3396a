// The catalog records: how they are written (with the parts derived at writing time), the
// derivations themselves, the report bundles and the process-wide catalog cell.

#include "quor_py/contract/catalog.hpp"

#include "codecs.hpp"

#include <vorn_common/record_policies.hpp>

#include <quor_core/text_scan.hpp>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace quor_py::contract {

using vorn_common::WriteWhen,
      vorn_common::compact_json_text,
      vorn_common::computed_field,
      vorn_common::optional_field,
      vorn_common::plain_record,
      vorn_common::required_field,
      vorn_common::write_declared_order,
      vorn_common::write_generic;

// One `describe_record` overload per record type, declared ahead of the descriptions near the end
// of the file. A new record needs its line here, a description and its writers.
vorn_common::RecordDescriber<VornMdFieldSpec> describe_record;
vorn_common::RecordDescriber<VornMdArtifactSpec> describe_record;
vorn_common::RecordDescriber<InputRequirements> describe_record;
vorn_common::RecordDescriber<ArtifactCompanionSpec> describe_record;
vorn_common::RecordDescriber<VornMdAnalysisContract> describe_record;
vorn_common::RecordDescriber<VornMdContractCatalog> describe_record;
vorn_common::RecordDescriber<AnalysisBundle> describe_record;

// ---- Derivations -----------------------------------------------------------------------------

InputRequirements vorn_md_input_requirements(const VornMdAnalysisContract& entry) {
    // The lipid analyses refuse a frame without a box, but for the lateral MSD (which follows lipids
    // across the faces where there is one) and the flip-flops (which read leaflets, not frames).
    static const std::vector<std::string> needs_box = {
        "rdf",           "gist",          "volmap",         "density",
        "bondi_ffv",     "dielectric",    "watershell",     "free_volume",
        "water_count",   "conductivity",  "structure_factor", "lipid_leaflets",
        "lipid_curved_leaflets", "lipid_z_positions", "lipid_z_thickness", "lipid_z_angles",
        "lipid_area",    "lipid_neighbours", "lipid_neighbour_matrix", "lipid_largest_cluster",
        "lipid_membrane_thickness", "lipid_registration", "lipid_scc"};
    // Derived from the entry each time it is written, so the catalog data need not state it and
    // cannot disagree with it. `optional` is not set here.
    InputRequirements out;
    out.required = {"topology", "trajectory"};
    for (const auto& [name, spec] : entry.fields) {
        // Required and optional fields count alike, so one optional mask is enough to make
        // `requires_selections` true below.
        if (spec.semantic_type == "selection" || spec.semantic_type == "mask") out.selection_fields.push_back(name);
    }
    // Compares the analysis name exactly, not its aliases. A new or renamed analysis that needs a
    // box has to be entered in the list above, or its entry will say that it needs none.
    out.requires_box = std::find(needs_box.begin(), needs_box.end(), entry.name) != needs_box.end();
    out.requires_velocities = entry.name == "equipartition";
    // Looks for a required field named "charges"; an analysis that takes charges as an optional
    // field reports false.
    out.requires_charges =
        std::find(entry.required_fields.begin(), entry.required_fields.end(), "charges") != entry.required_fields.end();
    out.requires_selections = !out.selection_fields.empty();
    out.supports_no_trajectory = false;
    return out;
}

// Expects the analysis name itself, so callers resolve aliases first; an alias finds no reason
// here. An empty result means that no reason is recorded. The texts reach agents word for word, in
// the capabilities document and in the warnings of suggestions.
std::optional<std::string> vorn_md_not_runnable_reason(std::string_view analysis) {
    // Shared by several analyses, and defined before the table because the table copies it when it
    // is first built.
    static const std::string charges =
        "`charges` names a method, while the plan takes one charge per atom of the whole system";
    static const std::pair<std::string_view, std::string> reasons[] = {
        {"conductivity", charges},
        {"dielectric", charges},
        {"dipole_alignment", charges},
        {"gist", "the plan takes water oxygen and hydrogen index arrays, `orientation_valid` and a grid `spacing`"},
        {"ion_pair_correlation",
         "`cation_type` and `anion_type` are residue names, while the plan takes integer types (`group_types`, "
         "`cation_type`, `anion_type`)"},
        {"jcoupling", "no plan computes it"},
        {"nmr", "`vector_pairs` is text, while the plan takes atom index pairs (`pairs`)"},
        {"volmap",
         "`center` is coordinates and `size` counts grid points, while the plan takes a `center_selection` and a "
         "`region_size` extent"},
    };
    for (const auto& [name, reason] : reasons)
        if (name == analysis) return reason;
    return std::nullopt;
}

// Only npz outputs have companions, and both repeat the artefact's field list: fields `r_nm` and
// `gr` give a json manifest and a csv table, each with the columns `r_nm` and `gr`. Other formats
// give an empty list, which the writer leaves out.
std::vector<ArtifactCompanionSpec> vorn_md_default_companion_specs(const VornMdArtifactSpec& artifact) {
    if (artifact.format != "npz") return {};
    return {{"json", "npz_companion_manifest", artifact.fields}, {"csv", "array_table", artifact.fields}};
}

// Reads the unit from the field's name, with case taken into account. When no rule matches,
// `units` stays unset, which tells a reader that the unit is unknown and is not the same as
// "dimensionless".
PlotAxisSpec vorn_md_plot_axis(std::string_view field, std::optional<std::string> source) {
    PlotAxisSpec axis{std::string(field), std::nullopt, std::move(source)};
    // These are matched as whole names: "gr" is dimensionless, while a longer name that merely
    // contains it is not.
    static const std::vector<std::string_view> dimensionless = {"gr",          "acf",         "q_value",         "cos_theta",
                                                                "probability", "correlation", "structure_factor"};
    // The first matching suffix decides, so a longer suffix has to come before a shorter one that
    // it ends with. "q_inv_nm" ends with both "_inv_nm" and "_nm"; with the two tests swapped it
    // would get "nm" instead of "nm^-1". "r_nm" passes the earlier tests and gets "nm".
    if (field.ends_with("_ps")) axis.units = "ps";
    else if (field.ends_with("_nm2") || field.ends_with("_nm_2")) axis.units = "nm^2";
    else if (field.ends_with("_inv_nm")) axis.units = "nm^-1";  // an inverse length (q_inv_nm)
    else if (field.ends_with("_nm")) axis.units = "nm";
    else if (field == "position") axis.units = "nm";
    else if (field.ends_with("_a3")) axis.units = "angstrom^3";
    else if (field.ends_with("_hz")) axis.units = "Hz";
    else if (field.ends_with("_kJ_per_mol")) axis.units = "kJ/mol";
    else if (field.ends_with("_S_per_cm")) axis.units = "S/cm";
    else if (field.ends_with("_g_cm3")) axis.units = "g/cm^3";
    else if (std::find(dimensionless.begin(), dimensionless.end(), field) != dimensionless.end()) axis.units = "dimensionless";
    return axis;
}

namespace {

// Each range sets the lead byte's length marker and puts six bits in every following byte. U+00E9
// takes the two-byte branch: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9. U+2019 takes three bytes, E2 80
// 99. The caller must pass a valid code point, as none is checked here.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The upper-case form of one character: the letters whose upper case is several characters
// (sharp s, the Latin ligatures, n preceded by apostrophe) from their own table, the others by the
// C library's Unicode mapping.
void append_upper(std::string& out, char32_t c) {
    // The C library's mapping gives one character for one character, so it cannot produce these
    // results; the table is therefore searched first.
    static const std::pair<char32_t, std::string_view> several[] = {
        {U'\u00DF', "SS"}, {U'\u0149', "\u02BCN"}, {U'\uFB00', "FF"}, {U'\uFB01', "FI"},  {U'\uFB02', "FL"},
        {U'\uFB03', "FFI"}, {U'\uFB04', "FFL"},     {U'\uFB05', "ST"}, {U'\uFB06', "ST"},
    };
    for (const auto& [from, to] : several)
        if (c == from) {
            out += to;
            return;
        }
    // The limit keeps the argument within the range that `toupper` accepts, and spares plain ASCII
    // names the locale below.
    if (c < 0x80) {
        out += static_cast<char>(std::toupper(static_cast<int>(c)));
        return;
    }
    // Created once and kept for the life of the process. Passing it to `towupper_l` leaves the
    // process's own locale alone, so the result does not depend on what the host program has set.
    // If the system has no such locale, the character is written unchanged.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    append_utf8(out, utf8 ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8)) : c);
}

}  // namespace

// Raises the first character of each word and keeps the rest as spelled: "end_to_end" gives "End
// To End", and "kJ_per_mol" gives "KJ Per Mol".
std::string vorn_md_title_from_field(std::string_view field) {
    std::string spaced(field);
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    std::string out;
    quor_core::for_each_word(spaced, [&out](std::string_view word) {
        if (!out.empty()) out += ' ';
        std::size_t i = 0;
        // `decode_utf8` moves `i` past the first character, which may take several bytes, so
        // `substr(i)` starts at the second character and does not cut through the first.
        append_upper(out, quor_core::decode_utf8(word, i));
        out += word.substr(i);
    });
    return out;
}

namespace {

// Fields that a plot draws the others against: time, frames and lags, the bins of a profile or
// histogram, and the rows of a per-residue, per-atom or per-group table.
bool is_time_axis(std::string_view field) {
    // A narrower set than the axis fields below, since a time series must prefer one of these
    // over, say, a residue column.
    static const std::string_view names[] = {"time", "time_ps", "lag_time_ps", "frame", "frames"};
    return std::find(std::begin(names), std::end(names), field) != std::end(names);
}

bool is_axis_field(std::string_view field) {
    // Being listed here has two effects: the field can become the x axis, and it is not drawn as a
    // quantity of its own. A new axis-like field that is missing from the list would be plotted as
    // data.
    static const std::string_view names[] = {"r_nm",    "position",    "bin_centers", "distance_nm", "angle",
                                             "cos_theta", "q_inv_nm",  "axis",        "residue",     "residue_ids",
                                             "atom",    "chain_id",    "group",       "interaction_type", "dihedral"};
    return is_time_axis(field) || std::find(std::begin(names), std::end(names), field) != std::end(names);
}

// Fields that hold no one value per row of an axis: single numbers (a dielectric constant, a
// diffusion coefficient), matrices (eigenvectors, principal moments, event records) and texts.
bool is_not_series(std::string_view field) {
    // These names are skipped as quantities and cannot serve as the fallback axis either. The
    // literal "..." is among them, so an entry that uses it in its field list gets no plot for it.
    static const std::string_view names[] = {"...",         "dielectric_constant", "diffusion_coefficient",
                                             "eigenvectors", "projections",        "principal_moments",
                                             "events",      "details",             "director",
                                             "q_tensor"};
    return std::find(std::begin(names), std::end(names), field) != std::end(names);
}

// Fields with one value per event rather than per row of the table's axis (a flip-flop's success):
// drawn against their own index.
bool is_per_event(std::string_view field) { return field == "success"; }

}  // namespace

// Computed when an artefact is written, from its kind, field names, units and description. The
// order of the fields matters, since it decides which one becomes the axis and which quantity
// comes first. An empty result is left out of the written record.
std::vector<PlotRecommendation> vorn_md_default_plot_recommendations(const VornMdArtifactSpec& artifact) {
    const auto& fields = artifact.fields;
    // The axis of a field: the unit the artefact gives it, else the one its name spells.
    const auto axis_of = [&](const std::string& field) {
        // The name's unit is only a first guess; an entry in the artefact's `units` replaces it. A
        // field whose name says nothing about its unit can thus still get one.
        PlotAxisSpec axis = vorn_md_plot_axis(field);
        if (const auto it = artifact.units.find(field); it != artifact.units.end()) axis.units = it->second;
        return axis;
    };
    // A description serves as the title of each plot of the artefact, so several plots can share
    // one title; the field's own name is used when there is no description.
    auto title_for = [&](const std::string& field) {
        return artifact.description ? *artifact.description : vorn_md_title_from_field(field);
    };
    std::vector<PlotRecommendation> out;
    // A grid gets a single volume plot of its first field. It is handled before the size test
    // below because one field is enough here, while the other kinds need something to draw
    // against.
    if (artifact.kind == "grid") {
        if (fields.empty()) return out;
        PlotRecommendation r;
        r.plot_type = "volume_grid";
        r.z = axis_of(fields[0]);
        r.title = title_for(fields[0]);
        out.push_back(std::move(r));
        return out;
    }
    // These kinds get one plot for each quantity. A "table" or "artifact" gets at most one, and a
    // kind not named here gets none.
    const bool per_field = artifact.kind == "profile" || artifact.kind == "histogram" || artifact.kind == "timeseries";
    if ((!per_field && artifact.kind != "table" && artifact.kind != "artifact") || fields.size() < 2) return out;
    // Each quantity is drawn against the artefact's axis: its first field when that is an axis
    // (for a time series the first time, frame or lag field), else the row index.
    std::optional<std::string> axis;
    if (is_axis_field(fields[0])) axis = fields[0];
    // Replaces a first field that will not do. Take a time series with `residue`, `time_ps` and
    // `rmsd`: `residue` is an axis but not a time, so the search goes on, picks `time_ps` and
    // stops at the next field. If no time field exists, `residue` stays. For the other kinds, the
    // first axis field found anywhere in the list is taken.
    for (const auto& f : fields) {
        if (axis && (artifact.kind != "timeseries" || is_time_axis(*axis))) break;
        if (artifact.kind == "timeseries" ? is_time_axis(f) : is_axis_field(f)) axis = f;
    }
    // With no known axis field, a profile, histogram or time series uses its first field as x:
    // `q_value` and `count` give `count` drawn against `q_value`. Tables and plain artefacts skip
    // this and fall back to the row index.
    if (!axis && per_field && !is_not_series(fields[0])) axis = fields[0];
    for (const auto& f : fields) {
        // The first test looks redundant but covers the fallback axis, which is not a known axis
        // field and would otherwise be drawn against itself.
        if ((axis && f == *axis) || is_axis_field(f) || is_not_series(f)) continue;
        PlotRecommendation r;
        r.plot_type = artifact.kind == "table" ? "bar" : "line";
        // The x axis is the row index when there is no axis field or when the quantity has one
        // value per event, whose count need not match the rows of the axis. The source
        // "implicit_index" marks that no stored field holds these values.
        r.x = axis && !is_per_event(f) ? axis_of(*axis) : vorn_md_plot_axis("index", std::string("implicit_index"));
        r.y = axis_of(f);
        r.title = title_for(f);
        out.push_back(std::move(r));
        // Stops after the first quantity that can be drawn: a table of `residue`, `rmsf_nm` and
        // `count` gives one bar plot of `rmsf_nm` against `residue`.
        if (!per_field) break;
    }
    return out;
}

// ---- Record descriptions ---------------------------------------------------------------------

VORN_RECORD_DESCRIPTION(plain_record, VornMdFieldSpec, required_field("type", &R::type),
                        required_field("semantic_type", &R::semantic_type),
                        optional_field("description", &R::description, WriteWhen::NullIfAbsent),
                        optional_field("default", &R::default_value, WriteWhen::NullIfAbsent),
                        optional_field("minimum", &R::minimum, WriteWhen::NullIfAbsent),
                        optional_field("maximum", &R::maximum, WriteWhen::NullIfAbsent),
                        optional_field("unit", &R::unit, WriteWhen::NullIfAbsent),
                        optional_field("choices", &R::choices, WriteWhen::NullIfAbsent))
// `columns`: the name a run's companion record and the plot renderer use.
VORN_RECORD_DESCRIPTION(plain_record, ArtifactCompanionSpec, required_field("format", &R::format),
                        required_field("role", &R::role), required_field("columns", &R::columns, WriteWhen::NotEmpty))
VORN_RECORD_DESCRIPTION(plain_record, VornMdArtifactSpec, required_field("kind", &R::kind), required_field("format", &R::format),
                        required_field("fields", &R::fields, WriteWhen::NotEmpty),
                        optional_field("description", &R::description),
                        required_field("units", &R::units, WriteWhen::NotEmpty),
                        computed_field<R, std::vector<PlotRecommendation>>("plot_recommendations",
                                                                           vorn_md_default_plot_recommendations,
                                                                           WriteWhen::NotEmpty),
                        computed_field<R, std::vector<ArtifactCompanionSpec>>("companions", vorn_md_default_companion_specs,
                                                                              WriteWhen::NotEmpty))
VORN_RECORD_DESCRIPTION(plain_record, InputRequirements, required_field("required", &R::required),
                        required_field("optional", &R::optional), required_field("requires_box", &R::requires_box),
                        required_field("requires_velocities", &R::requires_velocities),
                        required_field("requires_charges", &R::requires_charges),
                        required_field("requires_selections", &R::requires_selections),
                        required_field("supports_no_trajectory", &R::supports_no_trajectory),
                        required_field("selection_fields", &R::selection_fields))
VORN_RECORD_DESCRIPTION(plain_record, VornMdAnalysisContract, required_field("name", &R::name),
                        required_field("aliases", &R::aliases), required_field("description", &R::description),
                        required_field("required_fields", &R::required_fields),
                        required_field("optional_fields", &R::optional_fields), required_field("fields", &R::fields),
                        required_field("outputs", &R::outputs),
                        computed_field<R, InputRequirements>("input_requirements", vorn_md_input_requirements),
                        required_field("tags", &R::tags), required_field("examples", &R::examples))
VORN_RECORD_DESCRIPTION(plain_record, VornMdContractCatalog, required_field("schema_version", &R::schema_version),
                        required_field("analysis_shared_fields", &R::analysis_shared_fields),
                        required_field("cli_to_analysis", &R::cli_to_analysis), required_field("analyses", &R::analyses))
VORN_RECORD_DESCRIPTION(plain_record, AnalysisBundle, required_field("name", &R::name),
                        required_field("description", &R::description), required_field("analyses", &R::analyses),
                        optional_field("external_tables", &R::external_tables))

// ---- Writers ---------------------------------------------------------------------------------

nlohmann::json to_json(const VornMdContractCatalog& value) { return write_generic(value); }
// The writers share one generic routine that follows the record's description, so a new member
// belongs in the description and needs no change here.
nlohmann::json to_json(const VornMdAnalysisContract& value) { return write_generic(value); }
nlohmann::json to_json(const VornMdFieldSpec& value) { return write_generic(value); }
nlohmann::json to_json(const VornMdArtifactSpec& value) { return write_generic(value); }
nlohmann::json to_json(const InputRequirements& value) { return write_generic(value); }
nlohmann::json to_json(const ArtifactCompanionSpec& value) { return write_generic(value); }
nlohmann::json to_json(const AnalysisBundle& value) { return write_generic(value); }

// Keeps the members in the order of the description. The plan catalog hash is taken over this
// text, so a change of order or layout here changes the hash that agents compare.
std::string to_compact_text(const VornMdContractCatalog& value) { return compact_json_text(write_declared_order(value)); }
std::string to_compact_text(const VornMdAnalysisContract& value) { return compact_json_text(write_declared_order(value)); }
std::string to_compact_text(const VornMdFieldSpec& value) { return compact_json_text(write_declared_order(value)); }
std::string to_compact_text(const VornMdArtifactSpec& value) { return compact_json_text(write_declared_order(value)); }
std::string to_compact_text(const InputRequirements& value) { return compact_json_text(write_declared_order(value)); }
std::string to_compact_text(const ArtifactCompanionSpec& value) { return compact_json_text(write_declared_order(value)); }

// ---- Bundles and the catalog cell -----------------------------------------------------------

const std::vector<AnalysisBundle>& analysis_bundles() {
    // The analyses are given by their catalog names, and nothing here checks them against the
    // catalog, so renaming an analysis means changing this list too. Bundles appear in the
    // capabilities document in this order.
    static const std::vector<AnalysisBundle> bundles = {
        {"standard_md_report", "General MD report: structure, transport, density, and external state/energy series.",
         {"rg", "rmsd", "rdf", "msd", "density"},
         std::vector<std::string>{"energy_table", "state_table"}},
        {"protein_md_report", "Protein trajectory report: fold stability, secondary structure, hydrogen bonds, contacts.",
         {"rg", "rmsd", "dssp", "hbond", "native_contacts"},
         std::nullopt},
        {"solvent_ion_report", "Solvent and ion report: RDF, diffusion, electrostatics, and hydration structure.",
         {"rdf", "msd", "conductivity", "dielectric", "water_count", "watershell"},
         std::nullopt},
        {"polymer_report", "Polymer report: size, chain geometry, persistence, and free volume.",
         {"rg", "chain_rg", "end_to_end", "contour_length", "persistence_length", "bondi_ffv"},
         std::nullopt},
    };
    return bundles;
}

// The first call builds the catalog and concurrent callers wait for it; later calls return the
// same object. If building throws, the exception reaches the caller and the next call tries again.
// The builder must not call `get()` on this cell, since a nested `call_once` on the same flag
// would deadlock.
const VornMdContractCatalog& CatalogCell::get() {
    std::call_once(once_, [this] { catalog_.emplace(catalog::vorn_md_agent_contract_catalog_native()); });
    return *catalog_;
}

// One cell for the whole process. The name lookup, the capabilities and the schemas all read it,
// so they agree on the same entries; references from `get()` stay valid as long as the cell lives.
CatalogCell VORN_MD_AGENT_CONTRACT_CATALOG;

}  // namespace quor_py::contract
