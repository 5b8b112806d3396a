/*
 * Checks how a build request becomes a packing configuration, and how that configuration is packed
 * and reported, with numbers that can be worked by hand. Small structure files are written to a
 * temporary folder per test, wrapped into a request by the helpers and passed to
 * build_pack_config, whose two results, the engine configuration and the resolved facts, are then
 * compared with expected boxes, counts and rotations. Further tests call the region and hint
 * functions directly with in-memory graphs. One test runs a complete request and reads the written
 * manifest and coordinates back, checking that the packed atoms obey the regions the hints
 * announce.
 */
#include "vorn_pack/agent/pipeline.hpp"

#include <quor_core/quaternion.hpp>
#include <vorn_structure/dispatch.hpp>
#include <vorn_topology/graph.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace agent_pipeline_test {

namespace {

using namespace vorn_pack::agent;
namespace fs = std::filesystem;
using Vec = std::array<float, 3>;

// The field order serves brace initialisation: most tests give a position and perhaps an element,
// and the defaults place the atom in residue 1 of chain A.
struct Atom {
    Vec position;
    std::string element = "C";
    char chain = 'A';
    int resid = 1;
    std::string resname = "UNK";
};

// Owns a folder below the system's temporary directory for the lifetime of one test. Paths handed
// out become invalid when the object is destroyed, and two live objects must not share a name,
// since the constructor empties the folder first.
class TempDir {
public:
    explicit TempDir(const std::string& name) : path_(fs::temp_directory_path() / name) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    // The stream closes at the end of its statement, so the file is complete when the path is
    // returned. Writing an existing name again replaces its content.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name) << text;
        return (path_ / name).string();
    }
    // Writes fixed-column ATOM records, with serials from 1, coordinates in columns 31 to 54 and
    // the element in 77 and 78. Coordinates keep three decimals, so values read back can differ
    // from the input by up to 0.0005.
    std::string pdb(const std::string& name, const std::vector<Atom>& atoms) const {
        std::string text;
        // A record takes 79 characters with its line feed as long as the fields keep to their
        // widths, so 96 leaves room for the terminator.
        char line[96];
        for (std::size_t i = 0; i < atoms.size(); ++i) {
            const auto& a = atoms[i];
            std::snprintf(line, sizeof line, "ATOM  %5zu %-4s %3s %c%4d    %8.3f%8.3f%8.3f  1.00  0.00          %2s\n", i + 1,
                          a.element.c_str(), a.resname.c_str(), a.chain, a.resid, static_cast<double>(a.position[0]),
                          static_cast<double>(a.position[1]), static_cast<double>(a.position[2]), a.element.c_str());
            text += line;
        }
        return write(name, text + "END\n");
    }
    std::string charges(const std::string& name, float net) const {
        // std::to_string writes six decimals, so -2.5 becomes -2.500000 and reads back exactly.
        return write(name, "{\"schema_version\": \"vorn-build.charge-manifest.v1\", \"net_charge_e\": " + std::to_string(net) + "}");
    }

private:
    fs::path path_;
};

// Two atoms at opposite corners of an extent.
std::vector<Atom> span(Vec extent) { return {{{0, 0, 0}}, {extent}}; }

// Gives a valid starting point with no solvent and a fixed_size box whose size is still unset. A
// test then sets the size, switches to padding or gives a target density.
BuildRequest request_with(std::vector<ComponentRequest> components, const std::string& morphology) {
    BuildRequest r;
    r.components = std::move(components);
    r.environment.solvent.mode = "none";
    r.environment.morphology.mode = morphology;
    r.environment.box.mode = "fixed_size";
    r.outputs.coordinates = "out/system.pdb";
    r.outputs.manifest = "out/manifest.json";
    return r;
}

// Wraps a file path as an artifact source; the optional last argument names the charge manifest
// from which a net charge can be taken.
ComponentRequest component(const std::string& name, std::uint64_t count, const std::string& path,
                           std::optional<std::string> charges = std::nullopt) {
    ArtifactRef ref;
    ref.path = path;
    ref.charge_manifest = std::move(charges);
    return {name, count, ref};
}

