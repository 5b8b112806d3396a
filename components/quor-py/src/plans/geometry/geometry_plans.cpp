// The geometry plan classes: distances, angles, dihedrals, pucker, fluctuations, neighbour
// distances, vectors, velocities, projections, structure checks and dihedral editing. One declaration per class; the shared pattern
// is plan_class.hpp.
#include <nanobind/nanobind.h>

#include "core/bindings.hpp"
#include "plans/geometry/geometry_arrays.hpp"
#include "run/doc_words.hpp"
#include "run/plan_class.hpp"
#include "run/py_arrays.hpp"
#include "quor_engine/plans/geometry/angle.hpp"
#include "quor_engine/plans/geometry/average.hpp"
#include "quor_engine/plans/geometry/distance.hpp"
#include "quor_engine/plans/geometry/drid.hpp"
#include "quor_engine/plans/stats/matrix.hpp"
#include "quor_engine/plans/geometry/neighbors.hpp"
#include "quor_engine/plans/geometry/pucker.hpp"
#include "quor_engine/plans/geometry/rms.hpp"
#include "quor_engine/plans/geometry/set_dihedral.hpp"
#include "quor_engine/plans/geometry/structure.hpp"
#include "quor_engine/plans/geometry/vectors.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;
namespace pl = quor_engine::plans;

namespace quor_py::geometry {
namespace {

using namespace plan_class;

// Turns each group of four selections into one engine dihedral definition, consuming the groups.
// Site order a, b, c, d and group order are both kept, so definition k is the caller's group k.
// The multi-dihedral, dihedral RMS and permute plans below share it; the chirality plan takes its
// groups as they are and does not come through here.
std::vector<pl::DihedralDef> dihedral_defs(std::vector<std::array<quor_core::Selection, 4>>&& groups) {
    std::vector<pl::DihedralDef> defs;
    defs.reserve(groups.size());
    // The reference must be non-const: with `const auto&` the moves would quietly become copies of
    // four selections per group. After the loop the groups hold moved-from selections and must not
    // be read again.
    for (auto& g : groups)
        defs.push_back({std::move(g[0]), std::move(g[1]), std::move(g[2]), std::move(g[3])});
    return defs;
}

// A multi-distance or multi-angle group: the caller's indices as they are.
quor_core::Selection listed(std::vector<std::uint32_t>& indices) {
    // Empties the caller's vector although it arrives as a plain reference, so each list may be
    // handed in once only. The loops below keep to this by visiting each index i a single time.
    return indices_selection(std::move(indices), "__indices__");
}

// The engine commands of a vector-command list, in order. A centre command reads only its first
// list; a vector command's pbc text is checked where it stands.
std::vector<pl::MultiVectorCommand> vector_commands(std::vector<VectorCommand>&& given) {
    std::vector<pl::MultiVectorCommand> commands;
    commands.reserve(given.size());
    for (auto& c : given) {
        // Both kinds of command need the first list, so it is converted before the branch. From
        // here on `c.first` is moved from and only `first` may be used.
        quor_core::Selection first = indices_selection(std::move(c.first), "");
        // The `continue` keeps a centre command away from the lines below: its second list and its
        // pbc text are never looked at, so whatever they hold has no effect on the result.
        if (c.single) {
            commands.push_back(pl::MultiVectorCommand::center(std::move(first), c.mass_weighted));
            continue;
        }
        // The pbc text is parsed for each vector command on its own, so one list can mix settings.
        // If parsing throws, the commands already collected are dropped with the local vector and
        // no plan is built.
        const bool flag = parse_pbc(c.pbc);
        commands.push_back(pl::MultiVectorCommand::vector(std::move(first), indices_selection(std::move(c.second), ""),
                                                          c.mass_weighted, flag));
    }
    return commands;
}

// The shape of a pucker result: with the phase or not, one ring or a list of them.
struct PuckerShape {
    // Set from `return_phase`, the same flag the engine plan gets. When true, the engine's matrix
    // is read as twice as wide: a block of value columns, then a block of phase columns.
    bool phase;
    // Needed because the ring count alone cannot settle the shape: a bare selection and a list
    // holding one selection both give one ring, yet the first returns (frames,) and the second
    // (frames, 1).
    bool many;
};

// The pucker values, and with return_phase the tuple (values, phases): one value per frame for
// one ring, frames x rings for a list of rings.
struct PuckerOutput {
    // The call operator returns a plain `nb::object`, which says nothing about its content, so the
    // possible results are spelled out here as text. A change to what the operator returns needs
    // the same change in this string.
    static std::string py_result() { return "numpy.ndarray[dtype=float32] | tuple[numpy.ndarray[dtype=float32], numpy.ndarray[dtype=float32]]"; }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o) const {
        // `get_if` yields null when the output holds another alternative, which lets the check
        // below report that case together with a wrong column count.
        auto* m = std::get_if<ex::Matrix>(&o);
        // Columns per ring: one value, or a value and a phase. With three rings and phases the
        // matrix has 6 columns, 0 to 2 for the values and 3 to 5 for the phases, so ring 1 is read
        // from columns 1 and 4.
        const std::size_t per = self.extra.phase ? 2 : 1;
        // The null test must stand first, since the other two read through `m`. Zero columns need
        // their own test because 0 % per is 0 and would pass as zero rings; an odd count with
        // phases cannot be split into two equal blocks.
        if (m == nullptr || m->cols == 0 || m->cols % per != 0)
            throw std::runtime_error("unexpected output");
        // Zero rows are accepted: a run without frames skips the copy loops and gives arrays whose
        // first dimension is 0.
        const std::size_t rings = m->cols / per, rows = m->rows;
        // A bare selection is returned with shape (frames,), which fits exactly `rows` values.
        // With more rings the buffer would hold more numbers than that shape describes.
        if (!self.extra.many && rings != 1)
            throw std::runtime_error("unexpected output");
        // `phases` stays empty when no phase was asked for. The write in the loop and the use
        // after it are guarded by the same flag, so the empty vector is never indexed.
        std::vector<float> values(rows * rings), phases(self.extra.phase ? rows * rings : 0);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t k = 0; k < rings; ++k) {
                // The source row is `m->cols` wide but the target row only `rings` wide. For two
                // rings with phases, frame 1 and ring 1 read the value from element 1 * 4 + 1 = 5
                // and the phase from element 7, and both land in element 1 * 2 + 1 = 3 of their
                // own array.
                values[r * rings + k] = m->data[r * m->cols + k];
                if (self.extra.phase)
                    phases[r * rings + k] = m->data[r * m->cols + rings + k];
            }
        // Gives values and phases the same shape by one rule, so the two arrays of the tuple
        // always match. It hands its vector on by move, so each vector can be shaped only once.
        const auto shaped = [&](std::vector<float>&& v) {
            return self.extra.many ? to_array(std::move(v), {rows, rings}) : to_array(std::move(v), {rows});
        };
        // Without phases the result is the bare array, not a tuple of one, so Python callers can
        // unpack two results only when they passed `return_phase`.
        if (!self.extra.phase)
            return shaped(std::move(values));
        nb::object first = shaped(std::move(values));
        return nb::make_tuple(first, shaped(std::move(phases)));
    }
};

