// GROMACS index-file bead mappings.

#include "vorn_cg/model/gromacs_ndx.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vorn_common/text_util.hpp"
#include "quor_core/text_scan.hpp"
#include "vorn_cg/error.hpp"

namespace vorn_cg {

namespace {

// Returns views into `s`, so the caller's text must outlive them. A token is cut only where
// white_space_length gives a non-zero byte width, so runs of white space, also at either end,
// yield no empty tokens.
std::vector<std::string_view> split_unicode_ws(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = 0;
    bool in_token = false;
    while (i < s.size()) {
        const std::size_t w = quor_core::white_space_length(s, i);
        if (w) {
            if (in_token) out.push_back(s.substr(start, i - start));
            in_token = false;
            i += w;
        } else {
            if (!in_token) start = i;
            in_token = true;
            ++i;
        }
    }
    // A token that runs to the end of the text has no white space after it to close it.
    if (in_token) out.push_back(s.substr(start));
    return out;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 0x6, so two bytes.
        // A continuation byte such as 0x80 in lead position gets 0 and is rejected.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A sequence cut off by the end of the text fails here, before the loop below could read
        // past it.
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += len;
    }
    return true;
}

}  // namespace

// Throws CgError at the first bad line. Repeated section names stay separate beads, and atom ids
// keep their file order and duplicates.
GromacsNdxMapping parse_gromacs_ndx_mapping(std::string_view text) {
    GromacsNdxMapping mapping;
    std::size_t line_number = 0;
    vorn_common::text::for_each_line(text, [&](std::string_view raw) {
        ++line_number;
        // Without a ';' find returns npos and substr keeps the whole line. Skipped lines are
        // already counted, so messages give the line's place in the text.
        const std::string_view line = quor_core::trim_ascii(raw.substr(0, raw.find(';')));
        if (line.empty()) return;
        const std::string n = std::to_string(line_number);
        if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
            const std::string_view name = quor_core::trim_ascii(line.substr(1, line.size() - 2));
            if (name.empty()) throw CgError("empty NDX section name at line " + n);
            // Both vectors grow together: index s in one belongs to index s in the other.
            mapping.bead_names.emplace_back(name);
            mapping.atom_groups.emplace_back();
            return;
        }
        if (mapping.bead_names.empty())
            throw CgError("NDX atom index line appears before first section at line " + n);
        for (std::string_view token : split_unicode_ws(line)) {
            const auto value = vorn_common::text::parse_unsigned(token);
            if (!value)
                throw CgError("invalid NDX atom id '" + std::string(token) + "' at line " + n + "; expected integer");
            if (*value == 0)
                throw CgError("invalid NDX atom id 0 at line " + n + "; Gromacs NDX ids are 1-based");
            // Ids become 0-based: "1 5 6" is stored as 0, 4, 5. Zero has to be refused before the
            // subtraction.
            mapping.atom_groups.back().push_back(*value - 1);
        }
    });
    if (mapping.bead_names.empty()) throw CgError("Gromacs NDX mapping contains no bead sections");
    // A section may spread over several lines, so emptiness is known only after the last one.
    for (std::size_t s = 0; s < mapping.atom_groups.size(); ++s)
        if (mapping.atom_groups[s].empty())
            throw CgError("Gromacs NDX mapping section '" + mapping.bead_names[s] + "' contains no atoms");
    return mapping;
}

GromacsNdxMapping read_gromacs_ndx_mapping(const std::filesystem::path& path) {
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            // Saved first, because building the message strings may change errno.
            const int err = errno;
            throw CgError("failed to read Gromacs NDX mapping '" + path.string() + "'",
                          path.string() + ": " + std::strerror(err ? err : ENOENT));
        }
        std::ostringstream buffer;
        buffer << in.rdbuf();
        // An empty file gives empty text, which passes the UTF-8 check and is then refused by the
        // parser for having no sections.
        text = buffer.str();
    }
    if (!valid_utf8(text))
        throw CgError("failed to read Gromacs NDX mapping '" + path.string() + "'",
                      path.string() + ": stream did not contain valid UTF-8");
    try {
        return parse_gromacs_ndx_mapping(text);
    } catch (const CgError& e) {
        // The parser knows only line numbers, so its message is wrapped in one that names the
        // file.
        throw CgError("failed to parse Gromacs NDX mapping '" + path.string() + "'", e.what());
    }
}

}  // namespace vorn_cg
