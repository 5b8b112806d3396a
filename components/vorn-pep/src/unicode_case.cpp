/*
 * Decodes UTF-8 into code points, maps their case by fixed ranges and trims white space, without
 * using the locale. Upper and lower casing share one path: the text is decoded, each character is
 * mapped, and the result is encoded again through char_text. Trimming decodes one character at a
 * time at either end and returns a view into the caller's text, which must outlive it.
 */
#include "unicode_case.hpp"

#include "vorn_pep/residue.hpp"

namespace vorn_pep {

namespace {

char32_t map_case(char32_t c, bool upper) {
    if (upper) {
        if (c >= U'a' && c <= U'z') return c - 32;
        if (c == 0x131) return U'I';  // dotless i
        if (c == 0x17F) return U'S';  // long s
        // The ranges skip U+00F7 and U+00D7, the division and multiplication signs that sit among
        // the Latin-1 letters.
        if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
        // U+03C2 is left out because 32 below it lies U+03A2, which is unassigned.
        if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
        if (c >= 0x430 && c <= 0x44F) return c - 32;
        if (c >= 0x450 && c <= 0x45F) return c - 80;
    } else {
        if (c >= U'A' && c <= U'Z') return c + 32;
        if (c == 0x212A) return U'k';  // Kelvin sign
        if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
        if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
        if (c >= 0x410 && c <= 0x42F) return c + 32;
        if (c >= 0x400 && c <= 0x40F) return c + 80;
    }
    return c;
}

std::string mapped(std::string_view text, bool upper) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : utf8_chars(text)) {
        // One character becomes two here, which map_case cannot return.
        if (upper && c == 0xDF) {  // ß upper-cases to SS
            out += "SS";
            continue;
        }
        out += char_text(map_case(c, upper));
    }
    return out;
}

bool unicode_space(char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence starting with byte b (1 for invalid lead bytes).
std::size_t seq_len(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b >> 5) == 0x6) return 2;
    if ((b >> 4) == 0xE) return 3;
    if ((b >> 3) == 0x1E) return 4;
    return 1;
}

}  // namespace

std::u32string utf8_chars(std::string_view text) {
    std::u32string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t n = seq_len(b);
        // A stray byte, or a sequence cut off by the end of the text, gives one U+FFFD and moves
        // on by one byte.
        if (n == 1 || i + n > text.size()) {
            out.push_back(b < 0x80 ? b : 0xFFFD);
            ++i;
            continue;
        }
        // Keeps the lead byte's payload bits: for C3 A9, n is 2, the mask 0x1F leaves 3, and (3 <<
        // 6) | 0x29 is U+00E9.
        char32_t c = b & (0xFF >> (n + 1));
        bool ok = true;
        for (std::size_t k = 1; k < n; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (cont & 0x3F);
        }
        out.push_back(ok ? c : 0xFFFD);
        // After a bad continuation byte only the lead is skipped, so C3 41 gives U+FFFD and then
        // 'A'.
        i += ok ? n : 1;
    }
    return out;
}

std::string unicode_upper(std::string_view text) { return mapped(text, true); }
std::string unicode_lower(std::string_view text) { return mapped(text, false); }

std::string_view unicode_trim(std::string_view text) {
    // Trim from the front.
    while (!text.empty()) {
        const std::size_t n = std::min(seq_len(static_cast<unsigned char>(text[0])), text.size());
        const std::u32string c = utf8_chars(text.substr(0, n));
        if (c.size() != 1 || !unicode_space(c[0])) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Steps back over continuation bytes to the lead, at most four bytes in all: for E3 80 80
        // (U+3000) it moves back two.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4)
            --start;
        const std::u32string c = utf8_chars(text.substr(start));
        if (c.size() != 1 || !unicode_space(c[0])) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

}  // namespace vorn_pep
