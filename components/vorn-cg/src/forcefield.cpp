// Carried force-field files, their manifest, installation and materialising for a run.

#include "vorn_cg/forcefield.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "forcefield_embedded.hpp"
#include "text_util.hpp"
#include "vorn_cg/error.hpp"

namespace vorn_cg {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLicenseText = "Apache-2.0 for bundled Martini force-field parameter files; see NOTICE.md";
constexpr const char* kUpstreamDescription = "Martini 3 force-field interaction and molecule parameter files";
constexpr const char* kUpstreamRepository = "https://github.com/marrink-lab/martini-forcefields";

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CgError("failed to read forcefield file " + quoted(path), std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw CgError("failed to read forcefield file " + quoted(path), "read error");
    return bytes;
}

// Writes `text` to `path` (created or truncated); throws the bare file-system error.
void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw CgError(path.string() + ": " + std::strerror(errno));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw CgError(path.string() + ": " + std::strerror(errno));
}

nlohmann::json manifest_document(const std::string& kind, const std::string& version, const std::string& source,
                                 const std::string& root, const std::string& default_include, nlohmann::json files) {
    return {{"default_include", default_include},
            {"files", std::move(files)},
            {"kind", kind},
            {"license", kLicenseText},
            {"root", root},
            {"schema_version", kForcefieldManifestSchema},
            {"source", source},
            {"upstream", {{"description", kUpstreamDescription}, {"repository", kUpstreamRepository}}},
            {"version", version}};
}

nlohmann::json file_entry(const std::string& name, std::string_view bytes) {
    return {{"bytes", bytes.size()}, {"path", name}, {"sha256", sha256_hex(bytes)}};
}

void write_manifest(const fs::path& directory, const nlohmann::json& manifest) {
    write_text(directory / kForcefieldManifestName, manifest.dump(2));
}

void make_forcefield_directory(const fs::path& directory) {
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) throw CgError("failed to create forcefield directory " + quoted(directory), ec.message());
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool is_blank(const std::string& text) { return detail::trim(text).empty(); }

std::string forward_slashes(std::string text) {
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

std::string dest_text(const ForcefieldRequest& request) { return request.dest.value_or(kMartini3DefaultDest); }

}  // namespace

std::vector<std::string> carried_forcefield_files() {
    std::vector<std::string> out;
    for (const char* name : kMartini3Files)
        if (carried_forcefield_file(name)) out.emplace_back(name);
    return out;
}

std::optional<std::string_view> carried_forcefield_file(std::string_view name) {
    for (std::size_t k = 0; k < detail::kEmbeddedForcefieldCount; ++k) {
        const auto& file = detail::kEmbeddedForcefield[k];
        if (name == file.name)
            return std::string_view(reinterpret_cast<const char*>(file.begin), static_cast<std::size_t>(file.end - file.begin));
    }
    return std::nullopt;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw CgError("SHA-256 computation failed");
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int k = 0; k < length; ++k) {
        out.push_back(kHex[digest[k] >> 4]);
        out.push_back(kHex[digest[k] & 15]);
    }
    return out;
}

nlohmann::json file_manifest(const fs::path& root, const std::string& name) {
    return file_entry(name, read_whole(root / name));
}

std::vector<std::string> include_files(const ForcefieldRequest& request) {
    if (!request.include_files.empty()) return request.include_files;
    return {kMartini3DefaultInclude};
}

nlohmann::json manifest_json(const std::string& kind, const std::string& version, const std::string& source,
                             const std::string& root, const std::string& default_include) {
    if (kind != kMartini3Kind) throw CgError("unsupported forcefield kind '" + kind + "'");
    std::vector<std::string> names;
    if (source == "path") names.assign(kMartini3Files.begin(), kMartini3Files.end());
    else names = carried_forcefield_files();
    nlohmann::json files = nlohmann::json::array();
    for (const auto& name : names) files.push_back(file_manifest(root, name));
    return manifest_document(kind, version, source, root, default_include, std::move(files));
}

nlohmann::json bundled_manifest_json(const std::string& kind) {
    if (kind != kMartini3Kind) throw CgError("unsupported bundled forcefield kind '" + kind + "'");
    nlohmann::json files = nlohmann::json::array();
    for (const auto& name : carried_forcefield_files()) files.push_back(file_entry(name, *carried_forcefield_file(name)));
    return manifest_document(kind, kMartini3Version, "bundled", kBundledForcefieldRoot, kMartini3DefaultInclude,
                             std::move(files));
}

void ensure_martini3_files(const fs::path& directory) {
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) throw CgError("Martini3 forcefield directory " + quoted(directory) + " does not exist");
    for (const char* name : kMartini3Files)
        if (!fs::is_regular_file(directory / name, ec))
            throw CgError(std::string("Martini3 forcefield file '") + name + "' is missing from " + quoted(directory));
}

void ensure_include_files(const fs::path& root, const std::vector<std::string>& includes) {
    std::error_code ec;
    for (const auto& include : includes)
        if (!fs::is_regular_file(root / include, ec))
            throw CgError("forcefield include '" + include + "' does not exist under " + quoted(root));
}

