#pragma once
// The packer's error: one of four kinds, each with a payload text. what() is the display text,
// the kind's prefix followed directly by the payload.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quor_core {
class TrajError;
}
namespace vorn_structure {
class StructureError;
}

namespace vorn_pack {

class PackError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t { Io = 0, Parse, InvalidConfig, Placement };

    PackError(Kind kind, std::string message);

    static PackError io(std::string message) { return {Kind::Io, std::move(message)}; }
    static PackError parse(std::string message) { return {Kind::Parse, std::move(message)}; }
    static PackError invalid(std::string message) { return {Kind::InvalidConfig, std::move(message)}; }
    static PackError placement(std::string message) { return {Kind::Placement, std::move(message)}; }
    // Kinds carried over from the other components' errors: I/O stays I/O, parse stays parse,
    // everything else becomes an invalid configuration; the text is kept.
    static PackError from(const quor_core::TrajError& e);
    static PackError from(const vorn_structure::StructureError& e);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

    static std::string_view prefix(Kind kind) noexcept;

private:
    Kind kind_;
    std::string message_;
};

}  // namespace vorn_pack
