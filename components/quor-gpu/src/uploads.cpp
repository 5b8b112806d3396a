// Host-to-device uploads of coordinates, selections, groups, references, pairs, anchors and polymer
// descriptions, with their argument checks.

#include <vector>

#include "quor_core/error.hpp"
#include "quor_gpu/context.hpp"

namespace quor_gpu {

using quor_core::TrajError;

// Copies host arrays into device buffers and bundles each with the element counts that launches
// need. The free check functions look at lengths and offsets alone and throw a mismatch TrajError,
// so they can be tested without a device. Each GpuContext method that has a check runs it before
// its first upload, so rejected input causes no device work. Index values are not compared with an
// atom count, which these functions are not given.
std::vector<Float4> convert_coords(std::span<const quor_core::Row4> rows) {
    // Stops the build if one record gains or loses a component; the loop still copies field by
    // field.
    static_assert(sizeof(quor_core::Row4) == sizeof(Float4));
    std::vector<Float4> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        out.push_back(Float4{r[0], r[1], r[2], r[3]});
    }
    return out;
}

// Absent weights pass, but a present empty span does not count as absent: with 3 indices it
// throws.
void check_selection_weights(std::size_t n_indices, std::optional<std::span<const float>> weights) {
    // Kernels read one weight per selection position.
    if (weights && weights->size() != n_indices) {
        throw TrajError::mismatch("selection weights length does not match index count");
    }
}

// Offsets hold one entry more than there are groups: {0, 2, 5} over 5 indices gives groups of 2
// and 3. Equal neighbours mean an empty group, so {0, 0} with no indices is valid.
void check_group_layout(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> indices) {
    if (offsets.size() < 2) {
        throw TrajError::mismatch("group offsets must include at least one group");
    }
    // Kernels walk indices[offsets[g] .. offsets[g + 1]): the rows must stay inside the buffer.
    for (std::size_t g = 1; g < offsets.size(); ++g) {
        // An unsigned length taken as the difference would wrap: {0, 2, 1} would give the second
        // group 4294967295 entries.
        if (offsets[g] < offsets[g - 1]) {
            throw TrajError::mismatch("group offsets must not decrease");
        }
    }
    // Since the offsets never decrease, the last is the largest and this one comparison bounds
    // every row. Spare indices after the last row are allowed.
    if (offsets.back() > indices.size()) {
        throw TrajError::mismatch("group offsets exceed index buffer");
    }
}

void check_polymer_layout(std::span<const std::uint32_t> chain_offsets, std::span<const std::uint32_t> chain_indices,
                          std::optional<std::span<const std::uint32_t>> bonds,
                          std::optional<std::span<const std::uint32_t>> angles) {
    if (chain_offsets.size() < 2) {
        throw TrajError::mismatch("polymer chain offsets must include at least one chain");
    }
    if (chain_offsets.back() > chain_indices.size()) {
        throw TrajError::mismatch("polymer chain offsets exceed index buffer");
    }
    // An absent list skips its check; an empty one passes as zero bonds.
    if (bonds && bonds->size() % 2 != 0) {
        throw TrajError::mismatch("bond_pairs length must be even");
    }
    if (angles && angles->size() % 3 != 0) {
        throw TrajError::mismatch("angle_triplets length must be a multiple of 3");
    }
}

void check_pair_list(std::span<const std::uint32_t> pairs) {
    if (pairs.size() % 2 != 0) {
        throw TrajError::mismatch("pair list length must be even");
    }
}

// Three consecutive values form one anchor, so 6 values make 2 and an empty list makes none.
void check_anchor_list(std::span<const std::uint32_t> anchors) {
    if (anchors.size() % 3 != 0) {
        throw TrajError::mismatch("anchors length must be a multiple of 3");
    }
}

GpuBufferF32 GpuContext::upload_f32(std::span<const float> host) const { return {upload(host)}; }

DeviceBuffer<std::uint32_t> GpuContext::upload_u32(std::span<const std::uint32_t> host) const { return upload(host); }

GpuCoords GpuContext::upload_coords(std::span<const Float4> host) const { return {upload(host)}; }

std::vector<std::uint32_t> GpuContext::download_u32(const DeviceBuffer<std::uint32_t>& buf, std::size_t n) const {
    return download(buf, n);
}

GpuReference GpuContext::reference(std::span<const Float4> host) const { return {upload(host), host.size()}; }

GpuSelection GpuContext::selection(std::span<const std::uint32_t> indices,
                                   std::optional<std::span<const float>> weights) const {
    check_selection_weights(indices.size(), weights);
    GpuSelection sel;
    sel.indices = upload(indices);
    if (weights) {
        sel.weights = upload(*weights);
    } else {
        // Explicit unit weights let kernels read a weight buffer whether or not the caller gave
        // one.
        const std::vector<float> ones(indices.size(), 1.0f);
        sel.weights = upload(std::span<const float>(ones));
    }
    sel.n_sel = indices.size();
    return sel;
}

GpuGroups GpuContext::groups(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> indices,
                             std::uint32_t max_len) const {
    check_group_layout(offsets, indices);
    GpuGroups g;
    g.offsets = upload(offsets);
    g.indices = upload(indices);
    // The layout check guarantees at least two offsets, so this cannot wrap below zero.
    g.n_groups = offsets.size() - 1;
    // Stored as the caller gave it, not derived from the offsets.
    g.max_len = max_len;
    return g;
}

GpuPairs GpuContext::pairs(std::span<const std::uint32_t> pairs) const {
    check_pair_list(pairs);
    return {upload(pairs), pairs.size() / 2};
}

GpuAnchors GpuContext::anchors(std::span<const std::uint32_t> anchors) const {
    check_anchor_list(anchors);
    return {upload(anchors), anchors.size() / 3};
}

GpuPolymer GpuContext::polymer_data(std::span<const std::uint32_t> chain_offsets,
                                    std::span<const std::uint32_t> chain_indices,
                                    std::optional<std::span<const std::uint32_t>> bonds,
                                    std::optional<std::span<const std::uint32_t>> angles) const {
    // All checks before the first upload, in the documented order.
    check_polymer_layout(chain_offsets, chain_indices, bonds, angles);
    GpuPolymer p;
    p.chain_offsets = upload(chain_offsets);
    p.chain_indices = upload(chain_indices);
    p.n_chains = chain_offsets.size() - 1;
    // Without a list, the buffer and count keep the defaults of GpuPolymer.
    if (bonds) {
        p.bonds = upload(*bonds);
        p.n_bonds = bonds->size() / 2;
    }
    if (angles) {
        p.angles = upload(*angles);
        p.n_angles = angles->size() / 3;
    }
    return p;
}

}  // namespace quor_gpu
