/*
 * Reads JSON text in one forward pass over a byte position, either value by value for a caller
 * that knows the expected shape or as a whole nlohmann::json tree. Callers look at the next byte's
 * class with peek, then call a matching read function; containers are opened with begin_array or
 * begin_object and walked with next_element or next_key until these return false. The stack of
 * steps that callers push and pop around each member gives errors and kept number texts their
 * path. Failures are thrown as RecordReadError, with line and column worked out only at that
 * moment.
 */
#include "vorn_common/json_reader.hpp"

#include "vorn_common/json_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <system_error>

namespace vorn_common {

// Key a, index 2, key b gives "a[2].b". The dot goes only before a key that is not the first
// segment, so a path starting with an index reads "[2].b". An empty path gives "." rather than an
// empty string.
std::string path_text(const std::vector<PathSegment>& path) {
    if (path.empty()) return ".";
    std::string out;
    bool first = true;
    for (const auto& segment : path) {
        if (segment.is_index) {
            out += '[' + std::to_string(segment.index) + ']';
        } else {
            if (!first) out += '.';
            out += segment.key;
        }
        first = false;
    }
    return out;
}

// The form other than Dotted writes every step after a slash, so key a, index 2, key b gives
// "/a/2/b" and an empty path gives an empty string.
std::string path_text(const std::vector<PathSegment>& path, PathForm form) {
    if (form == PathForm::Dotted) return path_text(path);
    std::string out;
    for (const auto& segment : path) {
        if (segment.is_index) {
            out += '/';
            out += std::to_string(segment.index);
            continue;
        }
        append_pointer_token(out, segment.key);
    }
    return out;
}

// Escapes in one pass over the source bytes, so the tilde written for an escaped slash is not
// escaped again. The token "a/b~c" is appended as "/a~1b~0c".
void append_pointer_token(std::string& out, std::string_view token) {
    out += '/';
    for (const char c : token) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
}

// Classifies a fault by its wording, so the texts built in fail_invalid_type and convert_number
// must keep matching these. Rewording one there would silently drop the path from the error text.
bool is_value_fault(std::string_view message) noexcept {
    return message.starts_with("invalid type: ") || message.starts_with("invalid value: ") || message == "number out of range";
}

namespace {

std::string positioned(const std::string& message, std::size_t line, std::size_t column) {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The key "?" is the placeholder that next_key pushes while a key is not yet known. An empty path
// also yields true, since all_of holds for an empty range; an index always counts as naming a
// place.
bool only_unnamed_steps(const std::vector<PathSegment>& path) {
    return std::all_of(path.begin(), path.end(), [](const PathSegment& s) { return !s.is_index && s.key == "?"; });
}

// The positioned message, led by the path and ": " where the path names a place below the document.
std::string placed(const std::vector<PathSegment>& path, PathForm form, const std::string& message, std::size_t line,
                   std::size_t column) {
    if (only_unnamed_steps(path)) return positioned(message, line, column);
    return path_text(path, form) + ": " + positioned(message, line, column);
}

}  // namespace

// The base class is initialised before the members, so path and message are still intact when the
// what() text is built and are moved from only afterwards. The parts are kept as well, so that
// with_path and positioned_message can build either wording later, whichever one what() holds.
RecordReadError::RecordReadError(std::vector<PathSegment> path, std::string message, std::size_t line,
                                 std::size_t column, PathForm form, bool value_faults_name_path)
    : std::runtime_error(value_faults_name_path && is_value_fault(message) ? placed(path, form, message, line, column) : positioned(message, line, column)),
      path_(std::move(path)),
      message_(std::move(message)),
      line_(line),
      column_(column),
      form_(form) {}

std::string RecordReadError::positioned_message() const { return positioned(message_, line_, column_); }

bool RecordReadError::names_place() const noexcept { return !only_unnamed_steps(path_); }

std::string RecordReadError::with_path() const { return placed(path_, form_, message_, line_, column_); }

std::string RecordPath::text() const { return path_text(*this); }

// Copies each key into an owned string, because a step only refers to key text held elsewhere,
// which may be gone once a thrown error has unwound the readers.
std::vector<PathSegment> JsonReader::path() const {
    std::vector<PathSegment> out;
    out.reserve(steps_.size());
    for (const Step& step : steps_) {
        if (step.kind == Step::Index) out.emplace_back(step.index);
        else out.emplace_back(std::string(step.key));
    }
    return out;
}

// AsWritten needs only the text and integer_text that lex_number fills in. The other form reads
// the converted value, so the number must have been through convert_number or been built with a
// value.
std::string describe_json_number(const JsonNumber& number, NumberText form) {
    if (form == NumberText::AsWritten)
        return (number.integer_text ? "integer `" : "floating point `") + std::string(number.text) + "`";
    switch (number.kind) {
    case JsonNumber::Kind::Unsigned: return "integer `" + std::to_string(number.u) + "`";
    case JsonNumber::Kind::Negative: return "integer `" + std::to_string(number.i) + "`";
    case JsonNumber::Kind::Float: break;
    }
    return "floating point `" + format_json_double(number.f) + "`";
}

std::string describe_json_value(const nlohmann::json& value) {
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
    case value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // These numbers carry a kind and a value but no source text, so they can be described only by
    // value.
    case value_t::number_unsigned: return describe_json_number({JsonNumber::Kind::Unsigned, value.get<std::uint64_t>(), 0, 0.0});
    case value_t::number_integer: return describe_json_number({JsonNumber::Kind::Negative, 0, value.get<std::int64_t>(), 0.0});
    case value_t::number_float: return describe_json_number({JsonNumber::Kind::Float, 0, 0, value.get<double>()});
    case value_t::string: return "string " + quote_json_string(value.get_ref<const std::string&>());
    case value_t::array: return "sequence";
    case value_t::object: return "map";
    default: return "null";
    }
}

// One name gives "`a`", two give "`a` or `b`", and three or more give "one of `a`, `b`, `c`".
std::string backquoted_list(const std::vector<std::string>& names) {
    if (names.empty()) return "there are no fields";
    if (names.size() == 1) return "`" + names[0] + "`";
    if (names.size() == 2) return "`" + names[0] + "` or `" + names[1] + "`";
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`" + names[i] + "`";
    }
    return out;
}

