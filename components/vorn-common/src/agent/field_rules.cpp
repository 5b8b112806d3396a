#include "vorn_common/agent/field_rules.hpp"

#include "quor_core/text_scan.hpp"

#include <algorithm>
#include <cctype>
#include <climits>

#include "vorn_common/json_reader.hpp"
#include "vorn_common/text_util.hpp"

namespace vorn_common::agent {

namespace {
// The text with control characters and bytes that are not UTF-8 written as "\xNN".
std::string escaped_text(std::string_view value);
}

namespace {

bool control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The code point of the UTF-8 character at `i` of `value` and its length in bytes (a byte that
// begins no character counts as itself, one byte long).
std::pair<char32_t, std::size_t> code_point(std::string_view value, std::size_t i) {
    std::size_t next = i;
    const char32_t cp = quor_core::decode_utf8(value, next);
    if (next == i + 1) return {static_cast<unsigned char>(value[i]), 1};
    return {cp, next - i};
}

// The characters that end a line for some reader of the text: the ASCII ones and NEL, LINE
// SEPARATOR and PARAGRAPH SEPARATOR, at which Python's `str.splitlines` and Unicode-aware editors
// break a line.
bool unicode_line_break(char32_t cp) { return cp == 0x85 || cp == 0x2028 || cp == 0x2029; }
// The C1 control characters (NEL among them).
bool c1_control(char32_t cp) { return cp >= 0x80 && cp <= 0x9F; }
// White space beyond ASCII: NO-BREAK SPACE, OGHAM SPACE MARK, the EN QUAD to HAIR SPACE run,
// NARROW NO-BREAK SPACE, MEDIUM MATHEMATICAL SPACE, IDEOGRAPHIC SPACE, and the line breaks.
bool unicode_space(char32_t cp) {
    return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000 ||
           unicode_line_break(cp);
}

// The first control character of `value` (ASCII or C1), or a character that breaks a line for
// some reader, except those of `allowed` (ASCII line breaks a body of lines may hold).
std::optional<std::string> control_problem(std::string_view value, std::string_view allowed = {}) {
    for (std::size_t i = 0; i < value.size();) {
        const auto [cp, len] = code_point(value, i);
        i += len;
        if (cp < 0x80 && allowed.find(static_cast<char>(cp)) != std::string_view::npos) continue;
        if (cp == 0) return std::string("holds a NUL");
        if (cp == '\n' || cp == '\r' || unicode_line_break(cp)) return std::string("holds a line break");
        if (control(static_cast<unsigned char>(cp < 0x80 ? cp : 0x20)) || c1_control(cp)) return std::string("holds a control character");
    }
    return std::nullopt;
}

// Why a path is longer than the system takes: the whole, or one of its components.
std::optional<std::string> path_length_problem(std::string_view value) {
    if (value.size() > PATH_MAX - 1)
        return "is " + std::to_string(value.size()) + " bytes long, longer than a path may be (" + std::to_string(PATH_MAX - 1) + " bytes)";
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find('/', start);
        if (end == std::string_view::npos) end = value.size();
        if (end - start > NAME_MAX)
            return "holds a component of " + std::to_string(end - start) + " bytes, longer than a file name may be (" +
                   std::to_string(NAME_MAX) + " bytes)";
        start = end + 1;
    }
    return std::nullopt;
}

// Why a value is longer than its kind takes.
std::optional<std::string> size_problem(std::string_view value, std::size_t limit) {
    if (value.size() <= limit) return std::nullopt;
    return "is " + std::to_string(value.size()) + " bytes long, more than the " + std::to_string(limit) + " bytes it may hold";
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
}

// The white-space separated words of a line.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < line.size()) {
        while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
        std::size_t end = start;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
        if (end > start) out.push_back(line.substr(start, end - start));
        start = end;
    }
    return out;
}

// What an ORCA input line inside a block must not begin with: "!" (a simple input line), "*"
// (a geometry) or "$new_job" (the next job of a compound input).
std::optional<std::string> line_start_problem(std::string_view line) {
    const auto words = words_of(line);
    if (words.empty()) return std::nullopt;
    if (words.front().front() == '!') return std::string("holds a line beginning with \"!\", which is a simple input line");
    if (words.front().front() == '*') return std::string("holds a line beginning with \"*\", which begins a geometry");
    if (iequals(words.front().substr(0, 8), "$new_job"))
        return std::string("holds a line beginning with \"$new_job\", which begins another job");
    return std::nullopt;
}

