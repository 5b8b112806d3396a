// Generic JSON values into Python objects through the interpreter's json module.
#include "tools/py_json.hpp"

#include <vorn_common/json_text.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace nb = nanobind;

namespace quor_py {

nb::object json_string_to_py(std::string text) {
    nb::object loads = nb::module_::import_("json").attr("loads");
    nb::str str(text.data(), text.size());
    std::string().swap(text);  // the text is consumed: release it before the parse
    return loads(str);
}

nb::object json_value_to_py(const nlohmann::json& value) {
    std::string text;
    text.reserve(128);
    try {
        vorn_common::append_compact_json_text(text, value);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("json serialize error: ") + e.what());
    }
    return json_string_to_py(std::move(text));
}

}  // namespace quor_py