TEST(AgentPipeline, BoxWorkedNumbers) {
    TempDir dir("vorn_pack_pipeline_box");
    const std::string solute = dir.pdb("solute.pdb", span({20, 10, 5}));
    const std::string flat = dir.pdb("flat.pdb", span({20, 10, 0}));
    struct Case {
        const char* what;
        std::string path;
        std::string shape;
        std::optional<float> padding;
        std::optional<float> density;
        Vec edges;
    };
    const std::vector<Case> cases = {
        {"cubic padding takes the largest edge", solute, "cubic", 10.0f, std::nullopt, {40, 40, 40}},
        {"other shapes keep the edges", solute, "orthorhombic", 10.0f, std::nullopt, {40, 30, 25}},
        {"a flat solute keeps 0.001", flat, "orthorhombic", 0.0f, std::nullopt, {20, 10, 0.001f}},
    };
    // Padding goes on both sides, so 20 x 10 x 5 with 10 A becomes 40 x 30 x 25, and a cubic
    // request raises the edges to the largest, 40. Without padding a flat solute would give a box
    // of zero thickness, hence the floor of 0.001.
    for (const auto& c : cases) {
        BuildRequest r = request_with({component("s", 1, c.path)}, "single_chain_solution");
        r.environment.box.mode = "padding";
        r.environment.box.shape = c.shape;
        r.environment.box.padding_angstrom = c.padding;
        const auto [config, res] = build_pack_config(r, {});
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(res.final_box_size_angstrom[k], c.edges[k]) << c.what;
        // Even the cubic request reaches the engine as orthorhombic, with the equal edges carrying
        // the shape.
        EXPECT_EQ(config.box.shape, "orthorhombic");
        ASSERT_EQ(config.structures.size(), 1u);
        const auto& s = config.structures[0];
        // The lone solute is placed and not packed: it is fixed, unrotated and centred in the box,
        // for example at (20, 15, 12.5) in the 40 x 30 x 25 case, and it loses its component name.
        EXPECT_TRUE(s.fixed && !s.rotate) << c.what;
        EXPECT_EQ(s.name, "solute");
        EXPECT_EQ(*s.positions, (std::vector<Vec>{{0.5f * c.edges[0], 0.5f * c.edges[1], 0.5f * c.edges[2]}}));
    }

    // Density box: one instance spanning 30 x 10 x 10 of mass 10000 (125 Br and one C) at 1 g/cm3,
    // aspect kept without a cubic shape: about 53.07 x 17.69 x 17.69.
    std::vector<Atom> heavy{{{0, 0, 0}, "C"}};
    // Odd and even atoms sit at opposite corners, so the extent is exactly 30 x 10 x 10. The mass
    // is 125 x 79.904 + 12.011 = 10000.011.
    for (int i = 0; i < 125; ++i) heavy.push_back({{30.0f * (i % 2), 10.0f * (i % 2), 10.0f * (i % 2)}, "Br"});
    BuildRequest r = request_with({component("rod", 1, dir.pdb("heavy.pdb", heavy))}, "amorphous_bulk");
    r.environment.box.shape = "orthorhombic";
    // The density stands in for the missing box size, although the mode is still fixed_size.
    r.environment.morphology.target_density_g_cm3 = 1.0f;
    const auto [config, res] = build_pack_config(r, {});
    EXPECT_NEAR(res.solute.mass_amu, 10000.011, 1e-3);
    // The mass times 1.6605 gives about 16605 cubic angstroms. With edges in the ratio 3:1:1 the
    // short edge is the cube root of a third of that, 17.69, and the long one three times as much.
    EXPECT_NEAR(res.final_box_size_angstrom[0], 53.07, 0.01);
    EXPECT_NEAR(res.final_box_size_angstrom[1], 17.69, 0.01);
    EXPECT_NEAR(res.final_box_size_angstrom[2], 17.69, 0.01);
    EXPECT_EQ(res.decisions["box_resolution"]["density_basis"], "components_only");
    // Several instances lose the aspect: equal edges without a cubic shape.
    r.components->front().count = 2;
    const auto [config2, res2] = build_pack_config(r, {});
    EXPECT_FLOAT_EQ(res2.final_box_size_angstrom[0], res2.final_box_size_angstrom[1]);
    EXPECT_FLOAT_EQ(res2.final_box_size_angstrom[1], res2.final_box_size_angstrom[2]);
    // Twice the mass gives about 33211 cubic angstroms and so an edge of about 32.14, the same on
    // all three axes.
    EXPECT_NEAR(res2.final_box_size_angstrom[0], std::cbrt(2 * 10000.011 * 1.6605390666), 1e-2);

    // Zero density would need an infinite volume, so the request is refused by an exception.
    r.environment.morphology.target_density_g_cm3 = 0.0f;
    EXPECT_THROW(build_pack_config(r, {}), vorn_pack::PackError);
}

