#pragma once
// H5MD trajectories (molecular data on HDF5): a reader of the particle group `system` and a writer
// that appends one frame per call. Inside the system lengths are ångström, times picoseconds,
// velocities ångström per picosecond and forces kJ mol⁻¹ nm⁻¹; the file's `unit` attributes decide
// the factors when reading, and the writer declares nanometre units.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_io/reader.hpp"
#include "quor_io/writer.hpp"

namespace quor_io {

using quor_core::Row3;

class H5mdReader final : public TrajReader {
public:
    // Opens the file read-only with its position, time, box, velocity and force datasets.
    // Throws TrajError.
    static std::unique_ptr<H5mdReader> open(const std::filesystem::path& path);
    ~H5mdReader() override;
    H5mdReader(const H5mdReader&) = delete;
    H5mdReader& operator=(const H5mdReader&) = delete;

    std::size_t n_atoms() const override;
    std::optional<std::size_t> n_frames_hint() const override;
    std::size_t read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override;
    // Moves the cursor; never fails and reads nothing.
    std::size_t skip_frames(std::size_t n) override;

    // Index of the next frame to deliver. Setting it to 0 rewinds the reader.
    std::size_t cursor() const noexcept;
    void set_cursor(std::size_t frame) noexcept;
    // Back to the first frame.
    void reset() override { set_cursor(0); }
    const std::filesystem::path& path() const noexcept;

    struct State;

private:
    explicit H5mdReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class H5mdWriter final : public TrajWriter {
public:
    // Creates (or truncates) the file and its complete layout for n_atoms atoms. Throws TrajError.
    static std::unique_ptr<H5mdWriter> create(const std::filesystem::path& path, std::size_t n_atoms);
    ~H5mdWriter();
    H5mdWriter(const H5mdWriter&) = delete;
    H5mdWriter& operator=(const H5mdWriter&) = delete;

    // The coordinates, cell, step, time, velocities and forces.
    void write_frame(const WriterFrame& f) override {
        write_frame(f.coords, f.box, f.step, f.time, f.velocities, f.forces);
    }
    // Appends one frame (ångström, ps, Å/ps, kJ mol⁻¹ nm⁻¹). A frame without time is stamped with
    // its step. Row-count and step checks happen before anything is written.
    void write_frame(std::span<const Row3> coords, const FrameBox& box, std::uint64_t step,
                     std::optional<float> time, std::optional<std::span<const Row3>> velocities,
                     std::optional<std::span<const Row3>> forces);
    void flush() override;

    std::size_t n_atoms() const noexcept;
    std::size_t frames_written() const noexcept;

    struct State;

private:
    explicit H5mdWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Unit handling of the reader, exposed for direct use and testing.
// Lower-cases ASCII letters, maps "Å" to "a" and "ångström" to "angstrom", and collapses Unicode
// white space to single spaces with none at the ends.
std::string normalize_unit(std::string_view text);
// Factors from unit texts (normalised first) to internal units; absent for texts outside each table.
std::optional<float> parse_length_scale_to_angstrom(std::string_view unit);
std::optional<float> parse_time_scale_to_ps(std::string_view unit);
std::optional<float> parse_velocity_scale_to_angstrom_per_ps(std::string_view unit);
std::optional<float> parse_force_scale_to_native(std::string_view unit);

}  // namespace quor_io
