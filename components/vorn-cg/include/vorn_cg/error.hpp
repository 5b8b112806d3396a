#pragma once
// The error of the coarse-grained tools: what() is the message itself, with no prefix. An error
// raised with a context shows the context first and keeps the cause's text after ": ".

#include <stdexcept>
#include <string>

namespace vorn_cg {

class CgError : public std::runtime_error {
public:
    explicit CgError(const std::string& message) : std::runtime_error(message) {}
    CgError(const std::string& context, const std::string& cause)
        : std::runtime_error(context + ": " + cause), context_(context), cause_(cause) {}

    // Empty unless the error was raised with a context.
    const std::string& context() const noexcept { return context_; }
    const std::string& cause() const noexcept { return cause_; }

private:
    std::string context_;
    std::string cause_;
};

}  // namespace vorn_cg
