#include "input_stream.hpp"

#include <cerrno>
#include <system_error>

#include "vorn_structure/error.hpp"

namespace vorn_structure::textio {

InputStream::InputStream(const std::filesystem::path& path) : buffer_(new char[kBufferSize]) {
    stream_.rdbuf()->pubsetbuf(buffer_.get(), kBufferSize);
    errno = 0;
    stream_.open(path, std::ios::in | std::ios::binary);
    if (!stream_.is_open()) throw StructureError::io_errno(errno != 0 ? errno : EIO, path.string());
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw StructureError::io_errno(EISDIR, path.string());
}

}  // namespace vorn_structure::textio
