/*
 * Reads JSON in one forward pass over a text view, with the caller asking for the type it expects
 * next, and writes JSON back as text. Values are consumed at pos_; a mismatch or syntax error
 * throws RecordReadError with its place in the text. Containers are walked by begin_array with
 * next_element, or begin_object with next_key, and the caller must consume one whole value between
 * steps. After the top-level value, finish checks that nothing but whitespace remains. The append
 * functions form the writing half and share no state with the reader.
 */
#include "vorn_topology/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

namespace vorn_topology {

namespace {

std::string located(const std::string& message, std::size_t line, std::size_t column) {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Encodes one code point in one to four bytes: U+00E9 gives C3 A9. Surrogates have to be combined
// beforehand, as parse_string_body does.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// These four are the whole of JSON's whitespace; isspace would accept more and depend on the
// locale.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// The base class is initialised before the members, so located still sees the full message before
// it is moved away. what() carries the place, while message_ keeps the bare text.
RecordReadError::RecordReadError(std::string message, std::size_t line, std::size_t column, std::string path)
    : std::runtime_error(located(message, line, column)),
      message_(std::move(message)),
      line_(line),
      column_(column),
      path_(std::move(path)) {}

void JsonReader::fail_at(std::string message, std::size_t pos) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(pos, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    throw RecordReadError(std::move(message), line, end - line_start, path_text());
}

// Renders the path as atoms[3].name, or as "." when nothing has been entered.
std::string JsonReader::path_text() const {
    std::string out;
    for (const Segment& segment : path_) {
        // Two reserved index values mark a segment as a key; other values are array positions.
        if (segment.index == kKey || segment.index == kOwnedKey) {
            if (!out.empty()) out.push_back('.');
            out += segment.key;
        } else {
            out.push_back('[');
            out += std::to_string(segment.index);
            out.push_back(']');
        }
    }
    return out.empty() ? "." : out;
}

void JsonReader::skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Skips whitespace but leaves the character itself unread. The end of the text shows as '\0',
// which callers turn into their own EOF message.
char JsonReader::peek() {
    skip_ws();
    return pos_ < text_.size() ? text_[pos_] : '\0';
}

// Stops right behind the word without looking further: in "nullx" the x is left for the next read,
// which rejects it.
void JsonReader::expect_literal(std::string_view word) {
    for (char c : word) {
        if (pos_ >= text_.size()) fail("EOF while parsing a value");
        if (text_[pos_] != c) fail("expected ident");
        ++pos_;
    }
}

// When the next character is not n, the value is left unread and the caller can go on to parse it.
// Once an n is seen, the whole word must follow.
bool JsonReader::take_null() {
    if (peek() != 'n') return false;
    expect_literal("null");
    return true;
}

// Checks the JSON number grammar and converts nothing. The caller has already skipped whitespace.
// A fraction or exponent clears integer, so 1.0 and 1e3 both count as floating point.
JsonReader::Number JsonReader::lex_number() {
    const std::size_t start = pos_;
    Number n;
    if (pos_ < text_.size() && text_[pos_] == '-') {
        n.negative = true;
        ++pos_;
    }
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (!digit()) fail("invalid number");
    // A leading zero must stand alone: 0 and 0.5 pass, 01 fails.
    if (text_[pos_] == '0') {
        ++pos_;
        if (digit()) fail("invalid number");
    } else {
        while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        n.integer = false;
        ++pos_;
        if (pos_ >= text_.size()) fail("EOF while parsing a value");
        if (!digit()) fail("invalid number");
        while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        n.integer = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size()) fail("EOF while parsing a value");
        if (!digit()) fail("invalid number");
        while (digit()) ++pos_;
    }
    // raw is a view into the input, so it is valid only as long as that text.
    n.raw = text_.substr(start, pos_ - start);
    return n;
}

// Replaces the contents of out and stops behind the closing quote, so a caller can reuse one
// buffer for many strings.
void JsonReader::parse_string_body(std::string& out) {
    // The opening quote is consumed.
    out.clear();
    while (true) {
        // Plain stretches are appended in one go up to a quote, backslash or control byte. Bytes
        // from 0x80 up are copied as they are, without a check of the UTF-8.
        std::size_t run = pos_;
        while (run < text_.size()) {
            // The unsigned cast matters: where char is signed, bytes from 0x80 up would be
            // negative and be taken for control characters.
            const unsigned char c = static_cast<unsigned char>(text_[run]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++run;
        }
        out.append(text_.data() + pos_, run - pos_);
        pos_ = run;
        if (pos_ >= text_.size()) fail("EOF while parsing a string");
        const char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return;
        }
        if (c != '\\') {
            ++pos_;
            fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
        ++pos_;
        if (pos_ >= text_.size()) fail("EOF while parsing a string");
        const char e = text_[pos_++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                // Four digits must be left in the text; upper and lower case are both accepted.
                auto hex4 = [&]() -> std::uint32_t {
                    if (pos_ + 4 > text_.size()) {
                        pos_ = text_.size();
                        fail("EOF while parsing a string");
                    }
                    std::uint32_t v = 0;
                    for (int i = 0; i < 4; ++i) {
                        const char h = text_[pos_++];
                        v <<= 4;
                        if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
                        else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
                        else fail("invalid escape");
                    }
                    return v;
                };
                std::uint32_t cp = hex4();
                // A low half may only follow a high one, so meeting it first is an error.
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                        fail("unexpected end of hex escape");
                    pos_ += 2;
                    const std::uint32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default:
                fail("invalid escape");
        }
    }
}

// A malformed scalar fails here with its own syntax error, so a type error is raised only for a
// value that could be read.
std::string JsonReader::describe_next() {
    // Reads the scalar at the position (containers are only named) and describes it the way
    // the type errors show what was found.
    const char c = peek();
    switch (c) {
        case '\0': fail("EOF while parsing a value");
        case 'n': expect_literal("null"); return "null";
        case 't': expect_literal("true"); return "boolean `true`";
        case 'f': expect_literal("false"); return "boolean `false`";
        case '[': return "sequence";
        case '{': return "map";
        case '"': {
            ++pos_;
            std::string s;
            parse_string_body(s);
            // dump adds the quotes and escapes, so a newline in the found string does not break
            // the message.
            return "string " + nlohmann::json(s).dump();
        }
        default: {
            if (c != '-' && (c < '0' || c > '9')) {
                fail("expected value");
            }
            const Number n = lex_number();
            return (n.integer ? "integer `" : "floating point `") + std::string(n.raw) + "`";
        }
    }
}

// Does not return, which is why read_bool can end on this call. Asking for a boolean at 12 gives
// "invalid type: integer `12`, expected a boolean".
void JsonReader::fail_type(std::string_view expected) {
    const std::string found = describe_next();
    fail("invalid type: " + found + ", expected " + std::string(expected));
}

void JsonReader::read_string_into(std::string& out, std::string_view expected) {
    if (peek() != '"') fail_type(expected);
    ++pos_;
    parse_string_body(out);
}

std::string JsonReader::read_string(std::string_view expected) {
    std::string out;
    read_string_into(out, expected);
    return out;
}

bool JsonReader::read_bool() {
    const char c = peek();
    if (c == 't') {
        expect_literal("true");
        return true;
    }
    if (c == 'f') {
        expect_literal("false");
        return false;
    }
    fail_type("a boolean");
}

// Looks at the first character alone: "abc" is reported as a wrong type or value, while "-x"
// passes on to lex_number and fails there as an invalid number.
JsonReader::Number JsonReader::take_number(std::string_view expected) {
    const char c = peek();
    if (c != '-' && (c < '0' || c > '9')) fail_type(expected);
    return lex_number();
}

// Goes by the spelling, not the value: 3.0 is refused although it is whole.
JsonReader::Number JsonReader::take_integer(std::string_view expected) {
    const Number n = take_number(expected);
    if (!n.integer) fail("invalid type: floating point `" + std::string(n.raw) + "`, expected " + std::string(expected));
    return n;
}

// Requires the full text to convert and the result to lie within min and max inclusive. Overflow
// of Int itself gives the same error as a value outside the bounds.
template <class Int>
Int JsonReader::integer_value(const Number& n, Int min, Int max, std::string_view expected) const {
    Int v = 0;
    const auto [ptr, ec] = std::from_chars(n.raw.data(), n.raw.data() + n.raw.size(), v);
    if (ec != std::errc() || ptr != n.raw.data() + n.raw.size() || v < min || v > max)
        fail("invalid value: integer `" + std::string(n.raw) + "`, expected " + std::string(expected));
    return v;
}

std::uint64_t JsonReader::read_u64(std::string_view expected) {
    const Number n = take_integer(expected);
    // A minus sign is refused by itself, so -0 fails as well.
    if (n.negative) fail("invalid value: integer `" + std::string(n.raw) + "`, expected " + std::string(expected));
    return integer_value<std::uint64_t>(n, 0, std::numeric_limits<std::uint64_t>::max(), expected);
}

// The bounds let callers read narrower integers through the 64-bit path, with the range checked
// before they convert.
std::int64_t JsonReader::read_i64(std::int64_t min, std::int64_t max, std::string_view expected) {
    return integer_value<std::int64_t>(take_integer(expected), min, max, expected);
}

// Any JSON number, rounded to the nearest value of F; beyond F's range an infinity of the
// number's sign, below it zero.
template <class F>
F JsonReader::float_value(std::string_view expected) {
    const Number n = take_number(expected);
    F v = 0;
    // from_chars leaves v at 0 when the number is out of range, so strtod decides: 1e400 becomes
    // infinity. The copy into a string is needed because raw has no terminating zero.
    if (std::from_chars(n.raw.data(), n.raw.data() + n.raw.size(), v).ec == std::errc::result_out_of_range)
        v = static_cast<F>(std::strtod(std::string(n.raw).c_str(), nullptr));
    return v;
}

double JsonReader::read_f64() { return float_value<double>("f64"); }

float JsonReader::read_f32() { return float_value<float>("f32"); }

// Arrays and objects share one depth count, lowered again when next_element or next_key meets the
// closing bracket. This also bounds the recursion of skip_value and read_any.
void JsonReader::enter() {
    if (++depth_ > kMaxDepth) fail("recursion limit exceeded");
}

void JsonReader::begin_array(std::string_view expected) {
    if (peek() != '[') fail_type(expected);
    enter();
    ++pos_;
}

// Returns true with the position before an element, or false once the closing bracket is consumed.
// The index matters only as zero or not: before the first element no comma is expected, before
// later ones it is required.
bool JsonReader::next_element(std::size_t index) {
    const char c = peek();
    if (c == '\0') fail("EOF while parsing a list");
    if (c == ']') {
        ++pos_;
        --depth_;
        return false;
    }
    if (index == 0) return true;
    if (c != ',') fail("expected `,` or `]`");
    ++pos_;
    const char d = peek();
    // The comma has been consumed, so a bracket here means "[1,]", which JSON does not allow.
    if (d == ']') fail("trailing comma");
    if (d == '\0') fail("EOF while parsing a value");
    return true;
}

void JsonReader::begin_object(std::string_view expected) {
    if (peek() != '{') fail_type(expected);
    enter();
    ++pos_;
}

// On true, key holds the decoded name and the position is behind the colon, ready for the value.
// On false the object is closed. Pass first as true only for the first call on an object. Repeated
// names are not detected here.
bool JsonReader::next_key(bool first, std::string& key) {
    char c = peek();
    if (c == '\0') fail("EOF while parsing an object");
    if (c == '}') {
        ++pos_;
        --depth_;
        return false;
    }
    if (!first) {
        if (c != ',') fail("expected `,` or `}`");
        ++pos_;
        c = peek();
        if (c == '}') fail("trailing comma");
        if (c == '\0') fail("EOF while parsing a value");
    }
    if (c != '"') fail("key must be a string");
    ++pos_;
    parse_string_body(key);
    // Taken before peek moves on, so it marks the spot right behind the key's closing quote.
    key_end_ = pos_;
    const char colon = peek();
    if (colon == '\0') fail("EOF while parsing an object");
    if (colon != ':') fail("expected `:`");
    ++pos_;
    return true;
}

// Passes over a value but still checks its syntax, nested content included. Numbers are lexed
// without conversion, so one too large for 64 bits is no error here.
void JsonReader::skip_value() {
    const char c = peek();
    switch (c) {
        case '\0': fail("EOF while parsing a value");
        case 'n': expect_literal("null"); return;
        case 't': expect_literal("true"); return;
        case 'f': expect_literal("false"); return;
        case '"': {
            ++pos_;
            std::string scratch;
            parse_string_body(scratch);
            return;
        }
        case '[': {
            begin_array("a sequence");
            for (std::size_t i = 0; next_element(i); ++i) skip_value();
            return;
        }
        case '{': {
            begin_object("a map");
            std::string key;
            for (bool first = true; next_key(first, key); first = false) skip_value();
            return;
        }
        default:
            if (c != '-' && (c < '0' || c > '9')) fail("expected value");
            lex_number();
    }
}

// Builds a tree from whatever value comes next, under the same depth limit as typed reads.
nlohmann::json JsonReader::read_any() {
    const char c = peek();
    switch (c) {
        case '\0': fail("EOF while parsing a value");
        case 'n': expect_literal("null"); return nullptr;
        case 't': expect_literal("true"); return true;
        case 'f': expect_literal("false"); return false;
        case '"': return read_string();
        case '[': {
            nlohmann::json out = nlohmann::json::array();
            begin_array("a sequence");
            for (std::size_t i = 0; next_element(i); ++i) out.push_back(read_any());
            return out;
        }
        case '{': {
            nlohmann::json out = nlohmann::json::object();
            begin_object("a map");
            std::string key;
            // Assignment through out[key] means that the last of several equal keys wins.
            for (bool first = true; next_key(first, key); first = false) out[key] = read_any();
            return out;
        }
        default: {
            if (c != '-' && (c < '0' || c > '9')) fail("expected value");
            const Number n = lex_number();
            // Non-negative integers are stored unsigned and negative ones signed. One that does
            // not fit falls through to the double below: 18446744073709551616 becomes about
            // 1.8446744073709552e19.
            if (n.integer) {
                if (n.negative) {
                    std::int64_t v = 0;
                    if (std::from_chars(n.raw.data(), n.raw.data() + n.raw.size(), v).ec == std::errc()) return v;
                } else {
                    std::uint64_t v = 0;
                    if (std::from_chars(n.raw.data(), n.raw.data() + n.raw.size(), v).ec == std::errc()) return v;
                }
            }
            return std::strtod(std::string(n.raw).c_str(), nullptr);
        }
    }
}

// Adds the quotes itself and escapes only what JSON demands; slashes and bytes from 0x80 up are
// copied unchanged.
void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// JSON has no spelling for infinity or NaN, so both are written as null and do not read back as
// numbers.
void append_json_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double.
    const auto res = std::to_chars(buf, buf + sizeof(buf), v);
    const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    out += text;
    // Keeps a whole value recognisable as floating point: 3 is written 3.0, which lex_number will
    // not mark as an integer. Text such as 1e+22 already shows it.
    if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

void append_json_integer(std::string& out, std::int64_t v) {
    // The longest value, the minimum of int64, takes 20 characters, so the conversion cannot run
    // out of room.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, res.ptr);
}

// Kept apart from the signed version because values above the int64 maximum would not survive a
// conversion to it.
void append_json_unsigned(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, res.ptr);
}

void append_json_newline(std::string& out, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Expects the caller to have placed the cursor, so the opening bracket gets no indentation; indent
// is the level for the closing one. At level 0, [1,2] becomes "[", two lines indented by two
// spaces, and "]".
void append_pretty_json(std::string& out, const nlohmann::json& v, int indent) {
    auto newline = [&](int level) { append_json_newline(out, level); };
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            // An empty container stays on one line; the general path would put a line break
            // between its brackets.
            if (v.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                // The comma goes before each member except the first, so none is left after the
                // last.
                if (!first) out.push_back(',');
                first = false;
                newline(indent + 1);
                append_json_string(out, it.key());
                out += ": ";
                append_pretty_json(out, it.value(), indent + 1);
            }
            newline(indent);
            out.push_back('}');
            return;
        }
        case nlohmann::json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                newline(indent + 1);
                append_pretty_json(out, item, indent + 1);
            }
            newline(indent);
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::number_float: append_json_double(out, v.get<double>()); return;
        case nlohmann::json::value_t::number_integer: append_json_integer(out, v.get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: append_json_unsigned(out, v.get<std::uint64_t>()); return;
        case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        // Covers null, and also the binary and discarded kinds of the library, which have no JSON
        // text of their own.
        default: out += "null"; return;
    }
}

std::string render_pretty_json(const nlohmann::json& value) {
    std::string out;
    append_pretty_json(out, value, 0);
    return out;
}

// Call this after the top-level value: trailing whitespace is accepted, while a second value such
// as in "{} 1" is an error.
void JsonReader::finish() {
    if (peek() != '\0') fail("trailing characters");
}

}  // namespace vorn_topology
