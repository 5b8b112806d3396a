#pragma once
// Rotation quaternions of the packer and the polymer builder: a uniformly random orientation and
// the conversion to and from packmol's three Euler angles. Angles are radians; arithmetic is f32.

#include <array>
#include <concepts>
#include <cstdint>

namespace quor_core {

// Anything that hands out 32-bit random words (ChaChaRng in production).
template <class G>
concept RandomWordSource = requires(G& g) {
    { g.next_u32() } -> std::convertible_to<std::uint32_t>;
};

// Unit quaternion stored vector part first: (x, y, z, w). Rotates v to q v q^-1.
struct Quaternion {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 1.0f;

    static constexpr Quaternion identity() { return {}; }

    // Uniform over all rotations (Shoemake), from exactly three consecutive 32-bit words.
    template <RandomWordSource G>
    static Quaternion random(G& gen) {
        const std::uint32_t w1 = gen.next_u32();
        const std::uint32_t w2 = gen.next_u32();
        const std::uint32_t w3 = gen.next_u32();
        return from_random_words(w1, w2, w3);
    }

    // The rotation Rz(-b) Rx(-c) Rz(-a) of the angle triple (a, b, c), with a positive leading
    // component of the branch that extracts it.
    static Quaternion from_packmol_euler(float a, float b, float c);

    // The rotation Rx(a) Ry(b) Rz(c): a turn about z by c, then about y by b, then about x by a,
    // each counter-clockwise seen from the axis's positive end. Packmol places its fixed
    // molecules with these angles.
    static Quaternion from_fixed_angles(float a, float b, float c);

    // Angles (a, b, c) denoting the same rotation: a, b in [-pi, pi], c in [0, pi]. When c is 0
    // or pi only the sum (or difference) of a and b is fixed, and b is returned as 0.
    static std::array<float, 3> to_packmol_euler(const Quaternion& q);

    bool operator==(const Quaternion&) const = default;

private:
    static Quaternion from_random_words(std::uint32_t w1, std::uint32_t w2, std::uint32_t w3);
};

}  // namespace quor_core
