/*
 * Checks how ion and salt registries are built, loaded and looked up, how a request is resolved
 * into salts, counter-ions and water counts, and how polymer build manifests and charge files are
 * read. Tests write small files into a temporary folder, point the library at them with
 * environment variables, and compare results or complete error texts. Helpers turn a thrown error
 * into a string, so wording is part of what is pinned. Environment variables and fixed folder
 * names are shared by the whole process or machine, so each is held by a scoped object. The last
 * test runs its body in a separate process because the cached registries cannot be reset.
 */
#include "vorn_pack/agent/chemistry.hpp"
#include "vorn_pack/agent/handoff.hpp"

#include <vorn_qm/charge.hpp>
#include <vorn_topology/graph.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace agent_chemistry_test {

namespace {

using namespace vorn_pack::agent;
namespace fs = std::filesystem;
using vorn_pack::PackError;

// Owns a folder under the system's temporary directory for the life of one test. The name is fixed
// by the caller, so two tests that can run at the same time need different names. Declare it
// before any EnvVar that points into it: locals are destroyed in reverse order, so the variable is
// then unset before the folder disappears.
class TempDir {
public:
    explicit TempDir(const std::string& name) : path_(fs::temp_directory_path() / name) {
        // Clears what an interrupted earlier run may have left, so that a stale file cannot
        // satisfy a check meant for a missing one.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    // Writes `text` to a path relative to the folder and returns the full path. An existing file
    // is replaced, which several tests use to change an input between two loads.
    std::string write(const std::string& name, const std::string& text) const {
        const fs::path p = path_ / name;
        // `name` may hold subfolders, such as "extra/ions/na.pdb", which an output stream would
        // not create by itself.
        fs::create_directories(p.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is handed out for reading.
        std::ofstream(p) << text;
        return p.string();
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets an environment variable for one scope.
class EnvVar {
public:
    // `name_` keeps the pointer and not a copy, so the name must outlive the object; string
    // literals do. The value is copied by setenv and may be a temporary.
    EnvVar(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~EnvVar() { unsetenv(name_); }

private:
    const char* name_;
};

// Runs `f` and returns the text of the PackError it throws, or "(no error)" when it returns
// normally. Another exception type is not caught here and fails the test through the framework.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const PackError& e) {
        return e.what();
    }
    return "(no error)";
}

// Builds an entry that passes validation as long as the arguments do, so a test can spoil one
// field at a time. The mass is an arbitrary positive number; `topology_kind` and `atom_count` keep
// the defaults of the struct.
IonRegistryEntry ion(std::string species, std::string symbol, int charge, std::string templ, std::vector<std::string> aliases = {}) {
    IonRegistryEntry e;
    e.species = std::move(species);
    e.aliases = std::move(aliases);
    e.template_name = std::move(templ);
    e.formula_symbol = std::move(symbol);
    e.charge_e = charge;
    e.mass_amu = 10.0;
    return e;
}

TEST(AgentIonRegistry, KeyingValidationAndFormulaSymbols) {
    TempDir dir("vorn_pack_agent_ions");
    // Validation asks that the template path exists, so one placeholder file serves all the
    // entries here.
    const std::string t = dir.write("t.pdb", "END\n");
    // Later entries win on one normalised name.
    IonRegistry r = build_ion_registry({ion("Na+", "Na", 1, t), ion(" na+", "Na", 2, t)});
    ASSERT_EQ(r.species_names.size(), 1u);
    // The lookup key differs from both stored spellings in case and in the side that has the
    // space, so it matches only through normalisation. Charge 2 shows that the second entry
    // replaced the first.
    EXPECT_EQ(ion_species_info_with(r, "NA+ ")->charge_e, 2);

    // Applies one change to a valid entry and returns the resulting message, so each expectation
    // below is caused by that change alone.
    auto with = [&](const std::function<void(IonRegistryEntry&)>& change) {
        IonRegistryEntry e = ion("X+", "X", 1, t);
        change(e);
        return message_of([&] { build_ion_registry({e}); });
    };
    // Two spaces count as missing: the field is judged blank after trimming, before the path is
    // looked up.
    EXPECT_EQ(with([](auto& e) { e.template_name.assign(2, ' '); }), "invalid config: ion registry entry 'X+' is missing template");
    EXPECT_EQ(with([](auto& e) { e.template_name = "/nowhere/x.pdb"; }), "invalid config: ion registry entry 'X+' template does not exist: /nowhere/x.pdb");
    EXPECT_EQ(with([](auto& e) { e.formula_symbol = ""; }), "invalid config: ion registry entry 'X+' is missing formula_symbol");
    EXPECT_EQ(with([](auto& e) { e.charge_e = 0; }), "invalid config: ion registry entry 'X+' must define non-zero charge_e");
    EXPECT_EQ(with([](auto& e) { e.mass_amu = 0.0; }), "invalid config: ion registry entry 'X+' must define positive mass_amu");
    EXPECT_EQ(with([](auto& e) { e.topology_kind = "Polyatomic"; }), "invalid config: ion registry entry 'X+' has unsupported topology_kind 'Polyatomic'");
    EXPECT_EQ(with([](auto& e) { e.atom_count = 0; }), "invalid config: ion registry entry 'X+' atom_count must be > 0");
    // A blank alias is refused, since it would normalise to an empty key.
    EXPECT_EQ(with([](auto& e) { e.aliases = {" "}; }), "invalid config: ion registry entry 'X+' has an empty alias");
    EXPECT_EQ(with([](auto& e) { e.aliases = {"x+"}; }), "(no error)");  // its own name
    // The keying pass runs before any validation.
    EXPECT_EQ(message_of([&] { build_ion_registry({ion("A+", "A", 0, t), ion(" ", "B", 1, t)}); }),
              "invalid config: ion registry species names cannot be empty");
    // The species whose normalised name sorts first holds the alias.
    EXPECT_EQ(message_of([&] { build_ion_registry({ion("Zz+", "Z", 1, t, {"q"}), ion("Aa-", "A", -1, t, {"Q"})}); }),
              "invalid config: ion registry alias 'q' conflicts between 'Aa-' and 'Zz+'");
    // Two species with one symbol make it ambiguous; NA and Na stay distinct.
    r = build_ion_registry({ion("A+", "Na", 1, t), ion("B+", "Na", 1, t), ion("C+", "Na", 1, t), ion("D+", "NA", 1, t)});
    // Three species claim "Na", not two, so the check also covers the third claimant: it must not
    // bring the symbol back once it was found ambiguous. "D+" with "NA" shows that symbols, unlike
    // species names, are compared with their case.
    EXPECT_TRUE(r.ambiguous_formula_symbols.contains("Na"));
    EXPECT_FALSE(r.species_by_formula_symbol.contains("Na"));
    EXPECT_EQ(r.species_by_formula_symbol.at("NA"), "D+");
    // An empty list is a valid registry, not an error.
    EXPECT_TRUE(build_ion_registry({}).species_names.empty());
}

TEST(AgentSaltRegistry, ValidationAndFormulaIndex) {
    TempDir dir("vorn_pack_agent_salts");
    const std::string t = dir.write("t.pdb", "END\n");
    // Mg2+ is included for its charge of 2, which lets the table below form a salt that has both
    // signs and still is not neutral.
    const IonRegistry ions = build_ion_registry({ion("Na+", "Na", 1, t, {"sodium"}), ion("Cl-", "Cl", -1, t), ion("Mg2+", "Mg", 2, t)});
    auto salt = [](std::string name, std::string formula, SpeciesMap species, std::vector<std::string> aliases = {}) {
        return SaltRegistryEntry{std::move(name), std::move(aliases), std::move(formula), std::move(species)};
    };
    // The formula "x" is accepted where the species are given, so it acts as a label and is not
    // parsed here. Rows also fix the order of checks: Na+ with Mg2+ sums to +3, yet the message is
    // about the missing anion, not about neutrality. Mg2+ with one Cl- sums to +1 and reaches the
    // neutrality check.
    const std::vector<std::pair<SaltRegistryEntry, std::string>> cases = {
        {salt("s", " ", {{"Na+", 1}, {"Cl-", 1}}), "salt registry entry 's' is missing formula"},
        {salt("s", "x", {}), "salt.species must include at least one ion species"},
        {salt("s", "x", {{"Na+", 0}, {"Cl-", 1}}), "salt.species counts must be > 0"},
        {salt("s", "x", {{"K+", 1}, {"Cl-", 1}}), "unsupported ion species 'K+'"},
        {salt("s", "x", {{"Na+", 1}, {"Mg2+", 1}}), "salt must include at least one cation and one anion"},
        {salt("s", "x", {{"Mg2+", 1}, {"Cl-", 1}}), "salt formula/species must be charge neutral"},
        {salt("s", "x", {{"sodium", 1}, {"Cl-", 1}}, {" "}), "salt registry entry 's' has an empty alias"},
    };
    // The table leaves out the common prefix; the message is also streamed so that a failure names
    // its row.
    for (const auto& [entry, message] : cases)
        EXPECT_EQ(message_of([&] { build_salt_registry({entry}, ions); }), "invalid config: " + message) << message;
    // Aliases "x" and "X" normalise to one key. The message quotes the spelling of the salt that
    // met the conflict, here the "X" of 'b'.
    EXPECT_EQ(message_of([&] { build_salt_registry({salt("a", "NaCl", {{"Na+", 1}, {"Cl-", 1}}, {"x"}), salt("b", "NaCl", {{"Na+", 1}, {"Cl-", 1}}, {"X"})}, ions); }),
              "invalid config: salt registry alias 'X' conflicts between 'a' and 'b'");
    // The salts are passed as b, a, so the result below cannot come from the order of the input.
    // Both formulas share the key "nacl".
    const SaltRegistry r = build_salt_registry({salt("b", "nacl", {{"sodium", 1}, {"Cl-", 1}}), salt("a", "NaCl", {{"Na+", 1}, {"Cl-", 1}})}, ions);
    EXPECT_EQ(r.by_formula.at("nacl").name, "b");  // the name sorting last holds the formula key
    // A salt's own name is also a key of the alias index. Its species keep the spelling they were
    // given, "sodium" here, rather than being rewritten to "Na+", so code that reads them has to
    // look them up through the ion registry.
    EXPECT_EQ(r.by_alias.at("b").species, (SpeciesMap{{"Cl-", 1}, {"sodium", 1}}));
}

TEST(AgentChemistryCatalog, FilesEnvironmentAndRequestPrecedence) {
    TempDir dir("vorn_pack_agent_catalog");
    // The template is written relative to the registry file. The file sits in a subfolder so that
    // resolving against the working directory or the temporary root would give a different path.
    const std::string extra = dir.write("extra/ions.json",
                                        R"({"ions": [{"species": "NA+", "template": "ions/na.pdb", "formula_symbol": "Na", "charge_e": 1, "mass_amu": 23}]})");
    dir.write("extra/ions/na.pdb", "END\n");
    {
        // Parsing already joins the template to the folder of the registry file, before any
        // registry is built.
        const auto entries = parse_ion_registry_file(extra);
        EXPECT_EQ(entries[0].template_name, (dir.path() / "extra" / "ions/na.pdb").string());
    }
    IonRequest request;
    // The fields are name, formula, species and molar, in that order. The name alone is enough to
    // make the request need the chemistry files.
    request.salt = SaltRequest{std::string("nacl"), std::nullopt, std::nullopt, 0.1f};
    {
        const ChemistryCatalog plain = chemistry_catalog_for_request(request);
        EXPECT_NE(ion_species_info_with(plain.ions, "sodium"), std::nullopt);  // a shipped alias
        EXPECT_EQ(normalized_salt_with(request, plain)->species, (SpeciesMap{{"Cl-", 1}, {"Na+", 1}}));
    }
    {
        // The environment's file replaces the shipped entry entirely, aliases included.
        EnvVar env("VORN_MD_ION_REGISTRY", extra);
        // "NA+" in the extra file and the shipped "Na+" normalise to the same key, which is why
        // one replaces the other instead of standing beside it.
        const ChemistryCatalog catalog = chemistry_catalog_for_request(request);
        EXPECT_EQ(ion_species_info_with(catalog.ions, "na+")->species, "NA+");
        EXPECT_EQ(ion_species_info_with(catalog.ions, "sodium"), std::nullopt);
        // A custom ion replaces it again, for this request only.
        IonRequest custom = request;
        // The custom ion passes a JSON file as its template, which is enough because only the
        // existence of the path matters here. Its species name comes back below with its spaces,
        // as lookups normalise keys but return the stored spelling.
        custom.catalog.ions.push_back({" na+ ", {"natrium"}, extra, "Na", 1, 22.99});
        const ChemistryCatalog mine = chemistry_catalog_for_request(custom);
        EXPECT_EQ(ion_species_info_with(mine.ions, "natrium")->species, " na+ ");
    }
    {
        EnvVar env("VORN_MD_ION_REGISTRY", (dir.path() / "missing.json").string());
        // `rfind(prefix, 0) == 0` is a starts-with test. It is used where the tail of the message
        // is not pinned, here the reason for the read failure.
        EXPECT_EQ(message_of([&] { chemistry_catalog_for_request(request); }).rfind(
                      "invalid config: failed to read ion registry '" + (dir.path() / "missing.json").string() + "': ", 0),
                  0u);
    }
    {
        // The repeated key is reported at the position where its text ends: the closing quote of
        // the second "name" is the 31st character of the line.
        const std::string broken = dir.write("broken.json", R"({"salts": [{"name": "x", "name": "y"}]})");
        EnvVar env("VORN_MD_SALT_REGISTRY", broken);
        EXPECT_EQ(message_of([&] { chemistry_catalog_for_request(request); }),
                  "invalid config: failed to parse salt registry '" + broken + "': duplicate field `name` at line 1 column 31");
    }
    {
        // A request that needs no chemistry reads no file.
        EnvVar env("VORN_MD_PACK_DATA_DIR", (dir.path() / "nothing").string());
        // The data folder does not exist, so any attempt to read it would fail; an empty registry
        // shows that none was made.
        EXPECT_TRUE(chemistry_catalog_for_request(IonRequest{}).ions.species_names.empty());
        IonRequest disabled;
        // Neutralisation is switched off, but the request still names a counter-ion. That counts
        // as needing chemistry, so the missing folder is reported.
        disabled.neutralize = NeutralizeConfig{false, std::string("Na+")};
        EXPECT_NE(message_of([&] { chemistry_catalog_for_request(disabled); }), "(no error)");
        // With no entry in the catalog, the template path falls back to the data folder plus the
        // normalised species name: " K+ " becomes "k+.pdb". The path is returned although nothing
        // exists there.
        EXPECT_EQ(ion_template_path_with(ChemistryCatalog{}, " K+ "), (dir.path() / "nothing" / "k+.pdb").string());
    }
}

// Each request reads the registry files as they stand at that moment: a file rewritten in place
// (same size, same modification time), a template removed, or a directory where a file belongs.
TEST(AgentChemistryCatalog, EveryRequestSeesTheFilesAsTheyStand) {
    TempDir dir("vorn_pack_agent_reread");
    const fs::path data = dir.path() / "data";
    // Copies the shipped files while the variable is still unset, so the tests edit the copy and
    // never the originals. With default options the files directly in the folder are copied, but
    // not the contents of subfolders.
    fs::copy(pack_data_dir(), data);
    EnvVar env("VORN_MD_PACK_DATA_DIR", data.string());
    IonRequest request;
    request.neutralize = true;
    // Replaces the first occurrence of `from` in ions.json while keeping the file's size and
    // modification time, so a cache keyed on those two would miss the edit. A failed ASSERT
    // returns from this lambda only; the test goes on and the later expectations fail too.
    auto rewrite = [&](const std::string& from, const std::string& to) {
        const fs::path file = data / "ions.json";
        // Read before the write, which would change it, and put back at the end.
        const auto stamp = fs::last_write_time(file);
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        // Equal lengths keep the size unchanged: `"sodium"` and `"natrum"` both take 8 characters.
        ASSERT_EQ(from.size(), to.size());
        text.replace(at, from.size(), to);
        // The temporary stream closes here, before the time is restored; a later flush would set a
        // new time.
        std::ofstream(file, std::ios::trunc) << text;
        fs::last_write_time(file, stamp);
    };
    for (int round = 0; round < 2; ++round) {  // the second round asks again with nothing changed
        const auto catalog = chemistry_catalog_for_request(request);
        EXPECT_EQ(ion_species_info_with(catalog.ions, "sodium")->species, "Na+");
    }
    rewrite("\"sodium\"", "\"natrum\"");
    const auto renamed = chemistry_catalog_for_request(request);
    EXPECT_EQ(ion_species_info_with(renamed.ions, "sodium"), std::nullopt);
    EXPECT_EQ(ion_species_info_with(renamed.ions, "natrum")->species, "Na+");
    // A salt resolved against the changed ions is rebuilt with them.
    EXPECT_EQ(ion_species_info_with(shared_chemistry_catalog_for_request(request)->ions, "natrum")->charge_e, 1);

    // Only the template goes; ions.json stays as it was, so watching the registry file alone would
    // not notice this change.
    fs::remove(data / "na.pdb");
    EXPECT_EQ(message_of([&] { chemistry_catalog_for_request(request); }),
              "invalid config: ion registry entry 'Na+' template does not exist: " + (data / "na.pdb").string());
    // `data` is the "data" folder inside `dir`, so this puts back the file removed above. Its
    // content differs from the shipped one, which is enough for the existence check.
    dir.write("data/na.pdb", "END\n");
    EXPECT_NE(ion_species_info_with(chemistry_catalog_for_request(request).ions, "Na+"), std::nullopt);

    // Both texts are 14 characters long: the space and the digit make room for the two brackets.
    // The first match belongs to the first ion, hence `ions[0]` in the message.
    rewrite("\"charge_e\": 1,", "\"charge_e\":[],");
    EXPECT_EQ(message_of([&] { chemistry_catalog_for_request(request); })
                  .rfind("invalid config: failed to parse ion registry '" + (data / "ions.json").string() + "': ions[0].charge_e: invalid type", 0),
              0u);
    // Undoes the damage and checks that the failure was not remembered.
    rewrite("\"charge_e\":[],", "\"charge_e\": 1,");
    EXPECT_NE(ion_species_info_with(chemistry_catalog_for_request(request).ions, "natrum"), std::nullopt);

    // A folder can be opened on some systems and fails only when read, so the expected text is the
    // system's own reason and not an empty or unparsable file.
    fs::create_directories(dir.path() / "folder.json");
    EnvVar extra("VORN_MD_SALT_REGISTRY", (dir.path() / "folder.json").string());
    EXPECT_EQ(message_of([&] { chemistry_catalog_for_request(request); }),
              "invalid config: failed to read salt registry '" + (dir.path() / "folder.json").string() + "': Is a directory");
}

TEST(AgentSalts, FormsFormulasAndCounterions) {
    IonRequest base;
    base.neutralize = true;
    // The catalog is taken from a request that neutralises, because a request without any
    // chemistry would yield an empty one. It is built once and shared by the cases below.
    const ChemistryCatalog catalog = [] {
        IonRequest r;
        r.neutralize = true;
        return chemistry_catalog_for_request(r);
    }();
    // Works on a copy of `base`, so no case sees the changes of another.
    auto resolve = [&](const std::function<void(IonRequest&)>& change) {
        IonRequest r = base;
        change(r);
        return normalized_salt_with(r, catalog);
    };
    auto fails = [&](const std::function<void(IonRequest&)>& change) { return message_of([&] { resolve(change); }); };
    EXPECT_FALSE(resolve([](IonRequest&) {}));
    // A cation and an anion without a concentration do not make a salt; they only state a
    // preference for counter-ions.
    EXPECT_FALSE(resolve([](IonRequest& r) { r.cation = "K+"; r.anion = "Br-"; }));
    // What counts is that `salt_molar` is present, not its value: 0.0 still selects the legacy
    // form, with Na+ and Cl- as the default pair.
    auto legacy = resolve([](IonRequest& r) { r.salt_molar = 0.0f; });
    EXPECT_EQ(legacy->formula, "NaCl");
    EXPECT_EQ(legacy->species, (SpeciesMap{{"Cl-", 1}, {"Na+", 1}}));
    // Counts follow from the charges: one Mg2+ needs two Cl-, so the formula becomes "MgCl2".
    legacy = resolve([](IonRequest& r) { r.salt_molar = 0.1f; r.cation = "Mg2+"; });
    EXPECT_EQ(legacy->species, (SpeciesMap{{"Cl-", 2}, {"Mg2+", 1}}));
    EXPECT_EQ(legacy->formula, "MgCl2");
    auto named = resolve([](IonRequest& r) { r.salt = SaltRequest{std::string(" NaCl "), std::nullopt, std::nullopt, 0.15f}; });
    EXPECT_EQ(named->name, "nacl");
    EXPECT_EQ(named->molar, 0.15f);
    // White space and case are ignored when a formula is matched against the registry, so "mg cl2"
    // finds the shipped salt and takes over its name and its spelling.
    auto by_formula = resolve([](IonRequest& r) { r.salt = SaltRequest{std::nullopt, std::string("mg cl2"), std::nullopt, std::nullopt}; });
    EXPECT_EQ(by_formula->name, "mgcl2");
    EXPECT_EQ(by_formula->formula, "MgCl2");
    // No registered salt has this formula, so it is read symbol by symbol and the result has no
    // name. K (+1), Na (+1) and two Cl (-1 each) add up to zero.
    auto parsed = resolve([](IonRequest& r) { r.salt = SaltRequest{std::nullopt, std::string("KNaCl2"), std::nullopt, std::nullopt}; });
    EXPECT_FALSE(parsed->name);
    EXPECT_EQ(parsed->formula, "KNaCl2");
    EXPECT_EQ(parsed->species, (SpeciesMap{{"Cl-", 2}, {"K+", 1}, {"Na+", 1}}));
    // The species keep the caller's spellings as keys, while the formula is written from the
    // symbols of the ions they resolve to.
    auto species = resolve([](IonRequest& r) { r.salt = SaltRequest{std::nullopt, std::nullopt, SpeciesMap{{"sodium", 1}, {"cl", 1}}, 1.0f}; });
    EXPECT_EQ(species->formula, "NaCl");
    EXPECT_EQ(species->species, (SpeciesMap{{"cl", 1}, {"sodium", 1}}));
    const std::string p = "invalid config: ";
    EXPECT_EQ(fails([](IonRequest& r) { r.salt = SaltRequest{std::string("nacl"), std::nullopt, SpeciesMap{{"Na+", 1}}, std::nullopt}; }),
              p + "ions.salt accepts exactly one of name, formula, or species");
    EXPECT_EQ(fails([](IonRequest& r) { r.salt = SaltRequest{}; }), p + "ions.salt requires name, formula, or species");
    // Even a single legacy field beside `salt` is refused, rather than one form silently winning.
    EXPECT_EQ(fails([](IonRequest& r) { r.salt = SaltRequest{std::string("nacl"), {}, {}, {}}; r.cation = "Na+"; }),
              p + "use either ions.salt or legacy ions.salt_molar/cation/anion, not both");
    EXPECT_EQ(fails([](IonRequest& r) { r.salt = SaltRequest{std::string("brine"), {}, {}, {}}; }), p + "unsupported salt.name 'brine'");
    EXPECT_EQ(fails([](IonRequest& r) { r.salt_molar = 1.0f; r.cation = "Cl-"; }), p + "cation 'Cl-' must have positive charge");
    EXPECT_EQ(fails([](IonRequest& r) { r.salt_molar = 1.0f; r.anion = "Xx"; }), p + "unsupported anion 'Xx'");

    // Repeated symbols add up: "NaClNa" is two Na and one Cl, a net +1, and so fails on
    // neutrality. The twenty nines exceed the 64-bit range and must be reported as an invalid
    // count instead of wrapping round. "Na0Cl" parses, but the zero is refused by the check on
    // counts.
    const std::vector<std::pair<std::string, std::string>> formulas = {
        {"Na(Cl)", "invalid salt.formula 'Na(Cl)'"},
        {"Na0Cl", "salt.species counts must be > 0"},
        {"NaClNa", "salt formula/species must be charge neutral"},
        {"XyCl", "unsupported salt.formula symbol 'Xy' in 'XyCl'"},
        {"  ", "salt.formula cannot be empty"},
        {"NaCl99999999999999999999", "invalid count in salt.formula 'NaCl99999999999999999999'"},
        {"NaNa", "salt must include at least one cation and one anion"},
    };
    for (const auto& [formula, message] : formulas)
        EXPECT_EQ(message_of([&] { parse_salt_formula_with(catalog.ions, {}, formula); }), p + message) << formula;
    // Inner spaces are dropped and a leading zero is accepted, so "Cl01" means one Cl.
    EXPECT_EQ(parse_salt_formula_with(catalog.ions, {}, " Na Cl01 "), (SpeciesMap{{"Cl-", 1}, {"Na+", 1}}));
    // Cations come before anions although "Cl-" sorts first in the map, and a count of 1 is left
    // out.
    EXPECT_EQ(canonical_salt_formula_with(catalog.ions, {{"K+", 1}, {"Na+", 1}, {"Cl-", 2}}), "KNaCl2");
    EXPECT_EQ(salt_stoichiometry_with(catalog.ions, "Ca2+", "Cl-"), (SpeciesMap{{"Ca2+", 1}, {"Cl-", 2}}));

    // A polyatomic symbol is refused even when the rest is known.
    IonRequest poly;
    // The custom ion borrows the chloride template, since the path only has to exist. Its symbol
    // "SO4" contains a digit, which could be confused with a count if formulas accepted it.
    poly.catalog.ions.push_back({"SO4 2-", {}, (pack_data_dir() / "cl.pdb").string(), "SO4", -2, 96.06});
    const ChemistryCatalog with_sulfate = chemistry_catalog_for_request(poly);
    EXPECT_EQ(message_of([&] { parse_salt_formula_with(with_sulfate.ions, {}, "Na2SO4"); }),
              p + "salt.formula 'Na2SO4' references polyatomic symbol 'SO4'; use salt.name or salt.species instead");

    // Counter-ions.
    auto counterion = [&](const std::function<void(IonRequest&)>& change, bool want_cation) {
        // Picks the ion that would balance a charge; `want_cation` is true for a negatively
        // charged system.
        IonRequest r = base;
        change(r);
        return counterion_for_charge_with(r, catalog, want_cation);
    };
    // The explicit choice is checked through normalisation but returned as the caller wrote it,
    // spaces included.
    EXPECT_EQ(counterion([](IonRequest& r) { r.neutralize = NeutralizeConfig{true, std::string(" k+ ")}; }, true), " k+ ");
    EXPECT_EQ(counterion([](IonRequest& r) { r.salt = SaltRequest{std::string("mgcl2"), {}, {}, {}}; }, true), "Mg2+");
    // Two cations are possible and the map's order decides: "K+" sorts before "Na+".
    EXPECT_EQ(counterion([](IonRequest& r) { r.salt = SaltRequest{{}, {}, SpeciesMap{{"Na+", 1}, {"K+", 1}, {"Cl-", 2}}, {}}; }, true), "K+");
    EXPECT_EQ(counterion([](IonRequest& r) { r.cation = "Li+"; }, true), "Li+");
    EXPECT_EQ(counterion([](IonRequest&) {}, false), "Cl-");
    EXPECT_EQ(message_of([&] { counterion([](IonRequest& r) { r.neutralize = NeutralizeConfig{true, std::string("Cl-")}; }, true); }),
              p + "neutralize.with must be a cation for negatively charged systems");
    EXPECT_EQ(message_of([&] { counterion([](IonRequest& r) { r.neutralize = NeutralizeConfig{true, std::string("Na+")}; }, false); }),
              p + "neutralize.with must be an anion for positively charged systems");
    // The count is the charge divided by the ion's charge, both without sign, rounded up: 0.4 / 1
    // gives 1 and 5 / 2 gives 3. The resolver test below works to a different rule, taking the
    // nearest whole charge first.
    EXPECT_EQ(neutralizer_count(1, -3.0f), 3u);
    EXPECT_EQ(neutralizer_count(1, -0.4f), 1u);
    EXPECT_EQ(neutralizer_count(-2, 5.0f), 3u);
    EXPECT_EQ(neutralizer_count(1, 0.0f), 0u);
    // A zero ion charge would be a division by zero, so it is an error even before a count is
    // attempted.
    EXPECT_EQ(message_of([] { neutralizer_count(0, 1.0f); }), p + "neutralization ion must define non-zero charge");
}

TEST(AgentChemistryResolver, NeutralisationReachesZeroWhereWholeIonsCan) {
    // The whole number nearest the net charge is neutralised; a divalent counter-ion's overshoot
    // is taken back by the co-ion; what whole ions cannot balance is the warned residual.
    struct Case {
        const char* ions;  // the members of the question besides the box and the charge
        // Net charge of the solute. Values such as 1.00001 or -6.9e-18 stand for sums of partial
        // charges that miss a whole number by rounding error.
        double q;
        // Null when no ion is added, which the answer must show as a JSON null; the same holds for
        // `coion`.
        const char* counterion;
        int n;
        const char* coion;
        int m;
        // The signed charge left after all ions. For -3 with Ca2+: two ions give -3 + 4 = +1, and
        // one Cl- brings it to 0. For -2.5 with Na+, the nearest whole charge is taken as 3,
        // leaving +0.5.
        double residual;
        // Null when the residual lies within the tolerance of 0.001 e. So 4e-5 passes silently,
        // while -0.006 warns whether or not an ion was added.
        const char* warning;
    } cases[] = {
        {R"("salt": {"name": "cacl2", "molar": 0.1}, "neutralize": true)", -3.0, "Ca2+", 2, "Cl-", 1, 0.0, nullptr},
        {R"("salt": {"name": "mgcl2", "molar": 0.1}, "neutralize": true)", -1.0, "Mg2+", 1, "Cl-", 1, 0.0, nullptr},
        {R"("salt": {"name": "cacl2", "molar": 0.1}, "neutralize": true)", 3.0, "Cl-", 3, nullptr, 0, 0.0, nullptr},
        {R"("neutralize": {"with": "Mg2+"})", -3.0, "Mg2+", 2, "Cl-", 1, 0.0, nullptr},
        {R"("neutralize": true)", 1.00001, "Cl-", 1, nullptr, 0, 1e-5, nullptr},
        {R"("neutralize": true)", 4.00004, "Cl-", 4, nullptr, 0, 4e-5, nullptr},
        {R"("neutralize": true)", 1e-8, nullptr, 0, nullptr, 0, 1e-8, nullptr},
        {R"("neutralize": true)", -6.9e-18, nullptr, 0, nullptr, 0, -6.9e-18, nullptr},
        {R"("neutralize": true)", -0.006, nullptr, 0, nullptr, 0, -0.006, "neutralization leaves residual charge -0.006 e"},
        {R"("neutralize": true)", -2.5, "Na+", 3, nullptr, 0, 0.5, "neutralization with Na+ leaves residual charge +0.500 e"},
        {R"("neutralize": true)", 0.994, "Cl-", 1, nullptr, 0, -0.006, "neutralization with Cl- leaves residual charge -0.006 e"},
    };
    for (const Case& c : cases) {
        char charge[64];
        // Seventeen significant digits let a double survive the trip through text unchanged; fewer
        // could move the tiny charges in the table.
        std::snprintf(charge, sizeof charge, "%.17g", c.q);
        const auto answer = resolve_chemistry_json(std::string(R"({"box_size_angstrom": 10, )") + c.ions +
                                                   R"(, "solute_net_charge_e": )" + charge + "}");
        const auto& n = answer["neutralization"];
        const std::string what = std::string(c.ions) + " " + charge;
        // A null C string cannot be turned into a JSON string, so it is mapped to JSON null by
        // hand.
        EXPECT_EQ(n["counterion"], c.counterion ? nlohmann::json(c.counterion) : nlohmann::json(nullptr)) << what;
        EXPECT_EQ(n["counterion_count"], c.n) << what;
        EXPECT_EQ(n["coion"], c.coion ? nlohmann::json(c.coion) : nlohmann::json(nullptr)) << what;
        EXPECT_EQ(n["coion_count"], c.m) << what;
        EXPECT_NEAR(n["residual_charge_e"].get<double>(), c.residual, 1e-6) << what;
        EXPECT_EQ(n["net_charge_tolerance_e"], 0.001) << what;
        // The whole array is compared, so an unexpected extra warning fails the case as well.
        EXPECT_EQ(answer["warnings"], c.warning ? nlohmann::json::array({c.warning}) : nlohmann::json::array()) << what;
    }
}

TEST(AgentChemistryResolver, WorkedNumbers) {
    // An edge of 10 Å gives 1000 Å³, and 1 Å³ is 1e-27 litre, hence 1e-24 litre.
    const auto small = resolve_chemistry_json(R"({"box_size_angstrom": 10})");
    EXPECT_EQ(small["water_count"], 27);
    EXPECT_DOUBLE_EQ(small["box_volume_liter"].get<double>(), 1e-24);
    EXPECT_TRUE(small["salt"].is_null());
    // 100 Å cubed is 1e-21 litre; 0.15 mol per litre times Avogadro's number gives about 90.3
    // formula units, rounded to 90.
    const auto big = resolve_chemistry_json(R"({"box_size_angstrom": 100, "salt": {"name": "nacl", "molar": 0.15}})");
    EXPECT_EQ(big["salt"]["formula_units"], 90);
    EXPECT_EQ(big["ion_counts"]["Na+"], 90);
    // Without a concentration no units are added, but the salt is still resolved: its ions appear
    // with a count of 0 and their templates are listed. The achieved concentration is null rather
    // than 0.
    const auto no_molar = resolve_chemistry_json(R"({"box_size_angstrom": 30, "salt": {"formula": "NaCl"}})");
    EXPECT_EQ(no_molar["salt"]["formula_units"], 0);
    EXPECT_TRUE(no_molar["salt"]["achieved_molar"].is_null());
    EXPECT_EQ(no_molar["ion_counts"]["Cl-"], 0);
    EXPECT_TRUE(no_molar["templates"]["ions"].contains("Cl-"));
    // The occupied volume, 5000 Å³, is larger than the box of 1000 Å³; the count stops at 0
    // instead of going negative or wrapping.
    const auto full = resolve_chemistry_json(R"({"box_size_angstrom": 10, "occupied_volume_angstrom3": 5000})");
    EXPECT_EQ(full["water_count"], 0);
    // An explicit count is taken as it is and not limited by what the box could hold.
    EXPECT_EQ(resolve_chemistry_json(R"({"box_size_angstrom": 10, "water_count": 999})")["water_count"], 999);
    const auto zero = resolve_chemistry_json(R"({"box_size_angstrom": 10, "neutralize": true, "solute_net_charge_e": 0.0})");
    EXPECT_EQ(zero["neutralization"]["residual_charge_e"], 0.0);
    EXPECT_TRUE(zero["neutralization"]["counterion"].is_null());
    // Three Cl- at -1 each apply -3.0, so the applied charge carries the sign of the ions and not
    // that of the solute.
    const auto anion = resolve_chemistry_json(R"({"box_size_angstrom": 10, "neutralize": {"with": "Cl-"}, "solute_net_charge_e": 3})");
    EXPECT_EQ(anion["neutralization"]["counterion_count"], 3);
    EXPECT_EQ(anion["neutralization"]["applied_charge_e"], -3.0);
    // The message names the setting by its full path, not by the short key used in the question.
    EXPECT_EQ(message_of([] { resolve_chemistry_json(R"({"box_size_angstrom": "big"})"); }),
              "invalid config: environment.box.size_angstrom must be a number or 3-vector");
    // The raw string is split so that the real path of an existing template can be inserted; a
    // custom ion must pass the same existence check as a shipped one.
    const auto custom = resolve_chemistry_json(std::string(R"({"box_size_angstrom": 10, "catalog": {"ions": [{"species": "Rb+", "template": ")") +
                                               (pack_data_dir() / "k.pdb").string() + R"(", "formula_symbol": "Rb", "charge_e": 1, "mass_amu": 85.47}]}})");
    EXPECT_EQ(custom["custom_ions"]["Rb+"], (pack_data_dir() / "k.pdb").string());
    const IonRegistry ions = chemistry_catalog_for_request([] {
                                 IonRequest r;
                                 r.neutralize = true;
                                 return r;
                             }())
                                 .ions;
    // The last argument is the volume already taken. 1e9 Å³ far exceeds the 1000 Å³ box, so
    // nothing fits.
    EXPECT_EQ(estimate_solvent_count_for_density({10, 10, 10}, ions, {}, 1.0f, 1e9), 0u);
    // 27000 Å³ of water at 1 g/cm³ is about 902.6 molecules, which rounds to 903.
    EXPECT_EQ(estimate_solvent_count_for_density({30, 30, 30}, ions, {}, 1.0f, 0.0), 903u);
}

