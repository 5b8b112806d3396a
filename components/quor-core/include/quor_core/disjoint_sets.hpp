#pragma once
// Connected parts of n items joined by pairs (atoms by bonds, say), through a union-find forest.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

namespace quor_core {

// For each of the items 0..n-1, the smallest item of the part it belongs to once every pair in
// `links` is joined. Pairs naming an item >= n are skipped.
inline std::vector<std::uint32_t> smallest_of_parts(std::size_t n,
                                                    std::span<const std::pair<std::uint32_t, std::uint32_t>> links) {
    std::vector<std::uint32_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0u);
    // Root of a's tree, halving the path on the way; a root is always the smallest of its tree.
    const auto root = [&parent](std::uint32_t a) {
        while (parent[a] != a) {
            parent[a] = parent[parent[a]];
            a = parent[a];
        }
        return a;
    };
    for (const auto& [a, b] : links) {
        if (a >= n || b >= n) continue;
        const std::uint32_t ra = root(a), rb = root(b);
        if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
    }
    for (std::uint32_t a = 0; a < n; ++a) parent[a] = root(a);
    return parent;
}

}  // namespace quor_core
