#pragma once
// The trajectory readers by format name, for the test tools and tests that open files of any
// format. Header-only; include it only where quor_io is linked.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quor_io/formats.hpp"
#include "quor_io/reader.hpp"

namespace quor_test {

// The names the tools take (GROMOS96 by its long name only).
inline constexpr std::string_view kReaderFormats[] = {"dcd", "xtc", "trr", "h5md",     "cpt", "gro",   "pdb",
                                                      "pdbqt", "xyz", "gromos96", "tng", "netcdf"};

// Opens `path` with the reader of `format` (dcd, xtc, trr, h5md, cpt, gro, pdb, pdbqt, xyz,
// gromos96, tng, netcdf); throws std::runtime_error for another name and TrajError from the reader.
inline std::unique_ptr<quor_io::TrajReader> open_trajectory(const std::string& format, const std::string& path) {
    if (std::find(std::begin(kReaderFormats), std::end(kReaderFormats), format) == std::end(kReaderFormats))
        throw std::runtime_error("unknown reader format: " + format);
    return quor_io::open_reader(format, path);
}

}  // namespace quor_test
