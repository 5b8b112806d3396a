#pragma once
// The files a tool reads and writes. Inputs are read only when they are regular files (a device
// or a FIFO is refused before it is opened) and only up to a budget; outputs are checked before
// the first write, and refused where they name one of the tool's inputs. Every message names the
// file; the tools put the request field in front of it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>
#include <string_view>

namespace vorn_common {

// The most a JSON document that a tool reads (a request, a manifest, a plan, a bundle) may hold.
inline constexpr std::uint64_t json_document_budget = std::uint64_t{256} << 20;  // 256 MiB

// A file that cannot be read or written. what() is the message itself, which names the file;
// `reason` is the system's error text alone ("No such file or directory") where the system gave
// one, for documents whose messages put it after a field's name, and the message otherwise.
class FileError : public std::runtime_error {
public:
    FileError(std::string path, const std::string& message, std::string reason = {})
        : std::runtime_error(message), path_(std::move(path)), reason_(reason.empty() ? message : std::move(reason)) {}
    const std::string& path() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

// Why `path` cannot be read as an input, or nothing: "<path>: No such file or directory",
// "<path>: Is a directory", "<path> is not a regular file" (a device, a FIFO, a socket; links are
// followed),
// "<path>: Permission denied". Nothing is opened.
std::optional<std::string> input_file_problem(const std::filesystem::path& path);

// The whole content of the regular file `path`, read only when it holds at most `budget` bytes
// ("<path> is larger than the budget of <n> bytes"). Throws FileError with the messages of
// `input_file_problem` and for faults met while reading. A FIFO is never opened.
std::string read_input_file(const std::filesystem::path& path, std::uint64_t budget = json_document_budget);

// A file path as a request names it: the request field (a JSON pointer or a dotted path, as
// the contract writes them) and the path.
struct NamedFile {
    std::string field;
    std::filesystem::path path;
};

// `path` as messages show it: bytes that are not UTF-8 written as "\xNN", so that a message naming
// any path is text.
std::string shown_path(const std::filesystem::path& path);

// The message of a write that failed while the output `target` was staged in `scratch`: every
// mention of the scratch file shown as the target, and the target's name put in front where the
// message names no file ("<target>: No space left on device").
std::string staged_write_message(std::string message, const std::filesystem::path& scratch, const std::filesystem::path& target);

// The file that writing to `path` reaches, as an absolute path free of links: every link on the
// way followed (one whose target is missing too), and ".." taken as the kernel takes it, after a
// link from the folder the link names, after a folder not there yet from the folder above it (as
// it will be once the folder is made).
std::filesystem::path output_target(const std::filesystem::path& path);

// Whether `a` and `b` are one file: by the file-system identity of their `output_target`s where
// those exist (links, "..", other spellings and hard links all count), by the `output_target`s
// themselves otherwise, so that a link to a file not there yet names that file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The first output that names one of the inputs, as "output `<field>` names the same file as
// input `<field>` (<path>); an output may not overwrite an input", or nothing. Empty paths are
// passed over.
std::optional<std::string> output_overwriting_input(std::span<const NamedFile> outputs,
                                                    std::span<const NamedFile> inputs);

// The first output that names the same file as an earlier output, by the identity rule of
// `same_file`, as "output `<field>` names the same file as output `<field>` (<path>); every output
// must be a file of its own", or nothing. Empty paths are passed over.
std::optional<std::string> output_naming_output(std::span<const NamedFile> outputs);

// Why `path` names a folder rather than a file, or nothing: it ends in "/", "/." or "/.." ("<path>
// ends in "/.."; an output names a file, not a folder"), or the last link on its way has a text
// that ends so ("<path>: the link <link> names a folder ("../new/"); an output names a file, not
// a folder"). Writing such a path would make a file of another name, or none.
std::optional<std::string> output_name_problem(const std::filesystem::path& path);

// Whether writing to `path` reaches a process's open file through a link of /proc (/dev/stdout,
// /proc/self/fd/1): a pipe, a terminal, or a file that a new file put at its name would cut off
// from the process writing to it.
bool reaches_open_file(const std::filesystem::path& path);

// Why `path` cannot be written, or nothing; nothing is created. The path must name a file
// (`output_name_problem`). What stands at its `output_target` must be a regular file this process
// may write, reached through no open-file link of /proc (/dev/stdout), and every existing folder
// that takes a new entry (the file's own, whether the file is there or not, since an output is
// staged beside it, or the nearest existing folder above folders still to be made) one this
// process may write into: "<path> is a directory", "<path> is not a regular file" (a device, a FIFO, a socket, a
// process's open file), "<path>: <system error>" (a link loop, a name too long), "<path>:
// <part> is not a directory" (a file on the way), "<path>: <folder> is not writable".
std::optional<std::string> output_location_problem(const std::filesystem::path& path);

// Makes the folders that writing to `path` passes through and that are not there yet: those of
// its `output_target`, and those a link's text or the path goes through before a "..", so that
// the path, and every link on it, reaches the file once it is written. Throws FileError naming
// the path.
void make_output_folders(const std::filesystem::path& path);

// Makes the folder `folder` names, as `make_output_folders` makes those above an output (a link
// to a folder not made yet makes that folder). Throws FileError naming the folder.
void make_output_folder(const std::filesystem::path& folder);

// Why `path` cannot be a folder a run works in, or nothing: "<path> is not a directory" when
// something other than a directory is there (links are followed), "<path>: <part> is not a
// directory" below such a thing. A path not there yet is left to whoever makes the folder.
std::optional<std::string> directory_problem(const std::filesystem::path& path);

// The first fault of a request's files, in this order: an input that is not a readable regular
// file, an output that names an input, an output that names an earlier output, an output that
// cannot be written. `field` is the request field to report it under (the output's, for an output
// naming an input or another output); `message` names the file, and both fields where an output
// names an input or another output. Empty paths are passed over.
struct FileProblem {
    enum class Kind { Input, OutputNamesInput, OutputNamesOutput, OutputLocation };
    // Whether the message already names the field (an output naming an input or another output).
    bool names_fields() const noexcept { return kind == Kind::OutputNamesInput || kind == Kind::OutputNamesOutput; }
    Kind kind = Kind::Input;
    std::string field;
    std::string message;
};
std::optional<FileProblem> request_files_problem(std::span<const NamedFile> inputs, std::span<const NamedFile> outputs);

// Appends `path` as the input `field` when it is given and names something that exists: a missing
// input is left to the reader that opens it, which names it in its own error.
void add_existing_input(std::vector<NamedFile>& files, std::string field, const std::optional<std::string>& path);

// Writes `content` to `path` as one staged output (see `StagedOutputs`), making missing parent
// folders; throws FileError naming the path. Inside an `OutputRunScope` the file is staged among
// the run's outputs and put in place with them.
void write_output_file(const std::filesystem::path& path, std::string_view content);

// The outputs of one run, each written first to a scratch file beside its target and put in
// place only when every one has been written, so that a write failing part-way (a full disk, a
// folder that refuses) leaves no output of the run behind and no earlier file replaced. A scratch
// file is created under a fresh hidden name ("." + the target's name + a unique suffix +
// ".partial") that never names an existing file. Scratch files not committed are removed when the
// object goes away. A target that is a link is written through it: the scratch file sits beside
// the file the link names (`output_target`) and replaces that file, and the link stays. Only a
// regular file is ever replaced: a target that `output_location_problem` refuses is refused when
// it is staged, and one that is not a regular file again before the first file is put in place.
class StagedOutputs {
public:
    StagedOutputs() = default;
    StagedOutputs(const StagedOutputs&) = delete;
    StagedOutputs& operator=(const StagedOutputs&) = delete;
    ~StagedOutputs();

