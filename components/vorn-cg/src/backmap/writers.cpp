// Single-frame GRO and PDB files of backmapped atoms, in double precision and fixed columns.
// Numbers wrap as GROMACS wraps them and names keep the structure writer's columns, so every
// field stays in place; the file text is built first and then written in one piece.

#include "vorn_cg/backmap/reconstruct.hpp"
#include "vorn_common/files.hpp"
#include "vorn_structure/gro.hpp"
#include "vorn_structure/pdb.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "quor_core/math.hpp"
#include "quor_core/unit_cell.hpp"

namespace vorn_cg::backmap {

namespace {

// The whole UTF-8 characters of `s` that fit in `n` bytes: columns are counted in bytes.
std::string_view column_text(std::string_view s, std::size_t n) {
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

void pad(std::string& out, std::size_t used, std::size_t width) {
    if (used < width) out.append(width - used, ' ');
}

void right(std::string& out, std::string_view text, std::size_t width) {
    pad(out, text.size(), width);
    out += text;
}

void left(std::string& out, std::string_view text, std::size_t width) {
    out += text;
    pad(out, text.size(), width);
}

void integer(std::string& out, std::int64_t value, std::size_t width) { right(out, std::to_string(value), width); }

// Fixed-point with `decimals` digits, correctly rounded, right-justified in `width`.
void fixed(std::string& out, double value, int decimals, std::size_t width) {
    if (std::isnan(value)) return right(out, "NaN", width);
    if (std::isinf(value)) return right(out, value > 0 ? "inf" : "-inf", width);
    char buffer[400];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals).ptr;
    right(out, std::string_view(buffer, static_cast<std::size_t>(end - buffer)), width);
}

// Written as every output is (through a link, into folders not made yet); the error names the file.
void write_whole_file(const std::filesystem::path& path, const std::string& text) {
    try {
        vorn_common::write_output_file(path, text);
    } catch (const vorn_common::FileError& e) {
        throw CgError(e.what());
    }
}

}  // namespace

std::string gro_text(const std::vector<Vec3>& positions, const std::vector<BackmapAtomMetadata>& atoms,
                     const std::optional<Box>& box) {
    const std::size_t n = std::min(positions.size(), atoms.size());
    std::string out;
    out.reserve(64 + 45 * n);
    out += "vorn-cg backmap\n";
    out += std::to_string(n);
    out += '\n';
    for (std::size_t i = 0; i < n; ++i) {
        const BackmapAtomMetadata& a = atoms[i];
        integer(out, vorn_structure::gro_written_resid(a.residue_id), 5);
        left(out, column_text(a.residue_name, 5), 5);
        right(out, column_text(a.name, 5), 5);
        integer(out, static_cast<std::int64_t>((i + 1) % 100000), 5);
        for (int k = 0; k < 3; ++k) fixed(out, positions[i][k] * 0.1, 3, 8);
        out += '\n';
    }
    if (!box) {
        for (int k = 0; k < 3; ++k) fixed(out, 0.0, 5, 10);
    } else {
        const Box& b = *box;
        for (int k = 0; k < 3; ++k) fixed(out, b[k][k] * 0.1, 5, 10);
        const double rest[6] = {b[0][1], b[0][2], b[1][0], b[1][2], b[2][0], b[2][1]};
        bool skewed = false;
        for (const double v : rest) skewed = skewed || !(std::fabs(v) <= 1e-12);
        if (skewed)
            for (const double v : rest) fixed(out, v * 0.1, 5, 10);
    }
    out += '\n';
    return out;
}

std::string pdb_text(const std::vector<Vec3>& positions, const std::vector<BackmapAtomMetadata>& atoms,
                     const std::optional<Box>& box) {
    const std::size_t n = std::min(positions.size(), atoms.size());
    std::string out;
    out.reserve(128 + 79 * n);
    if (box) {
        const Box& b = *box;
        out += "CRYST1";
        const auto cell = quor_core::cell_of_vectors(b);
        for (int k = 0; k < 6; ++k) fixed(out, cell[k], k < 3 ? 3 : 2, k < 3 ? 9 : 7);
        out += " P 1           1\n";
    }
    for (std::size_t i = 0; i < n; ++i) {
        const BackmapAtomMetadata& a = atoms[i];
        const std::string_view fitted = column_text(a.chain, 1);
        const std::string_view chain = fitted.empty() ? std::string_view("A") : fitted;
        vorn_structure::append_pdb_atom_line(out, static_cast<std::int64_t>(i + 1), a.name, a.residue_name, chain,
                                             a.residue_id, positions[i], a.element);
    }
    out += "END\n";
    return out;
}

void write_gro(const std::filesystem::path& path, const std::vector<Vec3>& positions,
               const std::vector<BackmapAtomMetadata>& atoms, const std::optional<Box>& box) {
    write_whole_file(path, gro_text(positions, atoms, box));
}

void write_pdb(const std::filesystem::path& path, const std::vector<Vec3>& positions,
               const std::vector<BackmapAtomMetadata>& atoms, const std::optional<Box>& box) {
    write_whole_file(path, pdb_text(positions, atoms, box));
}

}  // namespace vorn_cg::backmap
