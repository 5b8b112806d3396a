/*
 * Writes bytes straight to a file descriptor and keeps no buffer, so each write is at least one
 * system call unless it is empty; opening and writing throw on failure, closing does not.
 */
#include "vorn_structure/direct_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vorn_structure/error.hpp"

namespace vorn_structure {

DirectFile::DirectFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw StructureError::io_errno(errno, path);
}

DirectFile::~DirectFile() { close(); }

void DirectFile::write(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // The kernel may take part of the bytes: with 4 of 10 taken, the loop goes on with 6.
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw StructureError::io_errno(errno, path_);
        }
        if (n == 0) throw StructureError::io(path_ + ": failed to write whole buffer", std::make_error_code(std::errc::io_error));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void DirectFile::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second close, such as the destructor's, do nothing.
        fd_ = -1;
    }
}

}  // namespace vorn_structure
