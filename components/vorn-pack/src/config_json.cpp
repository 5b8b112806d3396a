/*
 * Reads one JSON text by recursive descent into a JsonNode tree and reports the first error with
 * its line and column. parse_json_document makes a Parser for the one call; document() starts
 * value(), which picks a branch from the first character and calls itself for array items and
 * object members. The methods share one cursor, and advance() is the one place that moves it, so
 * index, line and column stay in step. Errors leave through json_fail, which throws, so no caller
 * has a result to check.
 */
#include "config_json.hpp"

#include <cstdint>

#include "vorn_pack/config.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_pack::detail {

void json_fail(const std::string& message, const JsonPos& at) {
    throw ConfigJsonError(message + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column));
}

namespace {

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    // value() does not skip white space before it looks at a character, so that is done here
    // first. Text left after the one value is an error: `1 2` fails at column 3.
    JsonNode document() {
        skip_ws();
        JsonNode v = value(0);
        skip_ws();
        if (i_ < s_.size()) json_fail("trailing characters", pos());
        return v;
    }

private:
    // Bounds the recursion of value(), and with it the stack. The outermost value has depth 0, so
    // 513 brackets can be open at once; a value inside the innermost would have depth 513 and
    // fail.
    static constexpr int kMaxDepth = 512;

    JsonPos pos() const { return {line_, col_}; }
    bool at_end() const { return i_ >= s_.size(); }
    // Reads without a bounds check, as advance() does, so at_end() must be tested first.
    char peek() const { return s_[i_]; }
    // Columns count bytes: a character of two UTF-8 bytes moves the column by two.
    void advance() {
        if (s_[i_] == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        ++i_;
    }
    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
    }
    // Does not look past the word: `nullx` passes here, and the `x` then fails in the caller.
    void expect_word(std::string_view word) {
        for (char c : word) {
            if (at_end() || peek() != c) json_fail("expected ident", pos());
            advance();
        }
    }

    // White space before the value must already be skipped. On return the cursor stands just after
    // the value, and white space behind it is left to the caller.
    JsonNode value(int depth) {
        if (depth > kMaxDepth) json_fail("recursion limit exceeded", pos());
        if (at_end()) json_fail("EOF while parsing a value", pos());
        JsonNode v;
        v.begin = pos();
        const char c = peek();
        // A new node is Null with `boolean` false, so null sets nothing and false sets just the
        // type.
        if (c == 'n') {
            expect_word("null");
        } else if (c == 't') {
            expect_word("true");
            v.type = JsonNode::Type::Bool;
            v.boolean = true;
        } else if (c == 'f') {
            expect_word("false");
            v.type = JsonNode::Type::Bool;
        } else if (c == '"') {
            v.type = JsonNode::Type::String;
            v.text = string();
        } else if (c == '[') {
            v.type = JsonNode::Type::Array;
            advance();
            skip_ws();
            if (!at_end() && peek() == ']') {
                advance();
            } else {
                for (;;) {
                    skip_ws();
                    v.items.push_back(value(depth + 1));
                    skip_ws();
                    if (at_end()) json_fail("EOF while parsing a list", pos());
                    if (peek() == ',') {
                        // A value must follow the comma: for `[1,]` the next round calls value()
                        // on the `]`, which fails with "expected value".
                        advance();
                        continue;
                    }
                    if (peek() == ']') {
                        advance();
                        break;
                    }
                    json_fail("expected `,` or `]`", pos());
                }
            }
        } else if (c == '{') {
            v.type = JsonNode::Type::Object;
            advance();
            skip_ws();
            if (!at_end() && peek() == '}') {
                advance();
            } else {
                for (;;) {
                    skip_ws();
                    if (at_end()) json_fail("EOF while parsing an object", pos());
                    if (peek() != '"') json_fail("key must be a string", pos());
                    std::string key = string();
                    skip_ws();
                    if (at_end() || peek() != ':') json_fail("expected `:`", pos());
                    advance();
                    skip_ws();
                    JsonNode member = value(depth + 1);
                    v.members.emplace_back(std::move(key), std::move(member));
                    skip_ws();
                    if (at_end()) json_fail("EOF while parsing an object", pos());
                    if (peek() == ',') {
                        // `{"a":1,}` fails the quote test at the top of the loop.
                        advance();
                        continue;
                    }
                    if (peek() == '}') {
                        advance();
                        break;
                    }
                    json_fail("expected `,` or `}`", pos());
                }
            }
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            number(v);
        } else {
            json_fail("expected value", pos());
        }
        v.end = pos();
        return v;
    }

    // Checks the form of the number and converts nothing, so a huge value cannot overflow here.
    // `2` becomes Integer, `2.0` and `2e0` become Float.
    void number(JsonNode& v) {
        const std::size_t start = i_;
        bool is_float = false;
        if (peek() == '-') advance();
        auto digits = [&] {
            const std::size_t d0 = i_;
            while (!at_end() && peek() >= '0' && peek() <= '9') advance();
            if (i_ == d0) json_fail("invalid number", pos());
        };
        // A leading zero stands alone: in `01` the number ends after the `0`, and the caller fails
        // on the `1`.
        if (!at_end() && peek() == '0') {
            advance();
        } else {
            digits();
        }
        if (!at_end() && peek() == '.') {
            is_float = true;
            advance();
            digits();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            digits();
        }
        v.type = is_float ? JsonNode::Type::Float : JsonNode::Type::Integer;
        v.text.assign(s_.substr(start, i_ - start));
    }

    // Shifts earlier digits up by four bits for each new one: `00e9` gives 0, 0, 14, then 14 * 16
    // + 9 = 233.
    unsigned hex4() {
        unsigned u = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) json_fail("EOF while parsing a string", pos());
            const char h = peek();
            u <<= 4;
            if (h >= '0' && h <= '9') {
                u |= static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                u |= static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                u |= static_cast<unsigned>(h - 'A' + 10);
            } else {
                json_fail("invalid escape", pos());
            }
            advance();
        }
        return u;
    }

    std::string string() {
        advance();  // opening quote
        std::string out;
        for (;;) {
            if (at_end()) json_fail("EOF while parsing a string", pos());
            const char c = peek();
            if (c == '"') {
                advance();
                return out;
            }
            // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
            // and would be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20) json_fail("control character found while parsing a string", pos());
            if (c != '\\') {
                out += c;
                advance();
                continue;
            }
            advance();
            if (at_end()) json_fail("EOF while parsing a string", pos());
            const char e = peek();
            // The escape letter is consumed before the switch, so that hex4() starts on the first
            // digit.
            advance();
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
                    std::uint32_t u = hex4();
                    if (u >= 0xD800 && u < 0xDC00) {
                        if (at_end() || peek() != '\\') json_fail("lone leading surrogate in hex escape", pos());
                        advance();
                        if (at_end() || peek() != 'u') json_fail("lone leading surrogate in hex escape", pos());
                        advance();
                        const std::uint32_t lo = hex4();
                        if (lo < 0xDC00 || lo >= 0xE000) json_fail("lone leading surrogate in hex escape", pos());
                        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (u >= 0xDC00 && u < 0xE000) {
                        json_fail("lone trailing surrogate in hex escape", pos());
                    }
                    vorn_structure::append_utf8_char(out, static_cast<char32_t>(u));
                    break;
                }
                default: json_fail("invalid escape", pos());
            }
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t col_ = 1;
};

}  // namespace

// The parser only views `text`, but the nodes copy their strings, so the tree may outlive it.
JsonNode parse_json_document(std::string_view text) { return Parser(text).document(); }

}  // namespace vorn_pack::detail
