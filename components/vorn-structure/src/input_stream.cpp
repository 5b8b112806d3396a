/*
 * Opens a structure file and offers it as one stream, plain or decompressed. The constructor turns
 * special files away first, then opens the path as it is, so that a missing file or a directory
 * gets its own error, and looks for compression last.
 */
#include "input_stream.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "quor_core/error.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure::textio {

void refuse_special_file(const std::filesystem::path& path) {
    // A device or a FIFO is never opened: one would be read for ever, the other blocks.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || status.type() == std::filesystem::file_type::regular || status.type() == std::filesystem::file_type::directory)
        return;
    throw StructureError::io(path.string() + " is not a regular file", std::make_error_code(std::errc::invalid_argument));
}

InputStream::InputStream(const std::filesystem::path& path) : buffer_(new char[kBufferSize]) {
    refuse_special_file(path);
    // Set before open, since a file buffer may ignore it afterwards.
    stream_.rdbuf()->pubsetbuf(buffer_.get(), kBufferSize);
    // Cleared so that a stale value is not reported; EIO stands in if the opening sets none.
    errno = 0;
    stream_.open(path, std::ios::in | std::ios::binary);
    if (!stream_.is_open()) throw StructureError::io_errno(errno != 0 ? errno : EIO, path.string());
    std::error_code ec;
    // On Linux a directory can be opened for reading, so it needs its own test.
    if (std::filesystem::is_directory(path, ec)) throw StructureError::io_errno(EISDIR, path.string());
    const auto compression = quor_core::compression_of(path);
    if (!compression) return;
    if (*compression == quor_core::Compression::Xz)
        throw StructureError::io(quor_core::compressed_file_message(path, *compression),
                                 std::make_error_code(std::errc::illegal_byte_sequence));
    errno = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw StructureError::io_errno(errno != 0 ? errno : EIO, path.string());
    try {
        packed_ = std::make_unique<quor_core::DecompressedStreamBuf>(
            quor_core::open_decompressed(fd, path.string(), *compression));
    } catch (const quor_core::TrajError& e) {
        throw StructureError::io(e.message());
    }
    // Without a buffer the stream has badbit set. Attaching one clears it, which must happen
    // before exceptions() below, or that call would throw at once.
    packed_stream_.rdbuf(packed_.get());
    // A damaged stream is an error, not an early end of the file.
    packed_stream_.exceptions(std::ios::badbit);
}

}  // namespace vorn_structure::textio
