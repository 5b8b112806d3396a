/*
 * Turns ion and salt registry files, plus a request's own entries, into look-up tables, and works
 * out from them how many salt ions, counter-ions, co-ions and water molecules a box needs. Entries
 * are keyed by normalised name and checked, and the ion table has to be built before the salt
 * table because salts are validated against it. The resulting catalog feeds salt resolution, then
 * the neutralisation plan, then the JSON answer. Parses and built tables are kept per thread and
 * reused while their sources still match. A separate pair of process-wide registries is built once
 * and keeps either the table or its failure text.
 */
#include "vorn_pack/agent/chemistry.hpp"

#include "text.hpp"

#include <vorn_common/files.hpp>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numeric>
#include <system_error>
#include <variant>

#ifndef VORN_PACK_SOURCE_DATA_DIR
// Used when the build defines no directory of its own; being relative, it is resolved against the
// working directory of the process.
#define VORN_PACK_SOURCE_DATA_DIR "python/vorn_md/pack/data"
#endif

namespace vorn_pack::agent {

namespace {

namespace fs = std::filesystem;

PackError invalid(std::string message) { return PackError::invalid(std::move(message)); }

std::string in_quotes(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '\'';
    out += s;
    out += '\'';
    return out;
}

// The copy of the data installed beside the shared object that holds this code, if any.
std::optional<fs::path> installed_data_dir() {
    // The function passes its own address, so dladdr names the module this code was linked into
    // rather than the one that called it. A zero return means that no loaded module matched.
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&installed_data_dir), &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
    std::error_code ec;
    const fs::path candidate = fs::path(info.dli_fname).parent_path() / "vorn_md" / "pack" / "data";
    // With an error code passed in, a failed check does not throw; it reads as "not a directory"
    // and the caller goes on to its next choice.
    if (fs::is_directory(candidate, ec)) return candidate;
    return std::nullopt;
}

// Reads the whole regular file within the document budget; a failure carries the system's reason
// (a directory gives "Is a directory"), or says that the file is no regular file or too large.
std::string read_text_file(const fs::path& path, const char* what) {
    try {
        return vorn_common::read_input_file(path);
    } catch (const vorn_common::FileError& e) {
        // Rewrapped as a configuration error that names the registry and its path, so callers of
        // the registry functions handle a read failure like a bad entry.
        throw invalid("failed to read " + std::string(what) + " registry '" + path.string() + "': " + e.reason());
    }
}

// Copies the value, since the pointer from getenv may stop being valid once the environment
// changes. A variable that is set but empty still counts as set.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace

// The environment variable is read on each call, so a change to it takes effect at once. The
// installed directory is searched for only once per process, and the compiled-in path is the last
// resort.
fs::path pack_data_dir() {
    if (auto dir = env("VORN_MD_PACK_DATA_DIR")) return fs::path(*dir);
    static const std::optional<fs::path> installed = installed_data_dir();
    if (installed) return *installed;
    return fs::path(VORN_PACK_SOURCE_DATA_DIR);
}

// ---- registries ------------------------------------------------------------------------------

IonRegistry build_ion_registry(std::vector<IonRegistryEntry> entries) {
    // Ordered by normalised species name, which makes the order of the finished registry depend on
    // the names and not on the order of the input entries.
    std::map<std::string, IonRegistryEntry> keyed;
    for (auto& entry : entries) {
        const std::string key = text::normalized_name(entry.species);
        if (key.empty()) throw invalid("ion registry species names cannot be empty");
        // A later entry with the same normalised name replaces the earlier one whole, aliases
        // included. This is how an extra registry file or a request overrides a base ion.
        keyed.insert_or_assign(key, std::move(entry));
    }
    IonRegistry registry;
    for (const auto& [key, e] : keyed) {
        const std::string& s = e.species;
        if (text::is_blank(e.template_name)) throw invalid("ion registry entry " + in_quotes(s) + " is missing template");
        std::error_code ec;
        (void)fs::status(e.template_name, ec);
        // The error code decides, so a path the system can give a status for is enough; the
        // template is not opened or parsed here.
        if (ec) throw invalid("ion registry entry " + in_quotes(s) + " template does not exist: " + e.template_name);
        if (text::is_blank(e.formula_symbol)) throw invalid("ion registry entry " + in_quotes(s) + " is missing formula_symbol");
        if (e.charge_e == 0) throw invalid("ion registry entry " + in_quotes(s) + " must define non-zero charge_e");
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // masses.
        if (!(e.mass_amu > 0.0)) throw invalid("ion registry entry " + in_quotes(s) + " must define positive mass_amu");
        if (e.topology_kind && *e.topology_kind != "polyatomic" && *e.topology_kind != "single_atom")
            throw invalid("ion registry entry " + in_quotes(s) + " has unsupported topology_kind " + in_quotes(*e.topology_kind));
        if (e.atom_count && *e.atom_count == 0) throw invalid("ion registry entry " + in_quotes(s) + " atom_count must be > 0");
        // The same record is stored under each alias, so a look-up by alias yields the canonical
        // species name.
        const IonSpeciesInfo info{e.species, e.template_name, e.formula_symbol, e.charge_e, e.mass_amu};
        registry.species_names.push_back(e.species);
        std::vector<std::string> names = e.aliases;
        // The species name is added to its own aliases, so one map answers for both. Code that
        // looks a species up by its listed name relies on this.
        names.push_back(e.species);
        for (const auto& alias : names) {
            const std::string alias_key = text::normalized_name(alias);
            if (alias_key.empty()) throw invalid("ion registry entry " + in_quotes(s) + " has an empty alias");
            const auto found = registry.by_alias.find(alias_key);
            if (found != registry.by_alias.end()) {
                // An alias that normalises to one already held by this species is a harmless
                // repeat. The same key held by another species is an error, since a look-up could
                // then mean either.
                if (found->second.species == e.species) continue;
                throw invalid("ion registry alias " + in_quotes(alias) + " conflicts between " + in_quotes(found->second.species) + " and " +
                              in_quotes(e.species));
            }
            registry.by_alias.emplace(alias_key, info);
        }
        const std::string& symbol = e.formula_symbol;
        // A symbol belongs to a species only while no other species claims it. The second claimant
        // removes it and marks it ambiguous; this test has to come first, or a third claimant
        // would find the symbol free and register as its sole owner.
        if (!registry.ambiguous_formula_symbols.contains(symbol)) {
            const auto held = registry.species_by_formula_symbol.find(symbol);
            if (held == registry.species_by_formula_symbol.end()) {
                registry.species_by_formula_symbol.emplace(symbol, e.species);
            } else if (held->second != e.species) {
                registry.species_by_formula_symbol.erase(held);
                registry.ambiguous_formula_symbols.insert(symbol);
            }
        }
    }
    return registry;
}

SaltRegistry build_salt_registry(std::vector<SaltRegistryEntry> entries, const IonRegistry& ions) {
    std::map<std::string, SaltRegistryEntry> keyed;
    for (auto& entry : entries) {
        const std::string key = text::normalized_name(entry.name);
        if (key.empty()) throw invalid("salt registry names cannot be empty");
        // As with ions, the last entry of a normalised name wins and replaces the earlier one
        // entirely.
        keyed.insert_or_assign(key, std::move(entry));
    }
    SaltRegistry registry;
    for (const auto& [key, e] : keyed) {
        if (text::is_blank(e.formula)) throw invalid("salt registry entry " + in_quotes(e.name) + " is missing formula");
        // Needs the finished ion registry: a salt that names an unknown ion, or whose charges do
        // not cancel, fails the whole build.
        validate_salt_species_map_with(ions, e.species);
        // The concentration is left empty because a registry salt has none; normalized_salt_with
        // fills it in from the request.
        const NormalizedSaltSpec spec{e.name, e.formula, std::nullopt, e.species};
        registry.salt_names.push_back(e.name);
        std::vector<std::string> names = e.aliases;
        names.push_back(e.name);
        for (const auto& alias : names) {
            const std::string alias_key = text::normalized_name(alias);
            if (alias_key.empty()) throw invalid("salt registry entry " + in_quotes(e.name) + " has an empty alias");
            const auto found = registry.by_alias.find(alias_key);
            if (found != registry.by_alias.end()) {
                if (found->second.name == e.name) continue;
                throw invalid("salt registry alias " + in_quotes(alias) + " conflicts between " + in_quotes(found->second.name.value_or("")) +
                              " and " + in_quotes(e.name));
            }
            registry.by_alias.emplace(alias_key, spec);
        }
        // Unlike aliases, two salts may share a formula. The one whose normalised name sorts last
        // is then the one found by formula.
        registry.by_formula.insert_or_assign(text::normalized_formula_key(e.formula), spec);
    }
    return registry;
}

namespace {

// Registry files are read in full on every request. What a thread keeps is the parse of the last
// text read from each path, reused only when the text just read is byte for byte the same, so a
// changed file is parsed afresh on the next request and the result never differs from parsing it.
template <class Entry>
struct ParsedText {
    // The complete text that `entries` was parsed from, kept for the byte-for-byte comparison.
    std::string text;
    // Shared and constant, so a caller may hold an old parse after it has been replaced here. The
    // address also serves as the identity of a parse when the built registries check whether they
    // are still current.
    std::shared_ptr<const std::vector<Entry>> entries;
};

template <class Entry>
using ParsedTexts = std::map<std::string, ParsedText<Entry>>;

constexpr std::size_t kParsedPathsKept = 16;

template <class Entry, class Parse>
std::shared_ptr<const std::vector<Entry>> registry_file_entries(ParsedTexts<Entry>& parsed, const fs::path& path, const char* what,
                                                                Parse parse) {
    std::string content = read_text_file(path, what);
    const std::string key = path.string();
    if (const auto found = parsed.find(key); found != parsed.end() && found->second.text == content) return found->second.entries;
    // Parsed before the map is touched, so a text that fails to parse leaves the previously kept
    // parse in place.
    auto entries = std::make_shared<const std::vector<Entry>>(parse(content));
    // The limit is kept by dropping everything at once: with 16 paths held, a seventeenth empties
    // the map and becomes its only entry. Updating a path already held does not clear the others.
    if (parsed.size() >= kParsedPathsKept && !parsed.contains(key)) parsed.clear();
    parsed[key] = ParsedText<Entry>{std::move(content), entries};
    return entries;
}

std::shared_ptr<const std::vector<IonRegistryEntry>> ion_file_entries(const fs::path& path) {
    // One map per thread, so no lock is needed; the price is that each thread parses a file for
    // itself.
    thread_local ParsedTexts<IonRegistryEntry> parsed;
    return registry_file_entries(parsed, path, "ion", [&](const std::string& content) {
        IonRegistryFile file;
        try {
            file = read_ion_registry_file(content);
        } catch (const std::runtime_error& e) {
            throw invalid("failed to parse ion registry '" + path.string() + "': " + e.what());
        }
        // Relative template names are taken from the registry file's own directory: "na.pdb" in
        // "data/ions.json" becomes "data/na.pdb". A registry path without a directory uses ".",
        // and absolute names are kept.
        fs::path parent = path.parent_path();
        if (parent.empty()) parent = ".";
        for (auto& entry : file.ions) {
            const fs::path t(entry.template_name);
            if (!t.is_absolute()) entry.template_name = (parent / t).string();
        }
        // A member of a local object is not moved implicitly on return; without the explicit move
        // the whole vector would be copied.
        return std::move(file.ions);
    });
}

std::shared_ptr<const std::vector<SaltRegistryEntry>> salt_file_entries(const fs::path& path) {
    thread_local ParsedTexts<SaltRegistryEntry> parsed;
    // Follows the same path as the ion files, but without rewriting the entries.
    return registry_file_entries(parsed, path, "salt", [&](const std::string& content) {
        try {
            return read_salt_registry_file(content).salts;
        } catch (const std::runtime_error& e) {
            throw invalid("failed to parse salt registry '" + path.string() + "': " + e.what());
        }
    });
}

template <class Entry>
using RegistryFiles = std::vector<std::shared_ptr<const std::vector<Entry>>>;

// The data directory's file, then the one the environment variable names.
RegistryFiles<IonRegistryEntry> ion_registry_files() {
    // The order sets the precedence: the builders let later entries replace earlier ones, so the
    // environment's file overrides the data directory's. The base file is required, and failing to
    // read it throws.
    RegistryFiles<IonRegistryEntry> files{ion_file_entries(pack_data_dir() / "ions.json")};
    if (auto extra = env("VORN_MD_ION_REGISTRY")) files.push_back(ion_file_entries(*extra));
    return files;
}

RegistryFiles<SaltRegistryEntry> salt_registry_files() {
    RegistryFiles<SaltRegistryEntry> files{salt_file_entries(pack_data_dir() / "salts.json")};
    if (auto extra = env("VORN_MD_SALT_REGISTRY")) files.push_back(salt_file_entries(*extra));
    return files;
}

// Copies the entries, because the builders move out of what they are given and the kept parses
// must stay intact.
template <class Entry>
std::vector<Entry> joined(const RegistryFiles<Entry>& files) {
    std::vector<Entry> out;
    for (const auto& file : files) out.insert(out.end(), file->begin(), file->end());
    return out;
}

// The registries last built on this thread from the registry files alone, with the parses they
// came from. They stand for a fresh build only while the same parses come back and every template
// still has a file-system status: the one check of a build that looks beyond the texts.
struct BuiltIons {
    // Compared by address, not by content. Holding the pointers keeps those parses alive, so a
    // newer parse cannot be given the same address and be mistaken for an old one.
    RegistryFiles<IonRegistryEntry> from;
    IonRegistry registry;
    std::vector<std::string> templates;
};

struct BuiltCatalog {
    RegistryFiles<SaltRegistryEntry> from;
    // Ties the salts to the exact ion table they were validated against; a rebuilt ion table has a
    // new address and forces the salts to be built again.
    std::shared_ptr<const BuiltIons> ions;
    std::shared_ptr<const ChemistryCatalog> catalog;
};

// A single missing template is enough to refuse reuse. The rebuild that follows then raises the
// error that names the species and the path.
bool templates_present(const std::vector<std::string>& templates) {
    struct stat st {};
    for (const auto& t : templates)
        if (::stat(t.c_str(), &st) != 0) return false;
    return true;
}

std::shared_ptr<const BuiltIons> built_ions(const RegistryFiles<IonRegistryEntry>& files) {
    thread_local std::shared_ptr<const BuiltIons> built;
    // The cheap pointer comparison comes first, so the file system is asked about the templates
    // only when the parses are unchanged.
    if (built && built->from == files && templates_present(built->templates)) return built;
    IonRegistry registry = build_ion_registry(joined(files));
    std::vector<std::string> templates;
    templates.reserve(registry.species_names.size());
    // The look-up by at() finds each name because the build registers a species under its own
    // normalised name.
    for (const auto& species : registry.species_names)
        templates.push_back(registry.by_alias.at(text::normalized_name(species)).template_path);
    // Assigned only once everything has been built, so a failed build leaves the former state, and
    // catalogs already handed out are not affected.
    built = std::make_shared<const BuiltIons>(BuiltIons{files, std::move(registry), std::move(templates)});
    return built;
}

std::shared_ptr<const ChemistryCatalog> built_catalog(const std::shared_ptr<const BuiltIons>& ions,
                                                      const RegistryFiles<SaltRegistryEntry>& files) {
    thread_local BuiltCatalog built;
    // Both sources must be the same objects as before: the salt parses, and the ion table they
    // were checked with.
    if (built.catalog && built.from == files && built.ions == ions) return built.catalog;
    SaltRegistry salts = build_salt_registry(joined(files), ions->registry);
    // The ion registry is copied into the catalog, which makes the catalog complete in itself and
    // independent of later rebuilds.
    built = BuiltCatalog{files, ions, std::make_shared<const ChemistryCatalog>(ChemistryCatalog{ions->registry, std::move(salts)})};
    return built.catalog;
}

}  // namespace

std::vector<IonRegistryEntry> parse_ion_registry_file(const fs::path& path) { return *ion_file_entries(path); }
std::vector<SaltRegistryEntry> parse_salt_registry_file(const fs::path& path) { return *salt_file_entries(path); }
std::vector<IonRegistryEntry> base_ion_registry_entries() { return joined(ion_registry_files()); }
std::vector<SaltRegistryEntry> base_salt_registry_entries() { return joined(salt_registry_files()); }

std::shared_ptr<const ChemistryCatalog> shared_chemistry_catalog_for_request(const IonRequest& request) {
    // Naming a counter-ion counts as a use of chemistry even when neutralisation itself is not
    // enabled.
    const bool neutralize_off = !neutralize_enabled(request.neutralize) && !neutralize_with(request.neutralize);
    // A request that asks for no chemistry gets an empty catalog without any registry file being
    // read, so an absent or broken registry cannot fail it.
    if (!request.salt && !request.salt_molar && !request.cation && !request.anion && neutralize_off && request.catalog.ions.empty() &&
        request.catalog.salts.empty())
        return std::make_shared<const ChemistryCatalog>();
    if (request.catalog.ions.empty() && request.catalog.salts.empty()) {
        // Ions come first because the salts are validated against them; this also means that a bad
        // ion registry is reported before a bad salt registry.
        const auto ions = built_ions(ion_registry_files());
        return built_catalog(ions, salt_registry_files());
    }
    // With custom entries the tables are built afresh and not kept, since they belong to this one
    // request. The custom entries are appended after the base ones and therefore win on equal
    // names.
    std::vector<IonRegistryEntry> ion_entries = base_ion_registry_entries();
    for (const auto& custom : request.catalog.ions) {
        IonRegistryEntry entry;
        entry.species = custom.species;
        entry.aliases = custom.aliases;
        // Taken as the request gives it: the rebasing on a registry file's directory applies only
        // to entries read from files.
        entry.template_name = custom.template_name;
        entry.formula_symbol = custom.formula_symbol;
        entry.charge_e = custom.charge_e;
        entry.mass_amu = custom.mass_amu;
        ion_entries.push_back(std::move(entry));
    }
    ChemistryCatalog catalog;
    // Has to be finished before the salts below, because a custom salt without a formula gets one
    // derived from this table, custom ions included.
    catalog.ions = build_ion_registry(std::move(ion_entries));
    std::vector<SaltRegistryEntry> salt_entries = base_salt_registry_entries();
    for (const auto& custom : request.catalog.salts) {
        SaltRegistryEntry entry{custom.name, custom.aliases,
                                custom.formula ? *custom.formula : canonical_salt_formula_with(catalog.ions, custom.species), custom.species};
        salt_entries.push_back(std::move(entry));
    }
    catalog.salts = build_salt_registry(std::move(salt_entries), catalog.ions);
    return std::make_shared<const ChemistryCatalog>(std::move(catalog));
}

// Returns a private copy; callers that only read can take the shared catalog and avoid copying it.
ChemistryCatalog chemistry_catalog_for_request(const IonRequest& request) { return *shared_chemistry_catalog_for_request(request); }

namespace {

struct IonCache {
    // Holds either the registry or the text of the failure that prevented it, never both.
    std::variant<IonRegistry, std::string> value;
};
struct SaltCache {
    std::variant<SaltRegistry, std::string> value;
};

const IonCache& ion_cache() {
    // Initialised once per process, with concurrent first callers waiting for the result. Later
    // changes to the files or the environment are not seen here, unlike in the per-request
    // catalog.
    static const IonCache cache = [] {
        try {
            return IonCache{build_ion_registry(base_ion_registry_entries())};
        } catch (const PackError& e) {
            // The failure is stored instead of thrown: a static whose initialiser throws would be
            // tried again on the next call, and the outcome could then differ between calls.
            return IonCache{std::string(e.what())};
        }
    }();
    return cache;
}

const SaltCache& salt_cache() {
    static const SaltCache cache = [] {
        try {
            // Read before the ion cache is consulted, so when both fail, the stored text is that
            // of the salt files.
            std::vector<SaltRegistryEntry> entries = base_salt_registry_entries();
            const IonCache& ions = ion_cache();
            // The stored failure already carries its "invalid config: " prefix: keep its text
            // once rather than wrapping it in a second prefix.
            if (const auto* failure = std::get_if<std::string>(&ions.value)) return SaltCache{*failure};
            return SaltCache{build_salt_registry(std::move(entries), std::get<IonRegistry>(ions.value))};
        } catch (const PackError& e) {
            return SaltCache{std::string(e.what())};
        }
    }();
    return cache;
}

}  // namespace

// Null when the build failed, in which case the matching failure function gives the reason.
// Otherwise the pointer refers to a static object and needs no release.
const IonRegistry* cached_ion_registry() { return std::get_if<IonRegistry>(&ion_cache().value); }
const SaltRegistry* cached_salt_registry() { return std::get_if<SaltRegistry>(&salt_cache().value); }
std::optional<std::string> cached_ion_registry_failure() {
    if (const auto* s = std::get_if<std::string>(&ion_cache().value)) return *s;
    return std::nullopt;
}
std::optional<std::string> cached_salt_registry_failure() {
    if (const auto* s = std::get_if<std::string>(&salt_cache().value)) return *s;
    return std::nullopt;
}

// ---- look-ups and species maps -----------------------------------------------------------------

std::optional<IonSpeciesInfo> ion_species_info_with(const IonRegistry& registry, std::string_view species) {
    const auto found = registry.by_alias.find(text::normalized_name(species));
    if (found == registry.by_alias.end()) return std::nullopt;
    return found->second;
}

// A species outside the catalog falls back to a file in the data directory named after its
// normalised name. That path is only composed, not checked for existence.
std::string ion_template_path_with(const ChemistryCatalog& catalog, std::string_view species) {
    if (auto info = ion_species_info_with(catalog.ions, species)) return info->template_path;
    return (pack_data_dir() / (text::normalized_name(species) + ".pdb")).string();
}

std::optional<NormalizedSaltSpec> catalog_salt_spec_for_formula_with(const std::map<std::string, NormalizedSaltSpec>& by_formula,
                                                                     std::string_view formula) {
    const auto found = by_formula.find(text::normalized_formula_key(formula));
    if (found == by_formula.end()) return std::nullopt;
    return found->second;
}

namespace {

// True for the shape of a chemical element symbol, one capital or a capital and a small letter:
// "K" and "Na" pass, "NH4" does not. It does not check that such an element exists.
bool element_like(std::string_view symbol) {
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    return (symbol.size() == 1 && upper(symbol[0])) || (symbol.size() == 2 && upper(symbol[0]) && lower(symbol[1]));
}

}  // namespace

SpeciesMap parse_salt_formula_with(const IonRegistry& ions, const std::map<std::string, NormalizedSaltSpec>& by_formula,
                                   std::string_view formula) {
    // The catalog goes first, so a registered salt with a polyatomic ion can be given by formula
    // although the scan below would refuse it.
    if (auto spec = catalog_salt_spec_for_formula_with(by_formula, formula)) return spec->species;
    const std::string compact = text::without_space(text::trim(formula));
    if (compact.empty()) throw invalid("salt.formula cannot be empty");
    std::vector<std::string> polyatomic;
    for (const auto& [symbol, species] : ions.species_by_formula_symbol)
        if (!element_like(symbol)) polyatomic.push_back(symbol);
    // Longest first, so the message names the most specific symbol: with both "SO4" and "HSO4"
    // known, "KHSO4" is reported as using "HSO4". The stable sort keeps symbols of equal length in
    // alphabetical order.
    std::stable_sort(polyatomic.begin(), polyatomic.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& symbol : polyatomic) {
        // A polyatomic symbol found anywhere ends the parse, because the scan below splits at
        // capitals and would read it as separate elements.
        if (compact.find(symbol) != std::string::npos)
            throw invalid("salt.formula " + in_quotes(formula) + " references polyatomic symbol " + in_quotes(symbol) +
                          "; use salt.name or salt.species instead");
    }
    SpeciesMap out;
    std::size_t i = 0;
    // Each round reads a capital, its small letters and an optional count. "CaCl2" gives Ca from 0
    // to 2 with count 1, then Cl from 2 to 4 with the digit at 4 as count 2, and ends at 5.
    while (i < compact.size()) {
        // Brackets, signs, separators and leading digits all end here, as no token may start with
        // them.
        if (!(compact[i] >= 'A' && compact[i] <= 'Z')) throw invalid("invalid salt.formula " + in_quotes(formula));
        std::size_t j = i + 1;
        while (j < compact.size() && compact[j] >= 'a' && compact[j] <= 'z') ++j;
        const std::string symbol = compact.substr(i, j - i);
        std::size_t k = j;
        while (k < compact.size() && compact[k] >= '0' && compact[k] <= '9') ++k;
        std::uint64_t count = 1;
        if (k > j) {
            count = 0;
            for (std::size_t d = j; d < k; ++d) {
                const std::uint64_t digit = static_cast<std::uint64_t>(compact[d] - '0');
                // Tested before multiplying, because unsigned arithmetic would wrap silently. The
                // count times ten plus the digit fits exactly when the count is at most (max -
                // digit) / 10.
                if (count > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                    throw invalid("invalid count in salt.formula " + in_quotes(formula));
                count = count * 10 + digit;
            }
        }
        // Ambiguous symbols were removed from the species map, so without this earlier check they
        // would be reported as unsupported, with no hint to use salt.species.
        if (ions.ambiguous_formula_symbols.contains(symbol))
            throw invalid("salt.formula symbol " + in_quotes(symbol) + " is ambiguous; use salt.species instead in " + in_quotes(formula));
        const auto found = ions.species_by_formula_symbol.find(symbol);
        if (found == ions.species_by_formula_symbol.end())
            throw invalid("unsupported salt.formula symbol " + in_quotes(symbol) + " in " + in_quotes(formula));
        // Repeated symbols add up: "ClCaCl" yields one Ca and two Cl.
        out[found->second] += count;
        i = k;
    }
    // Also catches what the scan lets through, such as an explicit count of zero or charges that
    // do not cancel.
    validate_salt_species_map_with(ions, out);
    return out;
}

SpeciesMap salt_stoichiometry_with(const IonRegistry& ions, const std::string& cation, const std::string& anion) {
    const auto c = ion_species_info_with(ions, cation);
    if (!c) throw invalid("unsupported cation " + in_quotes(cation));
    const auto a = ion_species_info_with(ions, anion);
    if (!a) throw invalid("unsupported anion " + in_quotes(anion));
    if (c->charge_e <= 0) throw invalid("cation " + in_quotes(cation) + " must have positive charge");
    if (a->charge_e >= 0) throw invalid("anion " + in_quotes(anion) + " must have negative charge");
    const std::uint64_t qc = static_cast<std::uint64_t>(c->charge_e);
    // Widened to 64 bits before the sign is changed, since negating the lowest 32-bit value would
    // overflow.
    const std::uint64_t qa = static_cast<std::uint64_t>(-static_cast<std::int64_t>(a->charge_e));
    // Each ion takes the other's charge, reduced by the common divisor. Charges +2 and -1 give one
    // cation and two anions; +2 and -2 have divisor 2 and give one of each.
    const std::uint64_t g = std::gcd(qc, qa);
    SpeciesMap out;
    // Keyed by the names passed in, which may be aliases, not by the canonical species names.
    out[cation] = qa / g;
    out[anion] = qc / g;
    return out;
}

void validate_salt_species_map_with(const IonRegistry& ions, const SpeciesMap& species) {
    if (species.empty()) throw invalid("salt.species must include at least one ion species");
    std::int32_t net = 0;
    bool cation = false;
    bool anion = false;
    for (const auto& [name, count] : species) {
        if (count == 0) throw invalid("salt.species counts must be > 0");
        const auto info = ion_species_info_with(ions, name);
        if (!info) throw invalid("unsupported ion species " + in_quotes(name));
        // Summed as a signed 32-bit integer, wrapping.
        net = static_cast<std::int32_t>(static_cast<std::uint32_t>(net) +
                                        static_cast<std::uint32_t>(info->charge_e) * static_cast<std::uint32_t>(count));
        cation = cation || info->charge_e > 0;
        anion = anion || info->charge_e < 0;
    }
    // Checked before the net charge, so a salt made only of cations is told that an anion is
    // missing and not merely that it is not neutral.
    if (!cation || !anion) throw invalid("salt must include at least one cation and one anion");
    if (net != 0) throw invalid("salt formula/species must be charge neutral");
}

std::string canonical_salt_formula_with(const IonRegistry& ions, const SpeciesMap& species) {
    // Validation comes first, so the text below is built only from known ions with non-zero
    // counts.
    validate_salt_species_map_with(ions, species);
    std::vector<std::string> cations;
    std::vector<std::string> anions;
    for (const auto& [name, count] : species) {
        const auto info = ion_species_info_with(ions, name);
        if (!info) throw invalid("unsupported ion species " + in_quotes(name));
        std::string token = info->formula_symbol;
        // A count of one is left out, as is usual in formulas: one Ca and two Cl become "Ca" and
        // "Cl2", joined to "CaCl2".
        if (count != 1) token += std::to_string(count);
        (info->charge_e > 0 ? cations : anions).push_back(std::move(token));
    }
    // Sorting the finished tokens makes the formula depend on the symbols alone, whatever names or
    // aliases the species map was keyed by. Cations are then written before anions.
    std::sort(cations.begin(), cations.end());
    std::sort(anions.begin(), anions.end());
    std::string out;
    for (const auto& t : cations) out += t;
    for (const auto& t : anions) out += t;
    return out;
}

// ---- salt resolution and counter-ions ----------------------------------------------------------

std::string legacy_cation(const IonRequest& request) { return request.cation.value_or("Na+"); }
// Each sign has its own default, so a request that names only a cation still gets Cl- as its
// anion.
std::string legacy_anion(const IonRequest& request) { return request.anion.value_or("Cl-"); }

std::optional<NormalizedSaltSpec> normalized_salt_with(const IonRequest& request, const ChemistryCatalog& catalog) {
    if (!request.salt) {
        // Without a concentration there is no salt, even if a cation or anion is named; those
        // names then matter only as defaults for neutralisation.
        if (!request.salt_molar) return std::nullopt;
        NormalizedSaltSpec spec;
        spec.species = salt_stoichiometry_with(catalog.ions, legacy_cation(request), legacy_anion(request));
        spec.formula = canonical_salt_formula_with(catalog.ions, spec.species);
        spec.molar = request.salt_molar;
        return spec;
    }
    if (request.salt_molar || request.cation || request.anion)
        throw invalid("use either ions.salt or legacy ions.salt_molar/cation/anion, not both");
    const SaltRequest& salt = *request.salt;
    // Counted instead of taking the first one present, so conflicting descriptions are refused and
    // not silently ranked.
    const int given = int(salt.name.has_value()) + int(salt.formula.has_value()) + int(salt.species.has_value());
    if (given > 1) throw invalid("ions.salt accepts exactly one of name, formula, or species");
    if (given == 0) throw invalid("ions.salt requires name, formula, or species");
    NormalizedSaltSpec spec;
    if (salt.species) {
        validate_salt_species_map_with(catalog.ions, *salt.species);
        spec.species = *salt.species;
        spec.formula = canonical_salt_formula_with(catalog.ions, spec.species);
    } else if (salt.formula) {
        // parse_salt_formula_with would find the same salt but return only its species; looking it
        // up here keeps the registered name and formula too.
        if (auto found = catalog_salt_spec_for_formula_with(catalog.salts.by_formula, *salt.formula)) {
            spec = *found;
        } else {
            spec.species = parse_salt_formula_with(catalog.ions, catalog.salts.by_formula, *salt.formula);
            // Keeps the formula as the request wrote it; it is not brought into canonical order.
            spec.formula = *salt.formula;
        }
    } else {
        const auto found = catalog.salts.by_alias.find(text::normalized_name(*salt.name));
        if (found == catalog.salts.by_alias.end()) throw invalid("unsupported salt.name " + in_quotes(*salt.name));
        spec = found->second;
    }
    // Set after the branches, because assigning a catalog entry replaces the whole spec, including
    // its empty concentration.
    spec.molar = salt.molar;
    if (!spec.formula) spec.formula = canonical_salt_formula_with(catalog.ions, spec.species);
    return spec;
}

namespace {

// The ion of the given sign that the salt holds (the first by name), else the default one; it
// also takes back a counter-ion's overshoot.
std::string salt_or_default_ion_with(const IonRequest& request, const ChemistryCatalog& catalog, bool want_cation) {
    if (auto salt = normalized_salt_with(request, catalog)) {
        for (const auto& [name, count] : salt->species) {
            const auto info = ion_species_info_with(catalog.ions, name);
            if (info && (want_cation ? info->charge_e > 0 : info->charge_e < 0)) return name;
        }
    }
    // Reached when no salt is resolved. A cation or anion named in the request still takes effect
    // here, ahead of the built-in defaults.
    return want_cation ? legacy_cation(request) : legacy_anion(request);
}

}  // namespace

std::string counterion_for_charge_with(const IonRequest& request, const ChemistryCatalog& catalog, bool want_cation) {
    // An ion named for neutralisation takes precedence over the salt's, but must be known and
    // carry the sign opposite to the system's charge; it is not quietly exchanged for another.
    if (auto with = neutralize_with(request.neutralize)) {
        const auto info = ion_species_info_with(catalog.ions, *with);
        if (!info) throw invalid("unsupported neutralize.with ion species " + in_quotes(*with));
        if (want_cation && info->charge_e <= 0) throw invalid("neutralize.with must be a cation for negatively charged systems");
        if (!want_cation && info->charge_e >= 0) throw invalid("neutralize.with must be an anion for positively charged systems");
        return *with;
    }
    return salt_or_default_ion_with(request, catalog, want_cation);
}

std::uint64_t neutralizer_count(std::int32_t charge_e, float net_charge_e) {
    if (charge_e == 0) throw invalid("neutralization ion must define non-zero charge");
    const float ratio = std::fabs(net_charge_e) / std::fabs(static_cast<float>(charge_e));
    // Rounded up, so the ions cover at least the whole charge: a charge of 5 with ions of charge 2
    // gives 2.5 and then 3 ions. The planner deals with the excess.
    const float n = std::ceil(ratio);
    if (std::isnan(n) || n <= 0.0f) return 0;
    // This is 2^64, the first value beyond the 64-bit range. Converting it or anything larger to
    // an integer is undefined, hence the clamp before the cast.
    if (n >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(n);
}

namespace {

std::string signed_three_decimals(float v) {
    // Large enough for any float: the greatest finite one has 39 digits before the point, to which
    // come the sign, the point, three decimals and the terminator.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%+.3f", static_cast<double>(v));
    return buffer;
}

// The signed charge of a species; one of the wanted sign for a species the catalog does not hold.
std::int32_t signed_charge(const ChemistryCatalog& catalog, const std::string& species, bool cation) {
    // plan_neutralization can thus work with a default ion that the catalog lacks, taking a unit
    // charge; resolve_chemistry_value refuses such an ion afterwards.
    const auto info = ion_species_info_with(catalog.ions, species);
    return info ? info->charge_e : (cation ? 1 : -1);
}

}  // namespace

std::optional<std::string> NeutralizationPlan::residual_warning() const {
    // The comparison is false for NaN, so an undefined residual gives no warning, just like one
    // within the tolerance.
    if (!(std::fabs(static_cast<double>(residual_charge_e)) > kNetChargeTolerance)) return std::nullopt;
    const std::string with = counterion ? " with " + *counterion : "";
    return "neutralization" + with + " leaves residual charge " + signed_three_decimals(residual_charge_e) + " e";
}

NeutralizationPlan plan_neutralization(const IonRequest& request, const ChemistryCatalog& catalog, float net_charge_e) {
    NeutralizationPlan plan;
    // Set before the early return, so a plan that adds no ions reports the untouched charge as its
    // residual.
    plan.residual_charge_e = net_charge_e;
    // Only whole charges are neutralised. A net charge of 0.4 rounds to 0 and leaves the plan
    // empty, with 0.4 still reported as residual.
    const float whole = std::round(net_charge_e);
    if (!std::isfinite(whole) || whole == 0.0f) return plan;
    plan.neutralized_charge_e = whole;
    const bool want_cation = whole < 0.0f;
    plan.counterion = counterion_for_charge_with(request, catalog, want_cation);
    plan.counterion_charge_e = signed_charge(catalog, *plan.counterion, want_cation);
    plan.counterion_count = neutralizer_count(plan.counterion_charge_e, whole);
    plan.applied_charge_e = static_cast<float>(plan.counterion_charge_e) * static_cast<float>(plan.counterion_count);
    // Multivalent counter-ions can overshoot. For -3 with a +2 ion, two ions apply +4 and
    // overshoot by +1; one co-ion of -1 takes that back, so +3 is applied in the end and nothing
    // is left.
    const float overshoot = whole + plan.applied_charge_e;
    if (overshoot != 0.0f && std::isfinite(overshoot)) {
        plan.coion = salt_or_default_ion_with(request, catalog, !want_cation);
        plan.coion_charge_e = signed_charge(catalog, *plan.coion, !want_cation);
        // Rounds up as for the counter-ion, which here may be one co-ion too many; the correction
        // below removes it.
        plan.coion_count = neutralizer_count(plan.coion_charge_e, overshoot);
        // Only whole co-ions that do not overshoot the other way.
        if (static_cast<float>(plan.coion_count) * std::fabs(static_cast<float>(plan.coion_charge_e)) > std::fabs(overshoot))
            --plan.coion_count;
        plan.applied_charge_e += static_cast<float>(plan.coion_charge_e) * static_cast<float>(plan.coion_count);
        // For an overshoot of +1 and a co-ion of -2, the rounded count of 1 is reduced to 0. The
        // co-ion is then cleared, so the plan never names one it does not use, and the +1 stays as
        // residual.
        if (plan.coion_count == 0) plan.coion.reset(), plan.coion_charge_e = 0;
    }
    // Measured from the original charge, not the rounded one, so the fraction stays visible: -3.2
    // with +3 applied leaves -0.2.
    plan.residual_charge_e = net_charge_e + plan.applied_charge_e;
    return plan;
}

// ---- the chemistry resolver --------------------------------------------------------------------

namespace {

constexpr double kAvogadro = 6.02214076e23;

// round() with halves away from zero, clamped to the unsigned 64-bit range.
std::uint64_t saturating_round(double x) {
    const double r = std::round(x);
    if (std::isnan(r) || r <= 0.0) return 0;
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// Absent values become JSON null. Others are widened to double, so a float of 0.15 is written with
// its float error, as about 0.150000006.
nlohmann::json optional_number(const std::optional<float>& v) {
    if (!v) return nullptr;
    return static_cast<double>(*v);
}

}  // namespace

nlohmann::json resolve_chemistry_value(const ChemistryResolveRequest& request) {
    // Only these three fields are carried over. The legacy cation and anion stay unset, so when
    // the salt offers no ion, neutralisation falls back to Na+ and Cl-.
    IonRequest ions;
    ions.salt = request.salt;
    ions.catalog = request.catalog;
    ions.neutralize = request.neutralize;
    // This pointer must live as long as the reference taken from it, since the catalog kept for
    // the thread may be replaced by a later request.
    const auto shared_catalog = shared_chemistry_catalog_for_request(ions);
    const ChemistryCatalog& catalog = *shared_catalog;
    const std::array<float, 3> box = value_to_triplet(request.box_size_angstrom);
    const double volume = static_cast<double>(box[0]) * static_cast<double>(box[1]) * static_cast<double>(box[2]);
    // One cubic angstrom is 1e-27 litre.
    const double liters = volume * 1e-27;
    const double occupied = std::max(0.0, static_cast<double>(request.occupied_volume_angstrom3.value_or(0.0f)));
    const auto salt = normalized_salt_with(ions, catalog);

    std::uint64_t formula_units = 0;
    // For 0.15 mol/L in a box of 50 A a side, 1.25e-22 L holds about 11.29 units, rounded to 11.
    // Without a concentration the count stays 0.
    if (salt && salt->molar) formula_units = saturating_round(static_cast<double>(*salt->molar) * liters * kAvogadro);
    std::map<std::string, std::uint64_t> salt_ion_counts;
    std::map<std::string, std::uint64_t> ion_counts;
    if (salt) {
        // Species are entered even when their count is 0, so their templates still appear in the
        // result. The first map stays the salt's own share, while the second also collects the
        // neutralising ions.
        for (const auto& [name, count] : salt->species) {
            salt_ion_counts[name] = count * formula_units;
            ion_counts[name] = count * formula_units;
        }
    }

    std::vector<std::string> warnings;
    const bool enabled = neutralize_enabled(request.neutralize);
    // These values stand when neutralisation is off: no ions are added, and the residual is the
    // solute's own charge, or null if it was not given.
    nlohmann::json neutralization = {
        {"enabled", enabled},
        {"solute_net_charge_e", optional_number(request.solute_net_charge_e)},
        {"counterion", nullptr},
        {"counterion_count", 0},
        {"coion", nullptr},
        {"coion_count", 0},
        {"neutralized_charge_e", 0.0},
        {"net_charge_tolerance_e", kNetChargeTolerance},
        {"counterion_charge_e", nullptr},
        {"applied_charge_e", 0.0},
        {"residual_charge_e", optional_number(request.solute_net_charge_e)},
    };
    if (enabled) {
        if (!request.solute_net_charge_e) throw invalid("solute_net_charge_e is required when neutralize=true");
        const NeutralizationPlan plan = plan_neutralization(ions, catalog, *request.solute_net_charge_e);
        if (plan.counterion) {
            // The planner accepts an ion outside the catalog with an assumed charge, so it has to
            // be refused here before its count enters the result.
            if (!ion_species_info_with(catalog.ions, *plan.counterion)) throw invalid("unsupported ion species " + in_quotes(*plan.counterion));
            // Added to the count, not assigned, because the counter-ion is often one of the salt's
            // ions: 11 Na+ from the salt and 3 for neutrality make 14.
            ion_counts[*plan.counterion] += plan.counterion_count;
            neutralization["counterion"] = *plan.counterion;
            neutralization["counterion_count"] = plan.counterion_count;
            neutralization["counterion_charge_e"] = plan.counterion_charge_e;
        }
        if (plan.coion) {
            if (!ion_species_info_with(catalog.ions, *plan.coion)) throw invalid("unsupported ion species " + in_quotes(*plan.coion));
            ion_counts[*plan.coion] += plan.coion_count;
            neutralization["coion"] = *plan.coion;
            neutralization["coion_count"] = plan.coion_count;
        }
        neutralization["neutralized_charge_e"] = static_cast<double>(plan.neutralized_charge_e);
        neutralization["applied_charge_e"] = static_cast<double>(plan.applied_charge_e);
        neutralization["residual_charge_e"] = static_cast<double>(plan.residual_charge_e);
        if (auto warning = plan.residual_warning()) warnings.push_back(std::move(*warning));
    }

    // A given count is used as it is. Otherwise it follows from the volume left after the occupied
    // part, never below zero; the ions are not subtracted. An empty box of 125000 A^3 gives about
    // 3342.29, rounded to 3342.
    const std::uint64_t water_count =
        request.water_count ? *request.water_count : saturating_round(std::max(volume - occupied, 0.0) * 0.033422881218 * 0.8);

    nlohmann::json ion_templates = nlohmann::json::object();
    for (const auto& [name, count] : ion_counts) ion_templates[name] = ion_template_path_with(catalog, name);
    nlohmann::json custom_ions = nlohmann::json::object();
    // Custom ions are listed whether or not any are placed, so a caller can find their templates
    // even with no count for them.
    for (const auto& custom : request.catalog.ions) {
        if (auto info = ion_species_info_with(catalog.ions, custom.species))
            custom_ions[info->species] = ion_template_path_with(catalog, info->species);
    }
    nlohmann::json salt_value = nullptr;
    if (salt) {
        nlohmann::json achieved = nullptr;
        // Whole units rarely hit the requested concentration exactly: 11 units in 1.25e-22 L are
        // about 0.146 mol/L where 0.15 was asked. It stays null without units or volume, which
        // also avoids dividing by zero.
        if (liters > 0.0 && formula_units > 0) achieved = static_cast<double>(formula_units) / kAvogadro / liters;
        salt_value = {
            {"name", salt->name ? nlohmann::json(*salt->name) : nlohmann::json(nullptr)},
            {"formula", salt->formula ? nlohmann::json(*salt->formula) : nlohmann::json(nullptr)},
            {"species", salt->species},
            {"molar", optional_number(salt->molar)},
            {"formula_units", formula_units},
            {"achieved_molar", achieved},
        };
    }
    return {
        {"box_size", {static_cast<double>(box[0]), static_cast<double>(box[1]), static_cast<double>(box[2])}},
        {"box_volume_angstrom3", volume},
        {"box_volume_liter", liters},
        {"custom_ions", custom_ions},
        {"ion_counts", ion_counts},
        {"neutralization", neutralization},
        {"salt", salt_value},
        {"salt_ion_counts", salt_ion_counts},
        {"solvent_model", request.solvent_model},
        {"templates", {{"ions", ion_templates}, {"solvent", (pack_data_dir() / (request.solvent_model + ".pdb")).string()}}},
        {"warnings", warnings},
        {"water_count", water_count},
    };
}

nlohmann::json resolve_chemistry_json(std::string_view text) {
    ChemistryResolveRequest request;
    // Only the reading is guarded, so malformed text becomes a parse error while failures from
    // resolving the request keep their own kind.
    try {
        request = read_chemistry_request(text);
    } catch (const std::runtime_error& e) {
        throw PackError::parse(e.what());
    }
    return resolve_chemistry_value(request);
}

std::uint64_t estimate_solvent_count_for_density(const std::array<float, 3>& box, const IonRegistry& ions,
                                                 const std::map<std::string, std::uint64_t>& ion_counts, float density_g_cm3,
                                                 double solute_mass_amu) {
    double ion_mass = 0.0;
    for (const auto& [name, count] : ion_counts) {
        const auto info = ion_species_info_with(ions, name);
        // An unknown ion cannot be skipped: its mass would be missing from the sum, and the water
        // count would come out too high.
        if (!info) throw invalid("unsupported ion species " + in_quotes(name));
        ion_mass += static_cast<double>(count) * info->mass_amu;
    }
    // The target mass in atomic mass units: cubic angstroms to cm^3, times the density for grams,
    // divided by the grams in one unit. A 30 A cube at 1 g/cm^3 comes to about 16259.8, or 903
    // waters when nothing else is in it.
    const double total = static_cast<double>(box[0]) * static_cast<double>(density_g_cm3) * static_cast<double>(box[1]) *
                         static_cast<double>(box[2]) * 1e-24 / 1.6605390666e-24;
    // When the solute and ions already weigh more than the density allows, the result is no water,
    // not a negative count.
    const double water_mass = std::max(total - solute_mass_amu - ion_mass, 0.0);
    return saturating_round(water_mass / 18.01528);
}

}  // namespace vorn_pack::agent
