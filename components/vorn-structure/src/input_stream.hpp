#pragma once
// A file opened for the core's stream-based parsers, with a large read buffer. Opening failures,
// a directory included, are Io structure errors.

#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>

namespace vorn_structure::textio {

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
