#pragma once
// Compressed input files: which compression a file's first bytes show, the words that name a
// file no reader takes compressed, and gzip (zlib) and bzip2 (libbz2) streams for the text readers,
// which read such a file as the file it holds, as the peers' text readers do.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace quor_core {

enum class Compression { Gzip, Bzip2, Xz };

// "gzip", "bzip2", "xz".
std::string_view compression_name(Compression c) noexcept;
// The compression the first bytes of the open file `fd` show (read at offset 0, the file position
// left alone), or nothing.
std::optional<Compression> compression_of(int fd) noexcept;
// The same for `path`; nothing for a file that cannot be opened.
std::optional<Compression> compression_of(const std::filesystem::path& path) noexcept;
// Whether `extension` (lower case, without its dot) is a compressor's: "gz", "bz2" or "xz". A file
// named so has the format of the extension before it, as the peers name files ("x.pdb.xz" is a
// PDB file); its reader then sees the compression.
bool is_compression_extension(std::string_view extension) noexcept;
// "<path>: the file is <name>-compressed, not <what>; decompress it first".
std::string compressed_file_message(const std::filesystem::path& path, Compression c, std::string_view what = "text");
// Throws TrajError (Io) with `compressed_file_message` when `path` is compressed by anything:
// for the readers of binary formats, which take no compressed file.
void refuse_compressed_input(const std::filesystem::path& path, std::string_view what);

// The bytes a compressed file holds, read from a file descriptor the input takes over (and
// closes). A damaged or cut stream is a TrajError (Io) naming the file.
class DecompressedInput {
public:
    virtual ~DecompressedInput() = default;
    // Up to `n` bytes; 0 at the end.
    virtual std::size_t read(char* out, std::size_t n) = 0;
};

// The input of `fd`, compressed by `c`, for the text readers: gzip (zlib) and bzip2 (libbz2)
// streams, several one after another included, as gzip and bzip2 themselves read them; nothing
// for xz, which no reader takes.
std::unique_ptr<DecompressedInput> open_decompressed(int fd, std::string path, Compression c);

// A read-only stream buffer over a compressed file, for the stream-based parsers.
class DecompressedStreamBuf : public std::streambuf {
public:
    DecompressedStreamBuf(std::unique_ptr<DecompressedInput> input, std::size_t buffer_size = std::size_t{1} << 20);

protected:
    int_type underflow() override;

private:
    std::unique_ptr<DecompressedInput> input_;
    std::vector<char> buffer_;
};

}  // namespace quor_core
