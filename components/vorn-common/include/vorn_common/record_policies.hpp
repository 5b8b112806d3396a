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

// Records that skip unknown keys: an object only (`plain_record`), also read from the positional
// array form (`array_record`, an element beyond the last field is "trailing characters"), or from
// an array form that counts its elements (`counted_array_record`, "invalid length").
template <class R>
vorn_common::RecordDescription<R> plain_record(std::string name, std::vector<vorn_common::RecordField<R>> fields = {}) {
    vorn_common::RecordDescription<R> d;
    d.name = std::move(name);
    d.unknown_keys = vorn_common::UnknownKeys::Skip;
    d.fields = std::move(fields);
    return d;
}
// A plain record whose schema shows "default": null for every optional member.
template <class R>
vorn_common::RecordDescription<R> plain_nulls_record(std::string name, std::vector<vorn_common::RecordField<R>> fields = {}) {
    vorn_common::RecordDescription<R> d = plain_record<R>(std::move(name), std::move(fields));
    d.optional_default_null = true;
    return d;
}
template <class R>
vorn_common::RecordDescription<R> array_record(std::string name) {
    vorn_common::RecordDescription<R> d = plain_record<R>(std::move(name));
    d.array_form = true;
    return d;
}
template <class R>
vorn_common::RecordDescription<R> counted_array_record(std::string name) {
    vorn_common::RecordDescription<R> d = array_record<R>(std::move(name));
    d.array_excess = vorn_common::ArrayExcess::Counted;
    return d;
}
// A record that refuses unknown keys, also read from the positional array form (an element
// beyond the last field is "trailing characters"); its schema shows no null defaults.
template <class R>
vorn_common::RecordDescription<R> closed_array_record(std::string name) {
    vorn_common::RecordDescription<R> d = array_record<R>(std::move(name));
    d.unknown_keys = vorn_common::UnknownKeys::Refuse;
    return d;
}

// A record that keeps the unknown keys it reads in its member `extra`, written back after its
// own fields in key order; object form only.
template <class R>
vorn_common::RecordDescription<R> kept_record(std::string name) {
    vorn_common::RecordDescription<R> d = plain_record<R>(std::move(name));
    d.unknown_keys = vorn_common::UnknownKeys::Keep;
    d.extra = &R::extra;
    return d;
}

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

// A request record whose schema shows every default, null and empty ones included.
template <class R>
vorn_common::RecordDescription<R> shown_request_record(std::string name) {
    vorn_common::RecordDescription<R> d = request_record<R>(std::move(name));
    d.defaults_always_shown = true;
    return d;
}

}  // namespace vorn_common
