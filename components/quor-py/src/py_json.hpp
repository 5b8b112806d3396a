#pragma once
// JSON documents handed to Python: a generic JSON value becomes the object that Python's own
// `json.loads` makes of its compact text (dicts keep the value's sorted key order).
#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

namespace quor_py {

// Raises RuntimeError "json serialize error: {}" when the value cannot be written; an exception
// from json.loads passes through unchanged.
nanobind::object json_value_to_py(const nlohmann::json& value);

}  // namespace quor_py
