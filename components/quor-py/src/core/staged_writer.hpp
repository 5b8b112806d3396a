#pragma once
// A trajectory writer of the format registry whose file is filled under a scratch name beside its
// target and put in place only once everything written so far has reached the disk: a write that
// fails part-way (a full disk, a limit on file size) leaves an earlier file at the target whole,
// and its error names the target.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quor_io/formats.hpp"
#include "vorn_common/files.hpp"

namespace quor_py {

class StagedTrajWriter {
public:
    // Stages `target` (folders on its way are made, as for the tools' outputs) and opens the
    // writer of `format` on the scratch file. Throws TrajError naming the target.
    StagedTrajWriter(std::string_view format, const std::filesystem::path& target, std::size_t n_atoms,
                     const quor_io::WriterOptions& options = {});
    StagedTrajWriter(const StagedTrajWriter&) = delete;
    StagedTrajWriter& operator=(const StagedTrajWriter&) = delete;
    // Without `close`, nothing is put in place: the scratch file is removed.
    ~StagedTrajWriter();

    void write_frame(const quor_io::WriterFrame& frame);
    // Hands every frame written to the file; the first flush puts the file at its target, where
    // later frames go on being appended. After a refused frame it is refused too.
    void flush();
    // Flushes, closes the file and puts it in place. A writer that failed earlier, or one that
    // refused a frame (before or after others were taken), is dropped without a word (its error was
    // raised once); the earlier file stays as it was, unless a flush had put the file there.
    void close();
    // A frame refused before it reached the writer (by the caller's checks of its arrays): as for a
    // frame the writer refuses, nothing more is written and close() keeps the earlier file.
    void refuse_frame() noexcept { refused_ = true; }

    bool is_open() const noexcept { return writer_ != nullptr; }
    bool failed() const noexcept { return failure_.has_value(); }
    const std::filesystem::path& target() const noexcept { return target_; }

private:
    template <class F>
    void guarded(F&& step);
    // After a refused frame: the error that says nothing more is written.
    void refuse_after_refusal() const;

    vorn_common::StagedOutputs staged_;
    std::filesystem::path target_;
    std::filesystem::path scratch_;
    std::unique_ptr<quor_io::TrajWriter> writer_;
    bool placed_ = false;
    std::optional<std::string> failure_;
    bool refused_ = false;  // a frame was refused: the file would lack it
};

// A scratch file staged in `staged` beside `target`, whose folder must exist. Throws TrajError
// (Io) naming the target, or FileError.
std::filesystem::path stage_beside(vorn_common::StagedOutputs& staged, const std::filesystem::path& target);

// A TrajError, StructureError or FileError met while writing `target` from the scratch file
// `scratch`, rethrown as a TrajError whose message names the target and never the scratch file; a
// failure of the file system or a format library is an Io error. Call inside a catch block.
[[noreturn]] void rethrow_write_error(const std::filesystem::path& scratch, const std::filesystem::path& target);

}  // namespace quor_py
