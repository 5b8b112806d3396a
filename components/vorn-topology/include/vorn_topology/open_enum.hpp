#pragma once
// Open string enumerations: a value is one of a short list of known spellings or any other text,
// kept byte for byte. Each enumeration is OpenEnum<Traits> with its Known list.

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace vorn_topology {

template <class Traits>
class OpenEnum {
public:
    using Known = typename Traits::Known;

    OpenEnum() : value_(Known{}) {}
    OpenEnum(Known known) : value_(known) {}  // NOLINT: a known member converts implicitly
    // Classifies the text: exactly one of the known spellings (byte for byte) gives that member,
    // any other text is kept as it is.
    explicit OpenEnum(std::string_view text) : value_(classify_text(text)) {}

    static OpenEnum classify(std::string_view text) { return OpenEnum(text); }

    static constexpr std::string_view spelling(Known k) { return Traits::spellings[static_cast<std::size_t>(k)]; }
    static constexpr std::string_view type_name() { return Traits::name; }

    bool is_known() const noexcept { return std::holds_alternative<Known>(value_); }
    std::optional<Known> known() const {
        if (const auto* k = std::get_if<Known>(&value_)) return *k;
        return std::nullopt;
    }
    std::string_view text() const {
        if (const auto* k = std::get_if<Known>(&value_)) return spelling(*k);
        return std::get<std::string>(value_);
    }

    bool operator==(const OpenEnum&) const = default;

private:
    static std::variant<Known, std::string> classify_text(std::string_view text) {
        for (std::size_t i = 0; i < Traits::spellings.size(); ++i)
            if (Traits::spellings[i] == text) return static_cast<Known>(i);
        return std::string(text);
    }

    std::variant<Known, std::string> value_;
};

template <class Traits>
std::ostream& operator<<(std::ostream& os, const OpenEnum<Traits>& value) {
    return os << value.text();
}

}  // namespace vorn_topology
