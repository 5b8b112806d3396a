#pragma once
// A file opened for the core's stream-based parsers, with a large read buffer. Opening failures,
// a directory included, are Io structure errors.

#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>

namespace vorn_structure::textio {

// Fails with an Io error "<path> is not a regular file" for a device, a FIFO or a socket; a missing
// file or a directory is left to the opening, which names it.
void refuse_special_file(const std::filesystem::path& path);

class InputStream {
public:
    explicit InputStream(const std::filesystem::path& path);
    std::istream& stream() noexcept { return stream_; }

private:
    static constexpr std::size_t kBufferSize = std::size_t{1} << 20;
    std::unique_ptr<char[]> buffer_;
    std::ifstream stream_;
};

}  // namespace vorn_structure::textio