void JsonReader::skip_ws() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

// Always throws. The line is one more than the newlines before pos, and the column is the number
// of bytes, not characters, between the last of them and pos. Scanning from the start is slow on
// long input but happens only once a read has failed.
void JsonReader::fail_at(std::size_t pos, std::string message) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    throw RecordReadError(path(), std::move(message), line, pos - line_start, options_.path_form,
                          options_.value_faults_name_path);
}

void JsonReader::fail(std::string message) const { fail_at(pos_, std::move(message)); }

// Counts the offending byte as consumed, so the column is that byte's own, starting from 1: a bad
// byte at offset 3 of the first line is column 4. If the byte is itself a newline, the place is
// the next line, column 0. At the end of the text the position is clamped to the text's length.
void JsonReader::fail_on_byte(std::size_t pos, std::string message) const {
    fail_at(std::min(pos + 1, text_.size()), std::move(message));
}

// Consumes whitespace but not the value, so afterwards pos_ stands on the value's first byte. The
// parse functions depend on that. Only this byte is examined, so True means "starts with t", not
// that the literal is complete.
JsonReader::Next JsonReader::peek() {
    skip_ws();
    if (pos_ >= text_.size()) return Next::End;
    switch (text_[pos_]) {
    case 'n': return Next::Null;
    case 't': return Next::True;
    case 'f': return Next::False;
    case '"': return Next::String;
    case '[': return Next::Array;
    case '{': return Next::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Next::Number;
    default: return Next::Other;
    }
}

