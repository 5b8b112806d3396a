#include "quor_engine/executor/device.hpp"

#include <charconv>
#include <climits>
#include <cstddef>
#include <string>

#include "quor_core/error.hpp"

namespace quor_engine::executor {

namespace {

using quor_core::TrajError;

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the UTF-8 sequence that starts at text[pos]; returns its code point and length, or a
// length of 0 when the bytes there are not a well-formed sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    std::size_t len = 0;
    char32_t c = 0;
    if (b0 < 0x80) return {b0, 1};
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        c = b0 & 0x07;
    } else {
        return {0, 0};
    }
    if (pos + len > text.size()) return {0, 0};
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, len};
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [c, len] = decode_at(text, begin);
        if (len == 0 || !is_white_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the lead byte of the last sequence (at most three continuation bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto [c, len] = decode_at(text, start);
        if (len == 0 || start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_nocase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (ascii_lower(text[i]) != lower[i]) return false;
    return true;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view lower) {
    return text.size() >= lower.size() && equals_ascii_nocase(text.substr(0, lower.size()), lower);
}

[[noreturn]] void unknown_spec(std::string_view trimmed) {
    throw TrajError::unsupported("unknown device spec '" + std::string(trimmed) + "'");
}

[[noreturn]] void invalid_cuda_spec(std::string_view trimmed) {
    throw TrajError::parse("invalid cuda device spec '" + std::string(trimmed) + "'");
}

quor_gpu::GpuContext open_cuda(std::uint64_t ordinal) {
    // The driver numbers devices with an int; a number beyond the context's parameter range names
    // no device, so it must not wrap around onto a real one.
    const unsigned arg = ordinal > UINT_MAX ? UINT_MAX : static_cast<unsigned>(ordinal);
    return quor_gpu::GpuContext::open(arg);
}

}  // namespace

DeviceSpec parse_device_spec(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (equals_ascii_nocase(trimmed, "auto")) return {DeviceSpec::Kind::Auto, 0};
    if (equals_ascii_nocase(trimmed, "cpu")) return {DeviceSpec::Kind::Cpu, 0};
    if (!starts_with_ascii_nocase(trimmed, "cuda")) unknown_spec(trimmed);

    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) {
        if (trimmed.size() == 4) return {DeviceSpec::Kind::Cuda, 0};
        invalid_cuda_spec(trimmed);
    }
    if (colon != 4) invalid_cuda_spec(trimmed);
    std::string_view number = trimmed.substr(5);
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    if (number.empty()) invalid_cuda_spec(trimmed);
    for (char c : number)
        if (c < '0' || c > '9') invalid_cuda_spec(trimmed);
    std::uint64_t ordinal = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ordinal);
    if (ec != std::errc() || end != number.data() + number.size()) invalid_cuda_spec(trimmed);
    return {DeviceSpec::Kind::Cuda, ordinal};
}

Device Device::from_spec(std::string_view text) {
    const DeviceSpec spec = parse_device_spec(text);
    switch (spec.kind) {
        case DeviceSpec::Kind::Cpu: return Device::cpu();
        case DeviceSpec::Kind::Cuda: return Device::cuda(open_cuda(spec.ordinal));
        case DeviceSpec::Kind::Auto:
            try {
                return Device::cuda(open_cuda(0));
            } catch (...) {
                // Any failure to open the first device means "use the CPU".
                return Device::cpu();
            }
    }
    return Device::cpu();
}

}  // namespace quor_engine::executor
