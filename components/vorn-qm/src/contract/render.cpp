/*
 * Turns JSON values into text, as indented JSON or as block-style YAML. write_pretty and
 * write_yaml walk a value recursively and append to one output, and both leave numbers to
 * write_scalar, so a number keeps the same digits in either form apart from the ".0" that some
 * YAML floats gain. pretty_json_text_with_member walks the top level itself, so that a caller can
 * write one member's value straight into the text. YAML errors are looked for once, after the
 * whole value has been emitted.
 */
#include "vorn_qm/render.hpp"
#include "vorn_qm/contract.hpp"

#include "vorn_common/json_text.hpp"
#include "quor_core/ascii_text.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vorn_qm {

namespace {

template <class Json>
void write_scalar(const Json& v, std::string& out) {
    if (v.is_number_float()) return vorn_common::append_json_double(out, v.template get<double>());
    if (v.is_number_integer()) {
        // The longest 64-bit integers, 18446744073709551615 and -9223372036854775808, take 20
        // characters each. to_chars writes no terminator, so the returned end pointer alone marks
        // the length.
        char buffer[24];
        const auto end = v.is_number_unsigned() ? std::to_chars(buffer, buffer + sizeof buffer, v.template get<std::uint64_t>()).ptr
                                                : std::to_chars(buffer, buffer + sizeof buffer, v.template get<std::int64_t>()).ptr;
        return void(out.append(buffer, end));
    }
    if (v.is_string()) return vorn_common::append_json_string(out, v.template get_ref<const std::string&>());
    out += v.dump();
}

template <class Json>
std::string scalar_text(const Json& v) {
    std::string out;
    write_scalar(v, out);
    return out;
}

// `indent` is the column of the closing bracket; items stand two columns further in. The opening
// bracket goes wherever `out` already ends, so a nested value follows its key on the same line.
// {"a":[1]} puts "a" at column 2, the 1 at column 4 and the closing square bracket back at column
// 2. No newline follows the last bracket.
template <class Json>
void write_pretty(const Json& v, std::string& out, std::size_t indent) {
    if (!v.is_object() && !v.is_array()) return write_scalar(v, out);
    const bool object = v.is_object();
    if (v.empty()) return void(out += object ? "{}" : "[]");
    out += object ? "{\n" : "[\n";
    bool first = true;
    // The comma goes before each item but the first, so the last one needs no special case.
    auto next_item = [&] {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
    };
    if (object) {
        for (const auto& [key, value] : v.template get_ref<const typename Json::object_t&>()) {
            next_item();
            vorn_common::append_json_string(out, key);
            out += ": ";
            write_pretty(value, out, indent + 2);
        }
    } else {
        for (const auto& value : v.template get_ref<const typename Json::array_t&>()) {
            next_item();
            write_pretty(value, out, indent + 2);
        }
    }
    out += '\n';
    out.append(indent, ' ');
    out += object ? '}' : ']';
}

void write_yaml(YAML::Emitter& e, const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::object:
        // A block map without entries has no text form of its own, so an empty one is written in
        // flow style as {}; empty arrays do the same with [].
        if (v.empty()) {
            e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
            break;
        }
        e << YAML::BeginMap;
        for (const auto& [key, item] : v.items()) {
            e << YAML::Key << key << YAML::Value;
            write_yaml(e, item);
        }
        e << YAML::EndMap;
        break;
    case nlohmann::json::value_t::array:
        if (v.empty()) {
            e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
            break;
        }
        e << YAML::BeginSeq;
        for (const auto& item : v) write_yaml(e, item);
        e << YAML::EndSeq;
        break;
    case nlohmann::json::value_t::string: {
        const auto& s = v.template get_ref<const std::string&>();
        // Text that would read back as another kind of value is quoted.
        std::string lower = quor_core::ascii_lower(s);
        static const char* const kWords[] = {"null", "true", "false", "~", "y", "n", "yes", "no", "on", "off"};
        const bool reserved = std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return lower == w; });
        // The test quotes more than YAML strictly demands: a leading digit is enough, so the
        // strings "12" and "6-31G" are both quoted, and "No" is caught through its lower-case
        // form.
        const bool plain_ok = !s.empty() && !reserved &&
                              s.find_first_of(":#{}[],&*!|>'\"%@`\n\t") == std::string::npos && s.front() != ' ' &&
                              s.back() != ' ' && s.front() != '-' && s.front() != '?' &&
                              !(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '.' || s.front() == '+');
        if (plain_ok) e << s;
        else e << YAML::DoubleQuoted << s;
        break;
    }
    case nlohmann::json::value_t::null: e << YAML::Null; break;
    case nlohmann::json::value_t::boolean: e << YAML::TrueFalseBool << v.get<bool>(); break;
    case nlohmann::json::value_t::number_float: {
        // YAML 1.1 readers take a float only with a dot in its mantissa ("1.0e-7", not "1e-7").
        std::string text = scalar_text(v);
        const auto exponent = text.find('e');
        if (exponent != std::string::npos && text.find('.') == std::string::npos) text.insert(exponent, ".0");
        e << text;
        break;
    }
    default: e << scalar_text(v); break;
    }
}

}  // namespace

std::string pretty_json_text(const nlohmann::json& value) {
    std::string out;
    write_pretty(value, out, 0);
    return out;
}

// ordered_json keeps insertion order, while the nlohmann::json overload lists keys sorted.
std::string pretty_json_text(const nlohmann::ordered_json& value) {
    std::string out;
    write_pretty(value, out, 0);
    return out;
}

// Writes `object` as write_pretty would at indent 0, with one more member whose value the callback
// appends. `key` must not be in `object` already, or it would appear twice. The callback gets
// indent 2 and should end without a comma or newline.
std::string pretty_json_text_with_member(const nlohmann::json& object, const std::string& key,
                                         const std::function<void(std::string& out, std::size_t indent)>& write_value) {
    std::string out = "{\n";
    bool first = true, placed = false;
    auto member = [&](const std::string& name) {
        if (!first) out += ",\n";
        first = false;
        out += "  ";
        vorn_common::append_json_string(out, name);
        out += ": ";
    };
    auto place = [&] {
        member(key);
        write_value(out, 2);
        placed = true;
    };
    for (const auto& [name, value] : object.get_ref<const nlohmann::json::object_t&>()) {
        // The object's keys come sorted, so the new member goes before the first greater name:
        // with a and c present, b is written just before c. A key greater than all of them is
        // placed after the loop.
        if (!placed && key < name) place();
        member(name);
        write_pretty(value, out, 2);
    }
    if (!placed) place();
    out += "\n}";
    return out;
}

std::string job_manifest_text(const contract::JobManifest& manifest) {
    return pretty_json_text(vorn_common::write_declared_order(manifest));
}

std::string charge_manifest_text(const contract::ChargeManifest& manifest) {
    return pretty_json_text(vorn_common::write_declared_order(manifest));
}

std::string yaml_text(const nlohmann::json& value) {
    YAML::Emitter e;
    e.SetIndent(2);
    e << YAML::Block;
    write_yaml(e, value);
    // The emitter records a failure instead of throwing, so this one test covers all that
    // write_yaml sent to it.
    if (!e.good()) throw QmFailure(e.GetLastError());
    return e.c_str();
}

std::string render_value(const nlohmann::json& value, bool yaml) { return yaml ? yaml_text(value) : pretty_json_text(value); }

}  // namespace vorn_qm
