#pragma once
// The trajectory readers by format name, for the test tools and tests that open files of any
// format. Header-only; include it only where quor_io is linked.

#include <memory>
#include <stdexcept>
#include <string>

#include "quor_io/cpt.hpp"
#include "quor_io/dcd.hpp"
#include "quor_io/gro_traj.hpp"
#include "quor_io/gromos96_traj.hpp"
#include "quor_io/h5md.hpp"
#include "quor_io/pdb_traj.hpp"
#include "quor_io/reader.hpp"
#include "quor_io/tng.hpp"
#include "quor_io/trr.hpp"
#include "quor_io/xtc.hpp"
#include "quor_io/xyz_traj.hpp"

namespace quor_test {

// Opens `path` with the reader of `format` (dcd, xtc, trr, h5md, cpt, gro, pdb, pdbqt, xyz,
// gromos96, tng); throws std::runtime_error for another name and TrajError from the reader.
inline std::unique_ptr<quor_io::TrajReader> open_trajectory(const std::string& format, const std::string& path) {
    if (format == "dcd") return quor_io::DcdReader::open(path);
    if (format == "xtc") return quor_io::XtcReader::open(path);
    if (format == "trr") return quor_io::TrrReader::open(path);
    if (format == "h5md") return quor_io::H5mdReader::open(path);
    if (format == "cpt") return quor_io::CptReader::open(path);
    if (format == "gro") return quor_io::GroTrajReader::open(path);
    if (format == "pdb" || format == "pdbqt") return quor_io::PdbTrajReader::open(path);
    if (format == "xyz") return quor_io::XyzTrajReader::open(path);
    if (format == "gromos96") return quor_io::Gromos96TrajReader::open(path);
    if (format == "tng") return quor_io::TngReader::open(path);
    throw std::runtime_error("unknown reader format: " + format);
}

}  // namespace quor_test
