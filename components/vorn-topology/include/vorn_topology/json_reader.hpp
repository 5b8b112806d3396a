#pragma once
// A strict pull reader of JSON text for typed records. It reads values straight into records
// (no intermediate tree), keeps the path of the value being read, limits nesting to 127 levels
// and reports every fault as one RecordReadError whose text ends with " at line {} column {}".

#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorn_topology {

// A reading fault: the message, where the reader stood (line from 1, column in bytes) and the
// path of the value being read (keys joined by ".", positions as "[n]", "." for the root).
class RecordReadError : public std::runtime_error {
public:
    RecordReadError(std::string message, std::size_t line, std::size_t column, std::string path);

    const std::string& message() const noexcept { return message_; }
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }
    const std::string& path() const noexcept { return path_; }

private:
    std::string message_;
    std::size_t line_;
    std::size_t column_;
    std::string path_;
};

class JsonReader {
public:
    static constexpr int kMaxDepth = 127;

    explicit JsonReader(std::string_view text) : text_(text) {}

    // The next significant character, or '\0' at the end of the text.
    char peek();
    std::size_t pos() const noexcept { return pos_; }

    [[noreturn]] void fail(std::string message) const { fail_at(std::move(message), pos_); }
    [[noreturn]] void fail_at(std::string message, std::size_t pos) const;
    // "invalid type: {found}, expected {expected}" for the value at the reader's position.
    [[noreturn]] void fail_type(std::string_view expected);

    // Consumes a literal null and returns true when one is next.
    bool take_null();

    std::string read_string(std::string_view expected = "a string");
    void read_string_into(std::string& out, std::string_view expected = "a string");
    bool read_bool();
    std::uint64_t read_u64(std::string_view expected = "u64");
    std::int64_t read_i64(std::int64_t min, std::int64_t max, std::string_view expected);
    float read_f32();
    double read_f64();

    // Arrays: begin_array checks the kind (else a type error naming `expected`); next_element(i)
    // moves to element i and returns false (having consumed the closing bracket) when the array
    // ends there.
    void begin_array(std::string_view expected);
    bool next_element(std::size_t index);
    // Objects: next_key(first, key) reads the next key and its colon, or returns false after the
    // closing brace. key_end() is the position just after the key last read.
    void begin_object(std::string_view expected);
    bool next_key(bool first, std::string& key);
    std::size_t key_end() const noexcept { return key_end_; }

    // Reads and discards one well-formed value.
    void skip_value();
    // Reads one value into a generic tree (a key repeated in an object keeps its last value).
    nlohmann::json read_any();
    // Only white space may follow the document.
    void finish();

    // Path of the value being read. push_key keeps a view: the key must outlive the segment
    // (record keys are static); push_owned_key keeps a copy.
    void push_key(std::string_view key) { path_.push_back({key, kKey}); }
    void push_owned_key(std::string key) {
        owned_.push_back(std::move(key));
        path_.push_back({owned_.back(), kOwnedKey});
    }
    void push_index(std::size_t index) { path_.push_back({{}, index}); }
    void pop() {
        if (path_.back().index == kOwnedKey) owned_.pop_back();
        path_.pop_back();
    }
    std::string path_text() const;

private:
    struct Number {
        std::string_view raw;
        bool integer = true;
        bool negative = false;
    };

    void skip_ws();
    Number lex_number();
    // The number next (else a type error naming `expected`); take_integer refuses a fraction.
    Number take_number(std::string_view expected);
    Number take_integer(std::string_view expected);
    template <class Int>
    Int integer_value(const Number& n, Int min, Int max, std::string_view expected) const;
    template <class F>
    F float_value(std::string_view expected);
    void expect_literal(std::string_view word);
    void enter();
    std::string describe_next();
    void parse_string_body(std::string& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t key_end_ = 0;
    int depth_ = 0;
    static constexpr std::size_t kKey = static_cast<std::size_t>(-1);
    static constexpr std::size_t kOwnedKey = static_cast<std::size_t>(-2);
    struct Segment {
        std::string_view key;
        std::size_t index;  // kKey or kOwnedKey for a key
    };
    std::vector<Segment> path_;
    std::deque<std::string> owned_;
};

// Pretty JSON text: two blanks of indentation per level, one member or element per line, ": "
// after keys, [] and {} for empty containers, no final line feed. Floating-point numbers take the
// shortest form that reads back to the same double (closest to it among equally short ones), a
// whole value keeping ".0"; non-finite numbers are written as null.
std::string render_pretty_json(const nlohmann::json& value);

// The pieces of that text, for writers that render records without building a tree first.
void append_json_string(std::string& out, std::string_view text);
void append_json_double(std::string& out, double value);
void append_json_integer(std::string& out, std::int64_t value);
void append_json_unsigned(std::string& out, std::uint64_t value);
// A line feed and two blanks per level.
void append_json_newline(std::string& out, int level);
// `value` rendered at nesting level `level`.
void append_pretty_json(std::string& out, const nlohmann::json& value, int level);

}  // namespace vorn_topology
