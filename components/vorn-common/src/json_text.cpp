#include "vorn_common/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vorn_common {

void append_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) return void(out += "null");
    // Shortest round-trip digits in scientific form, e.g. "1.5e+22", "-4e+01".
    char sci[64];
    const char* const end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* p = sci;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[32];
    std::size_t count = 0;
    for (; p != end && *p != 'e'; ++p)
        if (*p != '.') digits[count++] = *p;
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
    const std::string_view all(digits, count);
    if (exponent >= -5 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += all;
            return;
        }
        const auto int_len = static_cast<std::size_t>(exponent) + 1;
        if (count <= int_len) {
            out += all;
            out.append(int_len - count, '0');
            out += ".0";
        } else {
            out += all.substr(0, int_len);
            out += '.';
            out += all.substr(int_len);
        }
        return;
    }
    out += digits[0];
    if (count > 1) {
        out += '.';
        out += all.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    char exp_text[8];
    out.append(exp_text, std::to_chars(exp_text, exp_text + sizeof exp_text, exponent < 0 ? -exponent : exponent).ptr);
}

std::string format_json_double(double value) {
    std::string out;
    append_json_double(out, value);
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t plain = 0;  // start of the run of characters copied unchanged
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        }
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

std::string quote_json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

namespace {

template <class Int>
void append_integer(std::string& out, Int value) {
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

template <class Json>
void write_compact(const Json& value, std::string& out) {
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
    case value_t::null:
    case value_t::discarded: out += "null"; break;
    case value_t::boolean: out += value.template get<bool>() ? "true" : "false"; break;
    case value_t::number_integer: append_integer(out, value.template get<std::int64_t>()); break;
    case value_t::number_unsigned: append_integer(out, value.template get<std::uint64_t>()); break;
    case value_t::number_float: append_json_double(out, value.template get<double>()); break;
    case value_t::string: append_json_string(out, value.template get_ref<const std::string&>()); break;
    case value_t::binary: out += "null"; break;
    case value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ',';
            first = false;
            write_compact(item, out);
        }
        out += ']';
        break;
    }
    case value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, it.key());
            out += ':';
            write_compact(it.value(), out);
        }
        out += '}';
        break;
    }
    }
}

template <class To, class From>
To convert(const From& value) {
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
    case value_t::array: {
        To out = To::array();
        for (const auto& item : value) out.push_back(convert<To>(item));
        return out;
    }
    case value_t::object: {
        To out = To::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = convert<To>(it.value());
        return out;
    }
    case value_t::boolean: return To(value.template get<bool>());
    case value_t::number_integer: return To(value.template get<std::int64_t>());
    case value_t::number_unsigned: return To(value.template get<std::uint64_t>());
    case value_t::number_float: return To(value.template get<double>());
    case value_t::string: return To(value.template get_ref<const std::string&>());
    default: return To(nullptr);
    }
}

}  // namespace

std::string compact_json_text(const nlohmann::json& value) {
    std::string out;
    write_compact(value, out);
    return out;
}

void append_compact_json_text(std::string& out, const nlohmann::json& value) { write_compact(value, out); }

std::string compact_json_text(const nlohmann::ordered_json& value) {
    std::string out;
    write_compact(value, out);
    return out;
}

nlohmann::json to_generic_json(const nlohmann::ordered_json& value) { return convert<nlohmann::json>(value); }

nlohmann::ordered_json to_ordered_json(const nlohmann::json& value) { return convert<nlohmann::ordered_json>(value); }

}  // namespace vorn_common
