#include "vorn_common/files.hpp"
#include "vorn_qm/contract.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <unistd.h>

namespace vorn_qm {

namespace {

std::string files_os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Length of the valid UTF-8 sequence starting at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    std::size_t n = 0;
    std::uint32_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b == 0xE0) n = 3, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) n = 3;
    else if (b == 0xED) n = 3, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) n = 3;
    else if (b == 0xF0) n = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) n = 4;
    else if (b == 0xF4) n = 4, hi = 0x8F;
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        const std::uint32_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) return 0;
    }
    return n;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Runs of ASCII eight bytes at a time.
        std::uint64_t word;
        if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
            i += 8;
            continue;
        }
        const std::size_t n = utf8_sequence(s, i);
        if (!n) return false;
        i += n;
    }
    return true;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

void write_stream(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw QmFailure(files_os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string read_text_file(const std::string& path) {
    // A device or a FIFO is never opened: one would be read for ever, the other blocks.
    struct stat before {};
    if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode))
        throw QmFailure(path + " is not a regular file");
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw QmFailure(files_os_error_text(errno));
    std::string text;
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw QmFailure(files_os_error_text(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!valid_utf8(text)) throw QmFailure("stream did not contain valid UTF-8");
    return text;
}

void write_text_file(const std::string& path, const std::string& text) {
    // A path ending in a folder name ("/", "/..", a link to "../new/") would be written under
    // another name.
    if (auto problem = vorn_common::output_name_problem(path)) throw QmFailure(*problem);
    // A device or pipe (/dev/null, /dev/stdout, a FIFO) is written in place, never replaced.
    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    // A link loop names no file at all: writing "through" it would replace one of its links.
    if (!exists && errno == ELOOP) throw QmFailure(path + ": " + files_os_error_text(ELOOP));
    // A process's open file (/dev/stdout to a file) is appended to, as the process's own writes
    // are: replacing it would cut the file off from the process and lose what it holds.
    const bool open_file = vorn_common::reaches_open_file(path);
    if (open_file || (exists && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode))) {
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | (open_file ? O_APPEND : 0)));
        if (fd.get() < 0) throw QmFailure(path + ": " + files_os_error_text(errno));
        try {
            write_stream(fd.get(), text);
        } catch (const QmFailure& e) {
            throw QmFailure(path + ": " + e.what());
        }
        return;
    }
    // Written beside the target and renamed over it, so that a failed write leaves nothing. A link
    // is written through: the file it names is replaced and the link stays.
    std::error_code link_error;
    const std::filesystem::path target =
        std::filesystem::is_symlink(path, link_error) ? vorn_common::output_target(path) : std::filesystem::path(path);
    // A target whose name is near the longest a folder holds keeps only the start of it.
    std::string name = std::string(".").append(target.filename().string());
    constexpr std::string_view suffix = ".XXXXXX";
    if (name.size() + suffix.size() > NAME_MAX) name.resize(NAME_MAX - suffix.size());
    name.append(suffix);
    std::string temp = target.parent_path().empty() ? name : (target.parent_path() / name).string();
    // Every failure names the file asked for.
    FileDescriptor fd(::mkstemp(temp.data()));
    if (fd.get() < 0) throw QmFailure(path + ": " + files_os_error_text(errno));
    auto fail = [&](int code) {
        ::unlink(temp.c_str());
        throw QmFailure(path + ": " + files_os_error_text(code));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd.get(), 0666 & ~mask);
    if (::close(fd.release()) != 0) fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) fail(errno);
}

}  // namespace vorn_qm
