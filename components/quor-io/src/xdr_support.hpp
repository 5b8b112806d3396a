#pragma once
// Shared by the readers and writers built on the xdrfile library (XTC, TRR): the names of the
// library's return codes, the texts that report them, and turning a path into the NUL-terminated
// text the library takes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quor_core/text_scan.hpp"

namespace quor_io::xdr {

// The library's end-of-file code.
inline constexpr int kEndOfFile = 11;

// "ExdrHeader", ... for the library's codes 0 to 13, "UnmatchedCode(<code>)" otherwise.
inline std::string code_name(int code) {
    static constexpr std::string_view names[] = {
        "ExdrOk",    "ExdrHeader", "ExdrString",    "ExdrDouble",    "ExdrInt",          "ExdrFloat", "ExdrUint",
        "Exdr3dx",   "ExdrClose",  "ExdrMagic",     "ExdrNoMem",     "ExdrEndOfFile",    "ExdrFileNotFound",
        "ExdrNr"};
    if (code >= 0 && code < static_cast<int>(std::size(names))) return std::string(names[code]);
    return "UnmatchedCode(" + std::to_string(code) + ")";
}

// "Error while <task>: C API returned error code <name>".
inline std::string call_failed(std::string_view task, int code) {
    return "Error while " + std::string(task) + ": C API returned error code " + code_name(code);
}

// "cannot convert <what> value <value> to <target> while <task>".
inline std::string conversion_failed(std::string_view what, std::string_view task, std::int64_t value,
                                     std::string_view target) {
    return "cannot convert " + std::string(what) + " value " + std::to_string(value) + " to " +
           std::string(target) + " while " + std::string(task);
}

enum class PathProblem { None, NotUtf8, InteriorNul };

inline PathProblem check_path(const std::string& s) {
    if (s.find('\0') != std::string::npos) return PathProblem::InteriorNul;
    if (!quor_core::valid_utf8(s)) return PathProblem::NotUtf8;
    return PathProblem::None;
}

// The path in double quotes with quotes, backslashes and control characters escaped.
inline std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace quor_io::xdr
