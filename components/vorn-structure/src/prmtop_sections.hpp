#pragma once
// The section layout shared by the public section routines and the prmtop writer, which also
// streams generated tables (default Lennard-Jones tables can be large) without materialising them.

#include <cstdint>
#include <string>
#include <string_view>

#include "line_tokens.hpp"

namespace vorn_structure::detail {

enum class SectionFormat : std::uint8_t { Int, Real, Label };

void append_int_field(std::string& out, std::int64_t v, bool as_unsigned);
void append_label_field(std::string& out, std::string_view label);

// Writes "%FLAG name", the format line and `count` fields produced by field(out, i), cut into lines
// of the format's width.
template <class Field>
void write_section(DirectFile& file, std::string_view name, SectionFormat format, std::size_t count, Field&& field) {
    ChunkedOutput out(file);
    std::string& text = out.text();
    text += "%FLAG ";
    text += name;
    text += '\n';
    std::size_t per_line = 10;
    switch (format) {
        case SectionFormat::Int: text += "%FORMAT(10I8)\n"; per_line = 10; break;
        case SectionFormat::Real: text += "%FORMAT(5E16.8)\n"; per_line = 5; break;
        case SectionFormat::Label: text += "%FORMAT(20a4)\n"; per_line = 20; break;
    }
    for (std::size_t i = 0; i < count; ++i) {
        field(text, i);
        if ((i + 1) % per_line == 0 || i + 1 == count) {
            text += '\n';
            out.maybe_flush();
        }
    }
    out.flush();
}

}  // namespace vorn_structure::detail
