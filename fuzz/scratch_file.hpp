#pragma once
// Scratch files of the fuzz targets whose readers take a path: the input is written to a file
// named after the process (fuzzing jobs run as separate processes), removed when the target exits.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quor_fuzz {

// The folder for this process's scratch files: $TMPDIR (or /tmp)/quor_fuzz_{pid}.
inline std::filesystem::path scratch_dir() {
    const char* dir = std::getenv("TMPDIR");
    return std::filesystem::path(dir && *dir ? dir : "/tmp") / ("quor_fuzz_" + std::to_string(::getpid()));
}

inline void write_bytes(const std::filesystem::path& path, const char* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
}

// One scratch file per process, removed at exit.
class ScratchFile {
public:
    explicit ScratchFile(const char* ext) : path_(scratch_dir().string() + ext) {}
    ~ScratchFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    const std::filesystem::path& write(const std::uint8_t* data, std::size_t size) {
        write_bytes(path_, reinterpret_cast<const char*>(data), size);
        return path_;
    }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// A scratch folder per process, emptied before each input and removed at exit.
class ScratchDir {
public:
    ScratchDir() : path_(scratch_dir()) {}
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& reset() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        std::filesystem::create_directories(path_ / "ff");
        return path_;
    }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quor_fuzz
