#pragma once
// The one interface through which every trajectory file is written, a frame at a time.

#include <cstdint>
#include <optional>
#include <span>

#include "quor_core/frame.hpp"

namespace quor_io {

// One frame handed to a writer. A format keeps what it can hold and drops the rest silently: DCD
// holds coordinates and cell (and in its header the time step of evenly spaced times); XTC adds
// step and time; GRO and GROMOS96 add velocities; H5MD, TNG and NetCDF velocities and forces
// (NetCDF no step); CPT velocities and lambda; TRR everything. The registry's writer capabilities
// (formats.hpp) say the same per format.
struct WriterFrame {
    std::span<const quor_core::Row3> coords;
    quor_core::FrameBox box = quor_core::FrameBox::none();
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
    // Appends one frame, the fields its format holds. Throws TrajError.
    virtual void write_frame(const WriterFrame& frame) = 0;
    // Hands what is buffered to the file. Throws TrajError.
    virtual void flush() = 0;
};

}  // namespace quor_io
