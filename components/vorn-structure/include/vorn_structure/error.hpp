#pragma once
// The one error of the structure readers, writers, topology parsers and projection. Operations
// throw it; what() is the display text: "io error: {}", "parse error: {}" or
// "invalid structure data: {}".

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn_structure {

class StructureError : public std::runtime_error {
public:
    // Tag values 0..2, in this order.
    enum class Kind : std::uint8_t { Io = 0, Parse, Invalid };

    StructureError(Kind kind, std::string message);
    // An I/O failure: `code` is the operating system's error, `message` its text.
    StructureError(std::error_code code, std::string message);

    static StructureError io(std::string message, std::error_code code = std::make_error_code(std::errc::io_error));
    // From errno after a failed file operation; the text is the platform's description.
    static StructureError io_errno(int errnum);
    // The system's text for `errnum` after the file's path: "{path}: {text}".
    static StructureError io_errno(int errnum, std::string_view path);
    static StructureError parse(std::string message) { return {Kind::Parse, std::move(message)}; }
    static StructureError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }

    Kind kind() const noexcept { return kind_; }
    // The payload text without the kind's prefix.
    const std::string& message() const noexcept { return message_; }
    // The underlying I/O error of an Io error; empty (no cause) for the other kinds.
    std::error_code cause() const noexcept { return code_; }

    static std::string_view prefix(Kind kind) noexcept;

private:
    Kind kind_;
    std::string message_;
    std::error_code code_;
};

}  // namespace vorn_structure
