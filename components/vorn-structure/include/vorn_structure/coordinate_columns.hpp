#pragma once
// Coordinates against the fixed columns of the files a tool writes: a value the columns cannot
// hold would push the rest of its line out of place, so a tool refuses it where it reads it,
// naming the file and the line that holds it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_structure/records.hpp"

namespace vorn_structure {

// The coordinates that one output holds: `low` to `high` in its own unit, which is the ångström
// times `scale`.
struct CoordinateColumns {
    std::string_view holder;  // "the PDB columns": what cannot hold a value outside
    std::string_view unit;    // "A", "nm"
    float scale;
    float low;
    float high;
};
inline constexpr CoordinateColumns kPdbColumns{"the PDB columns", "A", 1.0f, -999.999f, 9999.999f};
inline constexpr CoordinateColumns kGroColumns{"the GRO columns", "nm", 0.1f, -999.999f, 9999.999f};

// The 1-based line of the `index`-th atom (from 0) of a structure file as `read_molecule` reads it
// with `format` (else the path's extension): GRO (atom lines follow the title and the count), PDB,
// PDBQT and PQR (the ATOM and HETATM lines of the first model), XYZ (after the count and the
// comment). Nothing for other formats, or a file that can no longer be read.
std::optional<std::uint64_t> atom_line(const std::filesystem::path& path, const std::optional<std::string>& format,
                                       std::size_t index);

// An atom whose coordinate the columns cannot hold: the line of the file that holds it (where
// known) and what is wrong with it.
struct ColumnFault {
    std::optional<std::uint64_t> line;
    std::string what;  // "atom <i> (<name>) has x coordinate <v> <unit>, which <holder> cannot hold (<low> to <high> <unit>)"
    // "<file> line <n>: <what>", or "<file>: <what>" where the line is not known; `file` as the
    // message is to show it.
    std::string message(std::string_view file) const {
        return std::string(file) + (line ? " line " + std::to_string(*line) : std::string()) + ": " + what;
    }
};

// What is wrong with the `axis`-th coordinate (0 for x) `value`, in the unit of `columns`, of the
// `index`-th atom (from 0) named `name`, when `columns` cannot hold it ("atom <i> (<name>) has x
// coordinate ..."); nothing when they can. A value that is not a number is left to the checks of
// finite coordinates. `decimals` is the number of decimals the writer rounds to (0: none).
std::optional<std::string> coordinate_fault(std::size_t index, std::string_view name, int axis, double value,
                                            const CoordinateColumns& columns, int decimals = 0);

// The first atom of `molecule`, read from `path` with `format`, with a finite coordinate outside
// `columns`, or nothing.
std::optional<ColumnFault> coordinate_beyond_columns(const std::filesystem::path& path, const std::optional<std::string>& format,
                                                     const MoleculeData& molecule, const CoordinateColumns& columns);

}  // namespace vorn_structure
