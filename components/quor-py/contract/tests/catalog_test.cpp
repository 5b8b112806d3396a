// The built-in catalog: its order, command-line names, the invariants every entry keeps, the
// values the entry tables must carry exactly, how it is written, the values derived at writing
// time, and the once-only cell.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include "quor_py/contract/catalog.hpp"
#include "vorn_common/json_text.hpp"

namespace catalog_test {

namespace {

using namespace quor_py::contract;
using nlohmann::json;

// Hands back a reference into the shared cell, so references taken from it by entry() stay usable
// for the whole test. The concurrency test further down compares addresses against this same call.
const VornMdContractCatalog& catalog() { return VORN_MD_AGENT_CONTRACT_CATALOG.get(); }

// Scans the catalog in order and throws on an unknown name instead of returning a placeholder; the
// bundle test relies on that throw to detect a bundle that names no analysis.
const VornMdAnalysisContract& entry(const std::string& name) {
    // The loop must bind by reference: with a copy, the returned reference would dangle as soon as
    // the function ended.
    for (const auto& e : catalog().analyses)
        if (e.name == name) return e;
    throw std::out_of_range(name);
}

// nlohmann::json keeps object members in a sorted map, so the result is alphabetical whatever
// order they were inserted in. Tests that care about written order have to look at the compact
// text instead.
std::vector<std::string> keys(const json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

TEST(Catalog, ListsTheAnalysesInCatalogOrder) {
    // Position counts as well as membership, and the order is not alphabetical:
    // hydrophobic_defects comes before gist. A new analysis has to be added here at the same place
    // it takes in the catalog.
    const std::vector<std::string> expected = {
        "bond_angle_distribution", "bond_length_distribution", "bondi_ffv", "chain_rg", "conductivity", "contour_length",
        "density", "dielectric", "diffusion", "dipole_alignment", "docking", "dssp", "end_to_end", "equipartition",
        "free_volume", "hydrophobic_defects", "gist", "hbond", "ion_pair_correlation", "jcoupling", "lipid_leaflets",
        "lipid_curved_leaflets", "lipid_z_positions", "lipid_z_thickness", "lipid_z_angles", "lipid_area",
        "lipid_flip_flop", "lipid_neighbours", "lipid_neighbour_matrix", "lipid_largest_cluster",
        "lipid_membrane_thickness", "lipid_registration", "lipid_msd", "lipid_scc", "molsurf", "msd", "native_contacts",
        "nmr", "pca", "persistence_length", "projection", "pairdist", "rdf", "rg", "rmsd", "rmsf", "rotacf",
        "structure_factor", "surf", "drid", "shape_descriptors", "runningavg", "lineardensity", "nematic_order",
        "tordiff", "volmap", "water_count", "watershell"};
    std::vector<std::string> names;
    for (const auto& e : catalog().analyses) names.push_back(e.name);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(catalog().schema_version, "vorn-md.agent.v1");
    EXPECT_EQ(catalog().analysis_shared_fields, (std::vector<std::string>{"out", "device", "chunk_frames"}));
}

TEST(Catalog, MapsCommandLineNamesToAnalyses) {
    const auto& cli = catalog().cli_to_analysis;
    // Counts spellings, not analyses: several keys may lead to one entry, as ffv and
    // fractional-free-volume both lead to bondi_ffv. Adding or dropping a spelling changes this
    // number.
    EXPECT_EQ(cli.size(), 94u);
    const std::pair<const char*, const char*> pairs[] = {
        {"ffv", "bondi_ffv"},           {"fractional-free-volume", "bondi_ffv"}, {"voxel-free-volume", "free_volume"},
        {"free-volume-grid", "free_volume"}, {"membrane-packing-defects", "hydrophobic_defects"},
        {"linear-density", "lineardensity"}, {"lipid-z-thickness", "lipid_z_thickness"}, {"rg", "rg"},
        {"bond-angle-distribution", "bond_angle_distribution"},
    };
    // at() throws for an absent key, so a lost spelling ends the test with an exception, while a
    // wrong target is reported as a mismatch and the loop goes on.
    for (const auto& [name, analysis] : pairs) EXPECT_EQ(cli.at(name), analysis) << name;
    // bond-angle is not a key of this map, yet the name resolver tested at the end of the file
    // accepts it. The map alone therefore does not tell which names a caller may use.
    EXPECT_FALSE(cli.contains("bond-angle"));
    EXPECT_FALSE(cli.contains("free_volume_auto"));
    std::set<std::string> names;
    for (const auto& e : catalog().analyses) names.insert(e.name);
    std::set<std::string> targets;
    for (const auto& [key, analysis] : cli) targets.insert(analysis);
    // Set equality checks both directions at once: an analysis with no command-line name fails,
    // and so does a command-line name whose target is not in the catalog. Repeated targets
    // collapse in the set.
    EXPECT_EQ(targets, names);
}

// What every entry keeps: unique names and aliases, a specification for each required field and
// none outside the lists, defaults of the field's kind within its bounds and choices, one
// artefact, and examples whose values fit their fields.
TEST(Catalog, EveryEntryKeepsTheCatalogInvariants) {
    // The pairs are listed rather than the two halves separately, because not every combination is
    // allowed: charges may be a string or an array, but a float of kind integer is rejected. A new
    // kind of field needs its pair added here.
    const std::set<std::pair<std::string, std::string>> type_pairs = {
        {"string", "selection"}, {"string", "mask"},     {"string", "string"}, {"string", "charges"},
        {"integer", "integer"},  {"float", "float"},     {"boolean", "boolean"}, {"array", "vector"},
        {"array", "integer"},    {"array", "charges"},   {"path", "path"}};
    // Tells whether a JSON value suits a field specification. It serves both defaults and example
    // values, so the two are held to the same rule.
    auto fits = [](const VornMdFieldSpec& spec, const json& value) -> bool {
        if (spec.type == "string" || spec.type == "path") {
            if (!value.is_string()) return false;
            // An unset choices list accepts any string; a list that is set must contain the value
            // exactly, including its case.
            return !spec.choices ||
                   std::find(spec.choices->begin(), spec.choices->end(), value.get<std::string>()) != spec.choices->end();
        }
        if (spec.type == "boolean") return value.is_boolean();
        // Arrays are judged by kind alone; their elements are not compared with the bounds.
        if (spec.type == "array") return value.is_array();
        if (spec.type == "integer" && !value.is_number_integer()) return false;
        // An integer literal does not pass as a float: 1 fails where 1.0 fits. The distinction
        // matters because the two are written as different text.
        if (spec.type == "float" && !value.is_number_float()) return false;
        const double v = value.get<double>();
        // Both bounds are inclusive and an unset bound does not restrict, so 0.0 fits a minimum of
        // 0.0 with no maximum.
        return (!spec.minimum || v >= *spec.minimum) && (!spec.maximum || v <= *spec.maximum);
    };
    // One set collects names and aliases across all entries, so an alias may not repeat another
    // alias, another entry's name or its own entry's name. Otherwise a lookup could match two
    // analyses.
    std::set<std::string> seen_names;
    int entries_with_unspecified_optionals = 0;
    for (const auto& e : catalog().analyses) {
        SCOPED_TRACE(e.name);
        EXPECT_TRUE(seen_names.insert(e.name).second);
        for (const auto& alias : e.aliases) EXPECT_TRUE(seen_names.insert(alias).second) << alias;
        // The set drops repeats, which makes the size comparison below catch a name listed twice
        // in one list as well as one that is both required and optional: required {a} with
        // optional {a, b} gives 2 against 3.
        std::set<std::string> listed(e.required_fields.begin(), e.required_fields.end());
        listed.insert(e.optional_fields.begin(), e.optional_fields.end());
        // Each field is listed once (a name repeated among the optional ones would change the hash).
        EXPECT_EQ(listed.size(), e.required_fields.size() + e.optional_fields.size());
        // Required fields must have a specification. Optional ones may lack it, so they are
        // counted per entry below instead of being rejected.
        for (const auto& name : e.required_fields) EXPECT_TRUE(e.fields.contains(name)) << name;
        if (std::any_of(e.optional_fields.begin(), e.optional_fields.end(), [&](const auto& n) { return !e.fields.contains(n); }))
            ++entries_with_unspecified_optionals;
        for (const auto& [name, spec] : e.fields) {
            // The reverse direction: a specification for a field that neither list mentions is an
            // error.
            EXPECT_TRUE(listed.contains(name)) << name;
            EXPECT_TRUE(type_pairs.contains({spec.type, spec.semantic_type})) << name;
            EXPECT_TRUE(spec.description && !spec.description->empty()) << name;
            if (spec.default_value) {
                EXPECT_TRUE(fits(spec, *spec.default_value)) << name << " default " << *spec.default_value;
            }
        }
        // This is an ASSERT because outputs[0] is read next. It leaves the whole test, so entries
        // later in the catalog go unchecked until the count is right.
        ASSERT_EQ(e.outputs.size(), 1u);
        EXPECT_TRUE(e.outputs[0].description.has_value());
        // free_volume carries a second example that relies on defaults; the exact-value test below
        // reads it as examples[1].
        ASSERT_EQ(e.examples.size(), e.name == "free_volume" ? 2u : 1u);
        for (const auto& example : e.examples) {
            EXPECT_EQ(example.at("name"), e.name);
            for (const auto& [key, value] : example.items()) {
                // The name key identifies the analysis and has already been compared above; it is
                // not a field, so it would fail the membership check.
                if (key == "name") continue;
                ASSERT_TRUE(listed.contains(key)) << key;
                // An optional field without a specification has no type to test the value against,
                // and at() would throw for it.
                if (e.fields.contains(key)) {
                    EXPECT_TRUE(fits(e.fields.at(key), value)) << key << " = " << value;
                }
            }
        }
    }
    // Pins how many entries have at least one optional field without a specification. An entry
    // counts once however many such fields it has, so the total moves when the last gap in an
    // entry is filled or the first one appears.
    EXPECT_EQ(entries_with_unspecified_optionals, 21);
}

TEST(Catalog, EntryTablesCarryTheirExactValues) {
    EXPECT_EQ(keys(to_json(entry("bond_angle_distribution"))["fields"]), (std::vector<std::string>{"bins", "degrees", "selection"}));
    EXPECT_EQ(keys(to_json(entry("bondi_ffv"))["fields"]),
              (std::vector<std::string>{"bondi_scale", "length_scale", "ninsert_per_nm3", "probe_radius", "seed", "selection"}));
    const auto& ffv = entry("bondi_ffv");
    // The number kind is checked apart from the value, because nlohmann::json treats an integer
    // and a float of equal value as equal. A comparison of values would let 1 stand in for 1.0.
    EXPECT_TRUE(ffv.examples[0].at("seed").is_number_integer());
    EXPECT_EQ(ffv.examples[0].at("seed").get<std::int64_t>(), -1107428613);
    EXPECT_TRUE(ffv.examples[0].at("probe_radius").is_number_float());
    EXPECT_TRUE(ffv.fields.at("seed").default_value->is_number_integer());
    // Comparing text rather than JSON values pins the number kinds too: ninsert_per_nm3 must be
    // written 1000 and not 1000.0, and probe_radius 0.0 and not 0.
    EXPECT_EQ(vorn_common::compact_json_text(ffv.examples[0]),
              R"({"bondi_scale":1.3,"name":"bondi_ffv","ninsert_per_nm3":1000,"probe_radius":0.0,"seed":-1107428613,"selection":"not name QQQQ"})");
    EXPECT_EQ(entry("conductivity").fields.size(), 4u);
    // The optional list equals a plain vector only when it is set, so this also proves that
    // choices exist. Their order is part of the check.
    EXPECT_EQ(entry("conductivity").fields.at("charges").choices,
              (std::vector<std::string>{"by_atom", "by_resname", "by_name"}));
    EXPECT_TRUE(entry("density").required_fields.empty());
    EXPECT_EQ(entry("density").fields.size(), 4u);

    const auto& fv = entry("free_volume");
    // The second example leaves region_size and box_unit to their defaults.
    EXPECT_EQ(vorn_common::compact_json_text(fv.examples[1]),
              R"({"center_selection":"protein","name":"free_volume","selection":"protein"})");
    // The description holds two percent signs as data; collapsing them to one would fail here.
    EXPECT_NE(fv.fields.at("region_size").description->find("10%%"), std::string::npos);
    EXPECT_EQ(vorn_common::compact_json_text(*fv.fields.at("box_unit").default_value), "[1.0,1.0,1.0]");
    const auto& defects = entry("hydrophobic_defects");
    EXPECT_EQ(defects.outputs[0].fields.size(), 16u);
    EXPECT_EQ(defects.fields.at("leaflet").choices, (std::vector<std::string>{"both", "upper", "lower"}));
    // The same field name has different limits in two entries: a minimum of 0.0 here and none in
    // free_volume. The next line tests whether a bound is present, so a bound of 0.0 would not
    // pass for an absent one.
    EXPECT_EQ(*defects.fields.at("length_scale").minimum, 0.0);
    EXPECT_FALSE(fv.fields.at("length_scale").minimum);
    // The three dots are an ordinary string in the list. The plot test below shows how such an
    // element is treated: it stays a column but gets no plot.
    EXPECT_EQ(entry("projection").outputs[0].fields, (std::vector<std::string>{"time_ps", "pc1", "pc2", "..."}));
    // This axis holds floats while the orientation of rotacf holds integers; the text keeps 0.0
    // and 0 apart.
    EXPECT_EQ(vorn_common::compact_json_text(entry("nematic_order").examples[0].at("reference_axis")), "[0.0,0.0,1.0]");
    EXPECT_EQ(vorn_common::compact_json_text(entry("rotacf").examples[0].at("orientation")), "[0,1,2]");

    for (const auto& e : catalog().analyses) {
        // rfind with position 0 can match only at the start, which makes it a prefix test that
        // does not search the rest of the name.
        const bool lipid = e.name.rfind("lipid_", 0) == 0;
        // The size is tested first so that tags[2] exists. An entry with three tags counts as
        // native by its last one, so changing that tag would silently take it out of the checks
        // below.
        const bool native = e.tags.size() == 3 && e.tags[2] == "native";
        if (!lipid && !native) continue;
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.outputs[0].format, "npz");
        // The artefact repeats the description of its entry, so both texts have to change
        // together.
        EXPECT_EQ(e.outputs[0].description, e.description);
        // Upper bounds and choices are ruled out for these two families; a minimum is still
        // allowed.
        for (const auto& [name, spec] : e.fields) EXPECT_FALSE(spec.maximum || spec.choices) << name;
        if (lipid) {
            EXPECT_EQ(e.tags, (std::vector<std::string>{"membrane", "lipid"}));
            // Together with the invariants test, where listed names are unique and specifications
            // stay within the lists, equal counts mean that each lipid field has a specification,
            // optional ones included. No lipid entry is therefore among the 21 counted there.
            EXPECT_EQ(e.fields.size(), e.required_fields.size() + e.optional_fields.size());
        } else {
            EXPECT_EQ(e.required_fields, std::vector<std::string>{"selection"});
            // frame_indices must come last, not merely be present, so a new optional field of a
            // native entry goes before it.
            EXPECT_EQ(e.optional_fields.back(), "frame_indices");
        }
    }
    EXPECT_EQ(entry("lipid_flip_flop").outputs[0].fields, (std::vector<std::string>{"events", "success", "residue_ids"}));
    EXPECT_TRUE(entry("lipid_leaflets").fields.at("bins").default_value->is_number_integer());
    EXPECT_FALSE(entry("runningavg").fields.at("window").default_value);
    EXPECT_EQ(*entry("runningavg").fields.at("window").minimum, 0.0);
}

TEST(Catalog, DerivesInputRequirementsWhenWritten) {
    // The requirements are worked out while writing and appear in the JSON value, so this walks
    // the written form. The references below are const, and operator[] on a const object requires
    // the key to exist.
    const json written = to_json(catalog());
    std::vector<std::string> boxed;
    for (const auto& e : written["analyses"]) {
        const json& req = e["input_requirements"];
        EXPECT_EQ(req["required"], json::array({"topology", "trajectory"}));
        EXPECT_EQ(req["optional"], json::array());
        EXPECT_EQ(req["supports_no_trajectory"], false);
        if (req["requires_box"] == true) boxed.push_back(e["name"]);
        // Compares in both directions: equipartition must ask for velocities and every other entry
        // must not.
        EXPECT_EQ(req["requires_velocities"], e["name"] == "equipartition");
    }
    // The entries arrive in catalog order, which has lipid_leaflets before lipid_curved_leaflets,
    // so they are sorted to match the alphabetical list.
    std::sort(boxed.begin(), boxed.end());
    EXPECT_EQ(boxed, (std::vector<std::string>{"bondi_ffv", "conductivity", "density", "dielectric", "free_volume", "gist",
                                               "lipid_area", "lipid_curved_leaflets", "lipid_largest_cluster",
                                               "lipid_leaflets", "lipid_membrane_thickness", "lipid_neighbour_matrix",
                                               "lipid_neighbours", "lipid_registration", "lipid_scc", "lipid_z_angles",
                                               "lipid_z_positions", "lipid_z_thickness", "rdf", "structure_factor",
                                               "volmap", "water_count", "watershell"}));
    EXPECT_TRUE(vorn_md_input_requirements(entry("conductivity")).requires_charges);
    EXPECT_FALSE(vorn_md_input_requirements(entry("lineardensity")).requires_charges);
    EXPECT_FALSE(vorn_md_input_requirements(entry("lipid_flip_flop")).requires_selections);
    EXPECT_EQ(vorn_md_input_requirements(entry("free_volume")).selection_fields,
              (std::vector<std::string>{"center_selection", "selection"}));

    // A hand-built entry separates the rules from the real tables. Its name differs from rdf only
    // in case and gets no box, so the name is matched exactly. Charges is listed as optional but
    // has no specification, and that does not count as requiring charges.
    VornMdAnalysisContract sample;
    sample.name = "RDF";
    sample.fields["sel_b"] = catalog::field("string", "selection", "b", std::nullopt, std::nullopt, std::nullopt);
    sample.fields["mask"] = catalog::field("string", "mask", "m", std::nullopt, std::nullopt, std::nullopt);
    sample.fields["bins"] = catalog::field("integer", "integer", "n", std::nullopt, std::nullopt, std::nullopt);
    sample.optional_fields = {"charges"};
    const InputRequirements req = vorn_md_input_requirements(sample);
    // Fields of kind selection and mask are both gathered, and bins is left out. The result
    // follows field names, so mask precedes sel_b although sel_b was added first.
    EXPECT_EQ(req.selection_fields, (std::vector<std::string>{"mask", "sel_b"}));
    EXPECT_TRUE(req.requires_selections);
    EXPECT_FALSE(req.requires_box);
    EXPECT_FALSE(req.requires_charges);
}

TEST(Catalog, WritesEveryKeyInDeclaredOrderAsTextAndSortedAsValue) {
    // The value form sorts its keys, so it can show which keys exist but not the order they are
    // written in; the text checks below cover that order.
    const json entry_value = to_json(entry("chain_rg"));
    EXPECT_EQ(keys(entry_value), (std::vector<std::string>{"aliases", "description", "examples", "fields", "input_requirements", "name",
                                                           "optional_fields", "outputs", "required_fields", "tags"}));
    EXPECT_EQ(entry_value["optional_fields"], json::array());
    const std::string text = to_compact_text(entry("chain_rg"));
    EXPECT_EQ(text.rfind(R"({"name":"chain_rg","aliases":["chain-rg"],"description":"Radius of gyration per chain/molecule","required_fields":)", 0),
              0u);
    // Unset properties of a field are written as null instead of being left out, so a reader finds
    // the same keys for a bare field as for a full one.
    EXPECT_NE(text.find(R"("fields":{"selection":{"type":"string","semantic_type":"selection","description":"Polymer atom selection",)"
                        R"("default":null,"minimum":null,"maximum":null,"unit":null,"choices":null}},"outputs":[{"kind":"table",)"),
              std::string::npos);
    EXPECT_NE(text.find(R"("input_requirements":{"required":["topology","trajectory"],"optional":[],"requires_box":false,)"),
              std::string::npos);

    const std::string catalog_text = to_compact_text(catalog());
    EXPECT_EQ(catalog_text.rfind(R"({"schema_version":"vorn-md.agent.v1","analysis_shared_fields":["out","device","chunk_frames"],)"
                                 R"("cli_to_analysis":{"bond-angle-distribution":)", 0),
              0u);
    EXPECT_EQ(catalog_text.find_first_of(" \n\t"), catalog_text.find(' '));  // blanks only inside texts
    // The shared catalog and a freshly built one must give identical text, so building has to be
    // deterministic.
    EXPECT_EQ(catalog_text, to_compact_text(catalog::vorn_md_agent_contract_catalog_native()));
    // Parsing sorts the keys again, which lets the two writers be compared by content: a key or
    // value that one has and the other lacks fails here.
    EXPECT_EQ(json::parse(catalog_text), to_json(catalog()));

    const VornMdFieldSpec bare = catalog::field("float", "float", "Bin width", json(0.1), 0.0, std::nullopt);
    EXPECT_EQ(to_compact_text(bare),
              R"({"type":"float","semantic_type":"float","description":"Bin width","default":0.1,"minimum":0.0,"maximum":null,"unit":null,"choices":null})");
    EXPECT_EQ(to_json(catalog::field("float", "float", "d", std::nullopt, std::nullopt, std::nullopt))["default"], nullptr);
}

TEST(Catalog, DerivesPlotRecommendationsAndCompanionsFromTheArtefact) {
    // With no description, the title comes from the drawn field: rg_nm becomes Rg Nm. time_ps
    // becomes the x axis and the suffixes give the units ps and nm. The absent description is left
    // out of the text, unlike the nulls of a field.
    const VornMdArtifactSpec rg{"timeseries", "npz", {"time_ps", "rg_nm"}, std::nullopt};
    EXPECT_EQ(to_compact_text(rg),
              R"({"kind":"timeseries","format":"npz","fields":["time_ps","rg_nm"],"plot_recommendations":[{"plot_type":"line",)"
              R"("x":{"field":"time_ps","units":"ps"},"y":{"field":"rg_nm","units":"nm"},"title":"Rg Nm"}],"companions":[)"
              R"({"format":"json","role":"npz_companion_manifest","columns":["time_ps","rg_nm"]},)"
              R"({"format":"csv","role":"array_table","columns":["time_ps","rg_nm"]}]})");
    const VornMdArtifactSpec projection{"timeseries", "npz", {"time_ps", "pc1", "pc2", "..."}, "PCA projections vs time"};
    const auto recs = vorn_md_default_plot_recommendations(projection);
    // Four fields give two plots: time_ps is the shared x axis, pc1 and pc2 are drawn, and the
    // three dots are skipped. The companion columns below still count all four.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].y->field, "pc2");
    EXPECT_EQ(recs[1].title, "PCA projections vs time");
    EXPECT_EQ(vorn_md_default_companion_specs(projection)[1].columns.size(), 4u);

    struct Case {
        VornMdArtifactSpec spec;
        const char* written;
    };
    // Cases worth tracing: a series with time_ps alone has nothing left to draw, so no plot is
    // written. NPZ in capitals still gets a bar plot but no companions, so the companion rule is
    // case-sensitive. An npz grid without fields gets companions without columns. For the
    // dielectric artefact, dipole_moment_debye is drawn against an implicit index and
    // dielectric_constant is passed over.
    const Case cases[] = {
        {{"timeseries", "json", {"time_ps"}, std::nullopt}, R"({"fields":["time_ps"],"format":"json","kind":"timeseries"})"},
        {{"table", "dx", {"counts"}, std::nullopt}, R"({"fields":["counts"],"format":"dx","kind":"table"})"},
        {{"table", "NPZ", {"a", "b"}, std::nullopt},
         R"({"fields":["a","b"],"format":"NPZ","kind":"table","plot_recommendations":[{"plot_type":"bar","title":"A","x":{"field":"index","source":"implicit_index"},"y":{"field":"a"}}]})"},
        // A per-residue table and a per-frame series draw the values, never the residue ids or
        // frame numbers, against their axis.
        {{"table", "json", {"values", "residue_ids", "frames"}, std::nullopt},
         R"({"fields":["values","residue_ids","frames"],"format":"json","kind":"table","plot_recommendations":[{"plot_type":"bar","title":"Values","x":{"field":"residue_ids"},"y":{"field":"values"}}]})"},
        {{"timeseries", "json", {"values", "residue_ids", "frames"}, std::nullopt},
         R"({"fields":["values","residue_ids","frames"],"format":"json","kind":"timeseries","plot_recommendations":[{"plot_type":"line","title":"Values","x":{"field":"frames"},"y":{"field":"values"}}]})"},
        {{"grid", "npz", {}, std::nullopt},
         R"({"companions":[{"format":"json","role":"npz_companion_manifest"},{"format":"csv","role":"array_table"}],"format":"npz","kind":"grid"})"},
        {{"grid", "dx", {"density"}, "3D volumetric density"},
         R"({"description":"3D volumetric density","fields":["density"],"format":"dx","kind":"grid","plot_recommendations":[{"plot_type":"volume_grid","title":"3D volumetric density","z":{"field":"density"}}]})"},
        {{"artifact", "json", {"eigenvalues", "eigenvectors", "projections"}, std::nullopt},
         R"({"fields":["eigenvalues","eigenvectors","projections"],"format":"json","kind":"artifact","plot_recommendations":[{"plot_type":"line","title":"Eigenvalues","x":{"field":"index","source":"implicit_index"},"y":{"field":"eigenvalues"}}]})"},
        {{"artifact", "json", {"dielectric_constant", "dipole_moment_debye"}, std::nullopt},
         R"({"fields":["dielectric_constant","dipole_moment_debye"],"format":"json","kind":"artifact","plot_recommendations":[{"plot_type":"line","title":"Dipole Moment Debye","x":{"field":"index","source":"implicit_index"},"y":{"field":"dipole_moment_debye"}}]})"},
        {{"other", "json", {"a", "b"}, std::nullopt}, R"({"fields":["a","b"],"format":"json","kind":"other"})"},
    };
    // The value form is written here, so keys appear sorted in the expected strings, unlike the
    // declared order in the text checks above. Empty parts, such as plots or companions, are
    // absent rather than written as empty lists.
    for (const auto& c : cases) EXPECT_EQ(vorn_common::compact_json_text(to_json(c.spec)), c.written);

    // An empty unit stands for no unit at all. Matching is case-sensitive: position gives nm and
    // Position gives nothing. q_inv_nm also ends in _nm, so the inverse form has to win over the
    // plain suffix or it would be labelled nm.
    const std::pair<const char*, const char*> units[] = {
        {"chain_id", ""},        {"q_value", "dimensionless"}, {"kinetic_energy_kJ_per_mol", "kJ/mol"},
        {"msd_nm2", "nm^2"},     {"area_nm_2", "nm^2"},        {"position", "nm"},
        {"total_volume_a3", "angstrom^3"}, {"j_coupling_hz", "Hz"}, {"conductivity_S_per_cm", "S/cm"},
        {"density_g_cm3", "g/cm^3"}, {"lag_time_ps", "ps"}, {"gr", "dimensionless"}, {"Position", ""},
        {"q_inv_nm", "nm^-1"},   {"r_nm", "nm"},
    };
    for (const auto& [field, unit] : units) EXPECT_EQ(vorn_md_plot_axis(field).units.value_or(""), unit) << field;
    // Underscores separate words, and leading, trailing and doubled ones leave no empty words
    // behind.
    EXPECT_EQ(vorn_md_title_from_field("__lag__time_ps_"), "Lag Time Ps");
    // Only the first letter of a word is raised and the rest is kept, so kJ becomes KJ and not Kj.
    EXPECT_EQ(vorn_md_title_from_field("kinetic_energy_kJ_per_mol"), "Kinetic Energy KJ Per Mol");
    // Capitalising works on Unicode characters, not bytes: the sharp s grows into two letters, and
    // the em space and no-break space both separate words and come out as plain spaces.
    EXPECT_EQ(vorn_md_title_from_field("\u00dfeta_\u00e9nergie\u2003x\u00a0\u03c9"), "SSeta \u00c9nergie X \u03a9");
}

TEST(Catalog, FieldMapOrdersByNameAndKeepsTheLaterOfTwoTuples) {
    const std::vector<catalog::FieldTuple> tuples = {
        {"zeta", "float", "float", "z", json(1.0), 0.0, "nm"},
        {"alpha", "integer", "integer", "first", json(1), 1.0, std::nullopt},
        {"alpha", "integer", "integer", "second", std::nullopt, std::nullopt, std::nullopt},
    };
    // The later alpha replaces the earlier one; a plain map insert would keep the first and fail
    // the description check. The tuples start with zeta so that the ordering by name is visible.
    const auto map = catalog::field_map(tuples);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->first, "alpha");
    EXPECT_EQ(map.at("alpha").description, "second");
    EXPECT_EQ(map.at("zeta").unit, "nm");
    EXPECT_TRUE(catalog::field_map({}).empty());
    // Unlike the field map, a text list keeps both its order and its repeats.
    EXPECT_EQ(catalog::text_list({"b", "a", "b"}), (std::vector<std::string>{"b", "a", "b"}));

