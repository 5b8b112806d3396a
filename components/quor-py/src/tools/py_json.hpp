#pragma once
// JSON documents handed to Python: a document crosses as JSON text, parsed by the host's own
// `json.loads`, rather than being built object by object. Dicts therefore keep the order of the
// text: a generic value's keys in ascending byte order; 2 stays an int and 2.0 a float.
#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include <string>

namespace quor_py {

// What the host's json.loads makes of `text` ("json" is imported at call time). An exception of the
// import or of the parse passes through unchanged.
nanobind::object json_string_to_py(std::string text);

// The value written as compact JSON text into one growing buffer, then json_string_to_py. Raises
// RuntimeError "json serialize error: {}" when the value cannot be written.
nanobind::object json_value_to_py(const nlohmann::json& value);

}  // namespace quor_py
