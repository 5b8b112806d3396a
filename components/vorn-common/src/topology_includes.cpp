// Reading GROMACS topologies from disk: the plain expansion of quoted #include lines relative to
// the including file, and the preprocessing that grompp applies (includes found where grompp
// finds them, conditional blocks, defines and macro substitution).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quor_core/compressed_input.hpp"
#include "text_support.hpp"
#include "topology_expansion.hpp"
#include "vorn_common/gromacs_topology.hpp"
#include "vorn_common/process.hpp"

namespace vorn_common {

namespace {

namespace fs = std::filesystem;

// Reads the whole regular file at `path`, at most `limit` bytes; false with `error` set on
// failure. Devices, pipes and other special files are refused before anything is read from them.
bool read_regular_file(const fs::path& path, std::size_t limit, std::string& out, std::string& error,
                       bool& too_large) {
    too_large = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (st.st_size > 0) out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (static_cast<std::size_t>(n) > limit - out.size()) {
                too_large = true;
                return false;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            error = std::strerror(errno);
            return false;
        }
    }
}

// The include name of a "#include "name"" line (comment already cut), if it is one to follow.
std::optional<std::string_view> quoted_include(std::string_view content) {
    constexpr std::string_view kDirective = "#include";
    if (content.substr(0, kDirective.size()) != kDirective) return std::nullopt;
    const std::string_view rest = detail::trim(content.substr(kDirective.size()));
    if (rest.size() < 2 || rest.front() != '"') return std::nullopt;
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return rest.substr(1, close - 1);
}

// Removes the path from the open set when the expansion of its file ends, on every path out.
struct OpenPathGuard {
    TopologyOpenPaths& set;
    TopologyOpenPaths::iterator it;
    ~OpenPathGuard() { set.erase(it); }
};

// What one expansion has used of its limits so far.
struct ExpansionBudget {
    const detail::TopologyExpansionLimits& limits;
    std::size_t files = 0;

    [[noreturn]] void too_large(const fs::path& path) const {
        throw ChargeError("expanded topology exceeds " + std::to_string(limits.max_bytes) + " bytes at '" +
                          path.string() + "'");
    }
};

// Checks the bounds of one more included file, resolves it and marks it open on the include
// chain; returns its canonical path. Fails on a cycle.
TopologyOpenPaths::iterator enter_topology_file(const fs::path& path, TopologyOpenPaths& open_paths,
                                                ExpansionBudget& budget) {
    if (open_paths.size() >= budget.limits.max_depth) {
        throw ChargeError("topology includes nest deeper than " + std::to_string(budget.limits.max_depth) +
                          " files at '" + path.string() + "'");
    }
    if (budget.files >= budget.limits.max_files) {
        throw ChargeError("topology includes read more than " + std::to_string(budget.limits.max_files) +
                          " files at '" + path.string() + "'");
    }
    ++budget.files;
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) throw ChargeError("failed to resolve topology '" + path.string() + "': " + ec.message());
    const auto [it, inserted] = open_paths.insert(canonical);
    if (!inserted) throw ChargeError("topology include cycle detected at '" + path.string() + "'");
    return it;
}

// The UTF-8 text of an entered file, within what the budget leaves beside `used` bytes (the text
// read can only grow the result: line ends are normalised, never added beyond one).
std::string read_topology_text(const fs::path& path, const fs::path& canonical, std::size_t used,
                               ExpansionBudget& budget) {
    std::string text;
    std::string error;
    bool too_large = false;
    const std::size_t room = budget.limits.max_bytes - std::min(used, budget.limits.max_bytes);
    if (!read_regular_file(canonical, room, text, error, too_large)) {
        if (too_large) budget.too_large(path);
        throw ChargeError("failed to read topology '" + canonical.string() + "': " + error);
    }
    if (!quor_core::valid_utf8(text)) {
        // A compressed topology is named as such: includes are read as plain text only.
        if (const auto compression = quor_core::compression_of(canonical))
            throw ChargeError(quor_core::compressed_file_message(canonical, *compression));
        throw ChargeError("failed to read topology '" + canonical.string() + "': stream did not contain valid UTF-8");
    }
    return text;
}

