#pragma once
// A pull reader over JSON text for typed records. It walks the text token by token, keeps the
// path from the top of the document to the value being read, and fails with one `RecordReadError`
// naming that path, a fixed message and the line and column at which the fault was found. Lines
// count from 1; the column counts the bytes of the line up to and including the byte at which a
// syntax fault was found ("expected value" for the text x is column 1), and up to where reading
// stood for a fault at the end of the text (an empty text is column 0) and for the faults a record
// raises itself (just after the closing brace for a missing field, just after a scalar that has the
// wrong type, just after a key and its white space for an unknown or repeated key). Nested
// arrays and objects that are read count against a nesting limit, 127 unless the document's
// `ReaderOptions` give another (values passed over count too, when those options say so). Strings must be valid UTF-8.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_common {

// One step of a path: a list index, or a key (a field's key, a map key or an enumeration text).
struct PathSegment {
    PathSegment(std::size_t i) : is_index(true), index(i) {}
    PathSegment(std::string k) : key(std::move(k)) {}
    PathSegment(const char* k) : key(k) {}

    bool is_index = false;
    std::size_t index = 0;
    std::string key;

    friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

// The path of a reading error: its steps, and as text (what `path_text` gives).
class RecordPath : public std::vector<PathSegment> {
public:
    using std::vector<PathSegment>::vector;
    RecordPath(std::vector<PathSegment> steps) : std::vector<PathSegment>(std::move(steps)) {}
    std::string text() const;
    operator std::string() const { return text(); }
};

// "." for the empty path; otherwise keys joined by "." and indexes as "[i]": "analyses[0].name".
std::string path_text(const std::vector<PathSegment>& path);

// How a document's messages spell a path.
enum class PathForm {
    Dotted,   // `path_text`: "analyses[0].name"
    Pointer,  // an RFC 6901 JSON pointer: "/analyses/0/name" ("~" and "/" in keys as "~0" and "~1")
};
std::string path_text(const std::vector<PathSegment>& path, PathForm form);
// Appends one RFC 6901 reference token to `out`: "/" and the text with "~" written "~0" and "/"
// written "~1".
void append_pointer_token(std::string& out, std::string_view token);

// Whether a reading message is a fault of one value (its type, its value, a number beyond the
// float's range: "invalid type: ...", "invalid value: ...", "number out of range"), which names
// nothing unless its path is shown.
bool is_value_fault(std::string_view message) noexcept;

// The one error of reading a record. what() is the reader's own text, "<message> at line <l>
// column <c>", and the path of the value at fault is `path()`: callers whose error records have a
// path field put it there. Documents read with `ReaderOptions::value_faults_name_path` lead a
// fault of one value (`is_value_fault`) whose path names a place below the document with that
// path and ": " instead ("solvent.salt_molar: number out of range at line 3 column 30").
class RecordReadError : public std::runtime_error {
public:
    RecordReadError(std::vector<PathSegment> path, std::string message, std::size_t line, std::size_t column,
                    PathForm form = PathForm::Dotted, bool value_faults_name_path = false);

    const RecordPath& path() const noexcept { return path_; }
    std::string path_text() const { return vorn_common::path_text(path_); }
    // The path in the document's form (dotted or JSON pointer).
    std::string path_text_in_form() const { return vorn_common::path_text(path_, form_); }
    const std::string& message() const noexcept { return message_; }
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }
    // "<message> at line <l> column <c>", without a path.
    std::string positioned_message() const;
    // The path (in the document's form), ": " and the positioned message, for every fault whose
    // path names a place below the document (not the document itself, nor only "?" steps).
    std::string with_path() const;
    // Whether the path names a place below the document.
    bool names_place() const noexcept;

private:
    RecordPath path_;
    std::string message_;
    std::size_t line_;
    std::size_t column_;
    PathForm form_;
};

// A JSON number as the text spells it: an unsigned integer, a negative integer, or a float (a
// fraction, an exponent, or an integer beyond 64 bits). `text` is the number's own text (a view
// of the document) and `integer_text` tells whether it has neither fraction nor exponent.
struct JsonNumber {
    enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    std::string_view text = {};
    bool integer_text = true;
};