TEST(AgentPipeline, SaltCounterIonsAndWater) {
    TempDir dir("vorn_pack_pipeline_ions");
    const std::string block = dir.pdb("block.pdb", span({20, 10, 10}));
    const std::string huge = dir.pdb("huge.pdb", span({40, 40, 40}));
    // 0.15 M in a 50 A cube: 11 formula units.
    BuildRequest r = request_with({component("b", 1, block)}, "amorphous_bulk");
    r.environment.box.size_angstrom = 50.0;
    r.environment.ions.salt = SaltRequest{"nacl", std::nullopt, std::nullopt, 0.15f};
    // The catalog is derived from the request's ion section and must be built after the salt has
    // been set there.
    auto catalog = chemistry_catalog_for_request(r.environment.ions);
    auto [config, res] = build_pack_config(r, catalog);
    // A 50 A cube holds 1.25e-22 litres, so 0.15 M comes to about 11.3 formula units, of which 11
    // whole ones are placed. Each nacl unit gives one ion of either sign, and the three structures
    // are the block and the two species.
    EXPECT_EQ(res.achieved_salt_count, 11u);
    EXPECT_EQ(res.ion_counts, (std::map<std::string, std::uint64_t>{{"Cl-", 11}, {"Na+", 11}}));
    EXPECT_EQ(config.structures.size(), 3u);

    // Counter-ions: -3 and -2.5 with Na+ give 3; +4 with a divalent anion gives 2.
    CustomIonSpeciesRequest sulfate{"SO4^2-", {}, dir.pdb("so4.pdb", {{{0, 0, 0}, "S"}}), "SO4", -2, 96.06};
    struct Case {
        float net;
        std::optional<std::string> with;
        std::string species;
        std::uint64_t count;
    };
    // The ion count is whole: a charge of -2.5 is met by three ions of charge +1, leaving a small
    // excess, and +4 by two ions of charge -2. With no species named, the negative cases fall to
    // Na+.
    for (const Case& c : {Case{-3.0f, std::nullopt, "Na+", 3}, Case{-2.5f, std::nullopt, "Na+", 3}, Case{4.0f, "SO4^2-", "SO4^2-", 2}}) {
        BuildRequest n = request_with({component("b", 1, block, dir.charges("q.json", c.net))}, "amorphous_bulk");
        n.environment.box.size_angstrom = 50.0;
        n.environment.ions.neutralize = NeutralizeConfig{true, c.with};
        // The custom ion is on offer in all three cases, which shows that it is used when named
        // and does not displace the default Na+.
        n.environment.ions.catalog.ions = {sulfate};
        const auto [cfg, res2] = build_pack_config(n, chemistry_catalog_for_request(n.environment.ions));
        // The whole map is compared, so an extra species or a leftover salt ion would fail as
        // well.
        EXPECT_EQ(res2.ion_counts, (std::map<std::string, std::uint64_t>{{c.species, c.count}})) << c.net;
        // Exact equality holds because -3, -2.5 and 4 are exactly representable as floats and
        // survive the text form.
        EXPECT_EQ(*res2.net_charge_before_neutralization, c.net);
        EXPECT_EQ(res2.neutralization_policy_applied, "charge_manifest.net_charge_e");
    }

    // Water without density: (27000 - 2000) x 0.0334 x 0.8 = 668 in a 30 A cube; none when the
    // solute outgrows the box.
    BuildRequest w = request_with({component("b", 1, block)}, "amorphous_bulk");
    w.environment.box.size_angstrom = 30.0;
    w.environment.solvent = {"explicit", "tip3p"};
    const auto [wc, wr] = build_pack_config(w, {});
    EXPECT_EQ(wr.water_count, 668u);
    // Water comes last in the structure list, after the solute, and uses the template file that
    // belongs to the chosen model.
    EXPECT_EQ(wc.structures.back().name, "solvent");
    EXPECT_EQ(wc.structures.back().path, water_template_path("tip3p"));
    w.components = std::vector<ComponentRequest>{component("h", 1, huge)};
    const auto [hc, hr] = build_pack_config(w, {});
    // The 40 A block has an extent of 64000 cubic angstroms against 27000 for the box, so the free
    // volume would be negative. The count stops at zero and the solvent structure is left out
    // instead of being added with no copies.
    EXPECT_EQ(hr.water_count, 0u);
    EXPECT_EQ(hc.structures.size(), 1u);
}

