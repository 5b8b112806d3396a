#pragma once
// JSON text. Compact text of generic and declared-order values: no white space, object members in
// the value's own order, strings escaped only where JSON requires it (non-ASCII text stays UTF-8;
// text that is not valid UTF-8 is never written), and floats in their shortest round-trip form
// that always reads back as a float ("40.0", "1e-7"). `JsonTextWriter` renders records straight
// into text, compact or pretty, in one of the float text forms of `FloatText`.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_common {

// The shortest decimal text that reads back as `value`, with a fractional part or an exponent:
// plain notation for decimal exponents from -5 to 15, otherwise "d.ddde+X" / "de-X". Non-finite
// values give "null".
std::string format_json_double(double value);
void append_json_double(std::string& out, double value);

// `text` as a quoted JSON string: quote and backslash escaped, \b \t \n \f \r for those controls,
// \u00xx (lower-case hex) for the other characters below U+0020, everything else unchanged. Text
// that is not valid UTF-8 throws `JsonWriteError`.
std::string quote_json_string(std::string_view text);
void append_json_string(std::string& out, std::string_view text);

std::string compact_json_text(const nlohmann::json& value);
// The compact text of `value` appended to `out`.
void append_compact_json_text(std::string& out, const nlohmann::json& value);
std::string compact_json_text(const nlohmann::ordered_json& value);

// A generic value (keys sorted) from a declared-order value, and back; numbers keep their kind.
nlohmann::json to_generic_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json to_ordered_json(const nlohmann::json& value);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// A value that JSON text cannot hold: a NaN or infinite number where a number is required, or
// text that is not valid UTF-8. `path` names where it stood ("atoms[3].mass"; "." at the top).
class JsonWriteError : public std::runtime_error {
public:
    JsonWriteError(std::string path, std::string message);
    const std::string& path() const noexcept { return path_; }
    const std::string& message() const noexcept { return message_; }
    // The same error one step further out: a key, or a list position.
    JsonWriteError within(std::string_view key) const;
    JsonWriteError within(std::size_t index) const;

private:
    std::string path_;
    std::string message_;
};

// How floats are written as text.
enum class FloatText {
    Plain,     // `append_json_double` of the 64-bit value ("40.0", "1e-7", "1.5e+22")
    Shortest,  // the shortest text std::to_chars gives for the 64-bit value, ".0" added to a whole
               // number in plain notation ("250.0", "0.10000000149011612", "1e+22")
    PlainF32,  // a 32-bit float in the shortest digits of its own precision, plain up to 13 integer
               // digits and 5 leading zeros ("0.1", "1e+20", "1.5e-7"); 64-bit values as Plain
    Generic,   // the 64-bit value as a generic value's own `dump()` writes it ("1.0",
               // "0.10000000149011612", "1e-07"): for lines whose readers saw that form first
};

// Renders values into `out`: compact (no white space), or pretty (one member or element per
// line, two blanks of indentation per level, ": " after keys, [] and {} for empty containers).
// A 32-bit float is written as the writer's form for it (widened to 64 bits unless the form is
// PlainF32). A NaN or infinite number, or text that is not valid UTF-8, throws `JsonWriteError`.
class JsonTextWriter {
public:
    JsonTextWriter(std::string& out, bool pretty, FloatText floats) : out_(out), pretty_(pretty), floats_(floats) {}

    std::string& text() noexcept { return out_; }
    void null() { out_ += "null"; }
    void boolean(bool v) { out_ += v ? "true" : "false"; }
    void unsigned_integer(std::uint64_t v);
    // An unsigned integer given by its decimal digits (for values wider than 64 bits).
    void unsigned_digits(std::string_view digits) { out_ += digits; }
    void integer(std::int64_t v);
    void f64(double v);
    void f32(float v);
    void string(std::string_view v);
    // A generic value in this writer's layout (objects in the value's own key order).
    void value(const nlohmann::json& v);
    void value(const nlohmann::ordered_json& v);

    // Containers: element() before each element, key() before each member.
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void element();
    void key(std::string_view k);

private:
    void open(char bracket);
    void close(char bracket);
    void newline();
    template <class Json>
    void generic(const Json& v);

    std::string& out_;
    bool pretty_;
    FloatText floats_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
};

// The same calls as `JsonTextWriter`, building a generic value (objects keep their keys sorted).
// With FloatText::PlainF32 a 32-bit float is held as the 64-bit value of its shortest text (0.1f
// as 0.1), so the value and the text forms of a record agree; otherwise it is widened exactly.
class JsonTreeWriter {
public:
    JsonTreeWriter() = default;
    explicit JsonTreeWriter(FloatText floats) : floats_(floats) {}
    void null() { slot() = nullptr; }
    void boolean(bool v) { slot() = v; }
    void unsigned_integer(std::uint64_t v) { slot() = v; }
    void integer(std::int64_t v) { slot() = v; }
    void f64(double v);
    void f32(float v);
    void string(std::string_view v);
    void value(const nlohmann::json& v) { slot() = v; }
    void value(const nlohmann::ordered_json& v);

    void begin_array() { open(nlohmann::json::array()); }
    void end_array() { open_.pop_back(); }
    void begin_object() { open(nlohmann::json::object()); }
    void end_object() { open_.pop_back(); }
    void element() {}
    void key(std::string_view k) { key_.assign(k); }

    nlohmann::json take() { return std::move(root_); }

private:
    nlohmann::json& slot();
    void open(nlohmann::json container);

    FloatText floats_ = FloatText::Plain;
    nlohmann::json root_;
    std::vector<nlohmann::json*> open_;  // the containers being filled, innermost last
    std::string key_;                    // the key of the next member
};

// Pretty text of a generic value (the layout of `JsonTextWriter` with FloatText::Shortest), with
// NaN and infinite numbers as null. No final line feed.
std::string render_pretty_json(const nlohmann::json& value);

// Exactly the text of `value.dump(2)` (its float digits included), written through one buffer
// instead of character by character: for large documents.
std::string dump_indented_json(const nlohmann::json& value);

}  // namespace vorn_common
