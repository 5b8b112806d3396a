#pragma once
// Shared pieces of the executor tests: systems of n atoms, an in-memory reader with call records
// and injected failures, a plan that records everything it is fed, and error checks.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_core/interner.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/executor.hpp"
#include "quor_io/reader.hpp"

namespace quor_engine::executor::testing {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::FrameChunkBuilder;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

inline System make_system(std::size_t n_atoms) {
    quor_core::AtomTable atoms;
    atoms.atom_name_ids.assign(n_atoms, 0);
    atoms.residue_name_ids.assign(n_atoms, 0);
    atoms.residue_numbers.assign(n_atoms, 1);
    atoms.chain_ids.assign(n_atoms, 0);
    atoms.element_ids.assign(n_atoms, 0);
    atoms.masses.assign(n_atoms, 1.0f);
    return System::with_atoms(std::move(atoms), quor_core::StringInterner(), std::nullopt);
}

// Coordinates that name their frame and atom: x = frame * 1000 + atom, y = atom, z = frame.
inline Row4 tagged_row(std::size_t frame, std::size_t atom) {
    return {static_cast<float>(frame * 1000 + atom), static_cast<float>(atom), static_cast<float>(frame), 1.0f};
}

// An in-memory trajectory of tagged frames, each with an orthorhombic box (10 + frame) and, when
// wanted, a time of 2.5 * frame. Reads may be capped below what is asked, and a read may fail.
class MemTraj final : public quor_io::TrajReader {
public:
    MemTraj(std::size_t n_atoms, std::size_t n_frames, bool with_times = true,
            std::optional<std::size_t> hint = std::nullopt)
        : n_atoms_(n_atoms), n_frames_(n_frames), with_times_(with_times), has_hint_(hint.has_value()),
          hint_(hint.value_or(0)) {}

    std::size_t n_atoms() const override { return n_atoms_; }
    std::optional<std::size_t> n_frames_hint() const override {
        return has_hint_ ? std::optional<std::size_t>(hint_) : std::nullopt;
    }
    std::optional<std::size_t> n_frames_estimate() const override {
        return estimate ? estimate : n_frames_hint();
    }
    std::size_t read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override {
        requests.push_back(max_frames);
        if (fail_on_read && requests.size() == *fail_on_read) throw TrajError::parse("injected read failure");
        std::size_t n = std::min(max_frames, n_frames_ - cursor_);
        if (max_per_read) n = std::min(n, *max_per_read);
        if (n == 0) return 0;
        out.reset(n_atoms_, max_frames);
        for (std::size_t k = 0; k < n; ++k, ++cursor_) {
            const auto box = FrameBox::orthorhombic(10.0f + cursor_, 10.0f + cursor_, 10.0f + cursor_);
            const std::optional<float> time = with_times_ ? std::optional<float>(2.5f * cursor_) : std::nullopt;
            auto rows = out.start_frame(box, time);
            for (std::size_t a = 0; a < n_atoms_; ++a) rows[a] = tagged_row(cursor_, a);
        }
        return n;
    }
    std::size_t skip_frames(std::size_t n) override {
        skips.push_back(n);
        const std::size_t d = std::min(n, n_frames_ - cursor_);
        cursor_ += d;
        return d;
    }

    std::size_t cursor() const { return cursor_; }

    std::vector<std::size_t> requests;  // max_frames of every read_chunk call
    std::vector<std::size_t> skips;     // n of every skip_frames call
    std::optional<std::size_t> max_per_read;
    std::optional<std::size_t> fail_on_read;  // 1-based number of the read that fails
    std::optional<std::size_t> estimate;      // the guess where the reader has no count

private:
    std::size_t n_atoms_;
    std::size_t n_frames_;
    bool with_times_;
    bool has_hint_;
    std::size_t hint_;
    std::size_t cursor_ = 0;
};

struct SeenFrame {
    std::vector<Row4> rows;
    std::optional<float> time;
    std::optional<FrameBox> box;  // absent when the chunk carried no box list

