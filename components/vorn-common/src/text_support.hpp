#pragma once
// Line handling and number syntax shared by the GROMACS topology parser, the include expander, the
// charge scan and the path helper. Private to the component. White space here is ASCII white
// space only; the number rules and UTF-8 checks are the core's (quor_core/text_scan.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quor_core/ascii_text.hpp"
#include "quor_core/text_scan.hpp"
#include "vorn_common/error.hpp"

namespace vorn_common::detail {

// Splits at runs of white space into `out` (cleared first); no empty fields. A lone backslash
// (what a continuation followed by blanks leaves in a line) ends the fields, as grompp's reading
// of a line stops there.
inline void split_fields(std::string_view s, std::vector<std::string_view>& out) {
    out.clear();
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        while (i < n && quor_core::is_ascii_space(s[i])) ++i;
        if (i == n) break;
        const std::size_t start = i;
        while (i < n && !quor_core::is_ascii_space(s[i])) ++i;
        if (i - start == 1 && s[start] == '\\') break;
        out.push_back(s.substr(start, i - start));
    }
}

inline std::string_view first_field(std::string_view s) noexcept {
    s = quor_core::trim_ascii(s);
    std::size_t i = 0;
    while (i < s.size() && !quor_core::is_ascii_space(s[i])) ++i;
    return s.substr(0, i);
}

// Walks the text line by line: lines end at "\n", a "\r" before it is dropped, a last line
// without "\n" counts and nothing follows a final "\n".
class LineCursor {
public:
    explicit LineCursor(std::string_view text) noexcept : text_(text) {}

    bool next(std::string_view& line) noexcept {
        if (pos_ >= text_.size()) return false;
        const std::size_t nl = text_.find('\n', pos_);
        const std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
        line = text_.substr(pos_, end - pos_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
        ++number_;
        return true;
    }
    // 1-based number of the line last returned.
    std::uint64_t number() const noexcept { return number_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint64_t number_ = 0;
};

// The part before the first ';', trimmed.
inline std::string_view strip_comment(std::string_view line) noexcept {
    const std::size_t semi = line.find(';');
    return quor_core::trim_ascii(semi == std::string_view::npos ? line : line.substr(0, semi));
}

// For a "[ name ]" line: every leading '[' and trailing ']' removed, trimmed, ASCII lower-cased.
inline std::optional<std::string> section_header(std::string_view content) {
    if (content.empty() || content.front() != '[' || content.back() != ']') return std::nullopt;
    while (!content.empty() && content.front() == '[') content.remove_prefix(1);
    while (!content.empty() && content.back() == ']') content.remove_suffix(1);
    std::string name = quor_core::ascii_lower(quor_core::trim_ascii(content));
    return name;
}

// Walks the lines of topology text that carry something: comments cut, blank and directive lines
// skipped. `on_header(name, raw)` gets each section header (name lower-cased), `on_data(line, raw,
// number)` every other line (`line` without its comment, `raw` as written, `number` 1-based).
template <class OnHeader, class OnData>
void walk_topology_lines(std::string_view text, OnHeader&& on_header, OnData&& on_data) {
    LineCursor cursor(text);
    std::string_view raw;
    while (cursor.next(raw)) {
        const std::string_view line = strip_comment(raw);
        if (line.empty() || line.front() == '#') continue;
        if (const auto header = section_header(line)) {
            on_header(*header, raw);
        } else {
            on_data(line, raw, cursor.number());
        }
    }
}

// Which molecule type the lines of a preprocessed topology belong to, as grompp assigns them: a
// `[ moleculetype ]` line opens a type, the system sections (`[ system ]`, `[ molecules ]`,
// `[ intermolecular_interactions ]`) close it, and a second type of the wanted name is refused.
class MoleculeTypeTracker {
public:
    explicit MoleculeTypeTracker(std::string_view wanted) noexcept : wanted_(wanted) {}

    // For every section header (lower-cased name).
    void header(std::string_view section) noexcept {
        in_moleculetype_ = section == "moleculetype";
        if (section == "system" || section == "molecules" || section == "intermolecular_interactions") {
            in_wanted_ = false;
        }
    }
    // Whether a data line names the molecule type (it stands in `[ moleculetype ]`).
    bool naming() const noexcept { return in_moleculetype_; }
    // For a data line of `[ moleculetype ]`; `place` gives the line's place for the message.
    template <class Place>
    void name_line(std::string_view line, Place&& place) {
        in_wanted_ = first_field(line) == wanted_;
        if (!in_wanted_) return;
        if (found_) {
            throw ChargeError("molecule type '" + std::string(wanted_) + "' is redefined at " + place() +
                                         "; grompp refuses a second [ moleculetype ] of one name");
        }
        found_ = true;
    }
    bool in_wanted() const noexcept { return in_wanted_; }
    bool found() const noexcept { return found_; }

private:
    std::string_view wanted_;
    bool in_moleculetype_ = false;
    bool in_wanted_ = false;
    bool found_ = false;
};

enum class UintStatus { Ok, InvalidDigit, TooLarge };

// Decimal digits with an optional leading '+' (the core's count rule); a failure is reported as
// what it meets first from the left: a character that is not a digit, or a value too large.
inline UintStatus parse_u64(std::string_view s, std::uint64_t& value) noexcept {
    if (const std::optional<std::uint64_t> v = quor_core::parse_u64(s)) {
        value = *v;
        return UintStatus::Ok;
    }
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    return digits > 0 && !quor_core::parse_u64(s.substr(0, digits)) ? UintStatus::TooLarge : UintStatus::InvalidDigit;
}

// Optional sign, then inf / infinity / nan (any case) or a decimal number with an optional point
// (digits on at least one side) and an optional exponent; rounded to the nearest float.
inline bool parse_f32(std::string_view s, float& value) noexcept {
    const std::optional<float> v = quor_core::parse_f32(s);
    if (v) value = *v;
    return v.has_value();
}

inline const char* uint_reason(UintStatus status) noexcept {
    return status == UintStatus::TooLarge ? "number too large to fit in target type" : "invalid digit found in string";
}
inline constexpr const char* kFloatReason = "invalid float literal";
inline constexpr const char* kFiniteReason = "not a finite number";

// The mass and charge of every atom type of the text's `[ atomtypes ]` sections; a type defined
// twice keeps its last line, as grompp overrides it. The columns are found as grompp finds them
// whatever the force field writes before them (bonded type, atomic number): mass and charge are
// the two fields before the particle type (A, S, V, D, B or N), which two (Lennard-Jones) or
// three (Buckingham) parameters follow. A value that does not read stays absent.
struct AtomTypeValues {
    std::optional<float> mass;
    std::optional<float> charge;
    std::optional<std::int64_t> atomic_number;  // the at.num column, where the line has one
};
std::unordered_map<std::string, AtomTypeValues> atom_type_values(std::string_view text);

}  // namespace vorn_common::detail
