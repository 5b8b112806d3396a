#pragma once
// The trajectory formats as data: by name or file extension, the class that reads and the class
// that writes each format, and what each can do.
//
// Names are matched exactly (callers trim and lower-case them). Readers: dcd, xtc, gro, g96 (also
// "gromos96"), cpt, h5md, tng, trr, pdb, pdbqt, netcdf (AMBER NetCDF trajectories and restarts),
// mdcrd (AMBER ASCII, which needs the system's atom count) and xyz. Writers: the same but pdb,
// pdbqt, mdcrd and xyz. A caller that accepts fewer names, or answers an unknown one in its own
// words, checks the name against its own list before it asks here.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_io/reader.hpp"
#include "quor_io/writer.hpp"

namespace quor_io {

struct ReaderOptions {
    // DCD only: the factor applied to every length read (coordinates and cell).
    float dcd_length_scale = 1.0f;
    // mdcrd only: the atom count of the system the file belongs to (the file does not say it).
    std::size_t mdcrd_atoms = 0;
    // mdcrd only: the cell angles (degrees) of the system's topology; the file's box lines hold the
    // edges alone, which without these are a rectangular box.
    std::optional<std::array<float, 3>> mdcrd_cell_angles = std::nullopt;
};

// What a format's reader hands a frame builder that wishes it (beyond coordinates), and what it
// offers beyond the chunk reads. A capability a file may lack (a GRO file without velocities) says
// what the reader delivers where the file holds it; a format without it never delivers it.
struct ReadCaps {
    bool box = false, time = false, step = false, velocities = false, forces = false, lambda = false;
    // n_frames_hint answers before anything is read (DCD: where the header counts its frames), and
    // gzip- or bzip2-compressed files are read (the text formats' line reader; the rest refuse them).
    bool frame_count = false, compressed_input = false;
    // read_chunk_into_coords3 and its selected form, the form with cells and times, and position
    // with seek_position.
    bool flat = false, flat_with_cells = false, position = false;
    // The file does not say its atom count: the reader takes the system's (ReaderOptions).
    bool needs_atom_count = false;
};

// What a format's writer keeps of a WriterFrame beyond coordinates and cell; it drops the rest
// silently, so a caller that takes velocities, forces or lambda from a user refuses those the format
// cannot hold (the module's trajectory writer does).
struct WriteCaps {
    bool step = false, time = false, velocities = false, forces = false, lambda = false;
};

using ReaderOpener = std::unique_ptr<TrajReader> (*)(const std::filesystem::path&, const ReaderOptions&);
struct WriterOptions;
using WriterCreator = std::unique_ptr<TrajWriter> (*)(const std::filesystem::path&, std::size_t,
                                                      const WriterOptions&);

// One format of the registry: its names, the file extensions that name it, its reader and writer
// (either may be absent) and what each can do.
struct Format {
    std::string_view name;
    // Further names the reader and writer are found by (open_reader, create_writer).
    std::span<const std::string_view> aliases = {};
    // The extensions a file of the format bears (lower case, without the dot), in the order the
    // module lists them, and others read as the format but not listed (older names, a restart's).
    std::span<const std::string_view> extensions = {};
    std::span<const std::string_view> unlisted_extensions = {};
    // Whether the module offers the format as a trajectory (XYZ files are structures there; its
    // reader serves the tools).
    bool offered = true;
    ReaderOpener open = nullptr;
    ReadCaps read = {};
    WriterCreator create = nullptr;
    WriteCaps write = {};

    bool has_extension(std::string_view ext) const;
};

// Every format, in the registry's order.
std::span<const Format> formats();
// The format of a name or alias; null for none.
const Format* find_format(std::string_view name);
// The format a file extension (lower case, without the dot) names, listed or not; null for none.
const Format* format_by_extension(std::string_view extension);

// Whether `format` names a reader.
bool has_reader(std::string_view format);
// Every name that has a reader, or a writer, in the registry's order (aliases included).
std::vector<std::string_view> reader_formats();
std::vector<std::string_view> writer_formats();
// Opens `path` with the reader of `format`. Throws std::runtime_error "unknown reader format: {}"
// for a name without one, and TrajError from the reader.
std::unique_ptr<TrajReader> open_reader(std::string_view format, const std::filesystem::path& path,
                                        const ReaderOptions& options = {});

struct WriterOptions {
    // DCD only: the frame count announced in the header (0 when unknown).
    std::size_t dcd_frames = 0;
    // NetCDF only: double precision, and the HDF5-based layout (else single precision, 64-bit offset).
    bool netcdf_double = false;
    bool netcdf_hdf5 = false;
};

// Whether `format` names a writer.
bool has_writer(std::string_view format);
// Creates (or truncates) `path` for frames of `n_atoms` atoms in `format`. Throws
// std::runtime_error "unknown writer format: {}" for a name without a writer, and TrajError from
// the writer.
std::unique_ptr<TrajWriter> create_writer(std::string_view format, const std::filesystem::path& path,
                                          std::size_t n_atoms, const WriterOptions& options = {});

}  // namespace quor_io
