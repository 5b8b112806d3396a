#include "vorn_common/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "quor_core/constraints.hpp"

namespace vorn_common {

namespace {

char* put_digits(char* p, const char* digits, std::size_t count) {
    std::memcpy(p, digits, count);
    return p + count;
}

// Whether `value` is a whole number of magnitude below `limit`: every float text form here writes
// such a number as its integer digits and ".0", which `put_whole` does without the float conversion.
bool small_whole(double value, double limit) { return std::abs(value) < limit && value == std::trunc(value); }

char* put_whole(char* p, double value) {
    if (std::signbit(value)) *p++ = '-';
    p = std::to_chars(p, p + 24, static_cast<std::uint64_t>(std::abs(value))).ptr;
    *p++ = '.';
    *p++ = '0';
    return p;
}

// The text of a double (at most 32 characters) written at `p`; returns its end.
char* put_double(char* p, double value) {
    if (!std::isfinite(value)) return put_digits(p, "null", 4);
    if (small_whole(value, 1e15)) return put_whole(p, value);
    // Shortest round-trip digits in scientific form, e.g. "1.5e+22", "-4e+01".
    char sci[64];
    const char* const end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* s = sci;
    if (*s == '-') {
        *p++ = '-';
        ++s;
    }
    char digits[32];
    std::size_t count = 0;
    for (; s != end && *s != 'e'; ++s)
        if (*s != '.') digits[count++] = *s;
    int exponent = 0;
    std::from_chars(s + 1 + (s[1] == '+'), end, exponent);
    if (exponent >= -5 && exponent < 16) {
        if (exponent < 0) {
            *p++ = '0';
            *p++ = '.';
            for (int i = 0; i < -exponent - 1; ++i) *p++ = '0';
            return put_digits(p, digits, count);
        }
        const auto int_len = static_cast<std::size_t>(exponent) + 1;
        if (count <= int_len) {
            p = put_digits(p, digits, count);
            for (std::size_t i = count; i < int_len; ++i) *p++ = '0';
            *p++ = '.';
            *p++ = '0';
        } else {
            p = put_digits(p, digits, int_len);
            *p++ = '.';
            p = put_digits(p, digits + int_len, count - int_len);
        }
        return p;
    }
    *p++ = digits[0];
    if (count > 1) {
        *p++ = '.';
        p = put_digits(p, digits + 1, count - 1);
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    return std::to_chars(p, p + 8, exponent < 0 ? -exponent : exponent).ptr;
}

}  // namespace

void append_json_double(std::string& out, double value) {
    char text[40];
    out.append(text, put_double(text, value));
}

std::string format_json_double(double value) {
    std::string out;
    append_json_double(out, value);
    return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        // Eight ASCII bytes at a time.
        while (text.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i == text.size()) break;
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) { n = 2; cp = b0 & 0x1Fu; }
        else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 3; cp = b0 & 0x0Fu; }
        else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 4; cp = b0 & 0x07u; }
        else return false;
        if (text.size() - i < n) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += n;
    }
    return true;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t plain = 0;  // start of the run of characters copied unchanged
    bool ascii = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) ascii = false;
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        }
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
    if (!ascii && !is_valid_utf8(text)) throw JsonWriteError(".", "text is not valid UTF-8");
}

std::string quote_json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

namespace {

// Small pieces staged in a local block and appended to the text a block at a time.
class Sink {
public:
    explicit Sink(std::string& out) : out_(out) {}
    void put(char c) {
        if (n_ == kSize) flush();
        buf_[n_++] = c;
    }
    void write(const char* p, std::size_t k) {
        if (k > kSize - n_) {
            flush();
            if (k > kSize) return void(out_.append(p, k));
        }
        std::memcpy(buf_ + n_, p, k);
        n_ += k;
    }
    // Room for `k` (at most 64) characters; `commit` takes the end of what was written there.
    char* room(std::size_t k) {
        if (k > kSize - n_) flush();
        return buf_ + n_;
    }
    void commit(const char* end) { n_ = static_cast<std::size_t>(end - buf_); }
    void flush() {
        out_.append(buf_, n_);
        n_ = 0;
    }

private:
    static constexpr std::size_t kSize = 8192;
    std::string& out_;
    char buf_[kSize];
    std::size_t n_ = 0;
};

void put_string(Sink& out, std::string_view text) {
    out.put('"');
    std::size_t plain = 0;  // start of the run of characters copied unchanged
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.write(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': out.write("\\\"", 2); break;
        case '\\': out.write("\\\\", 2); break;
        case '\b': out.write("\\b", 2); break;
        case '\t': out.write("\\t", 2); break;
        case '\n': out.write("\\n", 2); break;
        case '\f': out.write("\\f", 2); break;
        case '\r': out.write("\\r", 2); break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.write(escaped, 6);
        }
        }
    }
    out.write(text.data() + plain, text.size() - plain);
    out.put('"');
}

