#pragma once
// Record policies shared by the coarse-grained contracts' documents.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vorn_common/record.hpp"

namespace vorn_common {

// Field defaults for `defaulted_field`: a fixed value, or the type's empty value.
namespace field_defaults {

template <class T>
std::function<T()> value(T v) {
    return [v] { return v; };
}

template <class T>
std::function<T()> empty() {
    return [] { return T{}; };
}

}  // namespace field_defaults

// A request record: unknown keys refused, the positional form accepted (an element beyond the
// last field is "trailing characters"), optional members shown with a null default and written
// back as null when absent.
template <class R>
vorn_common::RecordDescription<R> request_record(std::string name, std::vector<vorn_common::RecordField<R>> fields = {}) {
    vorn_common::RecordDescription<R> d;
    d.name = std::move(name);
    d.unknown_keys = vorn_common::UnknownKeys::Refuse;
    d.array_form = true;
    d.array_excess = vorn_common::ArrayExcess::Trailing;
    d.optional_default_null = true;
    d.fields = std::move(fields);
    return d;
}

}  // namespace vorn_common