TEST(AgentHandoff, ManifestPathsVersionsAndGraph) {
    TempDir dir("vorn_pack_agent_handoff");
    auto load = [](PolymerBuildArtifactRef ref) { return load_polymer_build_handoff(ref); };
    // The loader returns its error as one alternative of a variant instead of throwing, so
    // `message_of` does not fit here. This joins the path of the error and its message, or gives
    // "(loaded)" on success.
    auto error_of = [&](const PolymerBuildArtifactRef& ref) {
        auto loaded = load(ref);
        if (auto* e = std::get_if<shared_contract::ErrorDetail>(&loaded)) return e->path.value_or("-") + " " + e->message;
        return std::string("(loaded)");
    };
    // Each call overwrites the same manifest.json, so only the most recent reference matches what
    // is on disk. The folder is nested so that relative paths can be told apart from the temporary
    // root.
    auto manifest = [&](const std::string& text) { return PolymerBuildArtifactRef{dir.write("runs/a/manifest.json", text), {}, {}, {}, {}}; };
    EXPECT_EQ(error_of({"  ", {}, {}, {}, {}}), "/polymer_build/build_manifest polymer_build.build_manifest cannot be empty");
    EXPECT_EQ(error_of({(dir.path() / "none.json").string(), {}, {}, {}, {}}),
              "/polymer_build/build_manifest failed to read build manifest: No such file or directory");
    // Only the beginning is compared, since the parser adds a position after it.
    EXPECT_EQ(error_of(manifest("{")).rfind("/polymer_build/build_manifest failed to parse build manifest: EOF while parsing", 0), 0u);
    // A folder where the manifest belongs cannot be read; it is not an empty manifest.
    EXPECT_EQ(error_of({dir.path().string(), {}, {}, {}, {}}),
              "/polymer_build/build_manifest failed to read build manifest: Is a directory");
    EXPECT_EQ(error_of(manifest("[]")),
              "/polymer_build/build_manifest unsupported polymer build manifest version ''; expected vorn-build.manifest.v1");
    // `schema_version` is looked at before `version`, and a value that is not a string reads as
    // empty. The valid `version` beside it does not rescue the manifest.
    EXPECT_EQ(error_of(manifest(R"({"schema_version": 1, "version": "vorn-build.manifest.v1"})")),
              "/polymer_build/build_manifest unsupported polymer build manifest version ''; expected vorn-build.manifest.v1");
    // Coordinates are not taken from `md_ready_handoff`, unlike the charge manifest and the
    // topology in the next case.
    EXPECT_EQ(error_of(manifest(R"({"version": "vorn-build.manifest.v1", "md_ready_handoff": {"coordinates": "c.pdb"}})")),
              "/polymer_build/coordinates polymer_build handoff requires coordinates or artifacts.coordinates in build manifest");

    // Mixes the sources on purpose: `charge_manifest` under `artifacts` is a number and is passed
    // over in favour of the string under `md_ready_handoff`, `topology` exists only in the latter,
    // and `forcefield_ref` is absolute. The ids are there for the graph checks further down.
    auto ok = manifest(R"({"version": "vorn-build.manifest.v1", "request_id": "req", "source_bundle": {"bundle_id": "b1"},
        "artifacts": {"coordinates": "c.pdb", "charge_manifest": 3, "forcefield_ref": "/ff/x.itp"},
        "md_ready_handoff": {"charge_manifest": "q.json", "topology": "t.prmtop"}})");
    auto loaded = std::get<LoadedPolymerBuildHandoff>(load(ok));
    const std::string folder = (dir.path() / "runs/a").string();
    // Relative entries are joined to the manifest's folder. None of these files is ever written,
    // so loading resolves the paths without requiring them to exist; the absolute force-field path
    // stays untouched.
    EXPECT_EQ(loaded.coordinates, folder + "/c.pdb");
    EXPECT_EQ(loaded.charge_manifest, folder + "/q.json");
    EXPECT_EQ(loaded.topology, folder + "/t.prmtop");
    EXPECT_EQ(loaded.forcefield_ref, "/ff/x.itp");
    EXPECT_FALSE(loaded.graph);

    // The graph: relative to the manifest, its version and ids checked against the manifest.
    vorn_topology::TopologyGraph graph;
    graph.request_id = "req";
    graph.bundle_id = "b1";
    vorn_topology::write_topology_graph_file(graph, (dir.path() / "runs/a/g.json").string());
    // From here on the same reference is reused while g.json is rewritten before each load.
    ok.topology_graph = "g.json";
    loaded = std::get<LoadedPolymerBuildHandoff>(load(ok));
    EXPECT_EQ(loaded.topology_graph, folder + "/g.json");
    // ASSERT and not EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(loaded.graph);
    EXPECT_EQ(loaded.graph->request_id, "req");
    // A graph found beside the manifest is named by the path it was read from, in every message.
    const std::string beside = (dir.path() / "runs/a").string();
    graph.bundle_id = "other";
    vorn_topology::write_topology_graph_file(graph, (dir.path() / "runs/a/g.json").string());
    EXPECT_EQ(error_of(ok), "/polymer_build/topology_graph topology_graph " + beside + "/g.json: bundle_id does not match build manifest");
    // The bundle id is put right before the request id is spoiled, so each message has exactly one
    // cause.
    graph.bundle_id = "b1";
    graph.request_id = "else";
    vorn_topology::write_topology_graph_file(graph, (dir.path() / "runs/a/g.json").string());
    EXPECT_EQ(error_of(ok), "/polymer_build/topology_graph topology_graph " + beside + "/g.json: request_id does not match build manifest");
    graph.request_id = "req";
    // The ids match again at this point, leaving the version as the only thing to refuse.
    graph.schema_version = vorn_topology::TopologyGraphSchemaVersion("other.v9");
    vorn_topology::write_topology_graph_file(graph, (dir.path() / "runs/a/g.json").string());
    EXPECT_EQ(error_of(ok), "/polymer_build/topology_graph unsupported topology_graph version 'other.v9' in " + beside + "/g.json");
    dir.write("runs/a/g.json", "{}");
    EXPECT_EQ(error_of(ok).rfind("/polymer_build/topology_graph failed to parse topology_graph " + beside + "/g.json: missing field", 0), 0u)
        << error_of(ok);
    // "." resolves to the manifest's own folder, which exists but cannot be read as a file; the
    // message keeps the dot as written.
    ok.topology_graph = ".";
    EXPECT_EQ(error_of(ok), "/polymer_build/topology_graph failed to read topology_graph " + beside + "/.: Is a directory");
    ok.topology_graph = "missing.json";
    EXPECT_EQ(error_of(ok), "/polymer_build/topology_graph failed to read topology_graph " + beside + "/missing.json: No such file or directory");
}