    // A new, empty scratch file for `target` (missing parent folders are made), to be written by
    // the caller; the path to write to is returned. Throws FileError naming the target.
    std::filesystem::path stage(const std::filesystem::path& target);
    // Stages `target` and writes `content` to its scratch file.
    void write(const std::filesystem::path& target, std::string_view content);
    // A writer that chose another name than the scratch file it was given (`scratch`, staged
    // earlier) wrote `written` instead, for the output `target`: that file is moved to a fresh
    // scratch name beside `target` and staged for it, and the earlier scratch file is dropped.
    // Returns the new scratch path. Throws FileError naming the target (`written` is removed then).
    std::filesystem::path retarget(const std::filesystem::path& scratch, const std::filesystem::path& written,
                                   const std::filesystem::path& target);
    // Moves every scratch file onto its target, in the order they were staged, once every target
    // has been found to be a regular file or not there. Throws FileError naming the target.
    void commit();
    // `message` with every scratch file staged here shown as its target (`staged_write_message`):
    // the message of a writer that failed while filling one.
    std::string named(std::string message) const;

private:
    struct Entry {
        std::filesystem::path scratch;
        std::filesystem::path target;    // as the caller named it
        std::filesystem::path resolved;  // the file it reaches
    };
    std::vector<Entry> entries_;
};

// A name for the existing file `file` that is valid UTF-8, for a library that takes no other (the
// XDR trajectory writers): the file's own name, or, where that is not UTF-8 (a scratch file
// beside the file a link names, in a folder whose name is not), the link of an open descriptor of
// it under /proc/self/fd, valid while the object lives. Throws FileError naming the file.
class Utf8FileName {
public:
    explicit Utf8FileName(const std::filesystem::path& file);
    Utf8FileName(const Utf8FileName&) = delete;
    Utf8FileName& operator=(const Utf8FileName&) = delete;
    ~Utf8FileName();
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// The outputs of one run of a tool that writes them from many places: while the scope is open on
// a thread, `write_output_file` (and every writer that asks `scoped_outputs`) stages its file here,
// and `commit` puts them all in place once the run has written the last one. A scope closed
// without `commit` removes what it staged. Scopes nest; a `Pause` writes in place for a while
// (work files that a child process or a later step of the run reads back).
class OutputRunScope {
public:
    OutputRunScope();
    OutputRunScope(const OutputRunScope&) = delete;
    OutputRunScope& operator=(const OutputRunScope&) = delete;
    ~OutputRunScope();
    void commit();
    // `message` with the scratch files of the scope shown as their targets.
    std::string named(std::string message) const { return staged_.named(std::move(message)); }

    class Pause {
    public:
        Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;
        ~Pause();

    private:
        OutputRunScope* paused_;
    };

private:
    friend StagedOutputs* scoped_outputs() noexcept;
    StagedOutputs staged_;
    OutputRunScope* previous_;
};

// The outputs of the scope open on this thread, or null.
StagedOutputs* scoped_outputs() noexcept;

}  // namespace vorn_common