// Does not look past the literal: in "nullx" the null is accepted and the x is left for whatever
// reads next to reject.
void JsonReader::expect_literal(std::string_view literal) {
    for (const char c : literal) {
        if (pos_ >= text_.size()) fail("EOF while parsing a value");
        if (text_[pos_] != c) fail_on_byte("expected ident");
        ++pos_;
    }
}

// Always throws. A scalar is read to its end first, so the position reported is just after it,
// while an array or object is reported just after its opening bracket. A value that is itself
// malformed raises its own syntax error instead of the type error.
void JsonReader::fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
    case Next::Null: expect_literal("null"); found = "null"; break;
    case Next::True: expect_literal("true"); found = "boolean `true`"; break;
    case Next::False: expect_literal("false"); found = "boolean `false`"; break;
    case Next::Number:
        // With AsWritten the number is not converted, so 1e999 is still reported as a wrong type.
        // The other branch converts it first and would fail with "number out of range".
        found = options_.number_text == NumberText::AsWritten ? describe(lex_number()) : describe(parse_number());
        break;
    case Next::String: found = "string " + quote_json_string(parse_string()); break;
    case Next::Array: ++pos_; found = "sequence"; break;
    case Next::Object: ++pos_; found = "map"; break;
    case Next::End: fail("EOF while parsing a value");
    case Next::Other: fail_on_byte("expected value");
    }
    fail("invalid type: " + found + ", expected " + std::string(expected));
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point that is not a surrogate; parse_string has ruled those out. For example
// 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence at `s`, or 0.
std::size_t utf8_sequence_length(std::string_view s) {
    // An ASCII lead byte also yields 0, so the caller must handle ASCII before calling. C0 and C1
    // are left out of the lead ranges because they could only start overlong forms.
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) { n = 2; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 3; cp = b0 & 0x0F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 4; cp = b0 & 0x07; }
    else return 0;
    if (s.size() < n) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone does not exclude these: E0 80 80 is an overlong form of 0, ED A0 80
    // decodes to the surrogate D800, and F4 90 80 80 decodes to 0x110000, past the last code
    // point.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    return n;
}

}  // namespace

std::string JsonReader::parse_string() {
    ++pos_;  // opening quote
    std::string out;
    auto read_hex4 = [&]() -> std::uint32_t {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) fail("unexpected end of hex escape");
            const int h = hex_value(text_[pos_]);
            if (h < 0) fail_on_byte("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
            ++pos_;
        }
        return v;
    };
    while (true) {
        // A run of plain ASCII characters is copied at once; found eight bytes at a time while
        // no byte is a control character, non-ASCII, a quote or a backslash.
        std::size_t run = pos_;
        constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
        auto has_zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & high; };
        while (text_.size() - run >= 8) {
            std::uint64_t w;
            std::memcpy(&w, text_.data() + run, 8);
            // Subtracting 0x20 from every byte sets the high bit where a byte was below 0x20, and
            // the XOR turns a matching quote or backslash into a zero byte. The test only says
            // that some byte in the word needs care, not which one; the byte loop below then finds
            // it, and also handles the last few bytes of the text.
            if ((w & high) | ((w - 0x20 * ones) & ~w & high) | has_zero_byte(w ^ ('"' * ones)) | has_zero_byte(w ^ ('\\' * ones)))
                break;
            run += 8;
        }
        while (run < text_.size()) {
            const auto b = static_cast<unsigned char>(text_[run]);
            if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
            ++run;
        }
        out.append(text_.data() + pos_, run - pos_);
        pos_ = run;
        if (pos_ >= text_.size()) fail("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (c == '\\') {
            ++pos_;
            if (pos_ >= text_.size()) fail("EOF while parsing a string");
            // pos_ moves past the escape letter here, which is why the default case reports with
            // fail and not fail_on_byte: the column is already that of the letter.
            const char e = text_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = read_hex4();
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                        fail("lone leading surrogate in hex escape");
                    pos_ += 2;
                    const std::uint32_t low = read_hex4();
                    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
                    // Each half supplies ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: fail("invalid escape");
            }
            continue;
        }
        if (c < 0x20) fail_on_byte("control character (\\u0000-\\u001F) found while parsing a string");
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++pos_;
            continue;
        }
        const std::size_t n = utf8_sequence_length(text_.substr(pos_));
        if (n == 0) fail_on_byte("invalid unicode code point");
        out.append(text_.substr(pos_, n));
        pos_ += n;
    }
}

