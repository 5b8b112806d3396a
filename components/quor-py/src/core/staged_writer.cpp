#include "core/staged_writer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "quor_core/error.hpp"
#include "vorn_structure/error.hpp"

using quor_core::TrajError;

namespace quor_py {

namespace {

// `message` with the scratch file shown as the target (nothing put in front).
std::string scratch_as_target(std::string message, const std::filesystem::path& scratch,
                              const std::filesystem::path& target) {
    if (scratch.empty()) return message;
    const std::string staged = vorn_common::shown_path(scratch), shown = vorn_common::shown_path(target);
    for (std::size_t at = message.find(staged); at != std::string::npos; at = message.find(staged, at + shown.size()))
        message.replace(at, staged.size(), shown);
    return message;
}

}  // namespace

std::filesystem::path stage_beside(vorn_common::StagedOutputs& staged, const std::filesystem::path& target) {
    // Staging makes missing folders for the tools' outputs; these writers, as before, do not.
    const std::filesystem::path parent = target.parent_path().empty() ? "." : target.parent_path();
    struct stat st {};
    const int err = ::stat(parent.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (err != 0)
        throw TrajError::io(vorn_common::shown_path(target) + ": " + std::strerror(err),
                            std::error_code(err, std::generic_category()));
    return staged.stage(target);
}

void rethrow_write_error(const std::filesystem::path& scratch, const std::filesystem::path& target) {
    // A refused write names the target in front where it names no file; a frame refused for its
    // values keeps its own words.
    const auto named = [&](std::string message) {
        return vorn_common::staged_write_message(std::move(message), scratch, target);
    };
    const auto kept = [&](std::string message) { return scratch_as_target(std::move(message), scratch, target); };
    try {
        throw;
    } catch (const TrajError& e) {
        // The format libraries report a refused write as a failed call (a "parse" of the
        // library's status): writing is never parsing.
        const TrajError::Kind kind = e.kind() == TrajError::Kind::Parse ? TrajError::Kind::Io : e.kind();
        if (kind == TrajError::Kind::Io)
            throw TrajError::io(named(e.message()), e.io_code() ? e.io_code() : std::make_error_code(std::errc::io_error));
        throw TrajError(kind, kept(e.message()));
    } catch (const vorn_structure::StructureError& e) {
        if (e.kind() == vorn_structure::StructureError::Kind::Io || e.kind() == vorn_structure::StructureError::Kind::Parse)
            throw TrajError::io(named(e.message()));
        throw TrajError::invalid(kept(e.message()));
    } catch (const vorn_common::FileError& e) {
        throw TrajError::io(named(e.what()));
    }
}

StagedTrajWriter::StagedTrajWriter(std::string_view format, const std::filesystem::path& target, std::size_t n_atoms,
                                   const quor_io::WriterOptions& options)
    : target_(target) {
    try {
        scratch_ = stage_beside(staged_, target_);
        writer_ = quor_io::create_writer(format, scratch_, n_atoms, options);
    } catch (const std::exception&) {
        rethrow_write_error(scratch_, target_);
    }
}

StagedTrajWriter::~StagedTrajWriter() {
    // The writer's own clean-up may write once more; it goes to the scratch file, which goes away.
    writer_.reset();
}

template <class F>
void StagedTrajWriter::guarded(F&& step) {
    if (failure_)
        throw TrajError::io(*failure_ + " (an earlier write failed; nothing more is written)");
    if (!writer_)
        throw TrajError::invalid(vorn_common::shown_path(target_) + ": the writer is closed");
    try {
        step();
    } catch (const std::exception&) {
        try {
            rethrow_write_error(scratch_, target_);
        } catch (const TrajError& named) {
            // A frame refused before anything was written (a wrong row count) leaves the writer
            // usable; a write the file system or the format library refused does not.
            if (named.kind() == TrajError::Kind::Io)
                failure_ = std::string(named.what());
            throw;
        }
    }
}

void StagedTrajWriter::refuse_after_refusal() const {
    if (refused_ && !failure_ && writer_)
        throw TrajError::invalid(vorn_common::shown_path(target_) +
                                 ": an earlier frame was refused; nothing more is written and the earlier file is kept");
}

void StagedTrajWriter::write_frame(const quor_io::WriterFrame& frame) {
    refuse_after_refusal();
    try {
        guarded([&] { writer_->write_frame(frame); });
    } catch (const TrajError&) {
        refused_ = true;
        throw;
    }
}

void StagedTrajWriter::flush() {
    // A flush would put the file, without the refused frame, in place of the earlier one.
    refuse_after_refusal();
    guarded([&] {
        writer_->flush();
        if (!placed_) {
            staged_.commit();
            placed_ = true;
        }
    });
}

void StagedTrajWriter::close() {
    // A writer that refused a frame would put a file without it in place of an earlier one.
    if (failure_ || !writer_ || (refused_ && !placed_)) {
        writer_.reset();
        return;
    }
    flush();
    guarded([&] { writer_.reset(); });
}

}  // namespace quor_py