    const auto native = catalog::native_matrix_contract("x", {"y"}, "D", {"frame_indices"}, {}, "table", {"values"},
                                                        {"a", "b", "native"}, json{{"name", "x"}});
    // Without fields the result must still be an empty object; a default-constructed json value
    // would be written as null.
    EXPECT_EQ(vorn_common::compact_json_text(to_json(native)["fields"]), "{}");
    EXPECT_EQ(native.outputs[0].description, "D");
}

TEST(Catalog, IsBuiltOnceAndSharedByConcurrentFirstCallers) {
    const VornMdContractCatalog* seen[4] = {};
    std::vector<std::thread> threads;
    // Every thread writes its own array element, so the writes need no lock. The captured
    // reference names the element itself, which outlives the loop step.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &VORN_MD_AGENT_CONTRACT_CATALOG.get(); });
    // Joining must come before the pointers are read, and before the vector is destroyed, since
    // destroying a joinable std::thread terminates the program.
    for (auto& t : threads) t.join();
    // Addresses are compared, not contents: two equal catalogs built by racing callers would fail.
    for (const auto* p : seen) EXPECT_EQ(p, &catalog());
}

TEST(Catalog, BundlesNameCatalogAnalyses) {
    const auto& bundles = analysis_bundles();
    ASSERT_EQ(bundles.size(), 4u);
    EXPECT_EQ(vorn_common::compact_json_text(to_json(bundles[0])),
              R"({"analyses":["rg","rmsd","rdf","msd","density"],"description":"General MD report: structure, transport, density, and external state/energy series.","external_tables":["energy_table","state_table"],"name":"standard_md_report"})");
    EXPECT_FALSE(to_json(bundles[1]).contains("external_tables"));
    // entry() throws for a name outside the catalog, so renaming an analysis without updating its
    // bundles shows up here.
    for (const auto& bundle : bundles)
        for (const auto& name : bundle.analyses) EXPECT_NO_THROW(entry(name)) << name;
}

}  // namespace

