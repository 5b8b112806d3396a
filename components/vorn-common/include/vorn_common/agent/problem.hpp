#pragma once
// The pieces every agent contract's answers share: the problem record (one error or warning) with
// the form of its location as a policy, the rule that turns a field path into a JSON pointer, and
// the three written forms of a described record.
//
// A contract names its own problem type as `Problem<Form, Tag>`: `Form` says how the location is
// held (`PointerPath`: an RFC 6901 pointer, absent when the problem has none; `DottedPath`: the
// request's field path as text, "" when none), `Tag` is a type of the contract's own namespace, so
// that each contract describes its record (its schema name) beside its other records.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_common/record.hpp"
#include "vorn_common/text_util.hpp"

namespace vorn_common::agent {

// The location is an RFC 6901 pointer into the request, absent when the problem has no location.
struct PointerPath {
    using Path = std::optional<std::string>;
};
// The location is a dotted field path ("system.coordinates", "membranes[0].leaflets[1]"), always
// written, "" when the problem has no location.
struct DottedPath {
    using Path = std::string;
};

template <class Form, class Tag>
struct Problem {
    std::string code;
    typename Form::Path path;
    std::string message;
    std::string severity;

    bool operator==(const Problem&) const = default;
};

// The record description of a problem type under the contract's name: code, path, message and
// severity in that order, unknown keys skipped when read; an absent pointer is not written.
template <class P>
RecordDescription<P> problem_description(std::string name) {
    RecordDescription<P> d;
    d.name = std::move(name);
    d.unknown_keys = UnknownKeys::Skip;
    d.fields = {
        required_field("code", &P::code),
        [] {
            if constexpr (std::is_same_v<decltype(P::path), std::optional<std::string>>) return optional_field("path", &P::path);
            else return required_field("path", &P::path);
        }(),
        required_field("message", &P::message),
        required_field("severity", &P::severity),
    };
    return d;
}

// A field path ("components[0].source", "." for the root) or a ready pointer as an RFC 6901
// pointer: a text beginning with "/" is kept as it is; one without segments gives nothing. Each
// segment is escaped by `append_pointer_token` (vorn_common/json_reader.hpp).
std::optional<std::string> json_pointer(std::string_view text);

// A problem located by pointer: the location goes through `json_pointer`; bytes of the location
// and the message that are not UTF-8 are replaced, so that every problem can be written as JSON.
template <class P>
P pointer_problem(std::string code, const std::optional<std::string>& path, std::string_view message, const char* severity) {
    P problem;
    problem.code = std::move(code);
    if (path) problem.path = json_pointer(text::lossy_utf8(*path));
    problem.message = text::lossy_utf8(message);
    problem.severity = severity;
    return problem;
}

// The written forms of a record: compact text and pretty text keep the declared key order, the
// value lists keys in byte order; 32-bit floats take their shortest text in all three (0.1f is
// 0.1). `to_generic` is the value with 32-bit floats widened to double. Texts are checked as UTF-8
// by the writers.
template <class R>
std::string to_compact_text(const R& record) {
    return write_json_text(record, false, FloatText::PlainF32, 128);
}
template <class R>
std::string to_pretty_text(const R& record) {
    return write_json_text(record, true, FloatText::PlainF32, 128);
}
template <class R>
nlohmann::json to_value(const R& record) {
    return write_json_tree(record, FloatText::PlainF32);
}
template <class R>
nlohmann::json to_generic(const R& record) {
    return write_generic(record);
}

}  // namespace vorn_common::agent
