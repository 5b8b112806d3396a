/*
 * Builds the exception that pairs an error kind with a message and, for I/O failures, a system
 * error code. The what() text starts with the kind's prefix, while the bare message is stored
 * separately so that debug_string can print it under the kind's name instead.
 */
#include "quor_core/error.hpp"

#include <cstring>

namespace quor_core {

std::string_view TrajError::prefix(Kind kind) noexcept {
    switch (kind) {
        case Kind::Io: return "io error: ";
        case Kind::Parse: return "parse error: ";
        case Kind::Unsupported: return "unsupported: ";
        case Kind::Mismatch: return "mismatch: ";
        case Kind::InvalidSelection: return "invalid selection: ";
        case Kind::Invalid: return "invalid: ";
    }
    return "";
}

std::string_view TrajError::kind_name(Kind kind) noexcept {
    switch (kind) {
        case Kind::Io: return "Io";
        case Kind::Parse: return "Parse";
        case Kind::Unsupported: return "Unsupported";
        case Kind::Mismatch: return "Mismatch";
        case Kind::InvalidSelection: return "InvalidSelection";
        case Kind::Invalid: return "Invalid";
    }
    return "";
}

// The base class is initialised first, so the message is copied into the what() text before
// message_ moves it away.
TrajError::TrajError(Kind kind, std::string message)
    : std::runtime_error(std::string(prefix(kind)) + message), kind_(kind), message_(std::move(message)) {}

TrajError::TrajError(std::error_code code, std::string message)
    : std::runtime_error(std::string(prefix(Kind::Io)) + message),
      kind_(Kind::Io),
      message_(std::move(message)),
      code_(code) {}

TrajError TrajError::io(std::string message, std::error_code code) { return TrajError(code, std::move(message)); }

TrajError TrajError::io_errno(int errnum) {
    return TrajError(std::error_code(errnum, std::generic_category()), std::strerror(errnum));
}

// Io messages stay unquoted; the others are quoted with quotes and backslashes escaped, so a Parse
// message a"b prints as Parse("a\"b").
std::string TrajError::debug_string() const {
    std::string out(kind_name(kind_));
    out += '(';
    if (kind_ == Kind::Io) {
        out += message_;
    } else {
        out += '"';
        for (char c : message_) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += ')';
    return out;
}

}  // namespace quor_core
