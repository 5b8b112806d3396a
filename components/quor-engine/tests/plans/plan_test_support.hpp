/*
 * Builds the inputs of a plan test by hand and passes them through the real executor. A test makes
 * a System and a list of Frames with matching atom counts, and run() moves the frames into an
 * in-memory reader, sets chunk size and device on an Executor, and returns the plan's output. The
 * small accessors then take the expected result type out of that output. The ion helpers form a
 * pair: the rows of the frame follow the atom order of the system.
 */
#pragma once
// Shared pieces of the plan tests: small Systems, an in-memory trajectory of explicit frames, and
// running a plan over it through the executor.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/interner.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/executor.hpp"
#include "quor_io/reader.hpp"
#include "quor_test_support.hpp"

namespace quor_engine::plans::testing {

using quor_core::FrameBox;
using quor_core::Row4;
using quor_core::Selection;
using quor_core::System;
using quor_core::TrajError;

// Filled by position in ion_frame (rows, box, time), so the field order matters. Left alone, a
// frame has no box and no time.
struct Frame {
    std::vector<Row4> rows;
    FrameBox box = FrameBox::none();
    std::optional<float> time{};
};

// Every atom shares residue 1 and the same ids, so atoms differ by index, mass and position alone.
// Without masses each weighs 1, which makes a mass-weighted mean equal the plain one.
inline System make_system(std::size_t n_atoms, std::vector<float> masses = {},
                          std::optional<std::vector<Row4>> reference = std::nullopt) {
    quor_core::AtomTable atoms;
    atoms.atom_name_ids.assign(n_atoms, 0);
    atoms.residue_name_ids.assign(n_atoms, 0);
    atoms.residue_numbers.assign(n_atoms, 1);
    atoms.chain_ids.assign(n_atoms, 0);
    atoms.element_ids.assign(n_atoms, 0);
    atoms.masses = masses.empty() ? std::vector<float>(n_atoms, 1.0f) : std::move(masses);
    return System::with_atoms(std::move(atoms), quor_core::StringInterner(), std::move(reference));
}

// Indices are kept as given, neither sorted nor stripped of duplicates.
inline Selection sel(std::vector<std::uint32_t> indices) {
    return Selection{"", std::make_shared<const std::vector<std::uint32_t>>(std::move(indices))};
}

inline Row4 row(double x, double y, double z) {
    return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 1.0f};
}

// Frames held in memory, handed out in order.
class FramesReader final : public quor_io::TrajReader {
public:
    FramesReader(std::vector<Frame> frames, std::size_t n_atoms) : frames_(std::move(frames)), n_atoms_(n_atoms) {}
    std::size_t n_atoms() const override { return n_atoms_; }
    std::optional<std::size_t> n_frames_hint() const override { return frames_.size(); }
    std::size_t read_chunk(std::size_t max_frames, quor_core::FrameChunkBuilder& out) override {
        // Caps the chunk at what is left: five frames read two at a time give 2, 2, 1, then 0 for
        // the end. The cursor never goes back, so a reader serves one pass.
        const std::size_t n = std::min(std::max<std::size_t>(max_frames, 1), frames_.size() - cursor_);
        if (n == 0) return 0;
        out.reset(n_atoms(), max_frames);
        for (std::size_t k = 0; k < n; ++k, ++cursor_) {
            // Checked before the copy, which takes its length from the frame and not from the
            // destination.
            if (frames_[cursor_].rows.size() != n_atoms_) throw std::logic_error("test frame of the wrong atom count");
            auto rows = out.start_frame(frames_[cursor_].box, frames_[cursor_].time);
            std::copy(frames_[cursor_].rows.begin(), frames_[cursor_].rows.end(), rows.begin());
        }
        return n;
    }

private:
    std::vector<Frame> frames_;
    std::size_t n_atoms_;
    std::size_t cursor_ = 0;
};

// Runs `plan` over `frames` (chunks of `chunk` frames) on `device` (the CPU unless given).
template <class P>
executor::PlanOutput run(P& plan, const System& system, std::vector<Frame> frames, std::size_t chunk = 2,
                         executor::Device device = executor::Device()) {
    // A fresh reader per call, so the same plan can be run again from the first frame.
    FramesReader reader(std::move(frames), system.n_atoms());
    const executor::Executor ex = executor::Executor(system).with_chunk_frames(chunk).with_device(std::move(device));
    return ex.run_plan(plan, reader);
}

// std::get throws if the plan produced another kind of output, which fails the test.
inline std::vector<float> series(const executor::PlanOutput& out) { return std::get<executor::Series>(out).values; }
inline executor::Matrix matrix(const executor::PlanOutput& out) { return std::get<executor::Matrix>(out); }

// Two one-atom ions (residues 1, 2) and eight three-atom waters (residues 3 to 10) in a 30 Å box.
inline System ion_system() {
    quor_core::AtomTable atoms;
    std::vector<std::int32_t> resid{1, 2};
    // Three atoms per water share one residue number: w = 0 adds 3, 3, 3 and w = 7 adds 10, 10,
    // 10, for 26 atoms in all.
    for (int w = 0; w < 8; ++w) resid.insert(resid.end(), 3, 3 + w);
    const std::size_t n = resid.size();
    atoms.atom_name_ids.assign(n, 0);
    atoms.residue_name_ids.assign(n, 0);
    atoms.residue_numbers = resid;
    atoms.chain_ids.assign(n, 0);
    atoms.element_ids.assign(n, 0);
    atoms.masses.assign(n, 1.0f);
    return System::with_atoms(std::move(atoms), quor_core::StringInterner(), std::nullopt);
}

// The shift moves all atoms along x without wrapping. The ions are 24 apart in y but 6 through the
// 30 Å boundary, so their distance is about 24.0 without the box and 6.2 with it.
inline Frame ion_frame(double shift, FrameBox box = FrameBox::orthorhombic(30, 30, 30)) {
    Frame f{{row(1 + shift, 1, 1), row(2 + shift, 25, 2)}, box, 0.0f};
    for (int w = 0; w < 8; ++w) {
        const double x = 3.0 * w + shift, y = 10 + w, z = 5;
        // Offsets of 0.8 and 0.6 put both outer atoms exactly 1 Å from the first.
        f.rows.insert(f.rows.end(), {row(x, y, z), row(x + 0.8, y + 0.6, z), row(x - 0.8, y + 0.6, z)});
    }
    return f;
}

template <class Fn>
void expect_mismatch(Fn&& fn, std::string_view message) {
    quor_test::expect_error<TrajError>(fn, TrajError::Kind::Mismatch, message);
}

}  // namespace quor_engine::plans::testing