TEST(AgentHandoff, ChargeManifestsFromTheQmTools) {
    TempDir dir("vorn_pack_agent_charges");
    // Three charges that sum to zero, in the layout the QM tools write, which the loader does not
    // accept directly.
    const std::string raw = dir.write("qm.json", R"({"schema_version": "vorn-qm.charge-manifest.v1", "model": "resp",
        "charge_unit": "elementary_charge", "atom_charges_e": [0.417, -0.834, 0.417], "provenance": {}})");
    EXPECT_EQ(message_of([&] { load_charge_manifest(raw); }), "invalid config: unsupported charge manifest version 'vorn-qm.charge-manifest.v1'");
    // The converter is called as a library function and returns a code and the JSON text, so the
    // test covers the real hand-over from one component to the other rather than a hand-written
    // copy of its output.
    const auto converted = vorn_qm::charge::convert_manifest(raw, "vorn-build-charge", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(converted.code, 0);
    const std::string builder = dir.write("builder.json", converted.json_text());
    const auto manifest = load_charge_manifest(builder);
    EXPECT_EQ(manifest.schema_version, "vorn-build.charge-manifest.v1");
    ASSERT_TRUE(manifest.atom_charges);
    EXPECT_EQ(manifest.atom_charges->size(), 3u);
    // A manifest with neither a version nor charges per atom is accepted when it gives the net
    // charge.
    const std::string bare = dir.write("bare.json", R"({"net_charge_e": -1})");
    EXPECT_EQ(load_charge_manifest(bare).net_charge_e, -1.0f);
    const std::string none = (dir.path() / "none.json").string();
    EXPECT_EQ(message_of([&] { load_charge_manifest(none); }), "io error: " + none + ": No such file or directory");
    // /dev/zero opens and never ends, so the file type has to be checked before reading; otherwise
    // this call would not return.
    EXPECT_EQ(message_of([&] { load_charge_manifest("/dev/zero"); }), "io error: /dev/zero is not a regular file");
}

}  // namespace

