#pragma once
// Shared driver of the trajectory-reader fuzz targets: the input is written to a scratch file,
// which is then opened and read several ways (all frames in chunks of 3 and again after a rewind,
// a selected read, a skip followed by a read, and the flat x, y, z reads where a reader has them).
// A TrajError is the expected outcome for damaged input; anything else that leaves a reader
// (another exception, a sanitizer report, a hang) is a fault, and so is a read that disagrees with
// the full read of the same file.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "scratch_file.hpp"

namespace quor_fuzz {

// Builders start empty: every read_chunk resets its builder for the reader's atom count and the
// frames the file can still hold, so an atom count claimed by a header but not backed by data
// costs nothing here.

// Frames per chunk: small, so that chunk boundaries fall inside the input.
inline constexpr std::size_t kChunk = 3;
// Upper bound on chunks per pass; a reader still delivering frames past it is looping.
inline constexpr std::size_t kMaxChunks = 1u << 20;

// Asks for velocities, forces and lambda too when the reader delivers them (`extras`).
inline void want(quor_core::FrameChunkBuilder& b, bool extras) {
    b.include_box = true;
    b.include_time = true;
    b.include_velocities = extras;
    b.include_forces = extras;
    b.include_lambda = extras;
}

// What a full read saw: the frame count and every frame's coordinates.
struct FullRead {
    std::size_t frames = 0;
    std::size_t n_atoms = 0;
    std::vector<quor_core::Row4> coords;
};

template <class Reader>
FullRead read_all(Reader& r, bool extras) {
    quor_core::FrameChunkBuilder b(0, 0);
    want(b, extras);
    FullRead seen;
    seen.n_atoms = r.n_atoms();
    for (std::size_t i = 0; i < kMaxChunks; ++i) {
        const std::size_t n = r.read_chunk(kChunk, b);
        if (n == 0) return seen;
        if (n > kChunk) __builtin_trap();
        quor_core::FrameChunk c = b.finish_take();
        if (c.n_frames != n || c.coords.size() != n * r.n_atoms()) __builtin_trap();
        seen.coords.insert(seen.coords.end(), c.coords.begin(), c.coords.end());
        seen.frames += n;
        b.reclaim(std::move(c));
    }
    __builtin_trap();
}

inline bool same_rows(const quor_core::Row4* a, const quor_core::Row4* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof *a) == 0;
}

// Reads every frame with three atoms selected; where the full read succeeded, the rows must be
// the full read's rows of those atoms.
template <class Reader>
void read_selected(Reader& r, bool extras, const std::optional<FullRead>& full) {
    const std::size_t n = r.n_atoms();
    std::vector<std::uint32_t> idx;
    if (n > 0) idx = {static_cast<std::uint32_t>(n - 1), 0u, static_cast<std::uint32_t>(n / 2)};
    quor_core::FrameChunkBuilder b(0, 0);
    want(b, extras);
    std::size_t frames = 0;
    for (std::size_t i = 0; i < kMaxChunks; ++i) {
        const std::size_t got = r.read_chunk_selected(kChunk, idx, b);
        if (got == 0) break;
        quor_core::FrameChunk c = b.finish_take();
        if (got > kChunk || c.coords.size() != got * idx.size()) __builtin_trap();
        if (full) {
            if (frames + got > full->frames) __builtin_trap();
            for (std::size_t f = 0; f < got; ++f)
                for (std::size_t j = 0; j < idx.size(); ++j)
                    if (!same_rows(&c.coords[f * idx.size() + j], &full->coords[(frames + f) * n + idx[j]], 1))
                        __builtin_trap();
        }
        frames += got;
        b.reclaim(std::move(c));
        // A selection index past the last atom is refused, and does not disturb later reads.
        if (i == 0) {
            const std::vector<std::uint32_t> bad = {static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFFFFu))};
            try {
                quor_core::FrameChunkBuilder other(0, 0);
                r.read_chunk_selected(kChunk, bad, other);
                if (n < 0xFFFFFFFFu) __builtin_trap();
            } catch (const quor_core::TrajError&) {
            }
        }
    }
    if (full && frames != full->frames) __builtin_trap();
}

template <class Reader>
concept Rewindable = requires(Reader& r) { r.reset(); };

