/*
 * Builds the exception thrown by the structure code, with the text held twice: what() starts with
 * a prefix for the kind, such as "parse error: ", while message_ keeps the bare text for callers
 * that search or wrap it.
 */
#include "vorn_structure/error.hpp"

#include <cstring>

namespace vorn_structure {

std::string_view StructureError::prefix(Kind kind) noexcept {
    switch (kind) {
        case Kind::Io: return "io error: ";
        case Kind::Parse: return "parse error: ";
        case Kind::Invalid: return "invalid structure data: ";
    }
    return "";
}

// The base class is built before the members, so it copies message before the move empties it.
StructureError::StructureError(Kind kind, std::string message)
    : std::runtime_error(std::string(prefix(kind)) + message), kind_(kind), message_(std::move(message)) {}

StructureError::StructureError(std::error_code code, std::string message)
    : std::runtime_error(std::string(prefix(Kind::Io)) + message),
      kind_(Kind::Io),
      message_(std::move(message)),
      code_(code) {}

StructureError StructureError::io(std::string message, std::error_code code) {
    return StructureError(code, std::move(message));
}

// Taking errnum by value keeps the error stable if later calls change errno.
StructureError StructureError::io_errno(int errnum) {
    return StructureError(std::error_code(errnum, std::generic_category()), std::strerror(errnum));
}

StructureError StructureError::io_errno(int errnum, std::string_view path) {
    return StructureError(std::error_code(errnum, std::generic_category()),
                          std::string(path) + ": " + std::strerror(errnum));
}

}  // namespace vorn_structure
