// Carried force-field files, their manifest, installation and materialising for a run.

#include "vorn_cg/model/forcefield.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "forcefield_embedded.hpp"
#include "vorn_common/files.hpp"
#include "vorn_common/text_util.hpp"
#include "vorn_cg/error.hpp"

namespace vorn_cg {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLicenseText = "Apache-2.0 for bundled Martini force-field parameter files; see NOTICE.md";
constexpr const char* kUpstreamDescription = "Martini 3 force-field interaction and molecule parameter files";
constexpr const char* kUpstreamRepository = "https://github.com/marrink-lab/martini-forcefields";

std::string forcefield_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// An open file descriptor, closed when the holder goes out of scope.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd_ < 0) return;
        const int saved = errno;  // keep the error of the failed call being reported
        ::close(fd_);
        errno = saved;
    }
    int get() const { return fd_; }
    // Closes now, reporting the error of close(2) as false (with errno set).
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

struct DigestContext {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

std::string hex_of(const unsigned char* digest, unsigned int length) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int k = 0; k < length; ++k) {
        out.push_back(kHex[digest[k] >> 4]);
        out.push_back(kHex[digest[k] & 15]);
    }
    return out;
}

// The length and SHA-256 of the whole file at `path`, read through a small buffer so that a large
// file is hashed as it streams past instead of being held in memory.
std::pair<std::uint64_t, std::string> hash_file(const fs::path& path) {
    auto fail = [&](const char* cause) { throw CgError("failed to read forcefield file " + forcefield_quoted(path), cause); };
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) fail(std::strerror(errno));
    DigestContext digest;
    if (!digest.ctx || EVP_DigestInit_ex(digest.ctx.get(), EVP_sha256(), nullptr) != 1)
        throw CgError("SHA-256 computation failed");
    constexpr std::size_t kChunk = 1 << 16;
    char buffer[kChunk];
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, kChunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(std::strerror(errno));
        }
        if (got == 0) break;
        if (EVP_DigestUpdate(digest.ctx.get(), buffer, static_cast<std::size_t>(got)) != 1)
            throw CgError("SHA-256 computation failed");
        total += static_cast<std::uint64_t>(got);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.ctx.get(), out, &length) != 1) throw CgError("SHA-256 computation failed");
    return {total, hex_of(out, length)};
}

// Writes `bytes` as the whole content of `path`, creating it or replacing what it held: written
// beside it and moved over it, so that a write that fails part-way (a full disk, a file-size
// limit) leaves no cut file and the earlier one as it was. The system's reason on failure.
std::optional<std::string> replace_file_bytes(const fs::path& path, std::string_view bytes) {
    try {
        vorn_common::StagedOutputs staged;
        staged.write(path, bytes);
        staged.commit();
        return std::nullopt;
    } catch (const vorn_common::FileError& e) {
        return e.reason();
    }
}

// Writes `text` to `path` (created or replaced whole); throws the bare file-system error.
void forcefield_write_text(const fs::path& path, std::string_view text) {
    if (const auto reason = replace_file_bytes(path, text)) throw CgError(path.string() + ": " + *reason);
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
    forcefield_write_text(directory / kForcefieldManifestName, manifest.dump(2));
}

void make_forcefield_directory(const fs::path& directory) {
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) throw CgError("failed to create forcefield directory " + forcefield_quoted(directory), ec.message());
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool is_blank(const std::string& text) { return quor_core::trim_ascii(text).empty(); }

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
    return hex_of(digest, length);
}

nlohmann::json file_manifest(const fs::path& root, const std::string& name) {
    auto [bytes, sha256] = hash_file(root / name);
    return {{"bytes", bytes}, {"path", name}, {"sha256", std::move(sha256)}};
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
    if (!fs::is_directory(directory, ec)) throw CgError("Martini3 forcefield directory " + forcefield_quoted(directory) + " does not exist");
    for (const char* name : kMartini3Files)
        if (!fs::is_regular_file(directory / name, ec))
            throw CgError(std::string("Martini3 forcefield file '") + name + "' is missing from " + forcefield_quoted(directory));
}

void ensure_include_files(const fs::path& root, const std::vector<std::string>& includes) {
    std::error_code ec;
    for (const auto& include : includes)
        if (!fs::is_regular_file(root / include, ec))
            throw CgError("forcefield include '" + include + "' does not exist under " + forcefield_quoted(root));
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
            throw CgError("forcefield destination " + forcefield_quoted(target) + " already exists; pass overwrite=true to replace it");
        if (const auto reason = replace_file_bytes(target, *carried_forcefield_file(name)))
            throw CgError("failed to write bundled forcefield file " + forcefield_quoted(target), *reason);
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
                throw CgError("forcefield destination " + forcefield_quoted(to) + " already exists; pass overwrite=true to replace it");
            std::error_code ec;
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (ec) throw CgError("failed to copy forcefield file " + forcefield_quoted(from) + " to " + forcefield_quoted(to), ec.message());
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

std::vector<fs::path> materialized_forcefield_files(const ForcefieldRequest& request, const fs::path& out_dir) {
    if (request.materialize == "none") return {out_dir / kForcefieldManifestName};
    if (request.dest && fs::path(*request.dest).is_absolute()) return {};
    const fs::path destination = out_dir / dest_text(request);
    std::vector<fs::path> out;
    if (request.source == "bundled")
        for (const auto& name : carried_forcefield_files()) out.push_back(destination / name);
    else
        for (const char* name : kMartini3Files) out.push_back(destination / name);
    out.push_back(destination / kForcefieldManifestName);
    return out;
}

}  // namespace vorn_cg