// Runs the passes with a fresh reader each; `open` returns a unique_ptr to a reader. Where the
// passes succeed they must agree with the full read: the selected rows are its rows, skipping two
// frames leaves the rest of it, and a rewound reader reads it again. With `exact_hint`, a frame-count
// hint must be the number of frames the full read delivered.
template <class Open>
void exercise(const std::filesystem::path& path, bool extras, Open open, bool exact_hint = false) {
    std::optional<FullRead> full;
    try {
        auto r = open(path);
        const std::optional<std::size_t> hint = r->n_frames_hint();
        full = read_all(*r, extras);
        if (exact_hint && hint && *hint != full->frames) __builtin_trap();
        if constexpr (Rewindable<decltype(*r)>) {
            r->reset();
            const FullRead again = read_all(*r, extras);
            if (again.frames != full->frames || again.coords.size() != full->coords.size() ||
                !same_rows(again.coords.data(), full->coords.data(), again.coords.size()))
                __builtin_trap();
        }
    } catch (const quor_core::TrajError&) {
    }
    try {
        auto r = open(path);
        read_selected(*r, extras, full);
    } catch (const quor_core::TrajError&) {
    }
    try {
        auto r = open(path);
        const std::size_t skipped = r->skip_frames(2);
        const FullRead rest = read_all(*r, extras);
        if (full) {
            if (skipped != std::min<std::size_t>(2, full->frames) || skipped + rest.frames != full->frames)
                __builtin_trap();
            const std::size_t offset = skipped * full->n_atoms;
            if (!same_rows(rest.coords.data(), full->coords.data() + offset, rest.coords.size())) __builtin_trap();
        }
    } catch (const quor_core::TrajError&) {
    }
}

// For readers with flat x, y, z reads (DCD, XTC): reads every frame through them, `room` frames per
// call, all atoms and then two selected ones after a rewind; where the full read succeeded, the
// values must be its coordinates.
template <class Open>
void exercise_flat(const std::filesystem::path& path, std::size_t room, Open open) {
    std::optional<FullRead> full;
    try {
        auto r = open(path);
        full = read_all(*r, false);
    } catch (const quor_core::TrajError&) {
    }
    try {
        auto r = open(path);
        const std::size_t n = r->n_atoms();
        std::vector<float> flat(3 * n * room);
        std::vector<float> all;
        for (std::size_t i = 0; i < kMaxChunks; ++i) {
            const std::size_t got = r->read_chunk_into_coords3(kChunk, flat);
            if (got == 0) break;
            if (got > std::min(kChunk, room)) __builtin_trap();
            all.insert(all.end(), flat.begin(), flat.begin() + static_cast<std::ptrdiff_t>(3 * n * got));
        }
        if (full && room > 0) {
            if (all.size() != 3 * n * full->frames) __builtin_trap();
            for (std::size_t a = 0; a < n * full->frames; ++a)
                if (std::memcmp(&all[3 * a], full->coords[a].data(), 3 * sizeof(float)) != 0) __builtin_trap();
        }
        if (n == 0) return;
        r->reset();
        const std::vector<std::uint32_t> idx = {static_cast<std::uint32_t>(n - 1), 0u};
        std::vector<float> sel(3 * idx.size() * kChunk);
        std::size_t frames = 0;
        for (std::size_t i = 0; i < kMaxChunks; ++i) {
            const std::size_t got = r->read_chunk_into_coords3_selected(kChunk, idx, sel);
            if (got == 0) break;
            if (full) {
                if (frames + got > full->frames) __builtin_trap();
                for (std::size_t f = 0; f < got; ++f)
                    for (std::size_t j = 0; j < idx.size(); ++j)
                        if (std::memcmp(&sel[3 * (f * idx.size() + j)], full->coords[(frames + f) * n + idx[j]].data(),
                                        3 * sizeof(float)) != 0)
                            __builtin_trap();
            }
            frames += got;
        }
        if (full && frames != full->frames) __builtin_trap();
    } catch (const quor_core::TrajError&) {
    }
}

// exercise_flat with buffers for up to kChunk frames, but never more than an input of `size` bytes
// could hold at `bytes_per_atom` bytes per atom and frame at the least, for the atom count the
// header gives; nothing where the file does not open.
template <class Open>
void exercise_flat_within(const std::filesystem::path& path, std::size_t size, std::size_t bytes_per_atom, Open open) {
    std::size_t room = 0;
    try {
        const std::size_t n = open(path)->n_atoms();
        room = n == 0 ? 0 : std::min(kChunk, size / (bytes_per_atom * n));
    } catch (const quor_core::TrajError&) {
        return;
    }
    exercise_flat(path, room, open);
}

}  // namespace quor_fuzz
