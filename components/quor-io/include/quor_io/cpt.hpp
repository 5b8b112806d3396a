#pragma once
// GROMACS checkpoints (.cpt) as one-frame trajectories: the XDR primitives over the xdrfile
// library, the checkpoint header and footer, the reader of positions, velocities, box, time and
// lambda, and a writer of single-frame checkpoints carrying only those. The file holds
// nanometres and nm/ps; inside the system they are ångström and Å/ps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_io/reader.hpp"
#include "quor_io/writer.hpp"

struct XDRFILE;

namespace quor_io {

using quor_core::Row3;

// Owns one open xdrfile file. Reading failures are Parse errors, writing failures Io errors, all
// naming the field by its label.
class XdrHandle {
public:
    // Opens `path` with xdrfile's `mode` ("r" or "w"). Throws TrajError.
    static XdrHandle open(const std::filesystem::path& path, std::string_view mode, std::string_view label);
    XdrHandle(XdrHandle&& other) noexcept;
    XdrHandle& operator=(XdrHandle&& other) noexcept;
    XdrHandle(const XdrHandle&) = delete;
    XdrHandle& operator=(const XdrHandle&) = delete;
    ~XdrHandle();

    std::int32_t read_i32(std::string_view label);
    std::int64_t read_i64(std::string_view label);
    double read_f64(std::string_view label = "time");
    float read_f32(std::string_view label);
    char read_char(std::string_view label);
    // Fill `out` with consecutive items; the message of a failure is that of one item.
    void read_f32s(std::span<float> out, std::string_view label);
    void read_f64s(std::span<double> out, std::string_view label);
    void read_i32s(std::span<std::int32_t> out, std::string_view label);
    unsigned char read_u8(std::string_view label);
    // One XDR string of at most max_len bytes; invalid UTF-8 is replaced by U+FFFD.
    std::string read_header_string(std::size_t max_len, std::string_view label);
    // A 32-bit length (label "<label> length") followed by an XDR string of at most that length.
    std::string read_serializer_string(std::string_view label);

    void write_i32(std::int32_t value, std::string_view label);
    void write_i64(std::int64_t value);
    void write_f64(double value);
    void write_header_string(std::string_view text, std::string_view label);
    void write_f32s(std::span<const float> values, std::string_view label);
    // Hands buffered bytes to the file system. Throws TrajError (Io) "failed to flush {} file".
    void flush(std::string_view label);

    // Size of a file opened for reading: no count read from it can describe more bytes.
    std::uint64_t file_size() const noexcept { return file_size_; }

private:
    XdrHandle() = default;
    XDRFILE* file_ = nullptr;
    std::uint64_t file_size_ = 0;
};

struct CptHeader {
    std::uint64_t n_atoms = 0;
    std::int64_t step = 0;
    double time_ps = 0.0;
    std::int32_t file_version = 0;
    std::int32_t double_precision = -1;
    std::int32_t n_temperature_groups = 0;
    std::int32_t nose_hoover_chain_length = 1;
    std::int32_t n_barostat_chains = 0;
    std::int32_t n_lambda_states = 0;
    std::int32_t integrator = 0;
    std::int32_t simulation_part = 1;
    std::int32_t n_pp_ranks = 0;
    std::array<std::int32_t, 3> dd_cells{};
    std::int32_t n_pme_ranks = 0;
    std::uint32_t state_flags = 0;
    std::uint32_t ekin_flags = 0;
    std::uint32_t energy_history_flags = 0;
    std::uint32_t df_history_flags = 0;
    std::int32_t n_ed_sets = 0;
    std::int32_t swap_state = 0;
    std::uint32_t awh_history_flags = 0;
    std::uint32_t pull_history_flags = 0;
    bool is_modular_simulator = false;
};

struct CptFrame {
    std::vector<Row3> coords;  // ångström
    std::optional<std::vector<Row3>> velocities;  // Å/ps
    std::optional<float> time_ps;
    std::optional<float> lambda;
    std::optional<std::int32_t> fep_state;
    FrameBox box;
    std::int64_t step = 0;
    std::int32_t simulation_part = 1;
};

inline constexpr std::int32_t kCptHeaderMagic = 171817;
inline constexpr std::int32_t kCptFooterMagic = 171819;

// Reads the header at the start of the file. Throws TrajError.
CptHeader read_cpt_header(XdrHandle& handle);
// Reads and checks the footer magic (files of version 2 and above). Throws TrajError.
void read_cpt_footer(XdrHandle& handle, std::int32_t file_version);
// Reads the body that follows the header, then the footer. Throws TrajError.
CptFrame read_cpt_frame(XdrHandle& handle, const CptHeader& header);

class CptReader final : public TrajReader {
public:
    // Reads the whole checkpoint and closes the file. Throws TrajError.
    static std::unique_ptr<CptReader> open(const std::filesystem::path& path);

    std::size_t n_atoms() const override;
    // Always 1.
    std::optional<std::size_t> n_frames_hint() const override;
    // Delivers the one frame once (whatever max_frames is), then 0 until reset.
    std::size_t read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override;
    // Rereads the file; on failure the previous frame and state are kept. Throws TrajError.
    void reset() override;

    const CptFrame& frame() const noexcept { return frame_; }

private:
    CptReader() = default;
    std::filesystem::path path_;
    CptFrame frame_;
    bool delivered_ = false;
};

class CptWriter final : public TrajWriter {
public:
    // Creates (or truncates) the file for a frame of n_atoms atoms. Throws TrajError.
    static std::unique_ptr<CptWriter> create(const std::filesystem::path& path, std::size_t n_atoms);

    // The coordinates, cell, step, time, velocities and lambda.
    void write_frame(const WriterFrame& f) override {
        write_frame(f.coords, f.box, f.step, f.time, f.velocities, f.lambda);
    }
    // Writes the complete checkpoint; a writer takes exactly one frame. Checks happen before
    // anything is written. A frame without time is stamped with its step. Throws TrajError.
    void write_frame(std::span<const Row3> coords, const FrameBox& box, std::uint64_t step,
                     std::optional<float> time, std::optional<std::span<const Row3>> velocities,
                     std::optional<float> lambda);
    void flush() override;

    std::size_t n_atoms() const noexcept { return n_atoms_; }

private:
    explicit CptWriter(XdrHandle handle, std::size_t n_atoms) : handle_(std::move(handle)), n_atoms_(n_atoms) {}
    XdrHandle handle_;
    std::size_t n_atoms_;
    bool written_ = false;
};

}  // namespace quor_io
