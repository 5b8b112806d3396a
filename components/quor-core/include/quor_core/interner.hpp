#pragma once
// Texts to dense 32-bit ids and back; ids are never reused or removed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quor_core {

class StringInterner {
public:
    // Id of the text byte for byte; a new text gets the next id.
    std::uint32_t intern(std::string_view text);
    // Upper-cases ASCII a-z (nothing else, no trimming), then interns.
    std::uint32_t intern_upper(std::string_view text);
    // Text of an id, or nothing when no text has that id.
    std::optional<std::string_view> resolve(std::uint32_t id) const;
    std::size_t size() const noexcept { return texts_.size(); }
    const std::vector<std::string>& texts() const noexcept { return texts_; }

private:
    std::unordered_map<std::string, std::uint32_t> map_;
    std::vector<std::string> texts_;
};

}  // namespace quor_core
