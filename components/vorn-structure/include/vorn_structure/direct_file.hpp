#pragma once
// A file created (or truncated) for writing and written straight through with POSIX writes: an
// interrupted write is retried, a write that accepts no bytes fails with "failed to write whole
// buffer". Every failure throws StructureError (Io) naming the file; bytes already written stay in the file.

#include <string>
#include <string_view>

namespace vorn_structure {

class DirectFile {
public:
    explicit DirectFile(const std::string& path);
    ~DirectFile();
    DirectFile(const DirectFile&) = delete;
    DirectFile& operator=(const DirectFile&) = delete;

    void write(std::string_view bytes);
    void close() noexcept;

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace vorn_structure