    // The frame number the tagged coordinates encode (atom 0 first row).
    long frame_tag() const { return rows.empty() ? -1 : static_cast<long>(rows[0][2]); }
};

// Records every call and every frame it is fed. `selection` chooses selected reads; the failure
// switches make the named operation throw.
struct RecordingPlan {
    std::optional<std::vector<std::uint32_t>> selection;
    FrameRequirements requirements{};
    std::optional<std::size_t> fail_on_chunk;  // 1-based
    bool fail_init = false;
    bool fail_finalize = false;

    std::vector<std::string> log;
    std::optional<std::size_t> hint;
    std::optional<std::size_t> room;
    std::vector<SeenFrame> frames;
    std::vector<std::size_t> chunk_frames;
    std::vector<std::size_t> chunk_atoms;
    std::vector<const Row4*> chunk_data;
    std::vector<std::vector<std::uint32_t>> lists;

    void set_frames_hint(std::optional<std::size_t> h) {
        log.push_back("hint");
        hint = h;
    }
    void set_frames_room(std::optional<std::size_t> frames) { room = frames; }
    void init(const System&, const Device&) {
        log.push_back("init");
        frames.clear();
        if (fail_init) throw TrajError::invalid("injected init failure");
    }
    std::optional<AtomList> io_selection() const {
        if (!selection) return std::nullopt;
        return AtomList(*selection);
    }
    FrameRequirements frame_requirements() const { return requirements; }
    void process_chunk(const FrameChunk& chunk, const System&, const Device&) {
        log.push_back("chunk");
        record(chunk);
    }
    void process_chunk_selected(const FrameChunk& chunk, AtomList list, const System&, const Device&) {
        log.push_back("chunk_selected");
        lists.emplace_back(list.begin(), list.end());
        // The plan may change its own list mid-run; the run keeps using the list it validated.
        if (selection) selection->push_back(0);
        record(chunk);
    }
    PlanOutput finalize() {
        log.push_back("finalize");
        if (fail_finalize) throw TrajError::invalid("injected finalize failure");
        Series s;
        for (const auto& f : frames) s.values.push_back(static_cast<float>(f.frame_tag()));
        return s;
    }

    std::vector<long> tags() const {
        std::vector<long> out;
        for (const auto& f : frames) out.push_back(f.frame_tag());
        return out;
    }

private:
    void record(const FrameChunk& chunk) {
        const std::size_t k = chunk_frames.size() + 1;
        chunk_frames.push_back(chunk.n_frames);
        chunk_atoms.push_back(chunk.n_atoms);
        chunk_data.push_back(chunk.coords.data());
        for (std::size_t i = 0; i < chunk.n_frames; ++i) {
            SeenFrame f;
            const auto rows = chunk.frame(i);
            f.rows.assign(rows.begin(), rows.end());
            if (chunk.time_ps) f.time = (*chunk.time_ps)[i];
            if (!chunk.box.empty()) f.box = chunk.box[i];
            frames.push_back(std::move(f));
        }
        if (fail_on_chunk && k == *fail_on_chunk) throw TrajError::mismatch("injected chunk failure");
    }
};
static_assert(Plan<RecordingPlan>);

// Runs `f` and checks that it throws a TrajError of `kind` with `message`.
template <class F>
void expect_error(F&& f, TrajError::Kind kind, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected error: " << message;
    } catch (const TrajError& e) {
        EXPECT_EQ(e.kind(), kind) << e.what();
        EXPECT_EQ(e.message(), message);
    }
}

// A file of the MDAnalysisTests data set under the source tree's .venv, or nothing.
inline std::optional<std::filesystem::path> mdanalysis_data(const std::string& name) {
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    if (!root) return std::nullopt;
    const std::filesystem::path lib = std::filesystem::path(root) / ".venv" / "lib";
    std::error_code ec;
    if (!std::filesystem::is_directory(lib, ec)) return std::nullopt;
    for (const auto& entry : std::filesystem::directory_iterator(lib, ec)) {
        if (entry.path().filename().string().rfind("python3", 0) != 0) continue;
        const auto p = entry.path() / "site-packages" / "MDAnalysisTests" / "data" / name;
        if (std::filesystem::exists(p, ec)) return p;
    }
    return std::nullopt;
}

}  // namespace quor_engine::executor::testing
