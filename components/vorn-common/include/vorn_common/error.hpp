#pragma once
// The error of the topology, charge and charge-manifest readers: what() is the message text
// itself, with no prefix, so callers can embed it in their own errors unchanged.

#include <stdexcept>
#include <string>

namespace vorn_common {

class ChargeError : public std::runtime_error {
public:
    explicit ChargeError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace vorn_common