namespace {

TEST(Catalog, ResolvesNamesAliasesAndCommandLineSpellings) {
    const std::pair<const char*, const char*> cases[] = {
        {"rdf", "rdf"}, {"  bond-angle\t", "bond_angle_distribution"}, {"ffv", "bondi_ffv"},
        {"leaflets", "lipid_leaflets"}, {"linear-density", "lineardensity"}, {"voxel-free-volume", "free_volume"},
    };
    for (const auto& [text, name] : cases) {
        // Surrounding blanks are trimmed before the lookup, so the padded bond-angle resolves. The
        // local variable hides the helper entry() within this loop.
        const auto entry = vorn_md_contract_for_name(text);
        ASSERT_TRUE(entry) << text;
        EXPECT_EQ(entry->name, name);
    }
    // Case is not folded and a blank inside a name is not read as a hyphen or underscore, so RDF
    // and bond angle find nothing.
    for (const char* unknown : {"RDF", "free_volume_auto", "", "bond angle"}) EXPECT_FALSE(vorn_md_contract_for_name(unknown)) << unknown;
}

TEST(Catalog, SuggestionEntriesCountEveryCandidateAgainstTheLimit) {
    // The unknown name is ranked first on purpose. It yields no entry but still uses up a place,
    // so a limit of 2 covers it and rdf, and conductivity is not reached.
    const std::vector<SuggestionCandidate> ranked = {
        {"no_such_analysis", 0.9, "first"}, {"rdf", 0.8, "pairs"}, {"conductivity", 0.5, "ions"}};
    EXPECT_EQ(suggestion_entries(ranked, 2, {}),
              json::parse(R"([{"missing_fields":["sel_a","sel_b","bins","r_max"],"name":"rdf","reason":"pairs","score":0.8}])"));
    EXPECT_EQ(suggestion_entries(ranked, 0, {}), json::array());
    // The limit exceeds the three candidates, which is allowed, and the two known ones come back.
    // The names in the last argument are taken off the missing fields: conductivity has four
    // specified fields, yet these three leave its list empty, so not every specified field is
    // reported as missing.
    const json all = suggestion_entries(ranked, 10, {"selection", "temperature", "charges"});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["missing_fields"], json::array());
}

}  // namespace

}  // namespace catalog_test