template <class Json>
void write_compact(const Json& value, Sink& out) {
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
    case value_t::binary: out.write("null", 4); break;
    case value_t::boolean:
        if (value.template get<bool>()) out.write("true", 4);
        else out.write("false", 5);
        break;
    case value_t::number_integer: {
        char* p = out.room(24);
        out.commit(std::to_chars(p, p + 24, value.template get<std::int64_t>()).ptr);
        break;
    }
    case value_t::number_unsigned: {
        char* p = out.room(24);
        out.commit(std::to_chars(p, p + 24, value.template get<std::uint64_t>()).ptr);
        break;
    }
    case value_t::number_float: out.commit(put_double(out.room(40), value.template get<double>())); break;
    case value_t::string: put_string(out, value.template get_ref<const std::string&>()); break;
    case value_t::array: {
        out.put('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first) out.put(',');
            first = false;
            write_compact(item, out);
        }
        out.put(']');
        break;
    }
    case value_t::object: {
        out.put('{');
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out.put(',');
            first = false;
            put_string(out, it.key());
            out.put(':');
            write_compact(it.value(), out);
        }
        out.put('}');
        break;
    }
    }
}

template <class Json>
void write_compact(const Json& value, std::string& text) {
    Sink out(text);
    write_compact(value, out);
    out.flush();
}

template <class To, class From>
To convert(const From& value) {
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
    case value_t::array: {
        To out = To::array();
        for (const auto& item : value) out.push_back(convert<To>(item));
        return out;
    }
    case value_t::object: {
        To out = To::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = convert<To>(it.value());
        return out;
    }
    case value_t::boolean: return To(value.template get<bool>());
    case value_t::number_integer: return To(value.template get<std::int64_t>());
    case value_t::number_unsigned: return To(value.template get<std::uint64_t>());
    case value_t::number_float: return To(value.template get<double>());
    case value_t::string: return To(value.template get_ref<const std::string&>());
    default: return To(nullptr);
    }
}

}  // namespace

std::string compact_json_text(const nlohmann::json& value) {
    std::string out;
    write_compact(value, out);
    return out;
}

void append_compact_json_text(std::string& out, const nlohmann::json& value) { write_compact(value, out); }

std::string compact_json_text(const nlohmann::ordered_json& value) {
    std::string out;
    write_compact(value, out);
    return out;
}

JsonWriteError::JsonWriteError(std::string path, std::string message)
    : std::runtime_error(message + " at " + path), path_(std::move(path)), message_(std::move(message)) {}

namespace {

// `step` joined in front of `path` ("." standing for the empty path).
std::string joined_path(std::string step, const std::string& path) {
    if (path == ".") return step;
    if (path.front() != '[') step.push_back('.');
    step.append(path);
    return step;
}

}  // namespace

JsonWriteError JsonWriteError::within(std::string_view key) const {
    return {joined_path(std::string(key), path_), message_};
}

JsonWriteError JsonWriteError::within(std::size_t index) const {
    std::string step = "[";
    step.append(std::to_string(index));
    step.push_back(']');
    return {joined_path(std::move(step), path_), message_};
}

void JsonTextWriter::newline() {
    out_ += '\n';
    out_.append(first_.size() * 2, ' ');
}

void JsonTextWriter::open(char bracket) {
    out_ += bracket;
    first_.push_back(true);
}

void JsonTextWriter::close(char bracket) {
    const bool empty = first_.back();
    first_.pop_back();
    if (pretty_ && !empty) newline();
    out_ += bracket;
}

void JsonTextWriter::element() {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    if (pretty_) newline();
}

void JsonTextWriter::key(std::string_view k) {
    element();
    string(k);
    out_ += pretty_ ? ": " : ":";
}

void JsonTextWriter::unsigned_integer(std::uint64_t v) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonTextWriter::integer(std::int64_t v) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonTextWriter::f64(double v) {
    if (!std::isfinite(v)) throw JsonWriteError(".", "a NaN or infinite number cannot be written");
    if (floats_ == FloatText::Generic) return void(out_ += nlohmann::json(v).dump());
    if (floats_ != FloatText::Shortest) return append_json_double(out_, v);
    char buf[64];
    // Below 1e5 the shortest text of a whole number is in plain notation.
    if (small_whole(v, 1e5)) return void(out_.append(buf, put_whole(buf, v)));
    const char* const end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out_ += text;
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}

void JsonTextWriter::f32(float v) {
    if (floats_ != FloatText::PlainF32) return f64(static_cast<double>(v));
    if (!std::isfinite(v)) throw JsonWriteError(".", "a NaN or infinite number cannot be written");
    quor_core::append_json_f32(out_, v);
}

void JsonTextWriter::string(std::string_view v) { append_json_string(out_, v); }

template <class Json>
void JsonTextWriter::generic(const Json& v) {
    using value_t = nlohmann::json::value_t;
    switch (v.type()) {
    case value_t::object:
        begin_object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            key(it.key());
            generic(it.value());
        }
        end_object();
        return;
    case value_t::array:
        begin_array();
        for (const auto& item : v) {
            element();
            generic(item);
        }
        end_array();
        return;
    case value_t::string: return string(v.template get_ref<const std::string&>());
    case value_t::number_float: {
        const double d = v.template get<double>();
        return std::isfinite(d) ? f64(d) : null();
    }
    case value_t::number_integer: return integer(v.template get<std::int64_t>());
    case value_t::number_unsigned: return unsigned_integer(v.template get<std::uint64_t>());
    case value_t::boolean: return boolean(v.template get<bool>());
    default: return null();
    }
}

