#include "quor_core/compressed_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "quor_core/error.hpp"

namespace quor_core {

std::string_view compression_name(Compression c) noexcept {
    switch (c) {
        case Compression::Gzip: return "gzip";
        case Compression::Bzip2: return "bzip2";
        case Compression::Xz: return "xz";
    }
    return "unknown";
}

std::optional<Compression> compression_of(int fd) noexcept {
    unsigned char magic[6] = {};
    ssize_t got;
    do {
        got = ::pread(fd, magic, sizeof magic, 0);
    } while (got < 0 && errno == EINTR);
    if (got >= 2 && magic[0] == 0x1f && magic[1] == 0x8b) return Compression::Gzip;
    if (got >= 3 && magic[0] == 'B' && magic[1] == 'Z' && magic[2] == 'h') return Compression::Bzip2;
    if (got >= 6 && std::memcmp(magic, "\xfd" "7zXZ\x00", 6) == 0) return Compression::Xz;
    return std::nullopt;
}

std::optional<Compression> compression_of(const std::filesystem::path& path) noexcept {
    const int saved = errno;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        errno = saved;
        return std::nullopt;
    }
    const auto found = compression_of(fd);
    ::close(fd);
    errno = saved;
    return found;
}

bool is_compression_extension(std::string_view extension) noexcept {
    return extension == "gz" || extension == "bz2" || extension == "xz";
}

std::string compressed_file_message(const std::filesystem::path& path, Compression c, std::string_view what) {
    return path.string() + ": the file is " + std::string(compression_name(c)) + "-compressed, not " +
           std::string(what) + "; decompress it first";
}

void refuse_compressed_input(const std::filesystem::path& path, std::string_view what) {
    if (const auto c = compression_of(path))
        throw TrajError::io(compressed_file_message(path, *c, what),
                            std::make_error_code(std::errc::illegal_byte_sequence));
}

GzipInput::GzipInput(int fd, std::string path) : path_(std::move(path)) {
    file_ = ::gzdopen(fd, "rb");
    if (!file_) {
        ::close(fd);
        throw TrajError::io(path_ + ": cannot read the gzip stream");
    }
    ::gzbuffer(file_, 1u << 17);
}

GzipInput::~GzipInput() {
    if (file_) ::gzclose(file_);
}

std::size_t GzipInput::read(char* out, std::size_t n) {
    const unsigned want = static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX));
    const int got = ::gzread(file_, out, want);
    if (got < 0) {
        int code = 0;
        const char* text = ::gzerror(file_, &code);
        if (code == Z_ERRNO) throw TrajError::io_errno(errno != 0 ? errno : EIO);
        throw TrajError::io(path_ + ": damaged gzip stream (" + (text ? text : "zlib error") + ")");
    }
    // A stream cut short ends without its trailer: zlib stops with Z_BUF_ERROR.
    if (got == 0) {
        int code = 0;
        const char* text = ::gzerror(file_, &code);
        if (code != Z_OK && code != Z_STREAM_END)
            throw TrajError::io(path_ + ": damaged or truncated gzip stream (" + (text ? text : "zlib error") + ")");
    }
    return static_cast<std::size_t>(got);
}

GzipStreamBuf::GzipStreamBuf(int fd, std::string path, std::size_t buffer_size)
    : input_(fd, std::move(path)), buffer_(std::max<std::size_t>(buffer_size, 4096)) {
    setg(buffer_.data(), buffer_.data(), buffer_.data());
}

GzipStreamBuf::int_type GzipStreamBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::size_t got = input_.read(buffer_.data(), buffer_.size());
    if (got == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
}

}  // namespace quor_core