// The texts of the numbers of a generic value that its text wrote as floats (with a fraction or an
// exponent, or an integer beyond 64 bits), each by the JSON pointer of its place in the value. A
// generic value keeps only the nearest double of such a number, while whether the number is whole
// is decided on its text as written: integer readers of the value look the text up here. A text
// stands for the value at its place only while that value is a float.
class NumberTexts {
public:
    void add(std::string pointer, std::string_view text) { texts_.insert_or_assign(std::move(pointer), std::string(text)); }
    // The text kept for the number at `pointer` ("/analyses/0/bins"), or null.
    const std::string* find(std::string_view pointer) const {
        const auto it = texts_.find(pointer);
        return it == texts_.end() ? nullptr : &it->second;
    }
    // The texts of the value at `pointer`, by pointers within that value.
    NumberTexts below(std::string_view pointer) const;
    bool empty() const noexcept { return texts_.empty(); }

private:
    std::map<std::string, std::string, std::less<>> texts_;
};

// How a reading error names a number it met.
enum class NumberText {
    Shortest,  // by its value: "integer `5`", "floating point `1.5`" (shortest round-trip form)
    AsWritten, // as the document spells it: "floating point `1.50`", "integer `123456789012345678901`"
};

// What a record read in array form reports for elements beyond its last field.
enum class ExcessElements {
    ByRecord,       // as the record's description says (`ArrayExcess`)
    FewerElements,  // every element is read, then "invalid length <length>, expected fewer elements in array"
    InSequence,     // every element is read, then "invalid length <length>, expected <fields> elements in sequence"
};

// Choices that hold for a whole document (a record nested in another document follows that one).
struct ReaderOptions {
    NumberText number_text = NumberText::Shortest;
    // Values passed over (under keys a record skips) count against the nesting limit too.
    bool budget_skipped_values = false;
    // An error inside a value passed over names that value's key in the path.
    bool name_skipped_keys = false;
    ExcessElements excess_elements = ExcessElements::ByRecord;
    // A value read under a field's second name (`also_named`) names that key in error paths,
    // rather than the field's own key.
    bool paths_name_aliases = false;
    // Inside a value passed over, a comma just before "]" fails as "expected value" and one just
    // before "}" as "key must be a string" (a scanner's view), instead of "trailing comma".
    bool skipped_trailing_comma_as_missing_member = false;
    // How many arrays and objects may be open at once; opening one more fails with "recursion
    // limit exceeded".
    int nesting_limit = 127;
    // How error messages spell the path of the value at fault.
    PathForm path_form = PathForm::Dotted;
    // Whether a fault of one value leads its message with the value's path (`RecordReadError`):
    // for documents whose readers' callers have no path field of their own.
    bool value_faults_name_path = false;
};

// The options of a document whose value faults lead their message with the value's path.
inline constexpr ReaderOptions kValueFaultsNamePath = [] {
    ReaderOptions options;
    options.value_faults_name_path = true;
    return options;
}();

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
// "map": how a message names the value it met.
std::string describe_json_value(const nlohmann::json& value);
std::string describe_json_number(const JsonNumber& number, NumberText form = NumberText::Shortest);

// Names in backquotes: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string backquoted_list(const std::vector<std::string>& names);

class JsonReader {
public:
    enum class Next { Null, True, False, Number, String, Array, Object, End, Other };

    static constexpr int max_depth = 127;

    // The reader views `text`, which must outlive it.
    explicit JsonReader(std::string_view text, ReaderOptions options = {}) : text_(text), options_(options) {}
    explicit JsonReader(std::string&&, ReaderOptions = {}) = delete;

    const ReaderOptions& options() const noexcept { return options_; }
    // A number as this document's messages name it.
    std::string describe(const JsonNumber& number) const { return describe_json_number(number, options_.number_text); }

    // What the next value is, after white space; consumes nothing but the white space.
    Next peek();

    // Scalars. Each fails with "invalid type: <found>, expected <expected>" when the next value is
    // of another kind (containers are not consumed then).
    std::string read_string(std::string_view expected);
    bool read_bool(std::string_view expected);
    JsonNumber read_number(std::string_view expected);
    // The next number's text only (its `kind` and values are not set): for codecs that convert
    // the text themselves.
    JsonNumber read_number_text(std::string_view expected);
    // Sets the kind and value of a number read as text ("number out of range" beyond the 64-bit
    // float's range).
    void convert_number(JsonNumber& number);
    void read_null();