// Whether a line of a block body opens a block nested in it: a keyword alone on its line
// ("Constraints", "Scan", "Coords"), or a basis set given element by element ("NewGTO H").
bool opens_nested_block(const std::vector<std::string_view>& words) {
    if (words.size() == 1) return true;
    std::string first;
    for (const char c : words.front()) first += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return (first.starts_with("new") || first.starts_with("add")) && (first.ends_with("gto") || first.ends_with("ecp"));
}

// The faults of an ORCA block body of lines, as ORCA reads it: each nested block it opens is
// closed by an "end" on a line of its own, no "end" closes the body's own block (the writer adds
// that one), and no line starts a job, a geometry or a simple-input line.
std::optional<std::string> block_body_problem(std::string_view value) {
    std::size_t depth = 0;
    std::optional<std::string> problem;
    text::for_each_line(value, [&](std::string_view line) {
        if (problem) return;
        if (line.find('\r') != std::string_view::npos) {
            problem = "holds a carriage return that ends no line";
            return;
        }
        if ((problem = line_start_problem(line))) return;
        const auto words = words_of(line);
        if (words.empty()) return;
        const bool closes = iequals(words.front(), "end");
        const bool holds_end = std::any_of(words.begin() + 1, words.end(), [](std::string_view w) { return iequals(w, "end"); });
        if (holds_end || (closes && words.size() > 1)) {
            problem = "holds the word \"end\" within a line; the \"end\" of a block nested in the body stands on a line of its own";
        } else if (closes) {
            if (depth == 0) problem = "holds an \"end\" that closes its own block, which the writer closes";
            else --depth;
        } else if (opens_nested_block(words)) {
            ++depth;
        }
    });
    if (!problem && depth > 0)
        problem = "leaves " + std::to_string(depth) + (depth == 1 ? " nested block" : " nested blocks") + " without its \"end\"";
    return problem;
}

// The faults of a name written into the fixed columns of a structure file and into a topology:
// ASCII letters, digits and "+-_" (a column is counted in bytes by some readers and in characters
// by others, and a topology token keeps no other mark), with spaces only before or after it (the
// columns' readers trim them; a chain of one space is a blank one).
std::optional<std::string> structure_name_problem(std::string_view value) {
    const std::size_t first = value.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view name = value.substr(first, value.find_last_not_of(' ') + 1 - first);
    for (std::size_t i = 0; i < name.size();) {
        const auto [cp, len] = code_point(name, i);
        i += len;
        if (cp < 0x80 && (std::isalnum(static_cast<int>(cp)) || cp == '+' || cp == '-' || cp == '_')) continue;
        if (cp == ' ' || unicode_space(cp)) return std::string("holds white space");
        if (cp == '"' || cp == '\'') return std::string("holds a quote");
        if (cp >= 0x80) return std::string("holds a character outside ASCII");
        return std::string("holds \"") + static_cast<char>(cp) + "\"; a name of the file's columns holds letters, digits and \"+-_\" only";
    }
    return std::nullopt;
}

// The faults of a relative path that must stay inside its folder, one component or several.
std::optional<std::string> inner_path_problem(std::string_view value, bool one_component) {
    if (auto problem = control_problem(value)) return problem;
    if (value.empty()) return std::string("is empty");
    if (value.front() == '/') return std::string("is an absolute path");
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find('/', start);
        if (end == std::string_view::npos) end = value.size();
        const std::string_view part = value.substr(start, end - start);
        if (part == "..") return std::string("holds a \"..\" component");
        if (one_component && part == ".") return std::string("is \".\"");
        if (!part.empty() && part.front() == '-') return std::string("begins with \"-\", which a program takes for an option");
        start = end + 1;
    }
    if (one_component && (value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos))
        return std::string("holds a path separator");
    return std::nullopt;
}

std::string rule_purpose(FieldRule rule) {
    switch (rule) {
        case FieldRule::FileName: return "it names a file inside the folder the tool writes in";
        case FieldRule::LastComponentName: return "its last component names a file inside the folder the tool writes in";
        case FieldRule::InnerPath: return "it names a file inside the folder the tool works in";
        case FieldRule::Path: return "it names a file";
        case FieldRule::ResolvedPath: return "a relative path names a file inside the folder the tool writes in";
        case FieldRule::InputText:
        case FieldRule::InputToken: return "it is written into a program's input as one value";
        case FieldRule::StructureName: return "it is written into the columns of a structure file and into a topology";
        case FieldRule::InputLine:
        case FieldRule::InputLines: return "it is written inside a block of a program's input";
        case FieldRule::Text: return "no text field holds more";
    }
    return {};
}

}  // namespace