TEST(AgentPipeline, MorphologyEntries) {
    TempDir dir("vorn_pack_pipeline_morphology");
    // A rod along x: its principal axis is x, aligned onto z.
    std::vector<Atom> rod;
    // The small zigzag in z keeps the atoms from being perfectly collinear while x remains by far
    // the longest direction.
    for (int i = 0; i < 6; ++i) rod.push_back({{static_cast<float>(1.5 * i), 0.0f, 0.2f * (i % 2)}});
    const std::string path = dir.pdb("rod.pdb", rod);
    BuildRequest r = request_with({component("pe", 500, path)}, "amorphous_bulk");
    r.environment.box.size_angstrom = 60.0;
    r.outputs.format = "PDB";
    auto [amorphous, res] = build_pack_config(r, {});
    ASSERT_EQ(amorphous.structures.size(), 1u);
    // An amorphous bulk stays one structure with a count of 500, because the copies share the same
    // settings. The aligned mode below needs one structure per copy.
    EXPECT_EQ(amorphous.structures[0].count, 500u);
    // An explicit format is passed on as written, without lower-casing. Once it is reset further
    // down, the format comes from the extension of the coordinates path instead.
    EXPECT_EQ(amorphous.output->format, "PDB");
    EXPECT_EQ(res.decisions["output_format"], "PDB");
    EXPECT_EQ(res.decisions["morphology_policy"]["typed_graph_helper_applied"], false);
    // The component has no topology graph, so the cohort is empty and no typed helper applies.
    EXPECT_EQ(res.decisions["morphology_policy"]["graph_architecture_cohort"]["distinct_architecture_count"], 0);

    r.components = std::vector<ComponentRequest>{component("pe", 4, path)};
    // Replaces the whole morphology: the mode, the alignment axis and an empty target density.
    r.environment.morphology = {"backbone_aligned_bulk", "z", std::nullopt};
    r.outputs.format.reset();
    r.outputs.coordinates = "out/system.gro";
    auto [aligned, ares] = build_pack_config(r, {});
    EXPECT_EQ(aligned.output->format, "gro");
    ASSERT_EQ(aligned.structures.size(), 4u);
    const auto axis = component_principal_axis(resolve_components(r).front());
    std::vector<float> azimuths;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& s = aligned.structures[i];
        // Names are numbered from 1 while the list index starts at 0.
        EXPECT_EQ(s.name, "pe_" + std::to_string(i + 1));
        EXPECT_EQ(s.count, 1u);
        const auto& b = *s.rot_bounds;
        // Equal lower and upper bounds leave the engine no freedom, so the rotation is prescribed
        // and can be rebuilt below from the lower bounds.
        EXPECT_EQ(b[0][0], b[0][1]);
        const auto q = quor_core::Quaternion::from_packmol_euler(b[0][0], b[1][0], b[2][0]);
        // Applies a unit quaternion with vector part u and scalar part w as (w*w - u.u) p + 2
        // (u.p) u + 2 w (u x p). Spelling it out keeps the check independent of any rotation
        // routine in the library.
        auto rotate = [&](Vec p) {
            const Vec u{q.x, q.y, q.z};
            const float uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
            const float up = u[0] * p[0] + u[1] * p[1] + u[2] * p[2];
            const Vec c{u[1] * p[2] - u[2] * p[1], u[2] * p[0] - u[0] * p[2], u[0] * p[1] - u[1] * p[0]};
            Vec out{};
            for (int k = 0; k < 3; ++k) out[k] = (q.w * q.w - uu) * p[k] + 2 * up * u[k] + 2 * q.w * c[k];
            return out;
        };
        // The molecule's axis lies along z (either sense) in every copy.
        EXPECT_NEAR(std::fabs(rotate(axis)[2]), 1.0f, 1e-4f);
        // The spin about z of y, perpendicular to the rod (which lies in the xz plane).
        const Vec turned = rotate({0, 1, 0});
        // The rod itself shows no spin once it stands along z, so the angle of the turned y
        // direction in the xy plane is recorded for each copy.
        azimuths.push_back(std::atan2(turned[1], turned[0]));
    }
    for (std::size_t i = 1; i < 4; ++i) {
        float step = azimuths[i] - azimuths[i - 1];
        // Angles jump at plus or minus pi, so the difference is wrapped. Going from 3.0 to -1.71
        // gives -4.71, which wraps to 1.57, a quarter turn, as expected for four copies sharing a
        // full circle.
        step = std::remainder(step, 6.2831855f);
        EXPECT_NEAR(step, 1.5707964f, 1e-3f) << i;
    }
    EXPECT_EQ(ares.component_inventory[0].aligned_euler.has_value(), true);

    // An unknown morphology name is refused and does not fall back to another mode.
    r.environment.morphology.mode = "lamellar";
    EXPECT_THROW(build_pack_config(r, {}), vorn_pack::PackError);
}

TEST(AgentPipeline, SoluteContextAndMasses) {
    TempDir dir("vorn_pack_pipeline_context");
    // The fifth atom returns to chain A, residue 1, after chain B has begun. Residues are thus
    // counted as distinct chain and number pairs, giving four and not five, and chains as distinct
    // letters, giving two. The upper-case extension and the two spellings of chlorine must be
    // accepted too.
    const std::string path = dir.pdb("two_chains.PDB", {{{0, 0, 0}, "C", 'A', 1, "ALA"},
                                                        {{1, 0, 0}, "CL", 'A', 2, "ALA"},
                                                        {{2, 0, 0}, "Cl", 'B', 1, "ALA"},
                                                        {{3, 0, 0}, "Br", 'B', 2, "ALA"},
                                                        {{4, 0, 0}, "C", 'A', 1, "ALA"}});
    const auto ctx = load_solute_context(path, std::nullopt);
    EXPECT_EQ(ctx.atom_count, 5u);
    EXPECT_EQ(ctx.polymer_chain_count, 2u);
    EXPECT_EQ(ctx.residue_counts, (std::map<std::string, std::uint64_t>{{"ALA", 4}}));
    // Bromine weighs its own mass from the core element table, not carbon's.
    EXPECT_NEAR(ctx.mass_amu, 12.011 * 2 + 35.45 * 2 + 79.904, 1e-3);
    // Symbols are matched without regard to case or trailing blanks. An empty or unknown symbol
    // takes the mass of carbon, so a mistyped element changes the mass silently.
    for (const auto& [element, mass] : std::vector<std::pair<std::string, double>>{
             {"c ", 12.011}, {"", 12.011}, {"na", 22.99}, {"I", 126.904}, {"Xx", 12.011}, {"ZN", 65.38}})
        EXPECT_NEAR(solute_element_mass(element), mass, 1e-3) << element;
    // The file has no extension to tell its format, so loading throws.
    EXPECT_THROW(load_solute_context(dir.write("noext", "END\n"), std::nullopt), vorn_pack::PackError);
}