// Expects pos_ on a minus sign or digit. Checks the JSON grammar and records the span without
// computing a value, so kind is provisional: convert_number may still turn an integer into Float.
// The text is a view into the input and does not outlive it.
JsonNumber JsonReader::lex_number() {
    const std::size_t start = pos_;
    auto is_digit = [&](std::size_t p) { return p < text_.size() && text_[p] >= '0' && text_[p] <= '9'; };
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (!is_digit(pos_)) {
        if (pos_ >= text_.size()) fail("EOF while parsing a value");
        fail_on_byte("invalid number");
    }
    if (text_[pos_] == '0') {
        ++pos_;
        // A leading zero must stand alone, so 01 is rejected at the 1 instead of being read as 0
        // followed by stray text.
        if (is_digit(pos_)) fail_on_byte("invalid number");
    } else {
        while (is_digit(pos_)) ++pos_;
    }
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (!is_digit(pos_)) fail_on_byte(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
        while (is_digit(pos_)) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!is_digit(pos_)) fail_on_byte(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
        while (is_digit(pos_)) ++pos_;
    }
    JsonNumber number;
    number.text = text_.substr(start, pos_ - start);
    number.integer_text = !is_float;
    number.kind = is_float ? JsonNumber::Kind::Float : negative ? JsonNumber::Kind::Negative : JsonNumber::Kind::Unsigned;
    return number;
}

// Integers that fit 64 bits stay exact; the rest become doubles, with integer_text still true. The
// kind therefore tells how the value is stored, not how it was written.
void JsonReader::convert_number(JsonNumber& number) {
    const std::string_view text = number.text;
    if (number.integer_text) {
        const bool negative = text.front() == '-';
        std::uint64_t magnitude = 0;
        bool overflow = false;
        for (std::size_t k = negative ? 1 : 0; k < text.size(); ++k) {
            const auto d = static_cast<std::uint64_t>(text[k] - '0');
            // Tests before multiplying, so magnitude never wraps. For 18446744073709551615 the
            // last step compares 1844674407370955161 with (UINT64_MAX - 5) / 10, which is equal,
            // so it fits. With a final 6 the limit drops to 1844674407370955160 and the number is
            // stored as a double.
            if (magnitude > (UINT64_MAX - d) / 10) {
                overflow = true;
                break;
            }
            magnitude = magnitude * 10 + d;
        }
        if (!overflow && !negative) {
            number.kind = JsonNumber::Kind::Unsigned;
            number.u = magnitude;
            return;
        }
        // A magnitude of 0 is excluded so that -0 falls through to the double path, where its sign
        // survives. The magnitude 2^63 has no positive int64 counterpart to negate, so it is
        // mapped to INT64_MIN directly.
        if (!overflow && negative && magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
            number.kind = JsonNumber::Kind::Negative;
            number.i = magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
            return;
        }
    }
    double value = 0.0;
    // from_chars reports both too large and too small as out of range and leaves value untouched;
    // strtod tells them apart. 1e999 becomes infinity and fails below, while 1e-999 becomes 0 and
    // is accepted.
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc::result_out_of_range)
        value = std::strtod(std::string(text).c_str(), nullptr);  // below the range: the nearest value
    if (std::isinf(value)) fail("number out of range");
    number.kind = JsonNumber::Kind::Float;
    number.f = value;
}

JsonNumber JsonReader::parse_number() {
    JsonNumber number = lex_number();
    convert_number(number);
    return number;
}