std::string dotted_field(std::string_view pointer) {
    std::string out;
    std::size_t start = 1;
    while (start <= pointer.size()) {
        std::size_t end = pointer.find('/', start);
        if (end == std::string_view::npos) end = pointer.size();
        std::string token;
        for (std::size_t i = start; i < end; ++i) {
            if (pointer[i] == '~' && i + 1 < end) {
                token += pointer[i + 1] == '1' ? '/' : '~';
                ++i;
            } else {
                token += pointer[i];
            }
        }
        const bool index = !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (index) out += "[" + token + "]";
        else out += (out.empty() ? "" : ".") + token;
        start = end + 1;
    }
    return escaped_text(out);
}

namespace {

void visit(const nlohmann::json& node, std::string_view rest, std::string& at, const RuledField& field,
           std::vector<RuledFieldProblem>& out) {
    if (rest.empty()) {
        if (field.keys) {
            if (!node.is_object()) return;
            // The fault is the object's: a name too long is not shown in the field's path.
            for (const auto& [key, child] : node.items())
                if (auto problem = field_rule_problem(field.rule, key, field.width))
                    out.push_back({at, "a member name of " + dotted_field(at) + " " + *problem});
            return;
        }
        if (!node.is_string()) return;
        if (auto problem = field_rule_problem(field.rule, node.get_ref<const std::string&>(), field.width))
            out.push_back({at, dotted_field(at) + " " + *problem});
        return;
    }
    const std::size_t end = rest.find('/', 1);
    const std::string_view token = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    const std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    const std::size_t mark = at.size();
    auto step = [&](const nlohmann::json& child, std::string_view key) {
        append_pointer_token(at, key);
        visit(child, tail, at, field, out);
        at.resize(mark);
    };
    if (token == "*") {
        if (node.is_array()) {
            for (std::size_t i = 0; i < node.size(); ++i) step(node[i], std::to_string(i));
        } else if (node.is_object()) {
            for (const auto& [key, child] : node.items()) step(child, key);
        }
        return;
    }
    std::string key;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size()) {
            key += token[i + 1] == '1' ? '/' : '~';
            ++i;
        } else {
            key += token[i];
        }
    }
    if (node.is_object()) {
        if (const auto it = node.find(key); it != node.end()) step(*it, key);
    } else if (node.is_array() && !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const std::size_t index = std::stoul(key);
        if (index < node.size()) step(node[index], key);
    }
}

}  // namespace

const char* field_rule_name(FieldRule rule) {
    switch (rule) {
        case FieldRule::FileName: return "file_name";
        case FieldRule::LastComponentName: return "last_component_name";
        case FieldRule::InnerPath: return "inner_path";
        case FieldRule::Path: return "path";
        case FieldRule::ResolvedPath: return "resolved_path";
        case FieldRule::InputText: return "input_text";
        case FieldRule::InputToken: return "input_token";
        case FieldRule::StructureName: return "structure_name";
        case FieldRule::InputLine: return "input_line";
        case FieldRule::InputLines: return "input_lines";
        case FieldRule::Text: return "text";
    }
    return "";
}

std::string shown_value(std::string_view value) {
    std::string out(1, '"');
    out.append(escaped_text(value));
    out.push_back('"');
    return out;
}

namespace {
std::string escaped_text(std::string_view value) {
    std::string out;
    constexpr char digits[] = "0123456789ABCDEF";
    const std::string text = text::escaped_utf8(value);
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, len] = code_point(text, i);
        if (cp < 0x80 && control(static_cast<unsigned char>(cp))) {
            out += "\\x";
            out += digits[cp >> 4];
            out += digits[cp & 0xF];
        } else if (c1_control(cp) || unicode_line_break(cp)) {
            // Shown as "\uXXXX", so that the message keeps to one line for every reader.
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += digits[(cp >> shift) & 0xF];
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    return out;
}
}  // namespace

