/*
 * Builds the text of a PackError from a prefix for its kind and the message, and turns the errors
 * of two other libraries into PackErrors. Both from() overloads keep io and parse errors as such
 * and hand the remaining kinds to invalid().
 */
#include "vorn_pack/error.hpp"

#include "quor_core/error.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_pack {

// The base class is initialised first and reads `message`, so it may be moved into message_
// afterwards.
PackError::PackError(Kind kind, std::string message)
    : std::runtime_error(std::string(prefix(kind)) + message), kind_(kind), message_(std::move(message)) {}

std::string_view PackError::prefix(Kind kind) noexcept {
    switch (kind) {
        case Kind::Io: return "io error: ";
        case Kind::Parse: return "parse error: ";
        case Kind::InvalidConfig: return "invalid config: ";
        case Kind::Placement: return "placement failed: ";
    }
    return "";
}

PackError PackError::from(const quor_core::TrajError& e) {
    using K = quor_core::TrajError::Kind;
    switch (e.kind()) {
        case K::Io: return io(e.message());
        case K::Parse: return parse(e.message());
        default: return invalid(e.message());
    }
}

PackError PackError::from(const vorn_structure::StructureError& e) {
    using K = vorn_structure::StructureError::Kind;
    switch (e.kind()) {
        case K::Io: return io(e.message());
        case K::Parse: return parse(e.message());
        default: return invalid(e.message());
    }
}

}  // namespace vorn_pack
