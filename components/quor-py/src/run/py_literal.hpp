#pragma once
// The texts a plan class's parameter defaults are written in, checked at compile time: a part of
// Python's literals that the import reads back with ast.literal_eval.
#include <cstddef>
#include <string_view>

namespace quor_py::plan_class {

namespace literal {

constexpr std::size_t npos = std::string_view::npos;

constexpr std::size_t skip_spaces(std::string_view t, std::size_t i) {
    while (i < t.size() && t[i] == ' ')
        ++i;
    return i;
}

constexpr bool digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::size_t digits(std::string_view t, std::size_t i) {
    while (i < t.size() && digit(t[i]))
        ++i;
    return i;
}

constexpr bool name_char(char c) { return digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An integer or a real: an optional sign, digits with an optional fraction, an optional exponent.
// An integer of more than one digit does not start with 0 (Python refuses "01").
constexpr std::size_t number_end(std::string_view t, std::size_t i) {
    if (i < t.size() && (t[i] == '-' || t[i] == '+'))
        ++i;
    const std::size_t start = i;
    i = digits(t, i);
    const std::size_t whole = i - start;
    bool real = false;
    if (i < t.size() && t[i] == '.') {
        real = true;
        const std::size_t after = digits(t, i + 1);
        if (whole == 0 && after == i + 1)
            return npos;
        i = after;
    } else if (whole == 0) {
        return npos;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        real = true;
        std::size_t e = i + 1;
        if (e < t.size() && (t[e] == '-' || t[e] == '+'))
            ++e;
        const std::size_t end = digits(t, e);
        if (end == e)
            return npos;
        i = end;
    }
    if (!real && whole > 1 && t[start] == '0')
        return npos;
    if (i < t.size() && (name_char(t[i]) || t[i] == '.'))
        return npos;
    return i;
}

// The end of the literal that starts at `i` (after spaces), npos where none does: None, True,
// False, a number, a text in double or single quotes holding neither its quote nor a backslash, or
// a tuple or list of these.
constexpr std::size_t end_of(std::string_view t, std::size_t i, int depth = 0) {
    i = skip_spaces(t, i);
    if (i >= t.size() || depth > 8)
        return npos;
    for (std::string_view word : {std::string_view("None"), std::string_view("True"), std::string_view("False")})
        if (t.substr(i, word.size()) == word)
            return i + word.size() < t.size() && name_char(t[i + word.size()]) ? npos : i + word.size();
    const char c = t[i];
    if (c == '"' || c == '\'') {
        for (std::size_t k = i + 1; k < t.size(); ++k) {
            if (t[k] == '\\')
                return npos;
            if (t[k] == c)
                return k + 1;
        }
        return npos;
    }
    if (c == '(' || c == '[') {
        const char close = c == '(' ? ')' : ']';
        std::size_t k = skip_spaces(t, i + 1);
        if (k < t.size() && t[k] == close)
            return k + 1;
        while (true) {
            k = end_of(t, k, depth + 1);
            if (k == npos)
                return npos;
            k = skip_spaces(t, k);
            if (k < t.size() && t[k] == close)
                return k + 1;
            if (k >= t.size() || t[k] != ',')
                return npos;
            k = skip_spaces(t, k + 1);
            if (k < t.size() && t[k] == close)
                return k + 1;
        }
    }
    return number_end(t, i);
}

}  // namespace literal

// Whether `text` is one Python literal of the forms literal::end_of reads, spaces around allowed:
// the import reads every such text back (ast.literal_eval).
constexpr bool python_literal(std::string_view text) {
    const std::size_t end = literal::end_of(text, 0);
    return end != literal::npos && literal::skip_spaces(text, end) == text.size();
}

}  // namespace quor_py::plan_class