std::optional<std::string> field_rule_problem(FieldRule rule, std::string_view value, std::size_t width) {
    const bool path = rule == FieldRule::FileName || rule == FieldRule::LastComponentName || rule == FieldRule::InnerPath ||
                      rule == FieldRule::Path || rule == FieldRule::ResolvedPath;
    // A value too long is told by its length alone, never shown.
    std::optional<std::string> too_long = rule == FieldRule::Text ? size_problem(value, kTextBytes)
                                          : path                  ? path_length_problem(value)
                                                                  : size_problem(value, kInputBytes);
    if (!too_long && rule == FieldRule::StructureName && width != 0 && value.size() > width)
        too_long = "is " + std::to_string(value.size()) + " bytes long, wider than the " + std::to_string(width) +
                   (width == 1 ? " column" : " columns") + " the file gives it";
    if (too_long) return *too_long + "; " + rule_purpose(rule);
    std::optional<std::string> problem;
    switch (rule) {
        case FieldRule::FileName: problem = inner_path_problem(value, true); break;
        case FieldRule::LastComponentName:
            if (!(problem = control_problem(value))) {
                const std::size_t slash = value.find_last_of('/');
                const std::string_view last = slash == std::string_view::npos ? value : value.substr(slash + 1);
                if (auto fault = inner_path_problem(last, true)) problem = "ends in a name that " + *fault;
            }
            break;
        case FieldRule::InnerPath: problem = inner_path_problem(value, false); break;
        case FieldRule::Path:
        case FieldRule::ResolvedPath:
            // A path may hold any other character; a line break would split the lines that name it.
            if (value.find('\0') != std::string_view::npos) {
                problem = "holds a NUL";
            } else {
                for (std::size_t i = 0; i < value.size() && !problem;) {
                    const auto [cp, len] = code_point(value, i);
                    i += len;
                    if (cp == '\n' || cp == '\r' || unicode_line_break(cp)) problem = "holds a line break";
                }
            }
            if (!problem && rule == FieldRule::ResolvedPath && !value.starts_with('/')) {
                for (std::size_t start = 0; start <= value.size() && !problem;) {
                    std::size_t end = value.find('/', start);
                    if (end == std::string_view::npos) end = value.size();
                    if (value.substr(start, end - start) == "..") problem = "holds a \"..\" component";
                    start = end + 1;
                }
            }
            break;
        case FieldRule::InputText:
        case FieldRule::InputToken:
        case FieldRule::StructureName:
            problem = control_problem(value);
            if (!problem && value.find_first_of("\"'") != std::string_view::npos) problem = "holds a quote";
            if (!problem && value.find_first_of("%;#[]{}") != std::string_view::npos)
                problem = std::string("holds \"") + value[value.find_first_of("%;#[]{}")] + "\", which begins a block or a comment";
            if (!problem && rule == FieldRule::InputToken) {
                for (std::size_t i = 0; i < value.size() && !problem;) {
                    const auto [cp, len] = code_point(value, i);
                    i += len;
                    if (cp == ' ' || unicode_space(cp)) problem = "holds white space";
                }
            }
            if (!problem && rule == FieldRule::StructureName) problem = structure_name_problem(value);
            break;
        case FieldRule::InputLine:
            problem = control_problem(value);
            if (!problem && value.find('%') != std::string_view::npos) problem = "holds \"%\", which begins a block";
            if (!problem && std::ranges::any_of(words_of(value), [](std::string_view w) { return iequals(w, "end"); }))
                problem = "holds the word \"end\", which closes the block";
            if (!problem) problem = line_start_problem(value);
            break;
        case FieldRule::InputLines:
            problem = control_problem(value, "\n\r");
            if (!problem && value.find('%') != std::string_view::npos) problem = "holds \"%\", which begins a block";
            if (!problem) problem = block_body_problem(value);
            break;
        case FieldRule::Text: break;
    }
    if (!problem) return std::nullopt;
    return *problem + " (" + shown_value(value) + "); " + rule_purpose(rule);
}

namespace {

// The problems of the fields below the pointer `under` of the request, whose member there is `node`.
std::vector<RuledFieldProblem> problems_under(const nlohmann::json& node, std::span<const RuledField> fields,
                                              std::string_view under) {
    std::vector<RuledFieldProblem> out;
    std::string at;
    for (const auto& field : fields) {
        const std::string_view pointer = field.pointer;
        if (!pointer.starts_with(under) || pointer.size() == under.size() || pointer[under.size()] != '/') continue;
        at.assign(under);
        visit(node, pointer.substr(under.size()), at, field, out);
    }
    return out;
}

}  // namespace

std::vector<RuledFieldProblem> ruled_field_problems(const nlohmann::json& request, std::span<const RuledField> fields) {
    return problems_under(request, fields, {});
}

std::vector<RuledFieldProblem> ruled_field_problems_in_text(std::string_view text, std::span<const RuledField> fields,
                                                            std::string_view under) {
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) return {};
    return problems_under(document, fields, under);
}

nlohmann::json ruled_fields_json(std::span<const RuledField> fields) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& field : fields) {
        nlohmann::json row = {{"pointer", std::string(field.pointer)}, {"rule", field_rule_name(field.rule)}};
        if (field.width != 0) row["width"] = field.width;
        if (field.keys) row["keys"] = true;
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace vorn_common::agent