    // Containers. begin_* consumes the opening bracket (counting one level of nesting);
    // next_element / next_key step to the next member and return false at the closing bracket,
    // which they consume.
    void begin_array();
    bool next_element();
    void begin_object();
    bool next_key(std::string& key);  // reads the key and its colon
    // Fails at the position just after the last key read and the white space behind it, where a
    // record reports a key it does not declare or has already read.
    [[noreturn]] void fail_at_key(std::string message) const { fail_at(key_end_, std::move(message)); }
    // When set, a fault met where an object's next key was due (a separator, a trailing comma,
    // a broken key) names that place with the path step "?" instead of the object itself.
    void set_mark_key_faults(bool on) noexcept { mark_key_faults_ = on; }
    // After a record's last declared element: the closing bracket, or "trailing characters".
    void end_array_exact();

    // Any value, as a generic JSON value (keys sorted, a repeated key keeps its later value).
    nlohmann::json read_value();
    // The same, keeping in `texts` the text of each number read as a float, by its pointer within
    // the value.
    nlohmann::json read_value(NumberTexts& texts);
    // From here on every value read (by `read_value`, also inside records) keeps the texts of its
    // floats in `texts`, by their pointers from the top of the document; null stops it.
    void keep_number_texts(NumberTexts* texts) noexcept {
        number_texts_ = texts;
        number_texts_base_ = 0;
    }
    // The same, but a key repeated in the outermost object fails with "duplicate field `<key>`".
    nlohmann::json read_value_unique_keys();
    // Passes over one well-formed value of any depth, without counting nesting.
    void skip_value();
    // The offset of the next value (after white space), and a return to such an offset: for
    // readers that must see all of an object's keys before they can interpret its values, which
    // note each value's offset, skip it, and come back to read it.
    std::size_t offset() {
        skip_ws();
        return pos_;
    }
    void seek(std::size_t offset) noexcept { pos_ = offset; }
    // After the top-level value: only white space may follow ("trailing characters").
    void finish();

    // Fails with "invalid type: <found>, expected <expected>" for the next value, consuming a
    // scalar (so the position follows it) but not a container.
    [[noreturn]] void fail_invalid_type(std::string_view expected);
    // A fault of the record being read, at the place where reading stands.
    [[noreturn]] void fail(std::string message) const;
    // A syntax fault found at the next byte (after white space already passed over): the column
    // counts that byte.
    [[noreturn]] void fail_on_byte(std::string message) const { fail_on_byte(pos_, std::move(message)); }

    // The path of the value being read. push_key keeps a view: the key must outlive its step (a
    // key of a record description); a pushed PathSegment keeps its own copy.
    void push(PathSegment segment) {
        if (segment.is_index) return push(segment.index);
        owned_.push_back(std::move(segment.key));
        steps_.push_back({owned_.back(), 0, Step::Owned});
    }
    void push(std::size_t index) { steps_.push_back({{}, index, Step::Index}); }
    void push_key(std::string_view key) { steps_.push_back({key, 0, Step::Key}); }
    void pop() {
        if (steps_.back().kind == Step::Owned) owned_.pop_back();
        steps_.pop_back();
    }
    std::vector<PathSegment> path() const;

private:
    void skip_ws();
    [[noreturn]] void fail_at(std::size_t pos, std::string message) const;
    [[noreturn]] void fail_on_byte(std::size_t pos, std::string message) const;
    void enter();
    void leave() { ++remaining_depth_; }
    std::string parse_string();
    std::string parse_key();  // a member's key and its colon
    std::string parse_key_text();
    void expect_colon();
    bool step_member(char close);
    JsonNumber parse_number();
    JsonNumber lex_number();
    void expect_literal(std::string_view literal);
    nlohmann::json parse_value_raw();

    std::string_view text_;
    ReaderOptions options_;
    std::size_t pos_ = 0;
    int remaining_depth_ = options_.nesting_limit + 1;
    struct Step {
        enum Kind : unsigned char { Key, Owned, Index };
        std::string_view key;
        std::size_t index;
        Kind kind;
    };
    std::vector<Step> steps_;
    std::deque<std::string> owned_;  // the keys of Owned steps
    std::vector<bool> first_member_;  // per open container: no member read yet
    std::size_t key_end_ = 0;
    bool mark_key_faults_ = false;
    NumberTexts* number_texts_ = nullptr;
    std::size_t number_texts_base_ = 0;  // the path steps above the value whose texts are kept
    void keep_number_text(const JsonNumber& number);
};

}  // namespace vorn_common
