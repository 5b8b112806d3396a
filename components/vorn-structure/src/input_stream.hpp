#pragma once
// A file opened for the core's stream-based parsers, with a large read buffer. Opening failures,
// a directory included, are Io structure errors.

#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>

#include "quor_core/compressed_input.hpp"

namespace vorn_structure::textio {

// Fails with an Io error "<path> is not a regular file" for a device, a FIFO or a socket; a missing
// file or a directory is left to the opening, which names it.
void refuse_special_file(const std::filesystem::path& path);

// A gzip- or bzip2-compressed file is read as the text it holds; an xz-compressed one is an Io
// error naming it as such.
class InputStream {
public:
    explicit InputStream(const std::filesystem::path& path);
    std::istream& stream() noexcept { return packed_ ? packed_stream_ : stream_; }

private:
    static constexpr std::size_t kBufferSize = std::size_t{1} << 20;
    std::unique_ptr<char[]> buffer_;
    std::ifstream stream_;
    std::unique_ptr<quor_core::DecompressedStreamBuf> packed_;
    std::istream packed_stream_{nullptr};
};

}  // namespace vorn_structure::textio
