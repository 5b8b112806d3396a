// Generic JSON values into Python objects through the interpreter's json module.
#include "py_json.hpp"

#include <vorn_common/json_text.hpp>

#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;

namespace quor_py {

nb::object json_value_to_py(const nlohmann::json& value) {
    std::string text;
    try {
        text = vorn_common::compact_json_text(value);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("json serialize error: ") + e.what());
    }
    return nb::module_::import_("json").attr("loads")(nb::str(text.data(), text.size()));
}

}  // namespace quor_py
