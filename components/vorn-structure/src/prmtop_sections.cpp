// Fixed-format prmtop sections: (10I8) integers, (5E16.8) reals and (20a4) labels.

#include "prmtop_sections.hpp"

#include <charconv>

#include "line_tokens.hpp"
#include "vorn_structure/prmtop_writer.hpp"

namespace vorn_structure {

namespace detail {

// The value travels as a signed 64-bit pattern and as_unsigned decides how it is read: all bits
// set prints as -1 when false, and as the largest unsigned number when true.
void append_int_field(std::string& out, std::int64_t v, bool as_unsigned) {
    // The longest 64-bit decimal, sign included, takes 20 characters, so to_chars cannot run out
    // of room and its error code can be ignored.
    char buf[24];
    auto [p, ec] = as_unsigned ? std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(v))
                               : std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    append_right(out, std::string_view(buf, static_cast<std::size_t>(p - buf)), 8);
}

void append_label_field(std::string& out, std::string_view label) {
    // The first four characters (not bytes), filled with spaces to four characters.
    std::size_t i = 0;
    int chars = 0;
    while (i < label.size() && chars < 4) {
        std::size_t len = 1;
        const auto b0 = static_cast<unsigned char>(label[i]);
        if (b0 >= 0xF0) len = 4;
        else if (b0 >= 0xE0) len = 3;
        else if (b0 >= 0xC0) len = 2;
        // Continuation bytes are taken only while they are really there, so a cut or malformed
        // sequence still counts as one character and i moves on by at least one byte.
        std::size_t k = 1;
        while (k < len && i + k < label.size() && (static_cast<unsigned char>(label[i + k]) & 0xC0) == 0x80) ++k;
        i += k;
        ++chars;
    }
    out.append(label.substr(0, i));
    // "CA" gets two spaces and an empty label four, which keeps the following labels on their
    // four-character columns.
    out.append(static_cast<std::size_t>(4 - chars), ' ');
}

}  // namespace detail

void write_int_section(DirectFile& file, std::string_view name, std::span<const std::uint64_t> values) {
    detail::write_section(file, name, detail::SectionFormat::Int, values.size(), [&](std::string& out, std::size_t i) {
        detail::append_int_field(out, static_cast<std::int64_t>(values[i]), true);
    });
}

// Signed variant for columns where the sign carries meaning, such as the dihedral lists, whose
// negative atom indices are flags.
void write_isize_section(DirectFile& file, std::string_view name, std::span<const std::int64_t> values) {
    detail::write_section(file, name, detail::SectionFormat::Int, values.size(), [&](std::string& out, std::size_t i) {
        detail::append_int_field(out, values[i], false);
    });
}

void write_float_section(DirectFile& file, std::string_view name, std::span<const float> values) {
    detail::write_section(file, name, detail::SectionFormat::Real, values.size(),
                          [&](std::string& out, std::size_t i) { detail::append_amber_real(out, values[i]); });
}

void write_label_section(DirectFile& file, std::string_view name, std::span<const std::string> values) {
    detail::write_section(file, name, detail::SectionFormat::Label, values.size(),
                          [&](std::string& out, std::size_t i) { detail::append_label_field(out, values[i]); });
}

}  // namespace vorn_structure
