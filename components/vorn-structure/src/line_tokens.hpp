#pragma once
// Output shared by the writers of AMBER topology/coordinate files and LAMMPS data files: the fixed
// decimal formats and chunked output. (Their readers scan through the core's text scanning,
// quor_core/text_scan.hpp, and textio::LineInput.)

#include <cstddef>
#include <string>
#include <string_view>

#include "vorn_structure/direct_file.hpp"

namespace vorn_structure::detail {

using vorn_structure::DirectFile;

// Appends the exact value of `v` rounded to `decimals` fixed decimals ("NaN", "inf", "-inf" for
// non-finite values).
void append_fixed(std::string& out, float v, int decimals);
// Appends `v` as d.ddddddddE<exp> (8 decimals, plain exponent), right-aligned in 16 characters.
void append_amber_real(std::string& out, float v);
// Appends `text` right-aligned in `width` characters (never cut).
void append_right(std::string& out, std::string_view text, std::size_t width);

// Collects text and hands it to a DirectFile in large pieces; `flush` must be called at the end.
class ChunkedOutput {
public:
    explicit ChunkedOutput(DirectFile& file) : file_(file) { text_.reserve(kChunk + 256); }
    std::string& text() { return text_; }
    // Writes the collected text once it has grown past one chunk.
    void maybe_flush() {
        if (text_.size() >= kChunk) flush();
    }
    void flush() {
        if (!text_.empty()) file_.write(text_);
        text_.clear();
    }

private:
    static constexpr std::size_t kChunk = 1 << 16;
    DirectFile& file_;
    std::string text_;
};

}  // namespace vorn_structure::detail
