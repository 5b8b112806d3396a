/*
 * Recognises gzip, bzip2 and xz files by their first bytes, and either refuses them with a message
 * or reads gzip and bzip2 as plain bytes. open_decompressed picks a reader that takes over the
 * descriptor, and DecompressedStreamBuf puts that reader behind a standard stream buffer. A reader
 * signals the end of the data by returning 0, while damage and truncation come out as exceptions,
 * so that a cut file is not taken for a short one.
 */
#include "quor_core/compressed_input.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <algorithm>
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
    // pread at offset 0 leaves the descriptor's own position alone, so later reads are not shifted
    // by the probe. A descriptor that cannot seek, such as a pipe, makes pread fail and counts as
    // not compressed.
    do {
        got = ::pread(fd, magic, sizeof magic, 0);
    } while (got < 0 && errno == EINTR);
    if (got >= 2 && magic[0] == 0x1f && magic[1] == 0x8b) return Compression::Gzip;
    if (got >= 3 && magic[0] == 'B' && magic[1] == 'Z' && magic[2] == 'h') return Compression::Bzip2;
    // The signature ends in a zero byte and magic starts out zero-filled, so without the length
    // check a file holding just the first five bytes would match.
    if (got >= 6 && std::memcmp(magic, "\xfd" "7zXZ\x00", 6) == 0) return Compression::Xz;
    return std::nullopt;
}

std::optional<Compression> compression_of(const std::filesystem::path& path) noexcept {
    const int saved = errno;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. errno is put
    // back on both ways out, so that probing a file does not disturb an error the caller still has
    // to report.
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
    // A file that cannot be opened or read passes without an exception; only a recognised
    // signature is refused.
    if (const auto c = compression_of(path))
        throw TrajError::io(compressed_file_message(path, *c, what),
                            std::make_error_code(std::errc::illegal_byte_sequence));
}

namespace {

// zlib's reading of a gzip file, concatenated members included.
class GzipInput final : public DecompressedInput {
public:
    GzipInput(int fd, std::string path) : path_(std::move(path)) {
        // gzdopen takes over fd only if it succeeds, and gzclose then closes it. On failure fd is
        // closed here, as the destructor does not run for an object whose constructor threw.
        file_ = ::gzdopen(fd, "rb");
        if (!file_) {
            ::close(fd);
            throw TrajError::io(path_ + ": cannot read the gzip stream");
        }
        ::gzbuffer(file_, 1u << 17);
    }
    ~GzipInput() override {
        if (file_) ::gzclose(file_);
    }
    GzipInput(const GzipInput&) = delete;
    GzipInput& operator=(const GzipInput&) = delete;

    std::size_t read(char* out, std::size_t n) override {
        // gzread takes an unsigned length but returns an int, so larger requests are cut to
        // INT_MAX and the caller may get fewer bytes than it asked for.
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

private:
    gzFile file_ = nullptr;
    std::string path_;
};

// libbz2's decompression of the file's bytes: one stream after another until the file ends, as
// bzip2 -d reads them (pbzip2 writes a stream per block); a file that ends inside a stream is cut.
class Bzip2Input final : public DecompressedInput {
public:
    Bzip2Input(int fd, std::string path) : fd_(fd), path_(std::move(path)), in_(std::size_t{1} << 17) {
        // A throw from start leaves the destructor unrun, so the descriptor has to be closed here.
        try {
            start();
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }
    ~Bzip2Input() override {
        if (open_) BZ2_bzDecompressEnd(&stream_);
        ::close(fd_);
    }
    Bzip2Input(const Bzip2Input&) = delete;
    Bzip2Input& operator=(const Bzip2Input&) = delete;

    // Keeps going across stream boundaries until out is full, and returns less than n only when
    // the file ends between two streams.
    std::size_t read(char* out, std::size_t n) override {
        std::size_t done = 0;
        while (done < n) {
            if (!open_) {
                // Between streams: another one follows unless the file has ended.
                if (stream_.avail_in == 0 && !fill()) return done;
                start();
            }
            // Input has run out inside a stream, so the end of the file here means that it was
            // cut. An empty file ends up here too, since the constructor has already opened a
            // stream.
            if (stream_.avail_in == 0 && !ended_ && !fill())
                throw TrajError::io(path_ + ": truncated bzip2 stream");
            const unsigned want = static_cast<unsigned>(std::min<std::size_t>(n - done, UINT_MAX));
            stream_.next_out = out + done;
            stream_.avail_out = want;
            const int status = BZ2_bzDecompress(&stream_);
            // Counted before status is looked at, because the call that reports BZ_STREAM_END can
            // also deliver the stream's last bytes.
            done += want - stream_.avail_out;
            if (status == BZ_STREAM_END) {
                BZ2_bzDecompressEnd(&stream_);
                open_ = false;
            } else if (status != BZ_OK) {
                throw TrajError::io(path_ + ": damaged bzip2 stream (libbz2 error " + std::to_string(status) + ")");
            } else if (want == stream_.avail_out && stream_.avail_in == 0 && ended_) {
                throw TrajError::io(path_ + ": truncated bzip2 stream");
            }
        }
        return done;
    }

private:
    void start() {
        // The buffer may already hold the start of the next stream, so unread input is carried
        // over the reset. The zeroed allocator fields make libbz2 use malloc and free.
        char* next = stream_.next_in;
        const unsigned left = stream_.avail_in;
        stream_ = bz_stream{};
        stream_.next_in = next;
        stream_.avail_in = left;
        if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw TrajError::io(path_ + ": cannot read the bzip2 stream");
        open_ = true;
    }
    // More of the file's bytes; false at its end.
    bool fill() {
        for (;;) {
            const ssize_t got = ::read(fd_, in_.data(), in_.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw TrajError::io_errno(errno);
            if (got == 0) {
                ended_ = true;
                return false;
            }
            stream_.next_in = in_.data();
            stream_.avail_in = static_cast<unsigned>(got);
            return true;
        }
    }

    int fd_;
    std::string path_;
    std::vector<char> in_;
    bz_stream stream_{};
    bool open_ = false;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<DecompressedInput> open_decompressed(int fd, std::string path, Compression c) {
    switch (c) {
        case Compression::Gzip: return std::make_unique<GzipInput>(fd, std::move(path));
        case Compression::Bzip2: return std::make_unique<Bzip2Input>(fd, std::move(path));
        // There is no reader for xz: the result is null and fd stays open, still the caller's to
        // close.
        case Compression::Xz: break;
    }
    return nullptr;
}

DecompressedStreamBuf::DecompressedStreamBuf(std::unique_ptr<DecompressedInput> input, std::size_t buffer_size)
    : input_(std::move(input)), buffer_(std::max<std::size_t>(buffer_size, 4096)) {
    setg(buffer_.data(), buffer_.data(), buffer_.data());
}

DecompressedStreamBuf::int_type DecompressedStreamBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::size_t got = input_->read(buffer_.data(), buffer_.size());
    if (got == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    // to_int_type keeps a 0xff byte apart from eof.
    return traits_type::to_int_type(*gptr());
}

}  // namespace quor_core
