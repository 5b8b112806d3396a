#pragma once
// Line and token helpers shared by the output parsers, the QM molecule and the Multiwfn recipes:
// white space is Unicode white space (ASCII fast path), numbers follow the plain decimal grammar
// (sign, digits, fraction, exponent with e/E, and inf/infinity/nan in any case).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_core/ascii_text.hpp"
#include "quor_core/text_scan.hpp"

namespace vorn_qm::text_scan {

// A quick test that a line may hold one of a fixed set of markers: true when any two adjacent bytes
// of the line equal the first two bytes of a marker (markers need at least two bytes).
class MarkerFilter {
public:
    explicit MarkerFilter(std::initializer_list<std::string_view> markers);
    bool may_hold(std::string_view line) const {
        for (std::size_t i = 1; i < line.size(); ++i) {
            const unsigned pair = (static_cast<unsigned char>(line[i - 1]) << 8) | static_cast<unsigned char>(line[i]);
            if (bits_[pair >> 6] & (std::uint64_t{1} << (pair & 63))) return true;
        }
        return false;
    }

private:
    std::uint64_t bits_[1024] = {};
};

// The pieces of `text` between runs of white space; no empty pieces.
std::vector<std::string_view> split_ws(std::string_view text);
// The first `N` pieces at most, without allocating (the rest of the text is never examined).
template <std::size_t N>
struct FirstPieces {
    std::string_view piece[N];
    std::size_t count = 0;
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::string_view operator[](std::size_t i) const { return piece[i]; }
};
// Fills up to `n` pieces into `out`; returns how many.
std::size_t split_ws_into(std::string_view text, std::string_view* out, std::size_t n);
template <std::size_t N>
FirstPieces<N> split_ws_first(std::string_view text) {
    FirstPieces<N> pieces;
    pieces.count = split_ws_into(text, pieces.piece, N);
    return pieces;
}

// The lines of `text`: split at line feeds, a carriage return before the line feed dropped, a final
// line without line feed kept, no extra empty line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// `text` with the ASCII letters A-Z lower-cased; every other byte unchanged.
using quor_core::ascii_lower;

// Whole-text parses; absent when any character is left over.
std::optional<double> parse_float(std::string_view text);
// Decimal digits with an optional leading '+'; absent on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace vorn_qm::text_scan
