#include "vorn_common/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vorn_common {

std::string format_json_double(double value) {
    if (!std::isfinite(value)) return "null";
    // Shortest round-trip digits in scientific form, e.g. "1.5e+22", "-4e+01".
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    const auto e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    if (exponent >= -5 && exponent < 16) {
        std::string out;
        if (exponent < 0) {
            out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
        } else {
            const auto int_len = static_cast<size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out = digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out = digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        }
        return sign + out;
    }
    std::string out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return sign + out;
}

std::string quote_json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04x", c);
                out += hex;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

namespace {

template <class Json>
void write_compact(const Json& value, std::string& out) {
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
    case value_t::null:
    case value_t::discarded: out += "null"; break;
    case value_t::boolean: out += value.template get<bool>() ? "true" : "false"; break;
    case value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); break;
    case value_t::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); break;
    case value_t::number_float: out += format_json_double(value.template get<double>()); break;
    case value_t::string: out += quote_json_string(value.template get_ref<const std::string&>()); break;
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
            out += quote_json_string(it.key());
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

std::string compact_json_text(const nlohmann::ordered_json& value) {
    std::string out;
    write_compact(value, out);
    return out;
}

nlohmann::json to_generic_json(const nlohmann::ordered_json& value) { return convert<nlohmann::json>(value); }

nlohmann::ordered_json to_ordered_json(const nlohmann::json& value) { return convert<nlohmann::ordered_json>(value); }

}  // namespace vorn_common
