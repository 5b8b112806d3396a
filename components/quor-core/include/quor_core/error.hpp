#pragma once
// The one error value of the molecular data model, the trajectory readers and writers and the
// analysis engine. Fallible operations throw it; what() is the display text ("<prefix><message>").

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quor_core {

class TrajError : public std::runtime_error {
public:
    // Tag values 0..5, in this order.
    enum class Kind : std::uint8_t { Io = 0, Parse, Unsupported, Mismatch, InvalidSelection, Invalid };

    TrajError(Kind kind, std::string message);
    // An I/O failure: `code` is the operating system's error, `message` its text.
    TrajError(std::error_code code, std::string message);

    static TrajError io(std::string message, std::error_code code = std::make_error_code(std::errc::io_error));
    // From errno after a failed file operation; the text is the platform's description.
    static TrajError io_errno(int errnum);
    static TrajError parse(std::string message) { return {Kind::Parse, std::move(message)}; }
    static TrajError unsupported(std::string message) { return {Kind::Unsupported, std::move(message)}; }
    static TrajError mismatch(std::string message) { return {Kind::Mismatch, std::move(message)}; }
    static TrajError invalid_selection(std::string message) { return {Kind::InvalidSelection, std::move(message)}; }
    static TrajError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }

    Kind kind() const noexcept { return kind_; }
    // The payload text without the kind's prefix.
    const std::string& message() const noexcept { return message_; }
    // The operating system's error of an Io error (empty otherwise).
    std::error_code io_code() const noexcept { return code_; }
    // Kind name followed by the payload in parentheses, for diagnostics.
    std::string debug_string() const;

    static std::string_view prefix(Kind kind) noexcept;
    static std::string_view kind_name(Kind kind) noexcept;

private:
    Kind kind_;
    std::string message_;
    std::error_code code_;
};

}  // namespace quor_core
