/*
 * Gives each distinct string a dense id, its position in texts_, counting from 0 in order of first
 * appearance; map_ finds the id from the text and resolve goes back.
 */
#include "quor_core/interner.hpp"
#include "quor_core/ascii_text.hpp"

namespace quor_core {

// The map's keys view the strings in texts_, so a copied map would keep pointing into the other
// object; it is rebuilt instead.
StringInterner::StringInterner(const StringInterner& other) : texts_(other.texts_) { rebuild_map(); }

StringInterner& StringInterner::operator=(const StringInterner& other) {
    if (this != &other) {
        texts_ = other.texts_;
        rebuild_map();
    }
    return *this;
}

void StringInterner::rebuild_map() {
    map_.clear();
    map_.reserve(texts_.size());
    for (std::size_t id = 0; id < texts_.size(); ++id) {
        map_.emplace(std::string_view(texts_[id]), static_cast<std::uint32_t>(id));
    }
}

std::uint32_t StringInterner::intern(std::string_view text) {
    if (auto it = map_.find(text); it != map_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(text);
    // The key must view the stored copy, since the caller's text may not outlive the call.
    map_.emplace(std::string_view(texts_.back()), id);
    return id;
}

std::uint32_t StringInterner::intern_upper(std::string_view text) {
    return intern(ascii_upper(text));
}

std::optional<std::string_view> StringInterner::resolve(std::uint32_t id) const {
    if (id >= texts_.size()) return std::nullopt;
    return std::string_view(texts_[id]);
}

}  // namespace quor_core
