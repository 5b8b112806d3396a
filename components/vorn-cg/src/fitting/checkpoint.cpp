/*
 * Turns optimizer state into storable values and back, and checks parameter bounds before a run. A
 * random generator is flattened to seed, stream and word position, described as a JSON record, and
 * rebuilt from the same three values. Whole checkpoint texts go to and from disk through two
 * helpers that signal trouble by return, and the bound check hands its caller a message or
 * nothing.
 */
#include "vorn_cg/fitting/checkpoint.hpp"

#include "vorn_common/record_policies.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vorn_cg::optimize {

namespace {

// An unsigned integer of up to 128 bits, written as its full decimal digits.
struct WordPosCodec {
    using value_type = quor_core::ChaChaWordPos;
    static value_type read(vorn_common::JsonReader& r) {
        const auto n = r.read_number_text("u128");
        // The loop below takes every character as a decimal digit, so a sign or an empty text has
        // to be refused first.
        if (!n.integer_text || n.text.empty() || n.text.front() == '-')
            r.fail("invalid type: " + std::string(n.text) + ", expected u128");
        value_type v = 0;
        for (const char c : n.text) {
            const value_type next = v * 10 + static_cast<unsigned>(c - '0');
            // Unsigned arithmetic wraps on overflow, and dividing back by ten then no longer gives
            // v. In 8 bits, 25 followed by the digit 6 would make 256, wrap to 0, and 0 / 10
            // differs from 25.
            if (next / 10 != v) r.fail("invalid value: integer `" + std::string(n.text) + "`, expected u128");
            v = next;
        }
        return v;
    }
    static std::string digits(value_type v) {
        // The loop below would turn zero into an empty string.
        if (v == 0) return "0";
        std::string out;
        while (v != 0) {
            // Digits come off lowest first, so each goes in at the front: 120 grows as "0", "20",
            // "120".
            out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
            v /= 10;
        }
        return out;
    }
    static void emit(vorn_common::JsonTextWriter& w, value_type v) { w.unsigned_digits(digits(v)); }
    static vorn_common::OrderedJson schema(vorn_common::SchemaGenerator&) {
        return {{"type", "integer"}, {"format", "uint128"}, {"minimum", 0.0}};
    }
};

}  // namespace

std::vector<BoundSignature> bound_signature(std::span<const ParameterBound> bounds) {
    std::vector<BoundSignature> out;
    out.reserve(bounds.size());
    for (const auto& b : bounds) out.push_back({b.name, b.min, b.max});
    return out;
}

RngState RngState::of(const quor_core::ChaChaRng& rng) {
    const auto s = rng.state();
    return {s.seed, s.stream, s.word_pos};
}

quor_core::ChaChaRng RngState::restore() const { return quor_core::ChaChaRng::from_state({seed, stream, word_pos}); }

VORN_RECORD_DESCRIPTION(vorn_common::array_record, BoundSignature,
            vorn_common::required_field("name", &R::name), vorn_common::required_field<vorn_common::NullWrittenF64Codec>("min", &R::min),
            vorn_common::required_field<vorn_common::NullWrittenF64Codec>("max", &R::max))

VORN_RECORD_DESCRIPTION(vorn_common::array_record, RngState,
            vorn_common::required_field<vorn_common::FixedArrayCodec<vorn_common::JsonCodec<std::uint8_t>, 32>>("seed", &R::seed),
            vorn_common::required_field("stream", &R::stream), vorn_common::required_field<WordPosCodec>("word_pos", &R::word_pos))

void write_checkpoint_file(const std::filesystem::path& path, const std::string& text) {
    std::error_code ec;
    // With the error_code overload a failed creation does not throw; the open that follows then
    // fails and nothing is written.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::optional<std::string> read_checkpoint_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    // An empty file gives an empty string, not nullopt: inserting no characters marks only buf as
    // failed, and buf is not tested.
    if (in.bad()) return std::nullopt;
    return buf.str();
}

std::optional<std::string> invalid_bound_message(std::span<const ParameterBound> bounds) {
    for (const auto& b : bounds) {
        // NaN goes first because the finiteness test below would also catch it, with a less exact
        // message.
        if (std::isnan(b.min) || std::isnan(b.max))
            return "parameter bound '" + b.name + "' has a NaN limit";
        // The width is tested as well as the limits: -1e308 and 1e308 are both finite, but their
        // difference overflows to infinity. Equal limits pass, so a width of zero is allowed.
        if (!std::isfinite(b.min) || !std::isfinite(b.max) || !std::isfinite(b.max - b.min))
            return "parameter bound '" + b.name + "' is not finite";
        if (b.min > b.max)
            return "parameter bound '" + b.name + "' has min greater than max";
    }
    return std::nullopt;
}

}  // namespace vorn_cg::optimize