// Appends the expanded text of the file at `path` to `result`.
void expand_into(const fs::path& path, TopologyOpenPaths& open_paths, std::string& result, ExpansionBudget& budget) {
    const OpenPathGuard guard{open_paths, enter_topology_file(path, open_paths, budget)};
    const fs::path& canonical = *guard.it;
    const std::string text = read_topology_text(path, canonical, result.size(), budget);

    fs::path base = canonical.parent_path();
    if (base.empty()) base = ".";

    result.reserve(result.size() + text.size() + 64);
    detail::LineCursor cursor(text);
    std::string_view line;
    while (cursor.next(line)) {
        if (const auto name = quoted_include(detail::strip_comment(line))) {
            expand_into(base / fs::path(std::string(*name)), open_paths, result, budget);
        } else {
            result.append(line);
        }
        result += '\n';
        if (result.size() > budget.limits.max_bytes) budget.too_large(path);
    }
}

// ---- preprocessing as grompp does it

// Where the backslash that continues a line stands: the last character, or the last one before
// nothing but blanks; npos when the line does not continue.
std::size_t continuation_mark(std::string_view line) noexcept {
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    return end > 0 && line[end - 1] == '\\' ? end - 1 : std::string_view::npos;
}

bool is_word_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Folders of GMXLIB, then the installed GROMACS library: where grompp looks for an include that
// is not beside the including file.
std::vector<fs::path> library_folders() {
    std::vector<fs::path> out;
    const auto each_entry = [](const char* list, auto&& use) {
        if (!list) return;
        std::string_view rest(list);
        while (true) {
            const std::size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            if (!entry.empty()) use(fs::path(std::string(entry)));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    };
    each_entry(std::getenv("GMXLIB"), [&](const fs::path& p) { out.push_back(p); });
    std::error_code ec;
    if (const char* data = std::getenv("GMXDATA"); data && *data) {
        out.push_back(fs::path(data) / "top");
        return out;
    }
    // The first GROMACS program on PATH whose installation holds the library; the program's own
    // folder is the one its symbolic links lead to.
    fs::path top;
    const auto gmx = process::search_path({"gmx", "gmx_d", "gmx_mpi", "gmx_mpi_d"}, process::EmptyPathEntry::skipped, [&](const fs::path& exe) {
        const fs::path binary = fs::canonical(exe, ec);
        if (ec || !fs::is_regular_file(binary, ec)) return false;
        top = binary.parent_path().parent_path() / "share" / "gromacs" / "top";
        return fs::is_directory(top, ec);
    });
    if (gmx) out.push_back(top);
    return out;
}

std::string place_in(const std::vector<std::string>& files, PreprocessedTopology::Origin o) {
    std::string out = "line " + std::to_string(o.line);
    if (o.file < files.size() && !files[o.file].empty()) out += " of '" + files[o.file] + "'";
    return out;
}

class Preprocessor {
public:
    Preprocessor(PreprocessedTopology& out, bool keep_lines, ExpansionBudget& budget)
        : out_(out), keep_lines_(keep_lines), budget_(budget) {}

    // The text of file `file` (an index into the result's files); `base` is its folder when
    // includes are followed.
    void feed(std::string_view text, std::uint32_t file, const fs::path* base, TopologyOpenPaths* open_paths) {
        detail::LineCursor cursor(text);
        std::string_view line;
        std::string joined;
        while (cursor.next(line)) {
            // A backslash at the end of a line continues it on the next one, the backslash
            // standing for a blank; the joined line counts as the line it starts on. As grompp
            // reads it, a backslash followed only by blanks continues the line too, but stays in
            // it as a field of its own.
            const std::uint64_t number = cursor.number();
            std::size_t continued = 0;
            if (const std::size_t mark = continuation_mark(line); mark != std::string_view::npos) {
                joined.assign(line);
                std::string_view next;
                for (std::size_t at = mark; at != std::string_view::npos;) {
                    if (at + 1 == joined.size()) {
                        joined.back() = ' ';
                    } else {
                        joined.resize(at + 1);
                        joined += ' ';
                    }
                    if (!cursor.next(next)) break;
                    const std::size_t from = joined.size();
                    joined.append(next);
                    const std::size_t again = continuation_mark(std::string_view(joined).substr(from));
                    at = again == std::string_view::npos ? again : from + again;
                    ++continued;
                    if (joined.size() > budget_.limits.max_bytes) budget_.too_large(out_.files[file]);
                }
                line = joined;
            }
            const std::string_view content = detail::strip_comment(line);
            if (!content.empty() && content.front() == '#') {
                directive(content, line, file, number, base, open_paths);
                if (keep_lines_) emit(line, file, number);
            } else if (!active()) {
                if (keep_lines_) emit("#", file, number);
            } else {
                emit_substituted(line, content, file, number);
            }
            // The text form keeps one line for each input line.
            if (keep_lines_)
                for (std::size_t k = 1; k <= continued; ++k) emit("#", file, number + k);
            if (out_.text.size() > budget_.limits.max_bytes) budget_.too_large(out_.files[file]);
        }
    }

    void finish() const {
        if (branches_.empty()) return;
        const Branch& open = branches_.back();
        fail_at(open.file, open.line, "#ifdef or #ifndef is never closed by #endif");
    }

    // Reads the file at `path` and feeds it.
    void feed_file(const fs::path& path, TopologyOpenPaths& open_paths) {
        const OpenPathGuard guard{open_paths, enter_topology_file(path, open_paths, budget_)};
        const fs::path& canonical = *guard.it;
        const std::string text = read_topology_text(path, canonical, out_.text.size(), budget_);
        const auto file = static_cast<std::uint32_t>(out_.files.size());
        out_.files.push_back(path.string());
        fs::path base = canonical.parent_path();
        if (base.empty()) base = ".";
        feed(text, file, &base, &open_paths);
    }

private:
    struct Branch {
        bool parent_active;
        bool condition;
        bool in_else;
        std::uint32_t file;
        std::uint64_t line;
    };

    bool active() const noexcept { return branches_.empty() || (branches_.back().parent_active && branches_.back().condition != branches_.back().in_else); }

    [[noreturn]] void fail_at(std::uint32_t file, std::uint64_t line, const std::string& what) const {
        throw ChargeError("topology " + place_of(file, line) + ": " + what);
    }

    std::string place_of(std::uint32_t file, std::uint64_t line) const { return place_in(out_.files, {file, line}); }

    // A directive line: `content` without its comment, `line` as written. grompp takes the name of
    // an #ifdef, #ifndef or #undef to be all the rest of the line, comment included, so
    // "#ifdef NAME ; note" tests a name no define makes, and a #define's value to run to the
    // line's end: "#define Q 0.5 ; note" put into a line makes the rest of that line a comment.
    void directive(std::string_view content, std::string_view line, std::uint32_t file, std::uint64_t line_no,
                   const fs::path* base, TopologyOpenPaths* open_paths) {
        // grompp allows blanks between the '#' and the directive's name.
        std::string_view rest = detail::trim(content.substr(1));
        std::size_t n = 0;
        while (n < rest.size() && !detail::is_space(rest[n])) ++n;
        const std::string_view name = rest.substr(0, n);
        rest = detail::trim(rest.substr(n));
        const auto whole_rest = [&] {
            std::string_view raw = detail::trim(line);
            raw = detail::trim(raw.substr(1));
            return std::string(detail::trim(raw.substr(std::min(raw.size(), name.size()))));
        };
        if (name == "ifdef" || name == "ifndef") {
            const std::string key = whole_rest();
            if (key.empty() && active()) fail_at(file, line_no, "#" + std::string(name) + " without a name");
            const bool defined = define_index_.contains(key);
            branches_.push_back({active(), defined == (name == "ifdef"), false, file, line_no});
            return;
        }
        if (name == "else" || name == "endif") {
            if (branches_.empty()) fail_at(file, line_no, "#" + std::string(name) + " without #ifdef or #ifndef");
            if (name == "endif") {
                branches_.pop_back();
            } else if (branches_.back().in_else) {
                fail_at(file, line_no, "second #else of one #ifdef or #ifndef");
            } else {
                branches_.back().in_else = true;
            }
            return;
        }
        if (!active()) return;
        if (name == "define") {
            const std::string_view key = detail::first_field(rest);
            if (key.empty()) fail_at(file, line_no, "#define without a name");
            // The value keeps the comment written after it, so a line it is put into ends there.
            const std::string written = whole_rest();
            define(std::string(key), std::string(detail::trim(std::string_view(written).substr(key.size()))));
        } else if (name == "undef") {
            const std::string key = whole_rest();
            if (key.empty()) fail_at(file, line_no, "#undef without a name");
            undefine(key);
        } else if (name == "include") {
            if (base) include(rest, file, line_no, *base, *open_paths);
        } else if (name == "error") {
            fail_at(file, line_no, "#error " + std::string(rest));
        } else {
            // grompp knows no other directive (#if, #elif, #pragma ...) and stops at it.
            fail_at(file, line_no,
                    "unsupported directive '#" + std::string(name) +
                        "': grompp reads only #include, #define, #undef, #ifdef, #ifndef, #else and #endif");
        }
    }

    // A define made again keeps its place in the order of definition; one undefined and made
    // again goes to the end.
    void define(std::string key, std::string value) {
        if (const auto it = define_index_.find(key); it != define_index_.end()) {
            defines_[it->second].second = std::move(value);
            return;
        }
        define_index_.emplace(key, defines_.size());
        defines_.emplace_back(std::move(key), std::move(value));
    }

    void undefine(const std::string& key) {
        const auto it = define_index_.find(key);
        if (it == define_index_.end()) return;
        const std::size_t gone = it->second;
        define_index_.erase(it);
        defines_.erase(defines_.begin() + static_cast<std::ptrdiff_t>(gone));
        for (auto& [k, index] : define_index_)
            if (index > gone) --index;
    }

    void include(std::string_view rest, std::uint32_t file, std::uint64_t line, const fs::path& base,
                 TopologyOpenPaths& open_paths) {
        // grompp refuses a name in neither quotes nor angle brackets, and reads one whose closing
        // mark is missing to the end of the line.
        if (rest.empty() || (rest.front() != '"' && rest.front() != '<')) {
            fail_at(file, line, rest.empty() ? "#include without a file name"
                                             : "#include needs its file name in double quotes or angle brackets, "
                                               "not '" + std::string(rest) + "'");
        }
        const char close = rest.front() == '"' ? '"' : '>';
        const std::size_t end = rest.find(close, 1);
        const std::string_view written =
            end == std::string_view::npos ? detail::trim(rest.substr(1)) : rest.substr(1, end - 1);
        if (written.empty()) fail_at(file, line, "#include without a file name");
        const fs::path name{std::string(written)};
        std::error_code ec;
        std::optional<fs::path> found;
        if (name.is_absolute()) {
            found = name;
        } else if (fs::exists(base / name, ec)) {
            // grompp looks beside the including file first for either form of include.
            found = base / name;
        } else {
            for (const fs::path& folder : library_folders()) {
                if (fs::exists(folder / name, ec)) {
                    found = folder / name;
                    break;
                }
            }
        }
        if (!found) {
            throw ChargeError("failed to resolve topology include '" + name.string() + "' at " + place_of(file, line) +
                              ": found neither beside it nor in GMXLIB or the installed GROMACS library");
        }
        feed_file(*found, open_paths);
    }

    void emit(std::string_view line, std::uint32_t file, std::uint64_t line_no) {
        out_.text.append(line);
        out_.text += '\n';
        out_.origins.push_back({file, line_no});
    }

    // Appends `text` to `out` with the defines applied as grompp applies them: each define once,
    // in order of definition, to whole words. A word is replaced by the define of its name when
    // that define comes at or after `from` in the order; the words of the value it brings are
    // open only to the defines made after it. True when any word was replaced.
    static constexpr std::size_t kMaxMacroDepth = 64;
    bool expand_words(std::string_view text, std::string& out, std::size_t from, std::size_t depth,
                      std::uint32_t file, std::uint64_t line_no) {
        bool changed = false;
        std::size_t i = 0;
        std::string key;
        while (i < text.size()) {
            if (!is_word_char(text[i])) {
                out += text[i++];
                continue;
            }
            const std::size_t start = i;
            while (i < text.size() && is_word_char(text[i])) ++i;
            const std::string_view word = text.substr(start, i - start);
            key.assign(word);
            const auto it = define_index_.find(key);
            if (it == define_index_.end() || it->second < from) {
                out.append(word);
                continue;
            }
            changed = true;
            if (depth >= kMaxMacroDepth) {
                throw ChargeError("topology " + place_of(file, line_no) + ": macro '" + std::string(word) +
                                  "' nests deeper than " + std::to_string(kMaxMacroDepth) + " macros");
            }
            const std::size_t index = it->second;
            expand_words(defines_[index].second, out, index + 1, depth + 1, file, line_no);
            if (out.size() > budget_.limits.max_bytes - std::min(out_.text.size(), budget_.limits.max_bytes))
                budget_.too_large(out_.files[file]);
        }
        return changed;
    }

    // Replaces every word of the data part that names a define by the define's expanded text.
    void emit_substituted(std::string_view line, std::string_view content, std::uint32_t file, std::uint64_t line_no) {
        if (defines_.empty() || content.empty()) return emit(line, file, line_no);
        std::string replaced;
        if (!expand_words(content, replaced, 0, 0, file, line_no)) return emit(line, file, line_no);
        const std::size_t semi = line.find(';');
        if (semi != std::string_view::npos) replaced.append(" ").append(line.substr(semi));
        emit(replaced, file, line_no);
    }

    PreprocessedTopology& out_;
    bool keep_lines_;
    ExpansionBudget& budget_;
    std::vector<std::pair<std::string, std::string>> defines_;  // in order of definition
    std::unordered_map<std::string, std::size_t> define_index_;  // name -> place in `defines_`
    std::vector<Branch> branches_;
};

}  // namespace

