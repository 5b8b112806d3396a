#pragma once
// Shared pieces of the contract targets: the process works inside its own scratch folder, so that
// the relative paths a request names (inputs read, outputs checked) resolve there, and an input
// can be cut into a request and the file it reads.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "scratch_file.hpp"
#include "vorn_common/json_text.hpp"

namespace quor_fuzz {

// Creates this process's scratch folder, makes it the working directory and points TMPDIR at it;
// the folder is removed when the target exits. Call once per input (only the first call acts).
inline const std::filesystem::path& enter_scratch_dir() {
    static const ScratchDir dir;
    static const bool entered = [] {
        std::error_code ec;
        std::filesystem::create_directories(dir.path(), ec);
        std::filesystem::current_path(dir.path());
        ::setenv("TMPDIR", dir.path().c_str(), 1);
        return true;
    }();
    (void)entered;
    return dir.path();
}

// The input cut at its first line "@@": the text before it and the text after it (empty when there
// is no such line).
inline std::pair<std::string_view, std::string_view> split_at_marker(std::string_view text) {
    constexpr std::string_view marker = "\n@@\n";
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return {text, {}};
    return {text.substr(0, at), text.substr(at + marker.size())};
}

// A document as the Python functions hand it on: written as the compact text the module parses
// into Python objects. A document that cannot be written is a fault (Python would see an exception
// in place of the answer).
inline void render(const nlohmann::json& document) {
    std::string text;
    vorn_common::append_compact_json_text(text, document);
}

}  // namespace quor_fuzz