TEST(AgentPipeline, Helpers) {
    // The last extension decides, in any letter case. A name that is just ".prmtop" counts as a
    // file name without an extension under the filesystem rules, and the bare word has none
    // either.
    for (const auto& [path, yes] : std::vector<std::pair<std::string, bool>>{
             {"system.prmtop", true}, {"dir/SYSTEM.PrmTop", true}, {"system.prmtop.gz", false}, {"prmtop", false}, {".prmtop", false}})
        EXPECT_EQ(is_prmtop_path(path), yes) << path;
    // The estimate assumes steady progress: elapsed x (100 - p) / p, so 1700 ms at 85 percent
    // leaves 1700 x 15 / 85 = 300 ms. Negative and NaN progress give no estimate instead of a
    // meaningless number.
    EXPECT_EQ(eta_ms(1700, 85.0f), 300u);
    EXPECT_EQ(eta_ms(1900, 95.0f), 100u);
    EXPECT_EQ(eta_ms(5, 100.0f), 0u);
    EXPECT_EQ(eta_ms(5, -1.0f), std::nullopt);
    EXPECT_EQ(eta_ms(5, std::numeric_limits<float>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(common_output_dir("runs/a/system.pdb", "runs/a/manifest.json"), "runs/a");
    // When the two folders differ, the manifest's folder is returned, not their common parent
    // "runs". Bare file names give "." and not an empty path.
    EXPECT_EQ(common_output_dir("runs/a/system.pdb", "runs/b/manifest.json"), "runs/b");
    EXPECT_EQ(common_output_dir("system.pdb", "manifest.json"), ".");
    // Opposite vectors are the special case of the shortest rotation: their cross product is zero
    // and gives no axis, so a half turn with w = 0 has to be chosen. A zero-length input has no
    // direction and yields the identity.
    const auto half = quaternion_from_unit_vectors({1, 0, 0}, {-1, 0, 0});
    EXPECT_EQ(half.w, 0.0f);
    EXPECT_EQ(quaternion_from_unit_vectors({0, 0, 0}, {0, 0, 1}), quor_core::Quaternion::identity());

    BuildRequest r;
    r.components = std::vector<ComponentRequest>{};
    // The path is formed from the index alone, and the list here is in fact empty. Outer slashes
    // of the suffix are removed, and an empty suffix leaves the bare owner, as in "solute" below.
    EXPECT_EQ(component_warning_path(r, 1, "/topology_graph/"), "components[1].topology_graph");
    r.components.reset();
    r.solute = ArtifactRef{};
    EXPECT_EQ(component_warning_path(r, 0, ""), "solute");
    r.solute.reset();
    // With neither components nor a solute there is nothing to point at, so the result is empty.
    EXPECT_EQ(component_warning_path(r, 0, "x"), std::nullopt);
}

TEST(AgentPipeline, DocumentsWrittenForm) {
    PackManifestSchema m;
    // Infinity here and NaN below must become null in the text. 10.0f keeps its decimal point, and
    // 0.1f is written in its short form and not as the widened double 0.10000000149.
    m.final_box_size_angstrom = {std::numeric_limits<float>::infinity(), 10.0f, 0.1f};
    m.final_box_dimensions_angstrom = {std::numeric_limits<float>::quiet_NaN(), 10.0f, 0.1f};
    m.component_inventory.emplace_back(SolventInventoryItem{"solvent", "water", "tip3p", 5});
    m.component_inventory.emplace_back(IonInventoryItem{"Na+", "ion", 2});
    const std::string text = shared_contract::to_pretty_text(m);
    // The key order of the text is fixed with schema_version first, so it is checked on the raw
    // text; parsing into a sorted object would lose it.
    EXPECT_EQ(text.rfind("{\n  \"schema_version\": \"vorn-pack.agent.v1\",\n  \"run_id\": null,\n", 0), 0u);
    EXPECT_NE(text.find("\"final_box_size_angstrom\": [\n    null,\n    10.0,\n    0.1\n  ]"), std::string::npos);
    EXPECT_NE(text.find("\"lx\": null"), std::string::npos);
    EXPECT_NE(text.find("{\n      \"name\": \"Na+\",\n      \"kind\": \"ion\",\n      \"molecule_count\": 2\n    }"), std::string::npos);
    // Unset values in the manifest are written as null, unlike the optional fields of event lines,
    // which are dropped.
    EXPECT_NE(text.find("\"build_metadata\": {\n      \"git_commit\": null,\n      \"build_timestamp\": null,\n      \"target_triple\": null\n    }"),
              std::string::npos);
    EXPECT_NE(text.find("\"warnings\": [],"), std::string::npos);
    EXPECT_EQ(text.back(), '}');

    MdReadyPackageSchema p;
    const std::string package = shared_contract::to_pretty_text(p);
    EXPECT_EQ(package.rfind("{\n  \"schema_version\": \"vorn-md.md-ready-package.v1\",\n  \"run_id\": null,\n  \"coordinates\"", 0), 0u);
    EXPECT_NE(package.find("\"polymer_build_handoff\": null"), std::string::npos);
}

}  // namespace

namespace {

using vorn_pack::agent::Region;

// Builds a component with a topology graph in memory, without a file. Each flag or class adds one
// empty entry to the graph, so the policies can be driven by which lists are filled.
ResolvedComponent typed(const std::string& name, std::uint64_t count, bool branched, std::vector<std::string> port_classes,
                        bool open_port) {
    ResolvedComponent c;
    c.name = name;
    c.count = count;
    c.graph.emplace();
    if (branched) c.graph->branch_points.emplace_back();
    // This port has no class, so a component can have open ports while its set of port classes
    // stays empty.
    if (open_port) c.graph->open_ports.emplace_back();
    for (auto& pc : port_classes) {
        vorn_topology::OpenPort port;
        port.port_class = pc;
        c.graph->open_ports.push_back(port);
    }
    // A cap is present in every component made here, so the reported cap state depends on the open
    // ports alone.
    c.graph->applied_caps.emplace_back();
    // A rod along y: the dominant axis of its principal axis is 1.
    for (int i = 0; i < 4; ++i) c.solute.positions.push_back({0.0f, 2.0f * i, 0.0f});
    return c;
}

TEST(AgentHints, RegionShapesAndClamping) {
    const std::array<float, 3> box{30, 30, 30};
    // Slabs of a 30 A axis with margin 0 before clamping: 0-10, 10-20, 20-30.
    for (std::uint64_t i = 0; i < 3; ++i) {
        // The arguments after the box are the axis, the zero-based copy, the number of copies and
        // the margin. The other two axes keep their full length.
        const Region r = slab_region_for_instance(box, 0, i, 3, 0.0f);
        EXPECT_FLOAT_EQ(r.lo[0], 10.0f * i);
        EXPECT_FLOAT_EQ(r.hi[0], 10.0f * (i + 1));
        EXPECT_FLOAT_EQ(r.hi[1], 30.0f);
    }
    // Central grid of 9: k = 3, copy 8 in cell (2, 2, 0).
    const Region g = central_grid_region_for_instance(box, 8, 9, 0.0f);
    // Nine copies on a grid with three cells a side make cells of 10 A. Copy 8 is 2 + 2 x 3 + 0 x
    // 9, hence the cell (2, 2, 0) and the lower corner (20, 20, 0).
    EXPECT_FLOAT_EQ(g.lo[0], 20.0f);
    EXPECT_FLOAT_EQ(g.lo[1], 20.0f);
    EXPECT_FLOAT_EQ(g.lo[2], 0.0f);
    // Outer shells alternate faces along the axis and pair up along the next one.
    const Region low = outer_shell_region_for_instance(box, 2, 0, 4, 0.2f, 0.0f);
    const Region high = outer_shell_region_for_instance(box, 2, 1, 4, 0.2f, 0.0f);
    const Region next = outer_shell_region_for_instance(box, 2, 2, 4, 0.2f, 0.0f);
    // The shell is 0.2 of the 30 A axis, 6 A thick, so the low face covers 0 to 6 and the high
    // face starts at 24.
    EXPECT_FLOAT_EQ(low.lo[2], 0.0f);
    EXPECT_FLOAT_EQ(low.hi[2], 6.0f);
    EXPECT_FLOAT_EQ(high.lo[2], 24.0f);
    EXPECT_FLOAT_EQ(low.lo[0], 0.0f);
    // Copies 0 and 1 take the two faces of the first slot and copy 2 opens the second. Four copies
    // make two slots, so the x axis is divided at 15.
    EXPECT_FLOAT_EQ(next.lo[0], 15.0f);
    // Clamping: a thin region widens upwards, near the top downwards; one outside is pulled in.
    const std::array<float, 3> wide{100, 100, 10};
    // On x the 1 A range grows upwards to 10 to 18. On y the same growth would pass 100, so it
    // becomes 92 to 100. On z the range lies beyond the 10 A edge and ends as 8 to 10, which shows
    // that the 8 A width is not forced on a short axis.
    const Region c = clamp_region_bounds({{10, 98, 50}, {11, 99, 60}}, wide);
    EXPECT_FLOAT_EQ(c.lo[0], 10.0f);
    EXPECT_FLOAT_EQ(c.hi[0], 18.0f);
    EXPECT_FLOAT_EQ(c.lo[1], 92.0f);
    EXPECT_FLOAT_EQ(c.hi[1], 100.0f);
    EXPECT_FLOAT_EQ(c.lo[2], 8.0f);
    EXPECT_FLOAT_EQ(c.hi[2], 10.0f);
}

TEST(AgentHints, PoliciesByGraph) {
    const std::array<float, 3> box{60, 60, 60};
    ResolvedComponent untyped;
    untyped.name = "plain";
    // A component without a graph gives no hint at all, so the caller has to test the result
    // before using it.
    EXPECT_FALSE(graph_packing_helper(untyped, {}, "amorphous_bulk", box, std::nullopt, 0, 1));

    auto linear = typed("pe", 3, false, {}, false);
    const auto single = architecture_cohort({linear});
    // The same typed component gives nothing for a single chain in solution: the hints depend on
    // the morphology as well as on the graph.
    EXPECT_FALSE(graph_packing_helper(linear, single, "single_chain_solution", box, std::nullopt, 0, 3));
    for (std::uint64_t i = 0; i < 3; ++i) {
        const auto [constraints, hint] = *graph_packing_helper(linear, single, "amorphous_bulk", box, std::nullopt, i, 3);
        EXPECT_EQ(hint["region_policy"], "dominant_axis_slabs");
        EXPECT_EQ(hint["cohort_policy"], "single_architecture");
        EXPECT_EQ(hint["open_port_policy"], "none");
        EXPECT_EQ(hint["cap_state"], "capped_ports_only");
        // The hint counts copies from 1 while the argument counts from 0.
        EXPECT_EQ(hint["instance_index"], i + 1);
        // std::get throws if the constraint holds another shape, so this line also checks that the
        // region is a box.
        const auto& b = std::get<quor_core::shape::Box>(constraints.at(0).shape);
        // The frame starts at 60 x 0.08 = 4.8 and is 50.4 long, so the three slabs of 16.8 begin
        // at 4.8, 21.6 and 38.4. The axis is y because the test molecule is a rod along y.
        EXPECT_NEAR(b.min[1], 4.8f + i * (50.4f / 3), 1e-3f);  // slabs along y of the margin-0.08 frame
    }
    // Adding a branched component makes two distinct architectures, which moves the linear one
    // from slabs to the outer faces.
    const auto mixed = architecture_cohort({linear, typed("star", 1, true, {}, false)});
    const auto faces = [&](std::uint64_t i) {
        return std::get<quor_core::shape::Box>(graph_packing_helper(linear, mixed, "amorphous_bulk", box, std::nullopt, i, 3)->first[0].shape);
    };
    EXPECT_EQ(graph_packing_helper(linear, mixed, "amorphous_bulk", box, std::nullopt, 0, 3)->second["region_policy"],
              "mixed_outer_shell_faces");
    // The first two copies go to opposite faces along y, so each stays on its own side of the
    // middle at 30.
    EXPECT_LT(faces(0).max[1], 30.0f);
    EXPECT_GT(faces(1).min[1], 30.0f);

    // Port classes donor and acceptor: the slab axis is the hash over "acceptor" then "donor".
    std::uint64_t h = 0;
    // The names are hashed in sorted order, although the component lists donor first, so the
    // result does not depend on the order of the ports. Thirteen bytes overflow 64 bits; unsigned
    // arithmetic wraps, and since the axis is the remainder by 3 after wrapping, a different
    // integer width could select another axis.
    for (std::string name : {"acceptor", "donor"})
        for (unsigned char byte : name) h = h * 33 + byte;
    auto branched = typed("br", 2, true, {"donor", "acceptor"}, false);
    const auto [constraints, hint] = *graph_packing_helper(branched, architecture_cohort({branched}), "amorphous_bulk", box,
                                                            std::nullopt, 0, 2);
    EXPECT_EQ(hint["port_classes"], (nlohmann::json{"acceptor", "donor"}));
    EXPECT_EQ(hint["port_class_policy"], "class_axis_partitioned");
    EXPECT_EQ(hint["region_policy"], "port_class_access_bands");
    EXPECT_EQ(hint["cap_state"], "open_ports_present");
    const auto& b = std::get<quor_core::shape::Box>(constraints[0].shape);
    const int axis = static_cast<int>(h % 3);
    // The margin is 0.12 of 60, or 7.2 a side, leaving 45.6. Two copies share it, so each band is
    // 22.8 wide along the hashed axis.
    EXPECT_NEAR(b.max[axis] - b.min[axis], 0.5f * (60.0f - 2 * 7.2f), 1e-3f);
    // This port is open but has no class, so the access bands remain while the axis is taken from
    // the molecule's principal axis and not from a class hash.
    auto bare = typed("br", 2, true, {}, true);
    const auto plain = graph_packing_helper(bare, architecture_cohort({bare}), "amorphous_bulk", box, std::nullopt, 0, 2)->second;
    EXPECT_EQ(plain["region_policy"], "open_port_access_bands");
    EXPECT_EQ(plain["port_class_policy"], "none");
    EXPECT_EQ(plain["alignment_source"], "principal_axis_fallback");
}

}  // namespace

namespace {

// A typed polymer hand-off packed as an amorphous bulk: every copy lies in the region its hint
// names, and the manifest carries the hints.
TEST(AgentRun, TypedCopiesStayInTheirRegions) {
    TempDir dir("vorn_pack_pipeline_typed");
    std::vector<Atom> chain;
    for (int i = 0; i < 8; ++i) chain.push_back({{1.5f * i, 0.3f * (i % 2), 0.0f}, "C", 'A', 1 + i / 4, "MON"});
    dir.pdb("chain.pdb", chain);
    vorn_topology::TopologyGraph graph;
    // The graph mirrors the coordinate file: eight atoms, the first four in residue 1 and the rest
    // in residue 2. Change the two together.
    graph.atoms.resize(8);
    for (int i = 0; i < 8; ++i) graph.atoms[i].resid = 1 + i / 4;
    graph.residues.resize(2);
    graph.open_ports.emplace_back();
    graph.open_ports.back().port_class = "donor";
    // The placeholder file is written only to learn the folder, since the helper hands out paths
    // of files and not its own directory.
    vorn_topology::write_topology_graph_file(graph, (fs::path(dir.write("keep", "")).parent_path() / "graph.json").string());
    // Both artifact names are relative to the folder of this manifest, where the coordinates and
    // the graph were written above.
    const std::string manifest = dir.write(
        "build.json", R"({"schema_version": "vorn-build.manifest.v1", "artifacts": {"coordinates": "chain.pdb", "topology_graph": "graph.json"}})");
    const fs::path out = fs::path(manifest).parent_path() / "out";
    // In nested brace lists a list of pairs that start with a string becomes an object and other
    // lists become arrays. The extra level around the component is what makes components an array
    // of one.
    const nlohmann::json request = {
        {"schema_version", "vorn-pack.agent.v1"},
        {"components", {{{"name", "pe"}, {"count", 3}, {"source", {{"kind", "polymer_build"}, {"polymer_build", {{"build_manifest", manifest}}}}}}}},
        {"environment", {{"box", {{"mode", "fixed_size"}, {"size_angstrom", 40.0}}}, {"solvent", {{"mode", "none"}}},
                         {"morphology", {{"mode", "amorphous_bulk"}}}}},
        {"outputs", {{"coordinates", (out / "system.pdb").string()}, {"manifest", (out / "manifest.json").string()}}}};
    const auto answer = run_request_json(request.dump(), false);
    // The assertion is fatal because the steps below read files that a failed run would not leave;
    // the answer document is printed to show the cause.
    ASSERT_EQ(answer.exit_code, 0) << answer.document.dump();
    std::ifstream in(out / "manifest.json");
    const nlohmann::json written = nlohmann::json::parse(in);
    const auto& hints = written["engine_decisions"]["details"]["morphology_policy"]["component_packing_hints"];
    // There is one hint per copy, so the size must be settled before the hints are indexed by copy
    // below.
    ASSERT_EQ(hints.size(), 3u);
    EXPECT_EQ(hints[0]["region_policy"], "port_class_shell_faces");
    EXPECT_EQ(written["component_inventory"][0]["topology_graph_summary"]["port_class_count"], 1);
    const auto packed = vorn_structure::read_molecule(out / "system.pdb", "pdb", false, true, std::nullopt);
    // Three copies of eight atoms make 24, which must hold before the indexing below.
    ASSERT_EQ(packed.atoms.size(), 24u);
    for (std::size_t copy = 0; copy < 3; ++copy) {
        const auto& region = hints[copy]["region_box_angstrom"];
        for (std::size_t a = 0; a < 8; ++a)
            for (int k = 0; k < 3; ++k) {
                // Atoms are written copy after copy, in the order of the hints, so copy 2 owns
                // atoms 16 to 23.
                const float x = packed.atoms[copy * 8 + a].position[k];
                // The 0.01 A slack covers the rounding to three decimals in the coordinate file.
                EXPECT_GE(x, region["min"][k].get<float>() - 0.01f) << copy;
                EXPECT_LE(x, region["max"][k].get<float>() + 0.01f) << copy;
            }
    }
}

}  // namespace

namespace {

// Makes a graph with residues numbered from 1 and the given bonds, but no atom list, so an
// architecture found from it must come from the residues and bonds alone.
vorn_topology::TopologyGraph residue_chain(std::size_t residues,
                                           const std::vector<vorn_topology::InterResidueBond>& bonds) {
    vorn_topology::TopologyGraph g;
    for (std::size_t r = 1; r <= residues; ++r) {
        vorn_topology::Residue res;
        res.resid = r;
        res.resname = "EG";
        g.residues.push_back(res);
    }
    g.inter_residue_bonds = bonds;
    return g;
}

}  // namespace

// A bond is identified by its pair of atoms in either order. Listing 7-8 and 8-7 is one bond and
// stays linear, while 7-8 and 14-1 are two bonds between the same residues and close a ring.
// Merging bonds by residue pair would lose that ring; counting list entries would invent one.
TEST(AgentPipeline, ArchitectureCountsEveryBondBetweenResidues) {
    // Atoms 1-7 in residue 1, 8-14 in residue 2 (and 15-21 in residue 3).
    const struct {
        std::size_t residues;
        std::vector<vorn_topology::InterResidueBond> bonds;
        const char* want;
    } cases[] = {
        {2, {{7, 8, 1, 2}}, "linear"},
        {2, {{7, 8, 1, 2}, {8, 7, 2, 1}}, "linear"},         // one bond listed from both ends
        {2, {{7, 8, 1, 2}, {14, 1, 2, 1}}, "cyclic"},        // a ring of two residues
        {3, {{7, 8, 1, 2}, {14, 15, 2, 3}, {21, 1, 3, 1}}, "cyclic"},
        {3, {{7, 8, 1, 2}, {14, 15, 2, 3}}, "linear"},
    };
    // In the ring cases the number of distinct bonds equals the number of residues, and in the
    // linear cases it is one less.
    for (const auto& c : cases)
        EXPECT_EQ(graph_architecture(residue_chain(c.residues, c.bonds)), c.want) << c.bonds.size() << " bonds";
}

}  // namespace agent_pipeline_test