std::string detail::expand_topology(const fs::path& path, TopologyOpenPaths& open_paths,
                                    const detail::TopologyExpansionLimits& limits) {
    std::string result;
    ExpansionBudget budget{limits};
    expand_into(path, open_paths, result, budget);
    return result;
}

std::string read_gromacs_topology_with_local_includes(const fs::path& path, TopologyOpenPaths& open_paths) {
    return detail::expand_topology(path, open_paths, detail::TopologyExpansionLimits{});
}

GromacsMoleculeTopology read_gromacs_molecule_topology(const fs::path& path, std::string_view molecule_name) {
    return parse_gromacs_molecule_topology(preprocess_gromacs_topology(path), molecule_name);
}

std::string PreprocessedTopology::place(std::uint64_t text_line) const {
    if (text_line == 0 || text_line > origins.size()) return "line " + std::to_string(text_line);
    return place_in(files, origins[text_line - 1]);
}

PreprocessedTopology preprocess_gromacs_topology(const fs::path& path) {
    PreprocessedTopology out;
    const detail::TopologyExpansionLimits limits;
    ExpansionBudget budget{limits};
    Preprocessor pre(out, false, budget);
    TopologyOpenPaths open_paths;
    pre.feed_file(path, open_paths);
    pre.finish();
    return out;
}

PreprocessedTopology preprocess_gromacs_topology_text(std::string_view text) {
    PreprocessedTopology out;
    out.files.emplace_back();
    const detail::TopologyExpansionLimits limits;
    ExpansionBudget budget{limits};
    Preprocessor pre(out, true, budget);
    pre.feed(text, 0, nullptr, nullptr);
    pre.finish();
    return out;
}

}  // namespace vorn_common
