#pragma once
// Shared by the readers and writers built on the xdrfile library (XTC, TRR): the names of the
// library's return codes, the texts that report them, turning a path into the NUL-terminated
// text the library takes, the owned file handle, and boxes to and from the files' nm matrices.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "format_support.hpp"
#include "quor_core/frame.hpp"
#include "quor_core/text_scan.hpp"
#include "quor_core/unit_cell.hpp"
#include "xdrfile.h"

namespace quor_io::xdr {

struct FileCloser {
    void operator()(XDRFILE* xd) const {
        if (xd) xdrfile_close(xd);
    }
};
// An open xdrfile file, closed when the handle goes away.
using FileHandle = std::unique_ptr<XDRFILE, FileCloser>;

// The box of a file's 3x3 matrix in nm (rows are box vectors), in Å: orthorhombic when every
// off-diagonal entry is below 1e-5 Å, triclinic otherwise.
// A zero matrix, as GROMACS writes a frame without a box, is no box.
inline quor_core::FrameBox box_from_nm_matrix(const float m[3][3]) {
    using detail::kNmToAngstrom;
    bool diagonal = true;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (r != c && !(std::abs(kNmToAngstrom * m[r][c]) < 1e-5f)) diagonal = false;
    if (diagonal) {
        return quor_core::box_or_none(quor_core::FrameBox::orthorhombic(
            kNmToAngstrom * m[0][0], kNmToAngstrom * m[1][1], kNmToAngstrom * m[2][2]));
    }
    quor_core::Mat3f rows{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) rows[r][c] = kNmToAngstrom * m[r][c];
    return quor_core::FrameBox::triclinic(rows);
}

// A box as the files' nm matrix (all zero without a box).
inline void box_to_nm_matrix(const quor_core::FrameBox& box, float (&m)[3][3]) {
    using detail::kAngstromToNm;
    for (auto& row : m)
        for (float& v : row) v = 0.0f;
    if (box.kind == quor_core::FrameBox::Kind::Orthorhombic) {
        for (int k = 0; k < 3; ++k) m[k][k] = kAngstromToNm * box.lengths[k];
    } else if (box.kind == quor_core::FrameBox::Kind::Triclinic) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) m[r][c] = kAngstromToNm * box.matrix[r][c];
    }
}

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

// A write or flush of `path` that the library reports failed: the call's message and the file,
// then the system's reason where the failed write left one in `err` (errno, cleared before the
// call): "Error while writing trajectory: C API returned error code Exdr3dx in "<path>": No space
// left on device".
inline std::string write_failed(std::string_view task, int code, std::string_view path, int err);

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

inline std::string write_failed(std::string_view task, int code, std::string_view path, int err) {
    std::string message = call_failed(task, code) + " in " + quoted(path);
    if (err != 0) message += std::string(": ") + std::strerror(err);
    return message;
}

}  // namespace quor_io::xdr