namespace {

// The process-wide registries keep their first outcome: run in a fresh process.
TEST(AgentRegistryCaches, AFailedIonRegistryFailsTheSaltRegistryWithTheSameText) {
    // In this style the child process starts the test binary anew and runs this test up to the
    // exit check, so its registry caches are empty whatever ran earlier. The lines before the
    // check therefore run twice, and must give the same folder both times.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir("vorn_pack_agent_caches");
    dir.write("ions.json", R"({"ions": 3})");
    // The salt file is the shipped, valid one, so a failure of the salt registry can only come
    // from the ions.
    fs::copy_file(pack_data_dir() / "salts.json", dir.path() / "salts.json");
    // Column 10 is the digit 3 in `{"ions": 3}`.
    const std::string expected =
        "invalid config: failed to parse ion registry '" + (dir.path() / "ions.json").string() + "': ions: invalid type: integer `3`, expected a sequence at line 1 column 10";
    // The child reports through its exit code: 0 only if both registries are null and both
    // failures carry the expected text. Its setenv does not reach the parent, and std::exit skips
    // the destructors of locals, so the folder is left for the parent to remove.
    EXPECT_EXIT(
        {
            setenv("VORN_MD_PACK_DATA_DIR", dir.path().c_str(), 1);
            const bool salt_first = cached_salt_registry() == nullptr;  // fills the ion registry too
            const bool same = cached_salt_registry_failure() == expected && cached_ion_registry_failure() == expected;
            std::exit(salt_first && same && cached_ion_registry() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace agent_chemistry_test
