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
#include <map>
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
    const std::string_view rest = quor_core::trim_ascii(content.substr(kDirective.size()));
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
        // Named with the first line that is not UTF-8 text.
        std::size_t line = 1, start = 0;
        for (;;) {
            const std::size_t end = text.find('\n', start);
            if (!quor_core::valid_utf8(std::string_view(text).substr(start, end == std::string::npos ? end : end - start)))
                break;
            ++line;
            start = end + 1;
        }
        throw ChargeError("failed to read topology '" + canonical.string() + "', line " + std::to_string(line) +
                          ": stream did not contain valid UTF-8");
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
        // Conditionals belong to their file, as grompp keeps them: an included file starts with
        // none, may not close its includer's, and those it leaves open end with it.
        std::vector<Branch> includer = std::move(branches_);
        branches_.clear();
        detail::LineCursor cursor(text);
        std::string_view line;
        while (cursor.next(line)) {
            // Directives are read line by line; a line continued with a backslash goes on in the
            // next data line that is read, past any directives between them.
            const std::uint64_t number = cursor.number();
            const std::string_view content = detail::strip_comment(line);
            if (!content.empty() && content.front() == '#') {
                directive(content, line, file, number, base, open_paths);
                keep(line, file, number);
            } else if (!active()) {
                keep("#", file, number);
            } else {
                data_line(line, file, number);
            }
            if (out_.text.size() > budget_.limits.max_bytes) budget_.too_large(out_.files[file]);
        }
        branches_ = std::move(includer);
    }

    // Ends the input: a line still waiting for its continuation is taken as it stands.
    void finish() {
        if (continuing_) flush_joined();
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
    };

    // A define: its place in the order of definition, and its value.
    struct Macro {
        std::uint64_t order;
        std::string value;
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    struct Kept {
        std::string text;
        std::uint32_t file;
        std::uint64_t line;
    };

    bool active() const noexcept { return branches_.empty() || (branches_.back().parent_active && branches_.back().condition != branches_.back().in_else); }

    [[noreturn]] void fail_at(std::uint32_t file, std::uint64_t line, const std::string& what) const {
        throw ChargeError("topology " + place_of(file, line) + ": " + what);
    }

    std::string place_of(std::uint32_t file, std::uint64_t line) const { return place_in(out_.files, {file, line}); }

    // A directive line: `content` without its comment, `line` as written. grompp reads the
    // arguments of a directive from the line as written, comment included: the name of an
    // #ifdef, #ifndef or #undef is all the rest of the line, so "#ifdef NAME ; note" tests a
    // name no define makes; a #define's name is the first word after it and its value runs to
    // the line's end ("#define Q 0.5 ; note" put into a line makes the rest of that line a
    // comment); an include's name is read past a ';'.
    void directive(std::string_view content, std::string_view line, std::uint32_t file, std::uint64_t line_no,
                   const fs::path* base, TopologyOpenPaths* open_paths) {
        // grompp allows blanks between the '#' and the directive's name.
        std::string_view rest = quor_core::trim_ascii(content.substr(1));
        std::size_t n = 0;
        while (n < rest.size() && !quor_core::is_ascii_space(rest[n])) ++n;
        const std::string_view name = rest.substr(0, n);
        std::string_view written = quor_core::trim_ascii(quor_core::trim_ascii(line).substr(1));
        written = quor_core::trim_ascii(written.substr(std::min(written.size(), name.size())));
        if (name == "ifdef" || name == "ifndef") {
            if (written.empty() && active()) fail_at(file, line_no, "#" + std::string(name) + " without a name");
            const bool defined = macros_.find(written) != macros_.end();
            branches_.push_back({active(), defined == (name == "ifdef"), false});
            return;
        }
        if (name == "else" || name == "endif") {
            if (branches_.empty()) fail_at(file, line_no, "#" + std::string(name) + " without #ifdef or #ifndef");
            // Each #else turns to the other branch, a second one back to the first.
            if (name == "endif") {
                branches_.pop_back();
            } else {
                branches_.back().in_else = !branches_.back().in_else;
            }
            return;
        }
        if (!active()) return;
        if (name == "define") {
            const std::string_view key = detail::first_field(written);
            if (key.empty()) fail_at(file, line_no, "#define without a name");
            define(key, quor_core::trim_ascii(written.substr(key.size())));
        } else if (name == "undef") {
            if (written.empty()) fail_at(file, line_no, "#undef without a name");
            undefine(written);
        } else if (name == "include") {
            if (base) include(written, file, line_no, *base, *open_paths);
        } else if (name == "error") {
            fail_at(file, line_no, "#error " + std::string(quor_core::trim_ascii(rest.substr(n))));
        } else {
            // grompp knows no other directive (#if, #elif, #pragma ...) and stops at it.
            fail_at(file, line_no,
                    "unsupported directive '#" + std::string(name) +
                        "': grompp reads only #include, #define, #undef, #ifdef, #ifndef, #else and #endif");
        }
    }

    // A define made again keeps its place in the order of definition; one undefined and made
    // again goes to the end. A name holding anything but letters, digits and '_' is listed apart:
    // such names are searched for in each line, the others looked up word by word.
    void define(std::string_view key, std::string_view value) {
        if (const auto it = macros_.find(key); it != macros_.end()) {
            it->second.value.assign(value);
            return;
        }
        const auto [it, inserted] = macros_.emplace(std::string(key), Macro{++last_order_, std::string(value)});
        if (!std::all_of(key.begin(), key.end(), is_word_char)) punctuated_.emplace(it->second.order, it->first);
    }

    void undefine(std::string_view key) {
        const auto it = macros_.find(key);
        if (it == macros_.end()) return;
        punctuated_.erase(it->second.order);
        macros_.erase(it);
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
            end == std::string_view::npos ? quor_core::trim_ascii(rest.substr(1)) : rest.substr(1, end - 1);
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

    // A line of the text form that is no data line (a directive as written, or "#"). While a
    // continued line waits, such lines follow it in the text.
    void keep(std::string_view line, std::uint32_t file, std::uint64_t line_no) {
        if (!keep_lines_) return;
        if (continuing_) {
            deferred_.push_back({std::string(line), file, line_no});
        } else {
            emit(line, file, line_no);
        }
    }

    void flush_joined() {
        continuing_ = false;
        emit(joined_, joined_origin_.file, joined_origin_.line);
        for (const Kept& k : deferred_) emit(k.text, k.file, k.line);
        deferred_.clear();
    }

    // A data line of an active branch: the defines applied, then joined to the line it
    // continues. A backslash at the end of the line (the last character, or the last but
    // blanks) continues it on the next data line, the backslash standing for a blank; the joined
    // line counts as the line it starts on. As grompp reads it, a backslash followed only by
    // blanks continues the line too, but stays in it as a field of its own.
    void data_line(std::string_view line, std::uint32_t file, std::uint64_t line_no) {
        const std::string_view text = substitute(line, file);
        const std::size_t mark = continuation_mark(text);
        if (!continuing_ && mark == std::string_view::npos) return emit(text, file, line_no);
        if (!continuing_) {
            joined_.clear();
            joined_origin_ = {file, line_no};
        } else if (keep_lines_) {
            deferred_.push_back({"#", file, line_no});
        }
        const std::size_t from = joined_.size();
        joined_.append(text);
        if (mark == std::string_view::npos) return flush_joined();
        const std::size_t at = from + mark;
        if (at + 1 == joined_.size()) {
            joined_.back() = ' ';
        } else {
            joined_.resize(at + 1);
            joined_ += ' ';
        }
        continuing_ = true;
        if (joined_.size() > budget_.limits.max_bytes) budget_.too_large(out_.files[file]);
    }

    // Of the defines after place `after` in the order (0: all of them), the first that can stand
    // in `text` as grompp finds it, or nullptr. A define of an empty value is never put
    // into a line. A name of letters, digits and '_' ends a word of `text` (the run of those
    // characters around it) and either is that word or ends it twice over (grompp's search goes
    // on right after a near miss and takes what starts there); any other name is searched for.
    const std::pair<const std::string, Macro>* next_macro(std::string_view text, std::uint64_t after) const {
        const std::pair<const std::string, Macro>* best = nullptr;
        const auto consider = [&](std::string_view name) {
            const auto it = macros_.find(name);
            if (it == macros_.end() || it->second.order <= after || it->second.value.empty()) return;
            if (!best || it->second.order < best->second.order) best = &*it;
        };
        std::size_t i = 0;
        while (i < text.size()) {
            if (!is_word_char(text[i])) {
                ++i;
                continue;
            }
            const std::size_t start = i;
            while (i < text.size() && is_word_char(text[i])) ++i;
            const std::string_view word = text.substr(start, i - start);
            consider(word);
            for (std::size_t k = 1; 2 * k <= word.size(); ++k) {
                if (word.substr(word.size() - k) == word.substr(word.size() - 2 * k, k)) consider(word.substr(word.size() - k));
            }
        }
        for (auto it = punctuated_.upper_bound(after); it != punctuated_.end(); ++it) {
            if (best && it->first > best->second.order) break;
            const auto m = macros_.find(it->second);
            if (!m->second.value.empty() && text.find(it->second) != std::string_view::npos) {
                best = &*m;
                break;
            }
        }
        return best;
    }

    // Where `name` next stands as a word in `text` at or after `from`, as grompp finds it: the
    // next occurrence with no letter, digit or '_' after it and none before it, the one before
    // it not counting when the occurrence starts where the search does; an occurrence that
    // fails moves the search past its end.
    static std::size_t find_word(std::string_view text, std::string_view name, std::size_t from) noexcept {
        for (std::size_t p; (p = text.find(name, from)) != std::string_view::npos;) {
            const std::size_t end = p + name.size();
            if ((end == text.size() || !is_word_char(text[end])) && (p == from || !is_word_char(text[p - 1]))) return p;
            from = end;
        }
        return std::string_view::npos;
    }

    // The line with the defines applied as grompp applies them: each define once, in order of
    // definition, to the whole line as it stands after the defines before it (comment included);
    // every place it stands as a word is replaced by its value, which no search looks into
    // again for that define. The result views `line` when nothing was replaced.
    std::string_view substitute(std::string_view line, std::uint32_t file) {
        if (macros_.empty()) return line;
        std::string_view text = line;
        std::uint64_t after = 0;
        while (const auto* macro = next_macro(text, after)) {
            after = macro->second.order;
            const std::string_view name = macro->first;
            std::size_t at = 0;
            std::size_t p = find_word(text, name, 0);
            if (p == std::string_view::npos) continue;
            scratch_.clear();
            for (; p != std::string_view::npos; p = find_word(text, name, at)) {
                scratch_.append(text.substr(at, p - at)).append(macro->second.value);
                at = p + name.size();
                if (scratch_.size() > budget_.limits.max_bytes) budget_.too_large(out_.files[file]);
            }
            scratch_.append(text.substr(at));
            substituted_.swap(scratch_);
            text = substituted_;
        }
        return text;
    }

    PreprocessedTopology& out_;
    bool keep_lines_;
    ExpansionBudget& budget_;
    std::unordered_map<std::string, Macro, NameHash, std::equal_to<>> macros_;
    std::map<std::uint64_t, std::string_view> punctuated_;  // order -> name (a key of `macros_`)
    std::uint64_t last_order_ = 0;
    std::vector<Branch> branches_;  // of the file being read
    // A data line continued on the next: the text joined so far, where it starts, and (text
    // form) the lines met meanwhile.
    bool continuing_ = false;
    std::string joined_;
    PreprocessedTopology::Origin joined_origin_;
    std::vector<Kept> deferred_;
    std::string substituted_, scratch_;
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
