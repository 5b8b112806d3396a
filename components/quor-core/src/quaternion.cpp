#include "quor_core/quaternion.hpp"
#include "quor_core/math.hpp"

#include <algorithm>
#include <cmath>

namespace quor_core {

Quaternion Quaternion::from_random_words(std::uint32_t w1, std::uint32_t w2, std::uint32_t w3) {
    constexpr float kScale = 0x1.0p-24f;  // 24 random bits per word
    const float u1 = static_cast<float>(w1 >> 8) * kScale;
    const float u2 = static_cast<float>(w2 >> 8) * kScale;
    const float u3 = static_cast<float>(w3 >> 8) * kScale;
    const float t2 = u2 * (2.0f * quor_core::kPi<float>);
    const float t3 = u3 * (2.0f * quor_core::kPi<float>);
    const float r1 = std::sqrt(1.0f - u1);
    const float r2 = std::sqrt(u1);
    return {r1 * std::sin(t2), r1 * std::cos(t2), r2 * std::sin(t3), r2 * std::cos(t3)};
}

Quaternion Quaternion::from_fixed_angles(float a, float b, float c) {
    // The product qx(a) qy(b) qz(c) of the three half-angle quaternions.
    const float sa = std::sin(0.5f * a), ca = std::cos(0.5f * a);
    const float sb = std::sin(0.5f * b), cb = std::cos(0.5f * b);
    const float sc = std::sin(0.5f * c), cc = std::cos(0.5f * c);
    const float xy_w = ca * cb, xy_x = sa * cb, xy_y = ca * sb, xy_z = sa * sb;  // qx(a) qy(b)
    Quaternion q;
    q.w = xy_w * cc - xy_z * sc;
    q.x = xy_x * cc + xy_y * sc;
    q.y = xy_y * cc - xy_x * sc;
    q.z = xy_w * sc + xy_z * cc;
    return q;
}

Quaternion Quaternion::from_packmol_euler(float a, float b, float c) {
    const float sa = std::sin(a), ca = std::cos(a);
    const float sb = std::sin(b), cb = std::cos(b);
    const float sc = std::sin(c), cc = std::cos(c);
    const float m11 = ca * cb - sa * sb * cc, m12 = sa * cb + ca * sb * cc, m13 = sb * sc;
    const float m21 = -ca * sb - sa * cb * cc, m22 = ca * cb * cc - sa * sb, m23 = cb * sc;
    const float m31 = sa * sc, m32 = -ca * sc, m33 = cc;

    Quaternion q;
    const float trace = m11 + m22 + m33;
    if (trace > 0.0f) {
        const float s = 2.0f * std::sqrt(trace + 1.0f);
        q = {(m32 - m23) / s, (m13 - m31) / s, (m21 - m12) / s, s / 4.0f};
    } else if (m11 > m22 && m11 > m33) {
        const float s = 2.0f * std::sqrt(1.0f + m11 - m22 - m33);
        q = {s / 4.0f, (m12 + m21) / s, (m13 + m31) / s, (m32 - m23) / s};
    } else if (m22 > m33) {
        const float s = 2.0f * std::sqrt(1.0f + m22 - m11 - m33);
        q = {(m12 + m21) / s, s / 4.0f, (m23 + m32) / s, (m13 - m31) / s};
    } else {
        const float s = 2.0f * std::sqrt(1.0f + m33 - m11 - m22);
        q = {(m13 + m31) / s, (m23 + m32) / s, s / 4.0f, (m21 - m12) / s};
    }
    const float norm2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    if (!(norm2 > 0.0f)) return identity();
    const float norm = std::sqrt(norm2);
    return {q.x / norm, q.y / norm, q.z / norm, q.w / norm};
}

std::array<float, 3> Quaternion::to_packmol_euler(const Quaternion& q) {
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    const float m = std::clamp(1.0f - 2.0f * (x * x + y * y), -1.0f, 1.0f);
    const float c = std::acos(m);
    const float m31 = 2.0f * (x * z - y * w), m32 = 2.0f * (y * z + x * w);
    // A half turn about a horizontal axis (z = w = 0) whose x^2 + y^2 misses 1 by rounding leaves
    // m just above -1, yet M31 and M32 are exactly 0 and carry no angle: treat it as c = pi.
    if (std::sqrt(1.0f - m * m) > 1e-6f && (m31 != 0.0f || m32 != 0.0f)) {
        const float a = std::atan2(m31, -m32);
        const float b = std::atan2(2.0f * (x * z + y * w), 2.0f * (y * z - x * w));
        return {a, b, c};
    }
    // Gimbal lock: only a + b (c = 0) or a - b (c = pi) is determined; b is set to 0.
    // c = 0:  M11 = cos(a + b), M21 = -sin(a + b).
    // c = pi: M11 = cos(a - b), M12 = sin(a - b).
    const float m11 = 1.0f - 2.0f * (y * y + z * z);
    const float a = m > 0.0f ? std::atan2(-2.0f * (x * y + z * w), m11) : std::atan2(2.0f * (x * y - z * w), m11);
    return {a, 0.0f, c};
}

}  // namespace quor_core
