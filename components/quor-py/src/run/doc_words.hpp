/*
 * Supplies shared documentation text for analysis classes: plain sentences on what an option
 * means, and result forms written as JSON inside raw string literals. A form is a nested array
 * whose first element is a tag: a number type followed by a shape, "tuple" by its members, "dict"
 * by its keys, or "when" by pairs of a condition and a form, null standing for the remaining case.
 * Two functions build forms by splicing in a shape given by the caller. They neither escape nor
 * check it, so it must be fit to stand inside a JSON string.
 */
#pragma once
// Words the reference uses for many plan classes' options and results, said once.
#include <string>
#include <string_view>

namespace quor_py::plan_class::words {

// The atoms fix a corner and not the middle: a mean position of (5, 5, 5) with a shift of (2, 2,
// 2) puts the lower corner at (3, 3, 3).
inline constexpr const char* kCornerCenterSelection =
    "atoms whose mean position, minus `shift`, is the region's lower corner";
inline constexpr const char* kCornerShift =
    "subtracted from the centre to give the lower corner (default (0, 0, 0))";
// parse_pbc takes exactly these two texts. In a triclinic cell whose smallest height is 6, `r_max`
// may be at most 3.
inline constexpr const char* kPbcRmax =
    "\"none\" or \"orthorhombic\" (the minimum image: per axis in a rectangular box, the shortest image in a "
    "triclinic cell, as MDAnalysis's distances with the box take it); in a triclinic cell `r_max` may be at "
    "most half the cell's smallest height (the distance between opposite faces), beyond which a pair could lie "
    "within it at two images: such a run is refused";
inline constexpr const char* kRef =
    "\"topology\" (the system's own coordinates) or \"frame0\" (the first frame read)";
// With (3, 2) the counts used are 1, 2, 3, 4, 6, 8, whose spacing changes from one to two: this is
// the uneven case that is refused.
inline constexpr const char* kTimeFrameDecimation =
    "(cut, stride): frames are counted from 1; those up to the cut-th are all used, later ones only when their "
    "count is a multiple of stride. So (0, 2) uses the frames 1, 3, 5, ... (0-based), every second frame after "
    "the first; a cut above 0 with a stride above 1 spaces the frames unevenly and the run is refused";
inline constexpr const char* kGroupBy = "\"resid\", \"atom\", \"chain\" or \"resid_chain\": what one particle is";
inline constexpr const char* kTimeGroupBy =
    "\"resid\" (a residue: a run of consecutive atoms with one residue number, name and chain, so that numbers "
    "that wrap or recur in another chain are residues of their own), \"atom\", \"chain\" or \"resid_chain\": "
    "what one particle is";
// In a cell of length 10, a particle last at 9.8 and read at 0.3 is placed at 10.3. A true step of
// 6 would be folded to -4 the same way, which is why thinned, already unwrapped data needs "none".
inline constexpr const char* kTimeUnwrap =
    "\"auto\" (default), \"nojump\" or \"none\": how positions are followed in time. \"nojump\" follows them "
    "across the periodic faces as MDAnalysis's NoJump does (in each frame's own cell, also under pressure "
    "coupling, by whole cell vectors to within half a cell of the last unwrapped position), for trajectories "
    "stored wrapped; \"none\" takes them as read, for trajectories their writer unwrapped (`trjconv -pbc "
    "nojump`, MDAnalysis's NoJump), whose steps between frames may exceed half a cell once frames are thinned. "
    "\"auto\" follows them until a frame whose positions spread over more than one and a half cell lengths "
    "along a periodic axis: a writer that wraps keeps them within one cell (molecules made whole stick out of "
    "it by less than their own extent), so such a trajectory was unwrapped by its writer and its positions are "
    "taken as read from that frame on. Frames without a box are always taken as read";
// With dt0 = 2, a dt stored as 3.9999999 still gives lag 2; a bare floor(dt / dt0) would give 1.
inline constexpr const char* kTimeTimeBinning =
    "(eps_num, eps_add), default (1e-5, 1e-4): a time difference dt maps to lag index floor((dt + eps_num) / "
    "dt0 + eps_add), dt0 the frame spacing; eps_num (at least 1e-6) is also how far successive frame spacings "
    "may differ";
// For A = {1, 2, 3} and B = {2, 3, 4} this counts six pairs: 1-2, 1-3, 1-4, 2-3, 2-4 and 3-4.
inline constexpr const char* kUniquePairs =
    "count each unordered pair of distinct atoms once: with one selection (or two holding the same atoms) i < "
    "j; with two different selections every pair of A x B, a pair whose atoms are both in A and in B once, and "
    "an atom never with itself";
// The ~ in the raw string delimiter is needed because the shapes contain a closing parenthesis
// followed by a quote, which would end a plain raw string.
inline constexpr const char* kFlatAllForm =
    R"~(["float32", "(frames * atoms * 3,)"])~";
inline constexpr const char* kLaggedForm =
    R"~(["tuple", [["float32", "(lags,)"], ["float32", "(lags, 1)"]]])~";
inline constexpr const char* kVoxelsForm =
    R"~(["dict", {"dims": ["list[int]", "3"], "mean": ["float32", "(voxels,)"], "std": ["float32", )~"
    R"~("(voxels,)"], "first": ["uint32", "(voxels,)"], "last": ["uint32", "(voxels,)"], "min": ["uint32", )~"
    R"~("(voxels,)"], "max": ["uint32", "(voxels,)"]}])~";
inline constexpr const char* kOutputDistribution = "return per-bin statistics";
inline constexpr const char* kCompactOutput =
    "drop empty bins (only with output_distribution; without it the option does nothing)";
inline constexpr const char* kOccludingSolute = "atoms that occlude (must hold the selection); None: the selection alone";
// The surface classes' result: the totals alone, or with any detail asked for the totals, each
// detail (None for one not asked), and the numbers of frames and of atoms.
inline constexpr const char* kSurfaceAreasForm =
    R"~(["when", [["atom_area or volume or residue_area", ["tuple", [["float32", "(frames,)"], ["when", )~"
    R"~([["atom_area", ["float32", "(frames, n(selection))"]], [null, ["none", null]]]], ["when", [["volume", )~"
    R"~(["float32", "(frames,)"]], [null, ["none", null]]]], ["when", [["residue_area", ["float32", "(frames, )~"
    R"~(residues(selection))"]], [null, ["none", null]]]], ["when", [["residue_area", ["int32", )~"
    R"~("(residues(selection),)"]], [null, ["none", null]]]], ["int", null], ["int", null]]]], [null, )~"
    R"~(["float32", "(frames,)"]]]])~";

// A pair-distance histogram's result over `size` bins: the centres and counts, or with
// output_distribution the per-bin statistics (over the kept bins with compact_output).
inline std::string pair_histogram_form(std::string_view size) {
    // A size of "bins" gives ["float32", "(bins,)"]: the parentheses and comma are added here, so
    // the caller passes the bare length.
    const std::string f = std::string(R"~(["float32", "()~") + std::string(size) + R"~(,)"])~";
    const std::string u = std::string(R"~(["uint64", "()~") + std::string(size) + R"~(,)"])~";
    const std::string kept = R"~(["float32", "(kept,)"])~";
    // The compact case stands before output_distribution because both conditions hold when both
    // options are set. compact_output alone matches neither and falls to the null case, the plain
    // centres and counts.
    return R"~(["when", [["output_distribution and compact_output", ["tuple", [)~" + kept + ", " + kept + ", " +
           kept + R"~(, ["uint64", "(kept,)"], ["int", "frames"]]]], ["output_distribution", ["tuple", [)~" + f +
           ", " + f + ", " + f + ", " + u + R"~(, ["int", "frames"]]]], [null, ["tuple", [)~" + f + ", " + u + "]]]]]";
}

// A lipid analysis's result: "values" of the given shape, the residue ids of its rows, the frames of
// its columns and the kind of value.
inline std::string lipid_result_form(std::string_view values, std::string_view residues) {
    // Both arguments are whole shape texts that bring their own parentheses, unlike the bare size
    // pair_histogram_form takes.
    return R"~(["dict", {"values": ["float32", ")~" + std::string(values) + R"~("], "residue_ids": )~" +
           R"~(["list[int]", ")~" + std::string(residues) +
           R"~("], "frames": ["list[int]", "frames"], "kind": ["str", null]}])~";
}

}  // namespace quor_py::plan_class::words
