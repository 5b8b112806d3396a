/*
 * Reads and writes restart files, one entry of six floats per line. Writing pads the numbers to a
 * fixed width, and reading splits on white space, so the padding does no harm on the way back.
 * Failures in either direction surface as PackError.
 */
#include "vorn_pack/restart.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "text_util.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_common/files.hpp"

namespace vorn_pack {

// Rewrites C's exponent without a plus sign or leading zeros, then right-aligns to 23 characters:
// 0.25 prints as 2.5000000000000000e-01 and becomes 2.5000000000000000e-1 after two spaces.
// Infinities and NaN hold no 'e' and are only padded.
std::string format_restart_value(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.16e", static_cast<double>(v));
    std::string s(buf);
    const std::size_t e = s.find('e');
    if (e != std::string::npos) {
        std::string exp = s.substr(e + 1);
        bool neg = false;
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
            neg = exp[0] == '-';
            exp.erase(0, 1);
        }
        while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
        s = s.substr(0, e) + "e" + (neg ? "-" : "") + exp;
    }
    if (s.size() < 23) s.insert(0, 23 - s.size(), ' ');
    return s;
}

std::vector<RestartEntry> read_restart(const std::string& path) {
    std::ifstream in;
    char buffer[8192];
    // The buffer is set before the file is opened, since a later call may have no effect.
    in.rdbuf()->pubsetbuf(buffer, sizeof buffer);
    in.open(path, std::ios::binary);
    if (!in) throw PackError::invalid("failed to open restart file " + path + ": " + std::strerror(errno));
    std::vector<RestartEntry> entries;
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so the number in an error matches the line in
        // the file.
        ++number;
        const std::string_view t = detail::trim_unicode(line);
        if (t.empty() || t.front() == '#' || t.front() == ';') continue;
        std::vector<float> values;
        for (std::string_view token : detail::split_unicode_ws(t)) {
            const auto v = detail::read_f32(token);
            if (!v) {
                throw PackError::invalid("invalid number in restart file " + path + " on line " + std::to_string(number));
            }
            values.push_back(*v);
        }
        // Values after the sixth must still parse as numbers but are otherwise ignored.
        if (values.size() < 6) {
            throw PackError::invalid("restart file " + path + " line " + std::to_string(number) + " must have 6 values");
        }
        entries.push_back({values[0], values[1], values[2], values[3], values[4], values[5]});
    }
    // getline ends the loop both at end of file and on a read error; only the latter sets bad().
    if (in.bad()) throw PackError::invalid("failed to read restart file " + path + ": " + std::strerror(errno));
    return entries;
}

void write_restart(const std::string& path, const std::vector<RestartEntry>& entries) {
    std::string text;
    for (const RestartEntry& e : entries) {
        for (std::size_t i = 0; i < e.size(); ++i) {
            if (i) text += ' ';
            text += format_restart_value(e[i]);
        }
        text += '\n';
    }
    // Held to the rule of every output: written through a link, into folders made as needed.
    try {
        vorn_common::write_output_file(path, text);
    } catch (const vorn_common::FileError& e) {
        throw PackError::invalid("failed to write restart file " + vorn_common::shown_path(path) + ": " + e.reason());
    }
}

}  // namespace vorn_pack