fs::path source_root(const ForcefieldRequest& request) {
    if (request.source != "path") throw CgError("unsupported forcefield.source '" + request.source + "'");
    if (!request.path) throw CgError("forcefield.path is required");
    const fs::path root(*request.path);
    ensure_martini3_files(root);
    return root;
}

bool forcefield_path_exists(const ForcefieldRequest& request) {
    if (request.source == "bundled") return request.kind == kMartini3Kind;
    try {
        source_root(request);
        return true;
    } catch (const CgError&) {
        return false;
    }
}

void validate_request_forcefield(const ForcefieldRequest& request) {
    if (request.kind != kMartini3Kind) throw CgError("forcefield.kind must be martini3");
    if (request.source == "bundled") {
        if (request.path) throw CgError("forcefield.path is only accepted when forcefield.source=path");
    } else if (request.source == "path") {
        if (!request.path) throw CgError("forcefield.path is required when forcefield.source=path");
        if (is_blank(*request.path)) throw CgError("forcefield.path must not be empty");
    } else {
        throw CgError("forcefield.source must be bundled or path");
    }
    if (request.materialize != "copy" && request.materialize != "none") throw CgError("forcefield.materialize must be copy or none");
    if (request.source == "bundled" && request.materialize == "none")
        throw CgError("forcefield.materialize=none requires forcefield.source=path");
    if (request.dest) {
        if (is_blank(*request.dest)) throw CgError("forcefield.dest must not be empty");
        if (fs::path(*request.dest).is_absolute()) throw CgError("forcefield.dest must be relative to output.out_dir");
    }
    for (const auto& include : request.include_files) {
        if (is_blank(include)) throw CgError("forcefield.include_files entries must not be empty");
        const fs::path p(include);
        bool escapes = p.is_absolute() || p.has_root_directory();
        for (const auto& part : p)
            if (part == "..") escapes = true;
        if (escapes) throw CgError("forcefield.include_files entries must be relative file paths inside the forcefield directory");
    }
}

void copy_embedded_forcefield_files(const fs::path& directory, bool overwrite) {
    make_forcefield_directory(directory);
    for (const auto& name : carried_forcefield_files()) {
        const fs::path target = directory / name;
        if (!overwrite && path_exists(target))
            throw CgError("forcefield destination " + quoted(target) + " already exists; pass overwrite=true to replace it");
        const std::string_view bytes = *carried_forcefield_file(name);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (out) out.close();
        if (!out) throw CgError("failed to write bundled forcefield file " + quoted(target), std::strerror(errno));
    }
}

nlohmann::json install_bundled_forcefield(const std::string& kind, const fs::path& directory, bool overwrite) {
    if (kind != kMartini3Kind) throw CgError("unsupported bundled forcefield kind '" + kind + "'");
    copy_embedded_forcefield_files(directory, overwrite);
    auto manifest = manifest_json(kind, kMartini3Version, "bundled_install", directory.string(), kMartini3DefaultInclude);
    write_manifest(directory, manifest);
    return manifest;
}

MaterializedForcefield materialize_request_forcefield(const ForcefieldRequest& request, const fs::path& out_dir) {
    validate_request_forcefield(request);
    const auto includes = include_files(request);
    const std::string version = request.version.value_or(kMartini3Version);
    const bool overwrite = request.overwrite.value_or(true);
    std::vector<std::string> include_paths;
    auto relative_includes = [&] {
        for (const auto& include : includes) include_paths.push_back(forward_slashes((fs::path(dest_text(request)) / include).string()));
    };

    if (request.source == "bundled") {
        const fs::path destination = out_dir / dest_text(request);
        copy_embedded_forcefield_files(destination, overwrite);
        ensure_include_files(destination, includes);
        relative_includes();
        const auto manifest = manifest_json(kMartini3Kind, version, "bundled", destination.string(), includes.front());
        write_manifest(destination, manifest);
        return {destination, destination / kForcefieldManifestName, include_paths};
    }

    const fs::path user = source_root(request);
    fs::path working;
    if (request.materialize == "none") {
        for (const auto& include : includes) include_paths.push_back((user / include).string());
        working = user;
    } else {
        working = out_dir / dest_text(request);
        make_forcefield_directory(working);
        for (const char* name : kMartini3Files) {
            const fs::path from = user / name, to = working / name;
            if (!overwrite && path_exists(to))
                throw CgError("forcefield destination " + quoted(to) + " already exists; pass overwrite=true to replace it");
            std::error_code ec;
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (ec) throw CgError("failed to copy forcefield file " + quoted(from) + " to " + quoted(to), ec.message());
        }
        relative_includes();
    }
    ensure_include_files(working, includes);
    {
        std::error_code ec;
        fs::create_directories(out_dir, ec);
        if (ec) throw CgError(out_dir.string() + ": " + ec.message());
    }
    const auto manifest = manifest_json(kMartini3Kind, version, "path", working.string(), includes.front());
    const fs::path manifest_dir = request.materialize == "none" ? out_dir : working;
    write_manifest(manifest_dir, manifest);
    return {working, manifest_dir / kForcefieldManifestName, include_paths};
}

}  // namespace vorn_cg
