#pragma once
// The warning of the plans that take positions as read where their result needs whole molecules
// (radii of gyration, surface areas, centres of molecules, ring puckers...): on a GROMACS XTC the
// cell cuts molecules, and such a plan's numbers are then wrong without a word. The first frame a
// run reads is looked at once: when a link of a molecule of the plan's atoms (by the module's one
// molecule rule, molecules.hpp; the links the system knows without positions: bonds, residues,
// backbone joins) spans more than half a cell, one RuntimeWarning says that the molecules must be
// whole and names the guide's recipe.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/system.hpp"

namespace quor_py {

class WholeCheck {
public:
    // `atoms`: the plan's atoms (sorted or not, repeats allowed); `plan`: its class name;
    // `every_atom`: the first frame is read whole, for a plan whose atoms are too few to show a cut.
    WholeCheck(const char* plan, const quor_core::System& system, std::vector<std::uint32_t> atoms, bool every_atom);
    WholeCheck(const WholeCheck&) = delete;
    WholeCheck& operator=(const WholeCheck&) = delete;
    ~WholeCheck();

    // Whether the first read is still to come and should hold whole frames: the plan reads too few
    // atoms of its molecules (a chain's two ends) to see where the cell cuts them.
    bool wants_whole_frame() const noexcept { return whole_frame_ && !done_; }

    // Runs `read` (which fills `out`, a chunk of rows of `indices`, or of all atoms when `indices` is
    // empty) with boxes kept, and looks at its first frame when this is the run's first read.
    template <class Read>
    std::size_t first_read(quor_core::FrameChunkBuilder& out, std::span<const std::uint32_t> indices, Read&& read) {
        if (done_)
            return read();
        const bool boxes = out.include_box;
        out.include_box = true;
        std::size_t n = 0;
        try {
            n = read();
        } catch (...) {
            out.include_box = boxes;
            throw;
        }
        out.include_box = boxes;
        if (n != 0) {
            done_ = true;
            look(out.coords().first(out.n_atoms()), indices, out.boxes().front());
        }
        return n;
    }

private:
    void look(std::span<const quor_core::Row4> rows, std::span<const std::uint32_t> indices,
              const quor_core::FrameBox& box);

    const char* plan_;
    const quor_core::System& system_;
    std::vector<std::uint32_t> atoms_;
    WholeCheck* outer_;
    bool whole_frame_ = false;
    bool done_ = false;
};

// The check of the run in progress on this thread, if its plan has one.
WholeCheck* pending_whole_check() noexcept;

}  // namespace quor_py