// The residue numbers of the columns with the per-residue RMSD matrix.
struct RmsdPerResOutput {
    // Names the tuple in the order the operator builds it, residue numbers first and matrix
    // second; the two must be changed together.
    static std::string py_result() { return "tuple[numpy.ndarray[dtype=int32], numpy.ndarray[dtype=float32]]"; }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o) const {
        // The engine output carries only the RMSD values, so the column labels are fetched from
        // the plan object kept in `self`. Entry k of this list labels column k of the matrix.
        std::vector<std::int32_t> residues = self.plan.residue_numbers();
        auto m = expect_output<ex::Matrix>(std::move(o));
        nb::object matrix = matrix_to_py(std::move(m.data), m.rows, m.cols);
        // The length is taken before the vector is given away. Reading `residues.size()` inside
        // the call that also moves the vector could see it already emptied.
        const std::size_t n = residues.size();
        return nb::make_tuple(to_array(std::move(residues), {n}), matrix);
    }
};

// Each `define_plan` call takes the Python class name, the documentation, a lambda that builds the
// engine plan and a converter for its output. The lambda's `Arg` types hold the Python argument
// names, types and defaults, the defaults being Python source text, hence the inner quotes in
// "\"none\"". The converter has to suit both the plan's output and the `.returns` text:
// `out::series` for flat results, `out::matrix` for rows and columns.
void register_classes(nb::module_& m) {
    // The flat eigenvector list and the two counts describe one table: vector k occupies elements
    // k * n_features up to (k + 1) * n_features. Two vectors over three atoms mean n_features = 9
    // and 18 numbers, the second vector starting at element 9. Swapping the counts keeps the
    // length right but cuts the vectors in the wrong places.
    define_plan<"PyProjectionPlan", with_frames>(
        m,
        {.what = "Projects each frame on given eigenvectors (rows: frames, columns: components), in Å (amu^½ Å "
                 "with `mass_weighted`).",
         .options = {{"eigenvectors", "flat component-major vectors"},
                     {"n_components", "number of vectors"},
                     {"n_features", "length of each vector (3 x atoms)"},
                     {"mean", "the mean structure to subtract, in Å (3 x atoms values, as a mode file's "
                              "average structure is written); with `mass_weighted` it is weighted by √m like "
                              "the frames, so the projection is √m·(x − mean)·e; without it the run's own "
                              "average"},
                     {"mass_weighted", "weight each atom's coordinates (and the mean) by the square root of "
                                       "its mass"}},
         .returns = R"~(["float32", "(frames, n_components)"])~",
         .analysis = "projection"},
        [](Arg<"selection", Sel> selection, Arg<"eigenvectors", RealList> eigenvectors,
           Arg<"n_components", Count> n_components, Arg<"n_features", Count> n_features,
           Arg<"mean", OptRealList, "None"> mean, Arg<"mass_weighted", Flag, "False"> mass_weighted) {
            // The optional mean is moved through untouched, so the choice between a given mean and
            // the run's own average is left to the plan. Weighting is likewise only a flag here:
            // the caller passes an unweighted mean.
            return pl::ProjectionPlan(std::move(selection.v), std::move(eigenvectors.v),
                                      static_cast<std::size_t>(n_components.v), static_cast<std::size_t>(n_features.v),
                                      std::move(mean.v), mass_weighted.v);
        },
        out::matrix);
    // Uses its own converter because a matrix alone would not tell which residue a column stands
    // for. The reference defaults to the topology here, while the centre-to-reference distance
    // below defaults to frame 0.
    define_plan<"PyRmsdPerResPlan", without_frames>(
        m,
        {.what = "Per-residue RMSD (Å) per frame; returns (residue numbers, frames x residues).",
         .options = {{"reference", words::kRef},
                     {"align", "superpose first"}},
         .returns = R"~(["tuple", [["int32", "(residues(selection),)"], ["float32", "(frames, )~"
                    R"~(residues(selection))"]]])~"},
        [](Arg<"selection", Sel> selection, Arg<"reference", Text, "\"topology\""> reference,
           Arg<"align", Flag, "True"> align) {
            // The engine plan takes the reference as a yes or no: frame 0, or the topology.
            // Translating the text on its own line means a refused text stops the call before the
            // selection is moved into a plan.
            const bool frame0 = reference_frame0(reference.v);
            return pl::RmsdPerResPlan(std::move(selection.v), frame0, align.v);
        },
        RmsdPerResOutput{});
    // The roots bring the second and third moments back to the unit of the mean. An atom with two
    // others at 1 Å and 2 Å has reciprocals 1 and 0.5: mean 0.75, second central moment 0.0625
    // with root 0.25, third central moment 0.
    define_plan<"PyDridPlan", with_frames>(
        m,
        {.what = "DRID descriptors per frame: for each selected atom the mean, the square root of the second "
                 "central moment and the cube root of the third central moment of its reciprocal distances to "
                 "the other atoms (all 1/Å), 3 x atoms columns.",
         .options = {{"exclude_bonds", "leave bonded pairs out; a system without bonds (no CONECT records or "
                                       "topology) excludes nothing"}},
         .returns = R"~(["float32", "(frames, 3 * n(selection))"])~",
         .analysis = "drid"},
        [](Arg<"selection", Sel> selection, Arg<"exclude_bonds", Flag, "True"> exclude_bonds) {
            return pl::DridPlan(std::move(selection.v), exclude_bonds.v);
        },
        out::matrix);
    // The result has one entry per atom, not per frame. Because nothing is fitted, drift and
    // tumbling of the whole molecule count as fluctuation; superpose the trajectory first when
    // only internal motion is wanted.
    define_plan<"PyRmsfPlan", with_frames>(
        m,
        {.what = "Root-mean-square fluctuation per atom about the average structure (Å), positions as read (no "
                 "fit).",
         .returns = R"~(["float32", "(n(selection),)"])~",
         .analysis = "rmsf"},
        [](Arg<"selection", Sel> selection) { return pl::RmsfPlan(std::move(selection.v)); }, out::series);
    // The factor 8π²/3 is about 26.32, so an atom with an RMS fluctuation of 0.5 Å gets 26.32 *
    // 0.25, about 6.58 Å². Since the fluctuation enters squared, doubling it makes the B-factor
    // four times as large.
    define_plan<"PyBfactorsPlan", with_frames>(
        m,
        {.what = "B-factors per atom from the fluctuations, 8π²/3 times the squared RMS fluctuation (Å²).",
         .returns = R"~(["float32", "(n(selection),)"])~"},
        [](Arg<"selection", Sel> selection) { return pl::BfactorsPlan(std::move(selection.v)); }, out::series);
    // Built on an engine class of its own, not on `RmsfPlan`. The equality promised in the text
    // therefore rests on the two classes computing alike, and a change to one calls for a look at
    // the other.
    define_plan<"PyAtomicFluctPlan", with_frames>(
        m,
        {.what = "Atomic positional fluctuations per atom: the same values as PyRmsfPlan (Å).",
         .returns = R"~(["float32", "(n(selection),)"])~"},
        [](Arg<"selection", Sel> selection) { return pl::AtomicFluctPlan(std::move(selection.v)); }, out::series);
    // The rows are atoms here, though the same converter yields frames as rows for most plans
    // below. The off-diagonal columns run xy, xz, yz; code that expects another order must
    // rearrange columns 3 to 5.
    define_plan<"PyAtomicAdpPlan", with_frames>(
        m,
        {.what = "Anisotropic displacement tensor per atom (rows: atoms; columns xx, yy, zz, xy, xz, yz, Å²).",
         .returns = R"~(["float32", "(n(selection), 6)"])~"},
        [](Arg<"selection", Sel> selection) { return pl::AtomicAdpPlan(std::move(selection.v)); }, out::matrix);

    // Centres are mass-weighted by default in the distance and vector plans but geometric by
    // default in the angle and dihedral plans further down. The same selections can thus stand for
    // different points in the two families unless the flag is passed.
    define_plan<"PyDistancePlan", with_frames>(
        m,
        {.what = "Distance between the centres of two selections per frame. With `mass_weighted`, a selection "
                 "whose masses sum to zero takes its geometric centre.",
         .returns = R"~(["float32", "(frames,)"])~"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"mass_weighted", Flag, "True"> mass_weighted,
           Arg<"pbc", Text, "\"none\""> pbc) {
            return pl::DistancePlan(std::move(a.v), std::move(b.v), mass_weighted.v, parse_pbc(pbc.v));
        },
        out::series);
    // Takes the same arguments as the scalar distance but yields three components per frame, which
    // is why it is converted as a matrix and not as a series.
    define_plan<"PyDistanceVectorPlan", with_frames>(
        m,
        {.what = "Vector between the centres of two selections per frame (frames x 3).",
         .returns = R"~(["float32", "(frames, 3)"])~"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"mass_weighted", Flag, "True"> mass_weighted,
           Arg<"pbc", Text, "\"none\""> pbc) {
            return pl::DistanceVectorPlan(std::move(a.v), std::move(b.v), mass_weighted.v, parse_pbc(pbc.v));
        },
        out::matrix);
    define_plan<"PyMultiDistancePlan", with_frames>(
        m,
        {.what = "Distances between matching atom groups (lists of index lists) per frame.",
         .options = {{"sel_a", "list of atom-index lists"},
                     {"sel_b", "list of atom-index lists, same length"}},
         .returns = R"~(["float32", "(frames, n(sel_a))"])~"},
        [](Arg<"sel_a", IndexLists> a, Arg<"sel_b", IndexLists> b, Arg<"mass_weighted", Flag, "True"> mass_weighted,
           Arg<"pbc", Text, "\"none\""> pbc) {
            // The loop below runs over the length of `a` and indexes `b` with it. Without this
            // test a shorter `b` would be read past its end, and the surplus groups of a longer
            // one would vanish silently. Two empty lists pass and give no pairs.
            if (a.v.size() != b.v.size())
                throw nb::value_error("multi-distance selections must have matching lengths");
            const bool flag = parse_pbc(pbc.v);
            std::vector<std::pair<quor_core::Selection, quor_core::Selection>> pairs;
            pairs.reserve(a.v.size());
            // Group i of one list is paired with group i of the other, not with every group. [[0,
            // 1], [5]] and [[2], [6, 7]] give two columns: the centre of atoms 0 and 1 to atom 2,
            // then atom 5 to the centre of atoms 6 and 7.
            for (std::size_t i = 0; i < a.v.size(); ++i)
                pairs.emplace_back(listed(a.v[i]), listed(b.v[i]));
            return pl::MultiDistancePlan(std::move(pairs), mass_weighted.v, flag);
        },
        out::matrix);
    // The point does not move with the system, so drift of the whole molecule changes this
    // distance, whereas it cancels in the distance between two selections.
    define_plan<"PyDistanceCenterToPointPlan", with_frames>(
        m,
        {.what = "Distance from the selection's centre to a fixed point per frame.",
         .options = {{"point", "(x, y, z)"}},
         .returns = R"~(["float32", "(frames,)"])~"},
        [](Arg<"selection", Sel> selection, Arg<"point", Tuple<3>> point,
           Arg<"mass_weighted", Flag, "True"> mass_weighted, Arg<"pbc", Text, "\"none\""> pbc) {
            return pl::DistanceCenterToPointPlan(std::move(selection.v), point.v, mass_weighted.v, parse_pbc(pbc.v));
        },
        out::series);
    define_plan<"PyDistanceCenterToReferencePlan", with_frames>(
        m,
        {.what = "Distance of the selection's centre from its reference position per frame.",
         .options = {{"reference", words::kRef}},
         .returns = R"~(["float32", "(frames,)"])~"},
        [](Arg<"selection", Sel> selection, Arg<"reference", Text, "\"frame0\""> reference,
           Arg<"mass_weighted", Flag, "True"> mass_weighted, Arg<"pbc", Text, "\"none\""> pbc) {
            // Both texts are translated before the selection is moved, the reference first, so
            // when both are refused the error is the one about the reference.
            const bool frame0 = reference_frame0(reference.v);
            const bool flag = parse_pbc(pbc.v);
            return pl::DistanceCenterToReferencePlan(std::move(selection.v), frame0, mass_weighted.v, flag);
        },
        out::series);
    // The minimum is taken over frames, between the two centres, and not over atom pairs as in
    // `PyMindistPlan`. Centre distances of 5, 3 and 4 Å in three frames give the single value 3.
    // Since a run without frames gives 0, check the frame count before reading 0 as contact.
    define_plan<"PyLowestCurvePlan", with_frames>(
        m,
        {.what = "The smallest distance between the centres of `sel_a` and `sel_b` over the whole run: one "
                 "number (0 without frames). For the lowest curve of a data set see `lowestcurve_array`.",
         .returns = R"~(["float32", "(1,)"])~"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"mass_weighted", Flag, "True"> mass_weighted,
           Arg<"pbc", Text, "\"none\""> pbc) {
            return pl::LowestCurvePlan(std::move(a.v), std::move(b.v), mass_weighted.v, parse_pbc(pbc.v));
        },
        out::series);

    // The direction matters: centres at (1, 0, 0) and (4, 0, 0) for `sel_a` and `sel_b` give (3,
    // 0, 0), and swapping the selections flips every sign.
    define_plan<"PyVectorPlan", with_frames>(
        m,
        {.what = "Vector from the centre of sel_a to the centre of sel_b per frame (frames x 3).",
         .returns = R"~(["float32", "(frames, 3)"])~"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"mass_weighted", Flag, "True"> mass_weighted,
           Arg<"pbc", Text, "\"none\""> pbc) {
            return pl::VectorPlan(std::move(a.v), std::move(b.v), mass_weighted.v, parse_pbc(pbc.v));
        },
        out::matrix);
    // A centre and a vector both fill three columns, so command k sits in columns 3k to 3k + 2
    // whatever the mix. With a vector followed by a centre, the centre is in columns 3 to 5. Mass
    // weighting and pbc are set in each command, so the plan has no arguments for them.
    define_plan<"PyMultiVectorPlan", with_frames>(
        m,
        {.what = "Several vectors or centres per frame from a list of commands.",
         .options = {{"commands", "tuples (indices, indices, mass_weighted, pbc, centre_only)"}},
         .returns = R"~(["float32", "(frames, 3 * n(commands))"])~"},
        [](Arg<"commands", VectorCommands> commands) {
            return pl::MultiVectorPlan(vector_commands(std::move(commands.v)));
        },
        out::matrix);
    // A step needs two frames, so the row of zeros for the first frame is a filler that keeps one
    // row per frame; leave it out of averages. A coordinate that moves 0.2 Å in a 2 ps step reads
    // 0.1 Å/ps.
    define_plan<"PyGetVelocityPlan", with_frames>(
        m,
        {.what = "Velocities of the selection per frame by finite differences of consecutive positions (Å/ps, "
                 "the step from the frame times, 1 ps when they give none); the first frame is all zeros. The "
                 "trajectory's own velocities are not read: a TRR's differ from these.",
         .returns = R"~(["float32", "(frames, 3 * n(selection))"])~"},
        [](Arg<"selection", Sel> selection) { return pl::GetVelocityPlan(std::move(selection.v)); }, out::matrix);

    // The window looks backwards only and grows at the start, so there is a row for every frame.
    // With a window of 3, a coordinate reading 1, 2, 3, 4 becomes 1, 1.5, 2, 3: the first two are
    // means of one and two frames, the last the mean of 2, 3 and 4.
    define_plan<"PyRunningAveragePlan", with_frames>(
        m,
        {.what = "Running average of the coordinates over a window of frames: frame i is the mean of frames i "
                 "- window + 1 to i, and the first window - 1 frames the mean of the frames so far (cpptraj's "
                 "`runavg` passes no frame until its window is full).",
         .options = {{"window", "frames in the window"}},
         .returns = R"~(["float32", "(frames, 3 * n(selection))"])~",
         .analysis = "runningavg"},
        [](Arg<"selection", Sel> selection, Arg<"window", Count, "0"> window) {
            return pl::RunningAveragePlan(std::move(selection.v), window.v);
        },
        out::matrix);
    // Has the same arguments and defaults as the plan above and differs in the engine class and
    // the converter. Keep the two declarations in step when changing an option; the rotate and
    // set-dihedral plans come in such pairs too.
    define_plan<"PyRunningAverageTrajectoryPlan", with_frames>(
        m,
        {.what = "Running-average coordinates as a trajectory dictionary.",
         .options = {{"window", "frames in the window"}},
         .returns = R"~(["trajectory", "n(selection)"])~",
         .analysis = "runningavg"},
        [](Arg<"selection", Sel> selection, Arg<"window", Count, "0"> window) {
            return pl::RunningAverageTrajectoryPlan(std::move(selection.v), window.v);
        },
        out::trajectory);

    // The default seed is a constant, not drawn from the clock. Callers who want independent sets
    // of velocities must pass a different seed for each one.
    define_plan<"PySetVelocityPlan", with_frames>(
        m,
        {.what = "Assigns Maxwell-Boltzmann velocities at a temperature.",
         .options = {{"temperature", "kelvin"},
                     {"seed", "random seed"}},
         .returns = R"~(["float32", "(frames, 3 * n(selection))"])~"},
        [](Arg<"selection", Sel> selection, Arg<"temperature", Real, "298.0"> temperature,
           Arg<"seed", Count, "10"> seed) {
            return pl::SetVelocityPlan(std::move(selection.v), temperature.v, seed.v);
        },
        out::matrix);

    // With four atoms in `sel_b`, atom 2 of `sel_a` and atom 1 of `sel_b` meet in column 2 * 4 + 1
    // = 9. The width is the product of the two sizes: 1000 by 1000 atoms make a million columns,
    // about 4 MB of float32 per frame, so a pair list suits large selections better.
    define_plan<"PyPairwiseDistancePlan", without_frames>(
        m,
        {.what = "All distances between two selections per frame (frames x pairs), the pairs row by row: "
                 "column i · n(sel_b) + j is the distance from atom i of `sel_a` to atom j of `sel_b`.",
         .returns = R"~(["float32", "(frames, n(sel_a) * n(sel_b))"])~"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"pbc", Text, "\"none\""> pbc) {
            return pl::PairwiseDistancePlan(std::move(a.v), std::move(b.v), parse_pbc(pbc.v));
        },
        out::matrix);
    define_plan<"PyPairListDistancePlan", with_frames>(
        m,
        {.what = "Distances of listed atom pairs per frame.",
         .options = {{"pairs", "int64 array of (i, j) rows"}},
         .returns = R"~(["float32", "(frames, n(pairs))"])~"},
        [](Arg<"pairs", PairArray> pairs, Arg<"pbc", Text, "\"none\""> pbc) {
            // The loop reads the flat data in steps of two. An array with three columns would not
            // fail there but pair the wrong numbers, the second row starting at element 2 instead
            // of 3, so the shape is settled first.
            if (pairs.cols != 2)
                throw nb::value_error("pair-list distance pairs must have shape (n_pairs, 2)");
            std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
            list.reserve(pairs.rows);
            for (std::size_t r = 0; r < pairs.rows; ++r) {
                // Row r lies at elements 2r and 2r + 1, so row 3 is read from elements 6 and 7.
                // The values stay signed 64-bit until both range steps are done.
                const std::int64_t i = pairs.v[2 * r], j = pairs.v[2 * r + 1];
                // Must come before the narrowing, which handles only the upper end: a cast of -1
                // would become 4294967295. Python's habit of counting from the end with negative
                // indices is therefore not available here.
                if (i < 0 || j < 0)
                    throw nb::value_error("pair-list distance atom indices must be >= 0");
                // An index beyond 32 bits names no atom; it is kept out of range rather than wrapped.
                const auto narrow = [](std::int64_t x) {
                    // A plain cast would turn 4294967296 into 0 and measure the first atom without
                    // a word; here it becomes 4294967295. The lambda sees no system and so cannot
                    // compare an index with the atom count.
                    return x > static_cast<std::int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(x);
                };
                // Rows are neither sorted nor merged: column r of the result belongs to row r of
                // the array, and a pair listed twice gives two columns.
                list.emplace_back(narrow(i), narrow(j));
            }
            return pl::PairListDistancePlan(std::move(list), parse_pbc(pbc.v));
        },
        out::matrix);

    // The second selection is the vertex. With a at (1, 0, 0), b at the origin and c at (0, 1, 0)
    // the angle is 90, or about 1.571 with `degrees` off; exchanging a and c changes nothing,
    // exchanging b with either does.
    define_plan<"PyAnglePlan", with_frames>(
        m,
        {.what = "Angle a-b-c between three selection centres per frame.",
         .options = {{"degrees", "degrees (else radians)"}},
         .returns = R"~(["float32", "(frames,)"])~"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"sel_c", Sel> c,
           Arg<"mass_weighted", Flag, "False"> mass_weighted, Arg<"pbc", Text, "\"none\""> pbc,
           Arg<"degrees", Flag, "True"> degrees) {
            return pl::AnglePlan(std::move(a.v), std::move(b.v), std::move(c.v), mass_weighted.v, parse_pbc(pbc.v),
                                 degrees.v);
        },
        out::series);
    define_plan<"PyMultiAnglePlan", with_frames>(
        m,
        {.what = "Angles of matching atom triples per frame.",
         .options = {{"degrees", "degrees (else radians)"}},
         .returns = R"~(["float32", "(frames, n(sel_a))"])~"},
        [](Arg<"sel_a", IndexLists> a, Arg<"sel_b", IndexLists> b, Arg<"sel_c", IndexLists> c,
           Arg<"mass_weighted", Flag, "False"> mass_weighted, Arg<"pbc", Text, "\"none\""> pbc,
           Arg<"degrees", Flag, "True"> degrees) {
            // Comparing `b` and `c` each with `a` is enough to make all three equal, which the
            // loop relies on when it indexes them with one counter.
            if (a.v.size() != b.v.size() || a.v.size() != c.v.size())
                throw nb::value_error("multi-angle selections must have matching lengths");
            const bool flag = parse_pbc(pbc.v);
            std::vector<pl::AngleDef> defs;
            defs.reserve(a.v.size());
            // Triple i becomes column i. The braces keep the order a, b, c, so the list given as
            // `sel_b` always supplies the vertex, and `listed` empties each index list as it goes.
            for (std::size_t i = 0; i < a.v.size(); ++i)
                defs.push_back({listed(a.v[i]), listed(b.v[i]), listed(c.v[i])});
            return pl::MultiAnglePlan(defs, mass_weighted.v, flag, degrees.v);
        },
        out::matrix);
    // A sine of 1e-5 is an arm within about 0.0006 degrees of the middle bond's line, so nearly
    // straight arms still get a value. One NaN frame makes an ordinary mean NaN; filter such
    // frames before averaging. `range360` names the same angle differently: -60 becomes 300.
    define_plan<"PyDihedralPlan", with_frames>(
        m,
        {.what = "Dihedral a-b-c-d between four selection centres per frame; NaN where the dihedral is "
                 "undefined: a middle bond of zero length, or an outer site on the line of the middle bond "
                 "(coincident or collinear sites, counting an arm whose angle to the middle bond has a sine "
                 "below 1e-5).",
         .options = {{"degrees", "degrees (else radians)"},
                     {"range360", "0 to 360 (else -180 to 180)"}},
         .returns = R"~(["float32", "(frames,)"])~"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"sel_c", Sel> c, Arg<"sel_d", Sel> d,
           Arg<"mass_weighted", Flag, "False"> mass_weighted, Arg<"pbc", Text, "\"none\""> pbc,
           Arg<"degrees", Flag, "True"> degrees, Arg<"range360", Flag, "False"> range360) {
            return pl::DihedralPlan(std::move(a.v), std::move(b.v), std::move(c.v), std::move(d.v), mass_weighted.v,
                                    parse_pbc(pbc.v), degrees.v, range360.v);
        },
        out::series);
    // Column k belongs to group k, since `dihedral_defs` keeps the order. An undefined dihedral
    // spoils only its own entry, so the other columns of that frame remain usable.
    define_plan<"PyMultiDihedralPlan", with_frames>(
        m,
        {.what = "Dihedrals of several 4-tuples of selections per frame (frames x dihedrals); NaN where the "
                 "dihedral is undefined: a middle bond of zero length, or an outer site on the line of the "
                 "middle bond (coincident or collinear sites, counting an arm whose angle to the middle bond "
                 "has a sine below 1e-5).",
         .options = {{"groups", "list of 4-tuples of PySelection"},
                     {"degrees", "degrees"},
                     {"range360", "0 to 360"}},
         .returns = R"~(["float32", "(frames, n(groups))"])~"},
        [](Arg<"groups", Groups4> groups, Arg<"mass_weighted", Flag, "False"> mass_weighted,
           Arg<"pbc", Text, "\"none\""> pbc, Arg<"degrees", Flag, "True"> degrees,
           Arg<"range360", Flag, "False"> range360) {
            const bool flag = parse_pbc(pbc.v);
            return pl::MultiDihedralPlan(dihedral_defs(std::move(groups.v)), mass_weighted.v, flag, degrees.v,
                                         range360.v);
        },
        out::matrix);
    // Collapses all groups into one number per frame, hence a series where the plan above gives a
    // matrix. The default reference is the topology; pass frame 0 explicitly to measure from the
    // start of the run.
    define_plan<"PyDihedralRmsPlan", with_frames>(
        m,
        {.what = "RMS deviation of dihedrals from their reference values per frame.",
         .options = {{"groups", "list of 4-tuples of PySelection"},
                     {"reference", words::kRef},
                     {"degrees", "degrees"},
                     {"range360", "0 to 360"}},
         .returns = R"~(["float32", "(frames,)"])~"},
        [](Arg<"groups", Groups4> groups, Arg<"reference", Text, "\"topology\""> reference,
           Arg<"mass_weighted", Flag, "False"> mass_weighted, Arg<"pbc", Text, "\"none\""> pbc,
           Arg<"degrees", Flag, "True"> degrees, Arg<"range360", Flag, "False"> range360) {
            const bool frame0 = reference_frame0(reference.v);
            const bool flag = parse_pbc(pbc.v);
            return pl::DihedralRmsPlan(dihedral_defs(std::move(groups.v)), frame0, mass_weighted.v, flag, degrees.v,
                                       range360.v);
        },
        out::series);
    // One ring and a list of rings both run through `PuckerRingsPlan`. The lambda stores beside
    // the plan what the caller asked for, and `PuckerOutput` uses that to cut the engine's matrix
    // into values and phases and to pick their shape.
    define_plan<"PyPuckerPlan", with_frames>(
        m,
        {.what = "Ring pucker per frame, with the phase (degrees in [0, 360)) when asked. The default metric "
                 "is not a pucker amplitude: \"max_radius\" is the largest distance of a ring atom from the "
                 "ring's centre (about 1.4 Å for a flat six-membered ring); \"amplitude\" is the RMS distance "
                 "of the ring atoms from their best-fit plane (0 for a flat ring). The phase is the "
                 "Cremer-Pople phase of the m = 2 harmonic, with the ring atoms numbered j = 0, 1, ... in ring "
                 "order: the selection's order when it is a ring path (`select_indices` keeps the order "
                 "given), else along the ring's bonds (bonds the system lists count for the ring atoms they "
                 "link to two others; every other ring atom, all of them where the system lists none among "
                 "them, is linked to its two nearest ring atoms in the first frame, so a file whose CONECT "
                 "records name only some ring bonds reads as one naming all or none) from the selection's "
                 "first atom towards its ring neighbour that comes first in the selection, so a `select()` of "
                 "a nucleotide ring in atom-index order (C4', O4', C1', C3', C2' in AMBER files, C4', O4', "
                 "C3', C2', C1' in wwPDB files) is read C4', O4', C1', C2', C3'. With `return_phase` a "
                 "selection of four or more atoms that is no single ring is refused. In that order, z_j are "
                 "the heights above the mean plane along R' x R'' (R' = sum r_j sin(2 pi j / n), R'' = sum r_j "
                 "cos(2 pi j / n)), q2 cos(phi2) = sqrt(2/n) sum z_j cos(4 pi j / n), q2 sin(phi2) = "
                 "-sqrt(2/n) sum z_j sin(4 pi j / n); phi2 = 0 puts the pattern cos(4 pi j / n) on the "
                 "heights, largest at atom 0. For a ribose read O4', C1', C2', C3', C4' the "
                 "Altona-Sundaralingam pseudorotation phase (MDAnalysis's `nuclinfo.phase_as`) is phi2 + 90 "
                 "degrees (phi2 + 234 in the order C4', O4', C1', C2', C3' of a CHARMM file), to within a few "
                 "degrees; that phi2 + 234 is exactly MDAnalysis's `nuclinfo.phase_cp`. cpptraj's `pucker ... "
                 "cremer` on atoms a1 ... an numbers the ring from its last atom: its phase is this phase of "
                 "an, a1, ..., a(n-1) in that order, and the amplitude it prints is Cremer and Pople's q (Å) "
                 "times 180/pi, within 0.005 of sqrt(n) x \"amplitude\" x 180/pi. Rings of fewer than four "
                 "atoms read 0. `selection` may also be a list of selections, one ring each: the rings are "
                 "measured in one pass over the frames, and the values (and the phases) come as frames x rings "
                 "arrays, column k that of ring k, equal to the plan of that ring alone.",
         .options = {{"metric", "\"max_radius\" (default) or \"amplitude\""},
                     {"return_phase", "also return the phase"}},
         .returns = R"~(["when", [["return_phase", ["tuple", [["float32", "(frames,)"], ["float32", )~"
                    R"~("(frames,)"]]]], [null, ["float32", "(frames,)"]]]])~"},
        [](Arg<"selection", SelOrSels> selection, Arg<"metric", Text, "\"max_radius\""> metric,
           Arg<"return_phase", Flag, "False"> return_phase) {
            std::string folded = metric.v;
            // Folds only A to Z, by plain arithmetic, so the result depends on no locale and other
            // bytes pass unchanged. "Max_Radius" becomes "max_radius" and is accepted; surrounding
            // spaces are not trimmed, so " amplitude" is refused.
            for (char& ch : folded)
                if (ch >= 'A' && ch <= 'Z')
                    ch = static_cast<char>(ch - 'A' + 'a');
            // Left without a value on purpose of the chain below: every branch either assigns it
            // or throws, so it is set whenever the plan is built. A new metric needs its own
            // branch and a mention in the error text.
            pl::PuckerPlan::Metric code;
            // The names are matched whole, with no abbreviations. An unknown name raises Python's
            // RuntimeError, not the ValueError of the length and index checks above, which matters
            // to callers that catch it.
            if (folded == "max_radius")
                code = pl::PuckerPlan::Metric::MaxRadius;
            else if (folded == "amplitude")
                code = pl::PuckerPlan::Metric::Amplitude;
            else
                throw std::runtime_error("metric must be 'max_radius' or 'amplitude'");
            // `return_phase` goes to both the plan and the shape, and the two must agree: the
            // converter halves the column count on the strength of the shape's flag. Reading
            // `selection.many` after `selection.v` was moved is fine, as it is a separate member
            // that the move does not touch.
            return WithExtra<pl::PuckerRingsPlan, PuckerShape>{
                pl::PuckerRingsPlan(std::move(selection.v), code, return_phase.v),
                PuckerShape{return_phase.v, selection.many}};
        },
        PuckerOutput{});

    // The angle is a turn applied to each frame, not a value to reach, and it has no default, so
    // the caller must give it. The result is every frame's coordinates in one flat array, which is
    // why a series converter serves a plan that returns positions.
    define_plan<"PyRotateDihedralPlan", with_frames>(
        m,
        {.what = "Rotates atoms about a dihedral bond by an angle; returns the new coordinates.",
         .options = {{"rotate_selection", "atoms that move"},
                     {"angle", "rotation"},
                     {"degrees", "angle in degrees"}},
         .returns = words::kFlatAllForm},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"sel_c", Sel> c, Arg<"sel_d", Sel> d,
           Arg<"rotate_selection", Sel> rotate, Arg<"angle", Real> angle,
           Arg<"mass_weighted", Flag, "False"> mass_weighted, Arg<"degrees", Flag, "True"> degrees) {
            // Five selections are passed in a fixed order: the first four define the dihedral, the
            // fifth names the atoms that move. As all have the same type, a swapped pair would
            // still compile.
            return pl::RotateDihedralPlan(std::move(a.v), std::move(b.v), std::move(c.v), std::move(d.v),
                                          std::move(rotate.v), angle.v, mass_weighted.v, degrees.v);
        },
        out::series);
    // Only the form of the result differs from the plan above; the arguments, their order and
    // their defaults are the same and should be kept so.
    define_plan<"PyRotateDihedralTrajectoryPlan", with_frames>(
        m,
        {.what = "As PyRotateDihedralPlan, returning a trajectory dictionary.",
         .options = {{"rotate_selection", "atoms that move"},
                     {"angle", "rotation"},
                     {"degrees", "angle in degrees"}},
         .returns = R"~(["trajectory", "atoms"])~"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"sel_c", Sel> c, Arg<"sel_d", Sel> d,
           Arg<"rotate_selection", Sel> rotate, Arg<"angle", Real> angle,
           Arg<"mass_weighted", Flag, "False"> mass_weighted, Arg<"degrees", Flag, "True"> degrees) {
            return pl::RotateDihedralTrajectoryPlan(std::move(a.v), std::move(b.v), std::move(c.v), std::move(d.v),
                                                    std::move(rotate.v), angle.v, mass_weighted.v, degrees.v);
        },
        out::trajectory);
    // The target is absolute, so the turn differs from frame to frame: to reach 180 a frame at 60
    // needs 120 degrees, one at 170 only 10. The current dihedral has to be measured for this, and
    // the plan accordingly takes the pbc argument that the rotate plans lack.
    define_plan<"PySetDihedralPlan", with_frames>(
        m,
        {.what = "Sets a dihedral to a target value by rotating atoms; returns the new coordinates.",
         .options = {{"rotate_selection", "atoms that move"},
                     {"target", "dihedral value"},
                     {"degrees", "degrees"},
                     {"range360", "0 to 360"}},
         .returns = words::kFlatAllForm},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"sel_c", Sel> c, Arg<"sel_d", Sel> d,
           Arg<"rotate_selection", Sel> rotate, Arg<"target", Real> target,
           Arg<"mass_weighted", Flag, "False"> mass_weighted, Arg<"pbc", Text, "\"none\""> pbc,
           Arg<"degrees", Flag, "True"> degrees, Arg<"range360", Flag, "False"> range360) {
            // Parsed ahead of the long argument list, so a refused pbc text ends the call while
            // the five selections are still untouched.
            const bool flag = parse_pbc(pbc.v);
            return pl::SetDihedralPlan(std::move(a.v), std::move(b.v), std::move(c.v), std::move(d.v),
                                       std::move(rotate.v), target.v, mass_weighted.v, flag, degrees.v, range360.v);
        },
        out::series);
    // The `degrees` flag covers the target as in the array form: with it off, a target of 180
    // degrees has to be given as about 3.1416.
    define_plan<"PySetDihedralTrajectoryPlan", with_frames>(
        m,
        {.what = "As PySetDihedralPlan, returning a trajectory dictionary.",
         .options = {{"rotate_selection", "atoms that move"},
                     {"target", "dihedral value"},
                     {"degrees", "degrees"},
                     {"range360", "0 to 360"}},
         .returns = R"~(["trajectory", "atoms"])~"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"sel_c", Sel> c, Arg<"sel_d", Sel> d,
           Arg<"rotate_selection", Sel> rotate, Arg<"target", Real> target,
           Arg<"mass_weighted", Flag, "False"> mass_weighted, Arg<"pbc", Text, "\"none\""> pbc,
           Arg<"degrees", Flag, "True"> degrees, Arg<"range360", Flag, "False"> range360) {
            const bool flag = parse_pbc(pbc.v);
            return pl::SetDihedralTrajectoryPlan(std::move(a.v), std::move(b.v), std::move(c.v), std::move(d.v),
                                                 std::move(rotate.v), target.v, mass_weighted.v, flag, degrees.v,
                                                 range360.v);
        },
        out::trajectory);

    // The order inside a group carries the meaning: exchanging two of the four sites flips the
    // sign of the volume. List all centres in the same site order before comparing signs between
    // columns.
    define_plan<"PyCheckChiralityPlan", with_frames>(
        m,
        {.what = "Chirality (signed volume) of 4-atom centres per frame.",
         .options = {{"groups", "list of 4-tuples of PySelection"}},
         .returns = R"~(["float32", "(frames, n(groups))"])~"},
        [](Arg<"groups", Groups4> groups, Arg<"mass_weighted", Flag, "False"> mass_weighted) {
            return pl::CheckChiralityPlan(std::move(groups.v), mass_weighted.v);
        },
        out::matrix);
    // Looks at single atoms, not at centres, and so has no mass-weighting argument. Two large
    // groups that touch give a small value here while `PyDistancePlan` still reports the distance
    // between their middles.
    define_plan<"PyMindistPlan", with_frames>(
        m,
        {.what = "Minimum distance between two selections per frame.",
         .returns = R"~(["float32", "(frames,)"])~"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"pbc", Text, "\"none\""> pbc) {
            return pl::MindistPlan(std::move(a.v), std::move(b.v), parse_pbc(pbc.v));
        },
        out::series);
    // The farthest outlier decides the value, where the closest pair decides the minimum distance.
    // For atoms at 0 and 1 on a line against atoms at 0 and 5, the minimum distance is 0 but the
    // Hausdorff distance is 4, from the atom at 5 to its nearest partner at 1.
    define_plan<"PyHausdorffPlan", with_frames>(
        m,
        {.what = "Hausdorff distance between two selections per frame.",
         .options = {{"pbc", "\"none\" or \"orthorhombic\": with \"orthorhombic\" every distance is taken to "
                             "the nearest image in the frame's cell, rectangular or triclinic"}},
         .returns = R"~(["float32", "(frames,)"])~"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"pbc", Text, "\"none\""> pbc) {
            return pl::HausdorffPlan(std::move(a.v), std::move(b.v), parse_pbc(pbc.v));
        },
        out::series);
    // It counts atoms, not coordinates: an atom with three NaN components adds 1. A result of 0
    // says only that the selected coordinates are finite numbers. The selection may be None, which
    // is passed on to the plan as it came.
    define_plan<"PyCheckStructurePlan", with_frames>(
        m,
        {.what = "Per frame, the number of selected atoms with a non-finite coordinate. Close contacts and "
                 "bond lengths are not checked.",
         .returns = R"~(["float32", "(frames,)"])~"},
        [](Arg<"selection", SelOrNone> selection) {
            return pl::CheckStructurePlan(std::move(selection.v));
        }, out::series);
    // The two selections are not interchangeable: the result has one column per atom of `sel_a`,
    // and `sel_b` only supplies the candidates.
    define_plan<"PyAtomMapPlan", without_frames>(
        m,
        {.what = "Maps the atoms of one selection onto the nearest atoms of another.",
         .returns = R"~(["float32", "(frames, n(sel_a))"])~"},
        [](Arg<"sel_a", Sel> a, Arg<"sel_b", Sel> b, Arg<"pbc", Text, "\"none\""> pbc) {
            return pl::AtomMapPlan(std::move(a.v), std::move(b.v), parse_pbc(pbc.v));
        },
        out::matrix);
    // Despite its name it permutes nothing and only measures. Its arguments and defaults match
    // those of `PyMultiDihedralPlan`, and both build their definitions through `dihedral_defs`, so
    // column k is group k here as well.
    define_plan<"PyPermuteDihedralsPlan", without_frames>(
        m,
        {.what = "The dihedral angle of every group per frame (the same values as PyMultiDihedralPlan); no "
                 "coordinates are written.",
         .options = {{"groups", "list of 4-tuples of PySelection"},
                     {"degrees", "degrees"},
                     {"range360", "0 to 360"}},
         .returns = R"~(["float32", "(frames, n(groups))"])~"},
        [](Arg<"groups", Groups4> groups, Arg<"mass_weighted", Flag, "False"> mass_weighted,
           Arg<"pbc", Text, "\"none\""> pbc, Arg<"degrees", Flag, "True"> degrees,
           Arg<"range360", Flag, "False"> range360) {
            const bool flag = parse_pbc(pbc.v);
            return pl::PermuteDihedralsPlan(dihedral_defs(std::move(groups.v)), mass_weighted.v, flag, degrees.v,
                                            range360.v);
        },
        out::matrix);
}

}  // namespace

// The one function of the geometry bindings here that is visible outside, as the helpers above sit
// in an unnamed namespace. It adds the array functions and then the plan classes to the same
// module object.
void register_bindings(nb::module_& m) {
    register_array_functions(m);
    register_classes(m);
}

}  // namespace quor_py::geometry
