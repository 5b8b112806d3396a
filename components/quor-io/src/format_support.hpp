#pragma once
// Small pieces shared by the trajectory formats: the nanometre/ångström factors of the GROMACS
// formats, the atom-count check of the writers, and the reuse of a validated atom selection.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_io/reader.hpp"

namespace quor_io::detail {

inline constexpr float kNmToAngstrom = 10.0f;
inline constexpr float kAngstromToNm = 0.1f;

// The Io error of a file that could not be opened: "{path}: {the system's text for errnum}".
inline quor_core::TrajError file_error(int errnum, const std::string& path) {
    return quor_core::TrajError(std::error_code(errnum, std::generic_category()), path + ": " + std::strerror(errnum));
}

// A reader's error naming its file: "{path}: {message}" unless the message names it already; the
// kind (and an Io error's system error) is kept.
inline quor_core::TrajError naming_file(const quor_core::TrajError& e, const std::string& path) {
    if (path.empty() || e.message().find(path) != std::string::npos) return e;
    std::string message = path + ": " + e.message();
    if (e.kind() == quor_core::TrajError::Kind::Io) return quor_core::TrajError(e.io_code(), std::move(message));
    return quor_core::TrajError(e.kind(), std::move(message));
}

// Runs one call of a reader; its TrajError comes out naming the file (`naming_file`).
template <class F>
decltype(auto) naming_errors(const std::string& path, F&& call) {
    try {
        return call();
    } catch (const quor_core::TrajError& e) {
        throw naming_file(e, path);
    }
}

// `path` made absolute against the working directory of now; `path` itself when that fails.
inline std::filesystem::path absolute_or_given(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p;
}

// The frames a chunk of at most `max_frames` (taken as at least one) reads from frame `cursor` on,
// of `n_frames`: none past the end.
inline std::size_t chunk_frame_count(std::size_t cursor, std::size_t n_frames, std::size_t max_frames) noexcept {
    return cursor >= n_frames ? 0 : std::min(std::max<std::size_t>(max_frames, 1), n_frames - cursor);
}

// The Mismatch error "{what} atom count {got} does not match writer atom count {want}" when the
// counts differ.
inline void check_writer_atom_count(const char* what, std::size_t got, std::size_t want) {
    if (got != want) {
        throw quor_core::TrajError::mismatch(std::string(what) + " atom count " + std::to_string(got) +
                                             " does not match writer atom count " + std::to_string(want));
    }
}

// The same check over a frame's coordinates (named `what` in the message) and the velocities and
// forces it brings.
inline void check_writer_atom_counts(const char* what, std::span<const quor_core::Row3> coords,
                                     const std::optional<std::span<const quor_core::Row3>>& velocities,
                                     const std::optional<std::span<const quor_core::Row3>>& forces,
                                     std::size_t want) {
    check_writer_atom_count(what, coords.size(), want);
    if (velocities) check_writer_atom_count("velocity", velocities->size(), want);
    if (forces) check_writer_atom_count("force", forces->size(), want);
}

// The Invalid error "{path}: frame {frame}: {field} value '{v}' is not a finite number" for the
// first of `values` (a frame's cell, as the format stores it) that is not finite: a writer refuses
// the cell that its reader, or another program's, cannot take back, in the words of the readers
// that refuse it.
inline void check_finite_cell(const std::string& path, std::size_t frame, std::string_view field,
                              std::span<const double> values) {
    for (const double v : values) {
        if (std::isfinite(v)) continue;
        const char* text = std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf";
        throw quor_core::TrajError::invalid(path + ": frame " + std::to_string(frame) + ": " + std::string(field) +
                                            " value '" + text + "' is not a finite number");
    }
}

// The atom indices of the selection read last, validated once and kept while the same selection
// comes back chunk after chunk.
class SelectionCache {
public:
    // The indices of `selection` (Mismatch error for an index not below n_atoms).
    const std::vector<std::size_t>& indices(std::span<const std::uint32_t> selection, std::size_t n_atoms) {
        if (selection.size() != selection_.size() || !std::equal(selection.begin(), selection.end(), selection_.begin())) {
            indices_ = validate_and_materialize_selection(selection, n_atoms);
            selection_.assign(selection.begin(), selection.end());
        }
        return indices_;
    }

private:
    std::vector<std::uint32_t> selection_;
    std::vector<std::size_t> indices_;
};

}  // namespace quor_io::detail
