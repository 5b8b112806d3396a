#pragma once
// What the request's preflight code (request.cpp) and its run (run.cpp) share: the outputs
// stager, the timing and path helpers, and the small readings of a build both make.

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_build/contract.hpp"
#include "vorn_build/polymer/build.hpp"
#include "vorn_build/run/request.hpp"
#include "vorn_common/files.hpp"
#include "vorn_pack/agent/shared_contract.hpp"

namespace vorn_build::run {

namespace fs = std::filesystem;
namespace c = contract;
using vorn_pack::agent::shared_contract::to_error;
using vorn_pack::agent::shared_contract::to_warning;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

inline std::uint64_t ms_since(Clock::time_point since) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns) / 1000000u;
}

// A path as text, bytes that are not UTF-8 replaced.
inline std::string path_text(const fs::path& p) {
    const std::string raw = p.string();
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        const auto ch = static_cast<unsigned char>(raw[i]);
        const std::size_t len = ch < 0x80 ? 1 : (ch >> 5) == 0x6 ? 2 : (ch >> 4) == 0xE ? 3 : (ch >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= raw.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
        out += ok ? raw.substr(i, len) : std::string("\xEF\xBF\xBD");
        i += ok ? len : 1;
    }
    return out;
}

// The outputs of one run, each written to a scratch file beside its target and put in place
// together once the last one is whole (`StagedOutputs`): a run that fails part-way leaves the
// files of an earlier run as they were and none of its own. Until then a target's content is read
// (charges read back, digests) from its scratch file, and errors name the target.
class RunOutputs {
public:
    // The file to write `target` into; the failure names the target under `pointer`.
    std::variant<std::string, ErrorDetail> file(const std::string& target, const std::optional<std::string>& pointer) {
        try {
            std::string scratch = staged_.stage(target).string();
            scratch_[target] = scratch;
            pointer_[target] = pointer;
            return scratch;
        } catch (const vorn_common::FileError& e) {
            return to_error("E_OUTPUT_WRITE", pointer, e.what());
        }
    }
    std::optional<ErrorDetail> write(const std::string& target, const std::string& text, const std::optional<std::string>& pointer) {
        auto scratch = file(target, pointer);
        if (auto* e = std::get_if<ErrorDetail>(&scratch)) return *e;
        const std::string& path = std::get<std::string>(scratch);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (out) out.flush();
        if (!out) return to_error("E_OUTPUT_WRITE", pointer, target + ": " + std::error_code(errno ? errno : EIO, std::generic_category()).message());
        return std::nullopt;
    }
    // A writer given the scratch file `scratch` for `staged_target` wrote `written` instead (a
    // chain the PDB columns cannot hold goes to mmCIF): that file becomes the output `target`.
    std::variant<std::string, ErrorDetail> retarget(const std::string& staged_target, const std::string& written,
                                                    const std::string& target, const std::optional<std::string>& pointer) {
        try {
            std::string moved = staged_.retarget(scratch_.at(staged_target), written, target).string();
            scratch_.erase(staged_target);
            scratch_[target] = moved;
            pointer_[target] = pointer;
            return moved;
        } catch (const vorn_common::FileError& e) {
            return to_error("E_OUTPUT_WRITE", pointer, e.what());
        }
    }
    // Where the content of `target` is now: its scratch file while it is staged.
    std::string current(const std::string& target) const {
        const auto it = scratch_.find(target);
        return it == scratch_.end() ? target : it->second;
    }
    std::optional<std::string> current(const std::optional<std::string>& target) const {
        return target ? std::optional<std::string>(current(*target)) : std::nullopt;
    }
    ArtifactRequest current(ArtifactRequest a) const {
        for (std::string* p : {&a.coordinates, &a.build_manifest, &a.charge_manifest}) *p = current(*p);
        for (std::optional<std::string>* p : {&a.raw_coordinates, &a.inpcrd, &a.topology, &a.topology_graph, &a.ensemble_manifest,
                                              &a.forcefield_ref})
            *p = current(*p);
        return a;
    }
    // A writer's message names the file it wrote: the scratch name is shown as the target's.
    std::string named(std::string message) const {
        for (const auto& [target, scratch] : scratch_)
            for (std::size_t at = message.find(scratch); at != std::string::npos; at = message.find(scratch, at + target.size()))
                message.replace(at, scratch.size(), target);
        return message;
    }
    // Puts every staged file in place; a failure is reported under the field of the file that
    // failed (`pointer` where none is known).
    std::optional<ErrorDetail> commit(const std::optional<std::string>& pointer) {
        try {
            staged_.commit();
            scratch_.clear();
        } catch (const vorn_common::FileError& e) {
            std::optional<std::string> field = pointer;
            for (const auto& [target, at] : pointer_)
                if (at && vorn_common::same_file(target, e.path())) field = at;
            return to_error("E_OUTPUT_WRITE", field, e.what());
        }
        return std::nullopt;
    }

private:
    vorn_common::StagedOutputs staged_;
    std::map<std::string, std::string> scratch_;
    std::map<std::string, std::optional<std::string>> pointer_;  // the request field of each target
};

inline std::string pretty(const Json& value) {
    try {
        return c::tree_pretty_text(value) + "\n";
    } catch (...) {
        return "{}\n";
    }
}

inline std::vector<std::array<float, 3>> positions_of(const polymer::PolymerBuiltArtifact& p) {
    std::vector<std::array<float, 3>> out;
    out.reserve(p.output.atoms.size());
    for (const auto& a : p.output.atoms) out.push_back(a.position);
    return out;
}

inline std::string stereo_mode(const c::BuildRequest& request) {
    const std::string& m = request.target.stereochemistry.mode;
    return m == "inherit" || m.empty() ? std::string("training") : m;
}

}  // namespace vorn_build::run
