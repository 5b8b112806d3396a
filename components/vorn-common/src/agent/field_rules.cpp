#include "vorn_common/agent/field_rules.hpp"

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

std::optional<std::string> control_problem(std::string_view value) {
    const auto it = std::find_if(value.begin(), value.end(), [](char c) { return control(static_cast<unsigned char>(c)); });
    if (it == value.end()) return std::nullopt;
    return std::string(*it == '\0' ? "holds a NUL" : (*it == '\n' || *it == '\r') ? "holds a line break" : "holds a control character");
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

// The number of characters of UTF-8 text (its lead bytes).
std::size_t char_count(std::string_view value) {
    return static_cast<std::size_t>(std::count_if(value.begin(), value.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Whether `value` holds the word `word` in any letter case, between white space or its ends.
bool holds_word(std::string_view value, std::string_view word) {
    std::size_t start = 0;
    while (start < value.size()) {
        while (start < value.size() && std::isspace(static_cast<unsigned char>(value[start]))) ++start;
        std::size_t end = start;
        while (end < value.size() && !std::isspace(static_cast<unsigned char>(value[end]))) ++end;
        const std::string_view piece = value.substr(start, end - start);
        if (piece.size() == word.size() &&
            std::equal(piece.begin(), piece.end(), word.begin(), [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return true;
        start = end;
    }
    return false;
}

// The faults of a relative path that must stay inside its folder, one component or several.
std::optional<std::string> inner_path_problem(std::string_view value, bool one_component) {
    if (auto problem = control_problem(value)) return problem;
    if (auto problem = path_length_problem(value)) return problem;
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
    for (const char ch : text::escaped_utf8(value)) {
        const auto c = static_cast<unsigned char>(ch);
        if (control(c)) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}
}  // namespace

std::optional<std::string> field_rule_problem(FieldRule rule, std::string_view value, std::size_t width) {
    // A value too long is told by its length alone, never shown.
    if (rule == FieldRule::Text) {
        if (auto problem = size_problem(value, kTextBytes)) return *problem + "; " + rule_purpose(rule);
        return std::nullopt;
    }
    if (rule != FieldRule::FileName && rule != FieldRule::LastComponentName && rule != FieldRule::InnerPath && rule != FieldRule::Path) {
        if (auto problem = size_problem(value, kInputBytes)) return *problem + "; " + rule_purpose(rule);
    } else if (value.size() > PATH_MAX - 1) {
        return *path_length_problem(value) + "; " + rule_purpose(rule);
    }
    std::optional<std::string> problem;
    switch (rule) {
        case FieldRule::FileName: problem = inner_path_problem(value, true); break;
        case FieldRule::LastComponentName:
            if (!(problem = control_problem(value)) && !(problem = path_length_problem(value))) {
                const std::size_t slash = value.find_last_of('/');
                const std::string_view last = slash == std::string_view::npos ? value : value.substr(slash + 1);
                if (auto fault = inner_path_problem(last, true)) problem = "ends in a name that " + *fault;
            }
            break;
        case FieldRule::InnerPath: problem = inner_path_problem(value, false); break;
        case FieldRule::Path:
            if (value.find('\0') != std::string_view::npos) problem = "holds a NUL";
            else if (value.find_first_of("\n\r") != std::string_view::npos) problem = "holds a line break";
            else problem = path_length_problem(value);
            break;
        case FieldRule::InputText:
        case FieldRule::InputToken:
        case FieldRule::StructureName:
            problem = control_problem(value);
            if (!problem && value.find_first_of("\"'") != std::string_view::npos) problem = "holds a quote";
            if (!problem && value.find_first_of("%;#[]{}") != std::string_view::npos)
                problem = std::string("holds \"") + value[value.find_first_of("%;#[]{}")] + "\", which begins a block or a comment";
            if (!problem && rule != FieldRule::InputText &&
                std::any_of(value.begin(), value.end(), [](char c) { return c == ' '; }))
                problem = "holds white space";
            if (!problem && rule == FieldRule::StructureName && width != 0 && char_count(value) > width)
                problem = "is " + std::to_string(char_count(value)) + " characters long, wider than the " + std::to_string(width) +
                          " columns the file gives it";
            break;
        case FieldRule::InputLine:
        case FieldRule::InputLines: {
            const std::string_view lines = rule == FieldRule::InputLines ? std::string_view("\n\r") : std::string_view();
            const auto it = std::find_if(value.begin(), value.end(), [&](char c) {
                return control(static_cast<unsigned char>(c)) && lines.find(c) == std::string_view::npos;
            });
            if (it != value.end()) problem = control_problem(std::string_view(&*it, 1));
            else if (value.find('%') != std::string_view::npos) problem = "holds \"%\", which begins a block";
            else if (rule == FieldRule::InputLine && holds_word(value, "end")) problem = "holds the word \"end\", which closes the block";
            break;
        }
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
