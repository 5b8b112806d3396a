/*
 * Turns a field path such as `a.b[0].c` into a JSON pointer, gathering characters into a token
 * that "." and "[" end; blank text gives no pointer, and text already starting with "/" is only
 * trimmed.
 */
#include "vorn_common/agent/problem.hpp"
#include "quor_core/text_scan.hpp"

namespace vorn_common::agent {

std::optional<std::string> json_pointer(std::string_view text) {
    const std::string_view trimmed = quor_core::trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.front() == '/') return std::string(trimmed);
    std::string out;
    std::string current;
    auto flush = [&] {
        // Empty tokens are dropped: in `a[0].b` the "." after "]" finds nothing gathered and must
        // add no token.
        if (!current.empty()) append_pointer_token(out, current);
        current.clear();
    };
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        if (c == '.') {
            flush();
        } else if (c == '[') {
            flush();
            const std::size_t close = trimmed.find(']', i + 1);
            // An unclosed "[" takes the rest of the text, so `a[3` gives the tokens `a` and `3`.
            const std::size_t end = close == std::string_view::npos ? trimmed.size() : close;
            const std::string_view content = trimmed.substr(i + 1, end - i - 1);
            if (!content.empty()) append_pointer_token(out, content);
            i = close == std::string_view::npos ? trimmed.size() : close;
        } else {
            current += c;
        }
    }
    flush();
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace vorn_common::agent