std::string JsonReader::read_string(std::string_view expected) {
    if (peek() != Next::String) fail_invalid_type(expected);
    return parse_string();
}

bool JsonReader::read_bool(std::string_view expected) {
    const Next next = peek();
    if (next == Next::True) {
        expect_literal("true");
        return true;
    }
    if (next == Next::False) {
        expect_literal("false");
        return false;
    }
    // Needs no return after it, because fail_invalid_type throws on every path.
    fail_invalid_type(expected);
}

JsonNumber JsonReader::read_number(std::string_view expected) {
    if (peek() != Next::Number) fail_invalid_type(expected);
    return parse_number();
}

// Skips conversion, so a number too large for a double is accepted here and u, i and f are not
// filled in. Use text, or pass the result to convert_number before reading a value.
JsonNumber JsonReader::read_number_text(std::string_view expected) {
    if (peek() != Next::Number) fail_invalid_type(expected);
    return lex_number();
}

void JsonReader::read_null() {
    if (peek() != Next::Null) fail_invalid_type("unit");
    expect_literal("null");
}

// The count must stay above 0, so a remaining depth of 3 allows two nested containers and rejects
// the third. The decrement is undone before throwing, so the count still matches the containers
// really open.
void JsonReader::enter() {
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        fail_on_byte("recursion limit exceeded");
    }
}

void JsonReader::begin_array() {
    if (peek() != Next::Array) fail_invalid_type("a sequence");
    enter();
    ++pos_;
    // One flag per open container, telling step_member whether a comma is due. It is popped when
    // the closing bracket is consumed, so a caller that stops before then leaves both this stack
    // and the depth count out of step.
    first_member_.push_back(true);
}

