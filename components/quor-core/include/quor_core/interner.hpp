#pragma once
// Texts to dense 32-bit ids and back; ids are never reused or removed.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quor_core {

class StringInterner {
public:
    StringInterner() = default;
    StringInterner(const StringInterner& other);
    StringInterner& operator=(const StringInterner& other);
    StringInterner(StringInterner&&) = default;
    StringInterner& operator=(StringInterner&&) = default;

    // Id of the text byte for byte; a new text gets the next id.
    std::uint32_t intern(std::string_view text);
    // Upper-cases ASCII a-z (nothing else, no trimming), then interns.
    std::uint32_t intern_upper(std::string_view text);
    // Text of an id, or nothing when no text has that id. The view stays valid as long as the
    // interner lives: interning more texts never moves a stored text.
    std::optional<std::string_view> resolve(std::uint32_t id) const;
    std::size_t size() const noexcept { return texts_.size(); }
    // Stored texts indexed by id.
    const std::deque<std::string>& texts() const noexcept { return texts_; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    void rebuild_map();

    // Keys view the texts in `texts_`, whose elements never move (deque growth at the end keeps
    // element addresses), so every text is stored once.
    std::unordered_map<std::string_view, std::uint32_t, Hash, std::equal_to<>> map_;
    std::deque<std::string> texts_;
};

}  // namespace quor_core
