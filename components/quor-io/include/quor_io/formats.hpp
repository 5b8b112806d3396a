#pragma once
// The trajectory readers and writers by format name: the one place that knows which class reads
// and which writes each format, and how every writer takes a frame.
//
// Names are matched exactly (callers trim and lower-case them). Readers: dcd, xtc, trr, tng, h5md,
// gro, g96 (also "gromos96"), cpt, pdb (also "pdbqt"), xyz, netcdf (AMBER NetCDF trajectories and
// restarts) and mdcrd (AMBER ASCII, which needs the system's atom count). Writers: the same but
// pdb, pdbqt, xyz and mdcrd. A caller that accepts fewer names, or answers an unknown one in its own words, checks the
// name against its own list before it asks here.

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

namespace quor_io {

struct ReaderOptions {
    // DCD only: the factor applied to every length read (coordinates and cell).
    float dcd_length_scale = 1.0f;
    // mdcrd only: the atom count of the system the file belongs to (the file does not say it).
    std::size_t mdcrd_atoms = 0;
    // mdcrd only: the cell angles (degrees) of the system's topology; the file's box lines hold the
    // edges alone, which without these are a rectangular box.
    std::optional<std::array<float, 3>> mdcrd_cell_angles;
};

// Whether `format` names a reader.
bool has_reader(std::string_view format);
// Every name that has a reader, or a writer, in the registry's order (aliases included).
std::vector<std::string_view> reader_formats();
std::vector<std::string_view> writer_formats();
// Opens `path` with the reader of `format`. Throws std::runtime_error "unknown reader format: {}"
// for a name without one, and TrajError from the reader.
std::unique_ptr<TrajReader> open_reader(std::string_view format, const std::filesystem::path& path,
                                        const ReaderOptions& options = {});

// One frame handed to a writer. A format keeps what it can hold and drops the rest silently: DCD
// holds coordinates and cell (and in its header the time step of evenly spaced times); XTC adds
// step and time; GRO and GROMOS96 add velocities; H5MD, TNG and NetCDF velocities and forces
// (NetCDF no step); CPT velocities and lambda; TRR everything.
struct WriterFrame {
    std::span<const quor_core::Row3> coords;
    FrameBox box = FrameBox::none();
    std::uint64_t step = 0;
    std::optional<float> time;
    std::optional<float> lambda;
    std::optional<std::span<const quor_core::Row3>> velocities;
    std::optional<std::span<const quor_core::Row3>> forces;
    // DCD only: the MD step noted for the header's start step and interval (DcdWriter::note_step).
    std::optional<std::int64_t> dcd_noted_step;
};

class TrajWriter {
public:
    virtual ~TrajWriter() = default;
    // Appends one frame. Throws TrajError.
    virtual void write_frame(const WriterFrame& frame) = 0;
    // Hands what is buffered to the file. Throws TrajError.
    virtual void flush() = 0;
};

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
