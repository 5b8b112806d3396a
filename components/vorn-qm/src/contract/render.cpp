#include "vorn_qm/render.hpp"
#include "vorn_qm/contract.hpp"

#include "vorn_common/json_text.hpp"

#include <yaml-cpp/yaml.h>

namespace vorn_qm {

namespace {

std::string scalar_text(const nlohmann::json& v) {
    if (v.is_number_float()) return vorn_common::format_json_double(v.get<double>());
    if (v.is_string()) return vorn_common::quote_json_string(v.get_ref<const std::string&>());
    return v.dump();
}

void write_pretty(const nlohmann::json& v, std::string& out, int indent) {
    const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
    if (v.is_object()) {
        if (v.empty()) return void(out += "{}");
        out += "{\n";
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first) out += ",\n";
            first = false;
            out += pad + vorn_common::quote_json_string(key) + ": ";
            write_pretty(item, out, indent + 2);
        }
        out += "\n" + std::string(static_cast<std::size_t>(indent), ' ') + "}";
    } else if (v.is_array()) {
        if (v.empty()) return void(out += "[]");
        out += "[\n";
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ",\n";
            first = false;
            out += pad;
            write_pretty(item, out, indent + 2);
        }
        out += "\n" + std::string(static_cast<std::size_t>(indent), ' ') + "]";
    } else {
        out += scalar_text(v);
    }
}

void write_yaml(YAML::Emitter& e, const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::object:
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
        const auto& s = v.get_ref<const std::string&>();
        // Text that would read back as another kind of value is quoted.
        const bool plain_ok = !s.empty() && s != "null" && s != "true" && s != "false" && s != "~" &&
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

std::string yaml_text(const nlohmann::json& value) {
    YAML::Emitter e;
    e.SetIndent(2);
    e << YAML::Block;
    write_yaml(e, value);
    if (!e.good()) throw QmFailure(e.GetLastError());
    return e.c_str();
}

std::string render_value(const nlohmann::json& value, bool yaml) { return yaml ? yaml_text(value) : pretty_json_text(value); }

}  // namespace vorn_qm
