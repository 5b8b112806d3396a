// Format tokens of paths and format names, and automatic trajectory opening by token.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <array>
#include <string_view>
#include <vector>

#include "run/py_convert.hpp"
#include "core/bindings.hpp"
#include "quor_io/formats.hpp"
#include "core/py_core.hpp"
#include "quor_core/ascii_text.hpp"
#include "quor_core/compressed_input.hpp"

namespace nb = nanobind;

namespace quor_py {

namespace {
// Turns a path and an optional format name into a lower-case token, then checks that token against
// the format table or the fixed list of structure formats below. An explicit name wins over the
// path's extension, and both resolve functions start from that one rule, raising ValueError for a
// token they do not take. Opening a trajectory resolves the token first and passes it to
// open_checked with options drawn from the system. The Python entry points put their path through
// file_path before any of this.
constexpr std::array<std::string_view, 3> kSystemTokens = {"pdb", "pdbqt", "gro"};

// The separator goes in once the text holds something, so {"pdb", "gro"} gives "pdb, gro" and an
// empty span gives an empty string.
std::string joined(std::span<const std::string_view> tokens) {
    std::string text;
    for (std::string_view t : tokens)
        text += (text.empty() ? "" : ", ") + std::string(t);
    return text;
}

}  // namespace

// Lists the extensions in the order of the format table, keeping a format only if it is offered
// and has the function for the direction asked: create for writers, open for readers.
std::vector<std::string_view> offered_tokens(bool writers) {
    std::vector<std::string_view> tokens;
    for (const quor_io::Format& f : quor_io::formats())
        if (f.offered && (writers ? f.create != nullptr : f.open != nullptr))
            tokens.insert(tokens.end(), f.extensions.begin(), f.extensions.end());
    return tokens;
}

// The list is built on the first call and kept for the life of the process, which is what keeps
// the returned span valid.
std::span<const std::string_view> trajectory_reader_tokens() {
    static const std::vector<std::string_view> tokens = offered_tokens(false);
    return tokens;
}

// Null stands both for an extension the table does not know and for a format it knows but does not
// offer, so callers need one test.
const quor_io::Format* offered_format(std::string_view token) {
    const quor_io::Format* f = quor_io::format_by_extension(token);
    return f && f->offered ? f : nullptr;
}

std::string trim_lower(std::string_view text) { return quor_core::ascii_lower(quor_core::trim_ascii(text)); }

std::string path_extension_lower(const std::string& path) {
    std::string_view p(path);
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    // The dot is looked for in the last path component alone: "/runs.v2/out.XTC" gives "xtc",
    // while "/runs.v2/out" gives an empty string and not "v2/out".
    const std::size_t slash = p.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name == "..")
        return {};
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden file and not an extension, so ".xtc" has none.
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return quor_core::ascii_lower(name.substr(dot + 1));
}

// A format that is blank after trimming counts as not given, and the path decides.
std::string path_format_token(const std::string& path, const std::optional<std::string>& format) {
    if (format) {
        std::string token = trim_lower(*format);
        if (!token.empty())
            return token;
    }
    // "x.pdb.gz" is a PDB file, as the peers take it; the reader sees the compression.
    std::string ext = path_extension_lower(path);
    if (quor_core::is_compression_extension(ext)) {
        // Cuts the extension and its dot: "x.pdb.gz" has 8 characters, 8 - 2 - 1 leaves "x.pdb",
        // whose extension is "pdb". With nothing inside, as in "x.gz", the compression extension
        // itself is returned.
        const std::string inner = path_extension_lower(path.substr(0, path.size() - ext.size() - 1));
        if (!inner.empty())
            return inner;
    }
    return ext;
}

std::string resolve_trajectory_format_token(const std::string& path, const std::optional<std::string>& format) {
    const std::string token = path_format_token(path, format);
    // Returns the table's name for the format and not the token given, so the extensions of one
    // format all resolve alike.
    if (const quor_io::Format* f = offered_format(token); f && f->open)
        return std::string(f->name);
    throw nb::value_error(("unsupported trajectory format '" + token + "'; expected one of: " +
                           joined(trajectory_reader_tokens()))
                              .c_str());
}

std::string resolve_system_format_token(const std::string& path, const std::optional<std::string>& format) {
    std::string token = path_format_token(path, format);
    for (auto t : kSystemTokens)
        if (token == t)
            return token;
    // The message spells the tokens out by hand, so it has to change together with kSystemTokens.
    throw nb::value_error("system.format must be pdb, pdbqt, gro");
}

PyTrajectory open_trajectory_auto(const std::string& path, const quor_core::System& system,
                                  const std::optional<std::string>& format, std::optional<float> length_scale) {
    const std::string token = resolve_trajectory_format_token(path, format);
    // The options are filled in whatever the token is. An mdcrd file stores neither its atom count
    // nor its cell angles, so both come from the system; a missing length scale means 1.0.
    return open_checked(token, path, system,
                        {.dcd_length_scale = length_scale.value_or(1.0f),
                         .mdcrd_atoms = system.n_atoms(),
                         .mdcrd_cell_angles = system.cell_angles()});
}

void register_formats(nb::module_& m) {
    m.def(
        "open_trajectory_auto",
        [](const std::string& path, const PySystem& system, std::optional<std::string> format,
           std::optional<float> length_scale) {
            const std::string file = file_path(path, "path");
            return open_trajectory_auto(file, system.inner, format, length_scale);
        },
        nb::arg("path"), nb::arg("system"), nb::arg("format") = nb::none(), nb::arg("length_scale") = nb::none());
    m.def(
        "resolve_trajectory_format",
        [](const std::string& path, std::optional<std::string> format) {
            return resolve_trajectory_format_token(file_path(path, "path"), format);
        },
        nb::arg("path"), nb::arg("format") = nb::none());
    set_text_signature(m, "open_trajectory_auto", "open_trajectory_auto(path, system, format=None, length_scale=None)");
    set_text_signature(m, "resolve_trajectory_format", "resolve_trajectory_format(path, format=None)");
}

}  // namespace quor_py