// Steps to the next member of the open container: false (the closing bracket consumed) at its
// end, true before a member (after its separating comma).
bool JsonReader::step_member(char close) {
    const bool list = close == ']';
    skip_ws();
    if (pos_ >= text_.size()) fail(list ? "EOF while parsing a list" : "EOF while parsing an object");
    if (text_[pos_] == close) {
        ++pos_;
        leave();
        first_member_.pop_back();
        return false;
    }
    // No comma is expected before the first member. In "[,1]" this returns true and the comma is
    // then rejected by whatever reads the value.
    if (first_member_.back()) {
        first_member_.back() = false;
        return true;
    }
    if (text_[pos_] != ',') fail_on_byte(list ? "expected `,` or `]`" : "expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (text_[pos_] == close) fail_on_byte("trailing comma");
    return true;
}

bool JsonReader::next_element() { return step_member(']'); }

// Takes the place of the last next_element call when the caller has already read the exact number
// of elements it wants. Reading two elements of [1,2,3] and then calling this fails at the 3,
// column 6, while [1,2,] is reported as a trailing comma.
void JsonReader::end_array_exact() {
    skip_ws();
    if (pos_ >= text_.size()) fail("EOF while parsing a list");
    if (text_[pos_] == ']') {
        ++pos_;
        leave();
        first_member_.pop_back();
        return;
    }
    // An element too many is found at its first byte, after the comma that announces it.
    std::size_t p = pos_;
    if (text_[p] == ',') {
        ++p;
        while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r')) ++p;
        if (p < text_.size() && text_[p] == ']') fail_on_byte(p, "trailing comma");
    }
    fail_on_byte(p, "trailing characters");
}

void JsonReader::begin_object() {
    if (peek() != Next::Object) fail_invalid_type("a map");
    enter();
    ++pos_;
    first_member_.push_back(true);
}

// Skips no whitespace in front, so pos_ must already be on the key's quote. key_end_ is set after
// the whitespace that follows the key, where the colon should be.
std::string JsonReader::parse_key_text() {
    if (pos_ >= text_.size()) fail("EOF while parsing an object");
    if (text_[pos_] != '"') fail_on_byte("key must be a string");
    std::string key = parse_string();
    skip_ws();
    key_end_ = pos_;
    return key;
}

void JsonReader::expect_colon() {
    if (pos_ >= text_.size()) fail("EOF while parsing an object");
    if (text_[pos_] != ':') fail_on_byte("expected `:`");
    ++pos_;
}

std::string JsonReader::parse_key() {
    std::string key = parse_key_text();
    expect_colon();
    return key;
}

bool JsonReader::next_key(std::string& key) {
    if (!mark_key_faults_) {
        if (!step_member('}')) return false;
        key = parse_key();
        return true;
    }
    // The placeholder is on the path only while the member is being located and its key read, so a
    // fault there is placed inside this object. Once the key is known it replaces the placeholder
    // for the colon check. Both are popped before returning, so the caller still pushes the key
    // for the value.
    push_key("?");
    if (!step_member('}')) {
        pop();
        return false;
    }
    key = parse_key_text();
    pop();
    push_key(key);  // a view: `key` outlives the step
    expect_colon();
    pop();
    return true;
}

nlohmann::json JsonReader::read_value() {
    switch (peek()) {
    case Next::Null: expect_literal("null"); return nullptr;
    case Next::True: expect_literal("true"); return true;
    case Next::False: expect_literal("false"); return false;
    case Next::String: return parse_string();
    case Next::Number: {
        const JsonNumber n = parse_number();
        // Must run while the steps for this value are still pushed, as they form its pointer.
        // Float here includes -0 and integers too large for 64 bits.
        if (n.kind == JsonNumber::Kind::Float && number_texts_) keep_number_text(n);
        if (n.kind == JsonNumber::Kind::Unsigned) return n.u;
        if (n.kind == JsonNumber::Kind::Negative) return n.i;
        return n.f;
    }
    case Next::Array: {
        begin_array();
        nlohmann::json out = nlohmann::json::array();
        std::size_t index = 0;
        while (next_element()) {
            push(index++);
            out.push_back(read_value());
            pop();
        }
        return out;
    }
    case Next::Object: {
        begin_object();
        nlohmann::json out = nlohmann::json::object();
        std::string key;
        while (next_key(key)) {
            push(key);
            // A repeated key overwrites the earlier value, so the last one wins.
            out[key] = read_value();
            pop();
        }
        return out;
    }
    case Next::End: fail("EOF while parsing a value");
    case Next::Other: break;
    }
    fail_on_byte("expected value");
}

// Builds the pointer only from steps pushed after recording began, so it is relative to the value
// being read. With steps a, 2, b and a base of 1 it is "/2/b"; a value that is itself the number
// gets an empty pointer.
void JsonReader::keep_number_text(const JsonNumber& number) {
    std::string pointer;
    for (std::size_t k = number_texts_base_; k < steps_.size(); ++k) {
        const Step& step = steps_[k];
        if (step.kind == Step::Index) {
            pointer += '/';
            pointer += std::to_string(step.index);
            continue;
        }
        append_pointer_token(pointer, step.key);
    }
    number_texts_->add(std::move(pointer), number.text);
}

nlohmann::json JsonReader::read_value(NumberTexts& texts) {
    NumberTexts* const outer = number_texts_;
    const std::size_t outer_base = number_texts_base_;
    number_texts_ = &texts;
    number_texts_base_ = steps_.size();
    // A destructor puts the outer recorder back even when read_value throws, so the reader does
    // not keep a pointer to a texts object that may have gone out of scope.
    struct Restore {
        JsonReader& r;
        NumberTexts* texts;
        std::size_t base;
        ~Restore() {
            r.number_texts_ = texts;
            r.number_texts_base_ = base;
        }
    } restore{*this, outer, outer_base};
    return read_value();
}

NumberTexts NumberTexts::below(std::string_view pointer) const {
    NumberTexts out;
    for (auto it = texts_.lower_bound(pointer); it != texts_.end() && it->first.starts_with(pointer); ++it) {
        const std::string_view rest = std::string_view(it->first).substr(pointer.size());
        // Sharing a prefix is not enough: below "/a", the entry "/ab" is passed over because its
        // rest starts with b, while "/a" becomes an empty pointer and "/a/0" becomes "/0".
        if (rest.empty() || rest.front() == '/') out.texts_.emplace(std::string(rest), it->second);
    }
    return out;
}

// Only the keys of the outermost object must be unique; nested objects go through read_value,
// where the last duplicate wins. A value that is not an object is read as usual.
nlohmann::json JsonReader::read_value_unique_keys() {
    if (peek() != Next::Object) return read_value();
    begin_object();
    nlohmann::json out = nlohmann::json::object();
    std::string key;
    while (next_key(key)) {
        // Checked before the value is read, so the position is just after the colon: {"a":1,"a":2}
        // fails at column 11.
        if (out.contains(key)) fail("duplicate field `" + key + "`");
        push(key);
        out[key] = read_value();
        pop();
    }
    return out;
}

// Still validates what it skips, including string encoding and number range, but pushes no path
// steps, so a fault inside carries the path of the skipped value as a whole.
void JsonReader::skip_value() {
    // Iterative, so that no nesting depth can exhaust the stack.
    std::vector<char> open;
    while (true) {
        // A value starts here.
        switch (peek()) {
        case Next::Null: expect_literal("null"); break;
        case Next::True: expect_literal("true"); break;
        case Next::False: expect_literal("false"); break;
        case Next::String: parse_string(); break;
        case Next::Number: parse_number(); break;
        case Next::End: fail("EOF while parsing a value");
        case Next::Other: fail_on_byte("expected value");
        case Next::Array:
            // Gives the same limit as enter without changing remaining_depth_: with 3 left and two
            // containers open, 2 + 1 >= 3 rejects the third. Without the option, depth is bounded
            // only by the memory for open.
            if (options_.budget_skipped_values && open.size() + 1 >= static_cast<std::size_t>(remaining_depth_))
                fail_on_byte("recursion limit exceeded");
            ++pos_;
            skip_ws();
            // An empty container is finished on the spot and never goes on the stack, since the
            // outer loop would otherwise demand a value or key where the bracket stands.
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                break;
            }
            open.push_back('[');
            continue;
        case Next::Object:
            if (options_.budget_skipped_values && open.size() + 1 >= static_cast<std::size_t>(remaining_depth_))
                fail_on_byte("recursion limit exceeded");
            ++pos_;
            skip_ws();
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                break;
            }
            open.push_back('{');
            parse_key();
            continue;
        }
        // A value ended: close containers or move to the next member.
        while (true) {
            if (open.empty()) return;
            skip_ws();
            const bool list = open.back() == '[';
            if (pos_ >= text_.size()) fail(list ? "EOF while parsing a list" : "EOF while parsing an object");
            const char c = text_[pos_];
            if (c == (list ? ']' : '}')) {
                ++pos_;
                open.pop_back();
                // The closed container is itself a value that has just ended, so its parent is
                // examined next.
                continue;
            }
            if (c != ',') fail_on_byte(list ? "expected `,` or `]`" : "expected `,` or `}`");
            ++pos_;
            skip_ws();
            // With the option set, the bracket is left for the next read to reject: [1,] then
            // reports "expected value" and {"a":1,} reports "key must be a string".
            if (pos_ < text_.size() && text_[pos_] == (list ? ']' : '}') && !options_.skipped_trailing_comma_as_missing_member)
                fail_on_byte("trailing comma");
            if (!list) parse_key();
            break;
        }
    }
}

// Call once after the top-level value. The read functions stop at the end of their value, so
// without this the 2 in "1 2" would go unnoticed.
void JsonReader::finish() {
    skip_ws();
    if (pos_ < text_.size()) fail_on_byte("trailing characters");
}

}  // namespace vorn_common