void JsonTextWriter::value(const nlohmann::json& v) { generic(v); }
void JsonTextWriter::value(const nlohmann::ordered_json& v) { generic(v); }

nlohmann::json& JsonTreeWriter::slot() {
    if (open_.empty()) return root_;
    nlohmann::json& container = *open_.back();
    if (container.is_array()) return container.get_ref<nlohmann::json::array_t&>().emplace_back();
    return container.get_ref<nlohmann::json::object_t&>()[key_];
}

void JsonTreeWriter::open(nlohmann::json container) {
    nlohmann::json& s = slot();
    s = std::move(container);
    open_.push_back(&s);
}

void JsonTreeWriter::f64(double v) {
    if (!std::isfinite(v)) throw JsonWriteError(".", "a NaN or infinite number cannot be written");
    slot() = v;
}

void JsonTreeWriter::f32(float v) {
    if (floats_ != FloatText::PlainF32 || !std::isfinite(v)) return f64(static_cast<double>(v));
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    double shortest = 0.0;
    std::from_chars(buffer, end, shortest);
    slot() = shortest;
}

void JsonTreeWriter::string(std::string_view v) {
    if (!is_valid_utf8(v)) throw JsonWriteError(".", "text is not valid UTF-8");
    slot() = std::string(v);
}

void JsonTreeWriter::value(const nlohmann::ordered_json& v) { slot() = to_generic_json(v); }

std::string render_pretty_json(const nlohmann::json& value) {
    std::string out;
    JsonTextWriter w(out, true, FloatText::Shortest);
    w.value(value);
    return out;
}

namespace {

// The layout of nlohmann's dump with an indent of two blanks. Returns false on text that is not
// valid UTF-8, which the caller leaves to nlohmann to report.
bool write_indented(const nlohmann::json& value, Sink& out, std::size_t depth) {
    using value_t = nlohmann::json::value_t;
    auto newline = [&](std::size_t level) {
        char* p = out.room(1);
        *p = '\n';
        out.commit(p + 1);
        for (std::size_t left = 2 * level; left > 0;) {
            const std::size_t k = std::min<std::size_t>(left, 64);
            p = out.room(k);
            std::memset(p, ' ', k);
            out.commit(p + k);
            left -= k;
        }
    };
    auto text = [&](const std::string& s) {
        for (const char c : s)
            if (static_cast<unsigned char>(c) >= 0x80) {
                if (!is_valid_utf8(s)) return false;
                break;
            }
        put_string(out, s);
        return true;
    };
    switch (value.type()) {
    case value_t::number_float: {
        const double d = value.get<double>();
        if (!std::isfinite(d)) return out.write("null", 4), true;
        char* p = out.room(64);
        out.commit(small_whole(d, 1e15) ? put_whole(p, d) : nlohmann::detail::to_chars(p, p + 64, d));
        return true;
    }
    case value_t::number_integer: {
        char* p = out.room(24);
        out.commit(std::to_chars(p, p + 24, value.get<std::int64_t>()).ptr);
        return true;
    }
    case value_t::number_unsigned: {
        char* p = out.room(24);
        out.commit(std::to_chars(p, p + 24, value.get<std::uint64_t>()).ptr);
        return true;
    }
    case value_t::string: return text(value.get_ref<const std::string&>());
    case value_t::boolean:
        if (value.get<bool>()) out.write("true", 4);
        else out.write("false", 5);
        return true;
    case value_t::null: out.write("null", 4); return true;
    case value_t::array: {
        if (value.empty()) return out.write("[]", 2), true;
        out.put('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first) out.put(',');
            first = false;
            newline(depth + 1);
            if (!write_indented(item, out, depth + 1)) return false;
        }
        newline(depth);
        out.put(']');
        return true;
    }
    case value_t::object: {
        if (value.empty()) return out.write("{}", 2), true;
        out.put('{');
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out.put(',');
            first = false;
            newline(depth + 1);
            if (!text(it.key())) return false;
            out.write(": ", 2);
            if (!write_indented(it.value(), out, depth + 1)) return false;
        }
        newline(depth);
        out.put('}');
        return true;
    }
    default: return false;  // binary and discarded values: nlohmann's own text
    }
}

}  // namespace

std::string dump_indented_json(const nlohmann::json& value) {
    std::string text;
    Sink out(text);
    const bool written = write_indented(value, out, 0);
    out.flush();
    return written ? text : value.dump(2);
}

nlohmann::json to_generic_json(const nlohmann::ordered_json& value) { return convert<nlohmann::json>(value); }

nlohmann::ordered_json to_ordered_json(const nlohmann::json& value) { return convert<nlohmann::ordered_json>(value); }

}  // namespace vorn_common
