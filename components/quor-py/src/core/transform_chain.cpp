// A trajectory's transforms: the chain reader, the transforms (each the in-place form of its plan,
// and the unwrapping), and their Python classes.
#include "core/transform_chain.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/bindings.hpp"
#include "core/py_core.hpp"
#include "run/plan_class.hpp"
#include "quor_core/cancel.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/executor.hpp"
#include "quor_engine/plans/geometry/align.hpp"
#include "quor_engine/plans/geometry/image.hpp"
#include "quor_engine/plans/geometry/molecules.hpp"
#include "quor_engine/plans/geometry/transform.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;
namespace pl = quor_engine::plans;
using quor_core::FrameChunk;
using quor_core::FrameChunkBuilder;
using quor_core::Row3;
using quor_core::Row4;
using quor_core::System;
using quor_core::Vec3d;

namespace quor_py {

// The pointer returned is borrowed from the chain's shared spec, so use it only while that spec is
// held. A null chain, meaning no transforms were ever added, gives null just as a chain without a
// rotating transform does.
const TransformSpec* rotating_transform(const ChainReader* chain) {
    if (chain == nullptr) return nullptr;
    for (const auto& s : chain->specs())
        if (s->rotates) return s.get();
    return nullptr;
}

// Keeps a reference to `inner`, which must outlive the chain, but holds its own System, which
// every transform is started with and applied against.
ChainReader::ChainReader(quor_io::TrajReader& inner, System system)
    : inner_(inner), system_(std::move(system)), builder_(inner.n_atoms(), 1) {}

void ChainReader::add(std::vector<std::shared_ptr<const TransformSpec>> specs) {
    for (auto& s : specs) specs_.push_back(std::move(s));
    // Growing live_ adds empty slots at the end and leaves the started ones alone. Transforms
    // already under way keep their state, and the new ones are started by the next chunk that
    // reaches transform(). specs_ and live_ must stay the same length, since both are indexed by
    // the same position.
    live_.resize(specs_.size());
}

bool ChainReader::stateful() const noexcept {
    return std::any_of(specs_.begin(), specs_.end(), [](const auto& s) { return s->stateful; });
}

// Only the working forms are destroyed. The specs stay, so transform() builds each one again
// through its `start` function when the next chunk arrives.
void ChainReader::restart() noexcept {
    for (auto& t : live_) t.reset();
}

// Works on the chain's own builder_ and chunk_ and takes nothing from `out` but its wishes. The
// result stays in chunk_ until the next fill, which takes its storage back. A return of 0 means
// the source had no more frames, and chunk_ is then empty.
std::size_t ChainReader::fill(std::size_t max_frames, const FrameChunkBuilder& out) {
    // A request for 0 frames still reads one, so a return of 0 can only mean the end of the
    // source.
    const std::size_t n = std::max<std::size_t>(max_frames, 1);
    // Every transform that images or unwraps needs the cells, whatever the caller wishes.
    builder_.include_box = true;
    builder_.include_time = out.include_time;
    builder_.include_velocities = out.include_velocities;
    builder_.include_forces = out.include_forces;
    builder_.include_lambda = out.include_lambda;
    builder_.include_step = false;
    // The last chunk's storage goes back to the builder for reuse. chunk_ is then set to a fresh
    // value, because a moved-from chunk may still carry its old frame count, and a read that ends
    // or throws below must not leave that behind.
    builder_.reclaim(std::move(chunk_));
    chunk_ = {};
    const std::size_t got = inner_.read_chunk(n, builder_);
    if (got == 0) return 0;
    chunk_ = builder_.finish_take();
    transform(chunk_);
    return chunk_.n_frames;
}

bool ChainReader::transform(FrameChunk& chunk, float* xyz) {
    bool written = false;
    // Order matters: each transform sees the positions the one before it left. `written` can
    // become true only at the last index, so no earlier transform is skipped by the test on it.
    // With three transforms and `xyz` given, the first two rewrite the chunk and only the third is
    // offered `xyz`; if it declines, it rewrites the chunk as well. An empty chain returns false
    // and leaves both the chunk and `xyz` alone.
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        // Started on first use and then kept across chunks, which is how a transform carries what
        // it took from the first frame into later ones.
        if (!live_[i]) live_[i] = specs_[i]->start(system_);
        if (xyz != nullptr && i + 1 == specs_.size())
            written = live_[i]->apply_into(chunk, system_, xyz);
        if (!written) live_[i]->apply(chunk, system_);
        quor_core::poll_cancel();
    }
    return written;
}

void ChainReader::emit(FrameChunkBuilder& out, std::span<const std::uint32_t> indices, bool all) const {
    const std::size_t atoms = all ? chunk_.n_atoms : indices.size();
    out.reset(atoms, chunk_.n_frames);
    std::vector<Row3> vel, force;
    for (std::size_t f = 0; f < chunk_.n_frames; ++f) {
        std::optional<float> time;
        // Times may be absent or fewer than the frames; a frame without one is passed on with no
        // time.
        if (chunk_.time_ps && f < chunk_.time_ps->size()) time = (*chunk_.time_ps)[f];
        const std::span<Row4> rows = out.start_frame_overwrite(chunk_.box_of(f), time);
        const std::span<const Row4> src = chunk_.frame(f);
        if (all) {
            std::copy(src.begin(), src.end(), rows.begin());
        } else {
            // The indices are not checked here: read_chunk_selected validates them before any
            // frame is read. With indices {5, 2}, row 0 is atom 5 and row 1 is atom 2.
            for (std::size_t i = 0; i < indices.size(); ++i) rows[i] = src[indices[i]];
        }
        const auto extra = [&](const std::optional<std::vector<Row3>>& all,
                               std::vector<Row3>& picked) -> std::optional<std::span<const Row3>> {
            if (!all) return std::nullopt;
            const std::span<const Row3> frame = chunk_.extra_rows(*all, f);
            if (all) return frame;
            picked.resize(indices.size());
            for (std::size_t i = 0; i < indices.size(); ++i) picked[i] = frame[indices[i]];
            return std::span<const Row3>(picked);
        };
        if (out.include_velocities || out.include_forces || out.include_lambda) {
            std::optional<float> lambda;
            if (chunk_.lambda_value && f < chunk_.lambda_value->size()) lambda = (*chunk_.lambda_value)[f];
            out.set_frame_extras(extra(chunk_.velocities, vel), extra(chunk_.forces, force), lambda);
        }
    }
}

std::size_t ChainReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
    bool written = false;
    return read_in_place(max_frames, out, nullptr, written);
}

std::size_t ChainReader::read_chunk_xyz(std::size_t max_frames, FrameChunkBuilder& out, float* xyz, bool& written) {
    written = false;
    return read_in_place(max_frames, out, xyz, written);
}

// Skips the chunk altogether, so it fits only a chain of exactly one transform, as a second would
// need the moved rows. Asking for the shift needs a started transform, hence the start here. If
// there is no shift, that started form stays in live_ and the ordinary read that follows uses it.
std::optional<std::size_t> ChainReader::read_moved_xyz(std::size_t max_frames, std::span<float> out) {
    if (specs_.size() != 1) return std::nullopt;
    if (!live_[0]) live_[0] = specs_[0]->start(system_);
    const quor_io::FrameShift* shift = live_[0]->frame_shift();
    if (shift == nullptr) return std::nullopt;
    return inner_.read_chunk_into_coords3_shifted(std::max<std::size_t>(max_frames, 1), *shift, out);
}

// Two ways through: without extras the caller's builder is used directly, and with them the frames
// go through chunk_ and are copied by emit(). `written` is set only on the first way, so callers
// must clear it beforehand. When it comes back true, the rows in `out` lack the last transform and
// the full result is in `xyz`.
std::size_t ChainReader::read_in_place(std::size_t max_frames, FrameChunkBuilder& out, float* xyz, bool& written) {
    if (!out.include_velocities && !out.include_forces && !out.include_lambda && !out.include_step) {
        // The chunk is read into the caller's builder and rewritten there: its rows are handed
        // back to the builder, which opens the frames again over them without a copy.
        const bool box = out.include_box;
        // The transforms may need the cells even when the caller does not want them. The caller's
        // own wish is put back on every way out: end of source, exception and success.
        out.include_box = true;
        FrameChunk chunk;
        try {
            if (inner_.read_chunk(std::max<std::size_t>(max_frames, 1), out) == 0) {
                out.include_box = box;
                return 0;
            }
            chunk = out.finish_take();
            written = transform(chunk, xyz);
        } catch (...) {
            // finish_take has moved the rows out of the builder, so a transform that throws would
            // leave the caller's builder without them. If the read itself threw, `chunk` is still
            // empty and there is nothing to hand back.
            if (!chunk.coords.empty()) out.reclaim(std::move(chunk));
            out.include_box = box;
            throw;
        }
        // Cells, times and counts must be taken out before reclaim, which consumes the chunk.
        const std::vector<quor_core::FrameBox> boxes = chunk.box;
        std::optional<std::vector<float>> times = std::move(chunk.time_ps);
        // Moving from an optional leaves it engaged with a moved-from vector, so it is cleared
        // explicitly.
        chunk.time_ps.reset();
        const std::size_t frames = chunk.n_frames, atoms = chunk.n_atoms;
        out.reclaim(std::move(chunk));
        out.include_box = box;
        // The frames are opened again with the same atom and frame counts, so that each lands on
        // the rows it had before. The spans returned by start_frame_overwrite are ignored on
        // purpose: the transformed positions are already in them, and writing there would destroy
        // them.
        out.reset(atoms, frames);
        for (std::size_t f = 0; f < frames; ++f) {
            std::optional<float> time;
            if (times && f < times->size()) time = (*times)[f];
            out.start_frame_overwrite(f < boxes.size() ? boxes[f] : quor_core::FrameBox::none(), time);
        }
        return frames;
    }
    if (fill(max_frames, out) == 0) {
        out.reset(inner_.n_atoms(), std::max<std::size_t>(max_frames, 1));
        return 0;
    }
    emit(out, {}, true);
    return chunk_.n_frames;
}

std::size_t ChainReader::read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                             FrameChunkBuilder& out) {
    // Checked before fill, so a bad list is refused without using up any frames. fill then reads
    // every atom, not just the listed ones, because a transform may fit to or centre on atoms the
    // caller did not ask for.
    quor_io::validate_selection(indices, inner_.n_atoms());
    if (fill(max_frames, out) == 0) {
        out.reset(indices.size(), std::max<std::size_t>(max_frames, 1));
        return 0;
    }
    emit(out, indices, false);
    return chunk_.n_frames;
}

std::size_t ChainReader::skip_frames(std::size_t n) {
    // With no stateful transform, nothing has to be learned from the skipped frames, so the source
    // can pass over them in its own way.
    if (!stateful()) return inner_.skip_frames(n);
    // The skipped frames pass through the transforms, which carry what they learn from them.
    FrameChunkBuilder wishes(0, 1);
    wishes.include_time = false;
    std::size_t done = 0;
    while (done < n) {
        // Goes in steps of at most 64 frames, so that a long skip does not hold all its frames at
        // once: skipping 150 takes 64, 64 and 22. The loop condition keeps the request at 1 or
        // more, so the minimum of one frame in fill never reads past `n`. The total is less than
        // `n` if the source ends early.
        const std::size_t got = fill(std::min<std::size_t>(n - done, 64), wishes);
        if (got == 0) break;
        done += got;
    }
    return done;
}

namespace {

// A transform plan's rewrite in place, one plan object per pass.
template <class P, class Apply>
class PlanTransform final : public FrameTransform {
public:
    // The plan is initialised once, here, and then kept for every chunk of the pass. `apply` is a
    // small callable that hides the different argument lists of the plans' rewrite_in_place.
    PlanTransform(P plan, const System& system, Apply apply) : plan_(std::move(plan)), apply_(apply) {
        plan_.init(system, device_);
    }
    void apply(FrameChunk& chunk, const System& system) override { apply_(plan_, chunk, system, device_); }

private:
    ex::Device device_ = ex::Device::cpu();
    P plan_;
    Apply apply_;
};

// Lets the compiler deduce `Apply`, since the type of a lambda cannot be written out by the
// callers.
template <class P, class Apply>
std::unique_ptr<FrameTransform> plan_transform(P plan, const System& system, Apply apply) {
    return std::make_unique<PlanTransform<P, Apply>>(std::move(plan), system, apply);
}

// The centring: the plan's rewrite in place, its frames written out of the chunk, and its shift for
// the reads that move each frame as they write it.
class CenterTransform final : public FrameTransform {
public:
    CenterTransform(pl::CenterTrajectoryPlan plan, const System& system) : plan_(std::move(plan)) {
        plan_.init(system, device_);
        // Asked for after init, which gives the plan the system it works on.
        shift_.atoms = plan_.shift_atoms();
        // The callback holds `this`, so the object must stay at one address; that is why copying
        // is deleted, which also rules out an implicit move. The pointer from frame_shift() is
        // good only as long as this transform lives, that is until the chain restarts.
        shift_.of = [this](std::span<const Row4> rows, const quor_core::FrameBox& box) {
            return plan_.shift_of_rows(rows, box);
        };
    }
    CenterTransform(const CenterTransform&) = delete;
    CenterTransform& operator=(const CenterTransform&) = delete;
    void apply(FrameChunk& chunk, const System& system) override { plan_.rewrite_in_place(chunk, system); }
    bool apply_into(const FrameChunk& chunk, const System& system, float* out) override {
        plan_.write_moved(chunk, system, out);
        return true;
    }
    const quor_io::FrameShift* frame_shift() const override { return plan_.shifts_from_rows() ? &shift_ : nullptr; }

private:
    ex::Device device_ = ex::Device::cpu();
    pl::CenterTrajectoryPlan plan_;
    quor_io::FrameShift shift_;
};

// Positions of the selected atoms followed across the periodic faces (NoJumpTrack), from the
// first frame of the pass on; other atoms are left as read.
class UnwrapTransform final : public FrameTransform {
public:
    explicit UnwrapTransform(std::vector<std::uint32_t> atoms) : atoms_(std::move(atoms)) {}
    // Each frame is gathered into now_, stepped through the track, and scattered back. Frames must
    // come in order and without gaps, because the track compares each with the one before; this is
    // why the spec is marked stateful and skipped frames are read too.
    void apply(FrameChunk& chunk, const System&) override {
        now_.resize(atoms_.size());
        out_.resize(atoms_.size());
        for (std::size_t f = 0; f < chunk.n_frames; ++f) {
            Row4* rows = chunk.coords.data() + f * chunk.n_atoms;
            for (std::size_t i = 0; i < atoms_.size(); ++i) {
                const Row4& r = rows[atoms_[i]];
                now_[i] = {r[0], r[1], r[2]};
            }
            // first_ is true for the very first frame of the pass only, not of each chunk, so the
            // track runs on across chunk boundaries.
            track_.step(now_, pl::FrameCell(chunk.box_of(f)), first_, out_);
            first_ = false;
            // Only x, y and z are written back; the fourth value of the row stays as read. The
            // track works in double precision, and the rounding to float happens here, outside its
            // own state.
            for (std::size_t i = 0; i < atoms_.size(); ++i)
                for (int k = 0; k < 3; ++k) rows[atoms_[i]][k] = static_cast<float>(out_[i][k]);
        }
    }

private:
    std::vector<std::uint32_t> atoms_;
    pl::NoJumpTrack track_;
    std::vector<Vec3d> now_, out_;
    bool first_ = true;
};

// The Python classes: one C++ type per class, each holding its spec.
template <int K>
struct PyTransformObject {
    // Shared with the chains it is added to, so a chain goes on working after the Python object is
    // gone. The spec is const and each pass makes its own FrameTransform, so one object can serve
    // several trajectories.
    std::shared_ptr<const TransformSpec> spec;
    // The constructor's arguments by name, from which a process that holds no such object (a
    // worker of the distributed runner) builds the same transform.
    nb::dict arguments;
};
using PySuperpose = PyTransformObject<0>;
using PyFixImageBonds = PyTransformObject<1>;
using PyCenter = PyTransformObject<2>;
using PyImage = PyTransformObject<3>;
using PyAutoImage = PyTransformObject<4>;
using PyUnwrap = PyTransformObject<5>;

// Tries the classes one after another, from K = 0 up to 5, and gives null for any other object. A
// new transform class needs the next number and a higher bound here, or add_transforms will refuse
// its objects.
template <int K = 0>
std::shared_ptr<const TransformSpec> spec_of(nb::handle h) {
    if constexpr (K > 5) {
        return nullptr;
    } else {
        if (nb::isinstance<PyTransformObject<K>>(h)) return nb::cast<const PyTransformObject<K>&>(h).spec;
        return spec_of<K + 1>(h);
    }
}

// The atoms a transform moves or fits: a selection that matches nothing is refused here, by the
// plans' own words, since a chain of it would leave every frame as read without a word.
std::vector<std::uint32_t> atoms_of(const PySelection& s) {
    plan_class::require_atoms(s.selection, "selection");
    const auto v = s.selection.view();
    return {v.begin(), v.end()};
}

std::shared_ptr<const TransformSpec> superpose_spec(const PySelection& sel, const std::string& reference, bool mass,
                                                    bool norotate) {
    std::vector<std::uint32_t> atoms = atoms_of(sel);
    bool frame0 = false;
    if (reference == "frame0")
        frame0 = true;
    else if (reference != "topology")
        throw std::runtime_error("reference must be 'topology' or 'frame0'");
    auto spec = std::make_shared<TransformSpec>();
    spec->name = "PySuperposeTransform";
    // A reference taken from the pass's first frame makes every later frame depend on it.
    spec->stateful = frame0;
    spec->topology_reference = !frame0;
    // With norotate the frames are not turned against their cells, so imaging may still follow
    // this fit.
    spec->rotates = !norotate;
    spec->atoms = std::move(atoms);
    const quor_core::Selection selection = sel.selection;
    // Captures by value, since the function outlives this call and runs again for each new pass.
    // Each run builds a new plan, so no first-frame reference leaks from one pass into the next.
    spec->start = [selection, frame0, mass, norotate](const System& system) {
        return plan_transform(pl::SuperposePlan(selection, frame0, mass, norotate), system,
                              [](pl::SuperposePlan& p, FrameChunk& c, const System&, const ex::Device& d) {
                                  p.rewrite_in_place(c, d);
                              });
    };
    return spec;
}

// `P` must be constructible from a selection and offer init and rewrite_in_place(chunk, system).
// `stateful` keeps its default of false, so skip_frames does not run frames through these
// transforms on their account.
template <class P>
std::shared_ptr<const TransformSpec> image_spec(const char* name, const PySelection& sel) {
    auto spec = std::make_shared<TransformSpec>();
    spec->name = name;
    spec->uses_cell = true;
    spec->atoms = atoms_of(sel);
    const quor_core::Selection selection = sel.selection;
    spec->start = [selection](const System& system) {
        return plan_transform(P(selection), system, [](P& p, FrameChunk& c, const System& s, const ex::Device&) {
            p.rewrite_in_place(c, s);
        });
    };
    return spec;
}

std::shared_ptr<const TransformSpec> center_spec(const PySelection& sel, const std::string& mode,
                                                 const std::optional<std::array<double, 3>>& point,
                                                 bool mass_weighted) {
    std::vector<std::uint32_t> atoms = atoms_of(sel);
    std::optional<quor_core::Vec3d> p;
    if (point) p = Vec3d{(*point)[0], (*point)[1], (*point)[2]};
    pl::CenterTarget target;
    try {
        target = pl::center_target_from_text(mode, p);
    } catch (const quor_core::TrajError& e) {
        // Turned into a runtime_error with the same message, the type superpose_spec also throws
        // for a bad `reference`.
        throw std::runtime_error(e.message());
    }
    auto spec = std::make_shared<TransformSpec>();
    spec->name = "PyCenterTransform";
    // Only centring in the box depends on the cell. It is therefore refused after a rotating fit,
    // while a centring with any other target passes that check.
    spec->uses_cell = target.mode == pl::CenterTarget::Mode::Box;
    spec->atoms = std::move(atoms);
    const quor_core::Selection selection = sel.selection;
    spec->start = [selection, target, mass_weighted](const System& system) {
        return std::make_unique<CenterTransform>(pl::CenterTrajectoryPlan(selection, target, mass_weighted), system);
    };
    return spec;
}

std::shared_ptr<const TransformSpec> unwrap_spec(const PySelection& sel) {
    auto spec = std::make_shared<TransformSpec>();
    spec->name = "PyUnwrapTransform";
    spec->stateful = true;
    spec->uses_cell = true;
    spec->atoms = atoms_of(sel);
    // A separate copy for the lambda to capture. Capturing the shared `spec` itself would make it
    // own itself through `start`, and it would never be freed.
    std::vector<std::uint32_t> atoms = spec->atoms;
    spec->start = [atoms](const System&) { return std::make_unique<UnwrapTransform>(atoms); };
    return spec;
}

// The constructor's arguments as given, by name: arguments("selection", sel, "mode", mode, ...).
// The selection is kept as the caller's own object.
nb::object argument_value(const PySelection& s) { return nb::borrow(nb::find(s)); }
template <class V>
nb::object argument_value(const V& v) {
    return nb::cast(v);
}

// Ends the recursion below, which takes a name and a value at a time; an odd number of arguments
// does not compile.
nb::dict arguments_into(nb::dict out) { return out; }
template <class V, class... Rest>
nb::dict arguments_into(nb::dict out, const char* name, const V& value, const Rest&... rest) {
    out[name] = argument_value(value);
    return arguments_into(std::move(out), rest...);
}
// Everything is passed by reference down to argument_value, because nb::find looks up the Python
// object by the address of the C++ one and would not find it for a copy.
template <class... Pairs>
nb::dict arguments(const Pairs&... pairs) {
    return arguments_into(nb::dict(), pairs...);
}

template <class T>
nb::class_<T> transform_class(nb::module_& m, const char* name) {
    nb::class_<T> cls(m, name);
    cls.def_prop_ro("stateful", [](const T& self) { return self.spec->stateful; });
    // Returns a copy, so that Python code changing the dict does not alter the arguments held for
    // rebuilding the transform.
    cls.def_prop_ro("_arguments", [](const T& self) { return nb::object(self.arguments.attr("copy")()); });
    return cls;
}

}  // namespace

// Every check comes before the first change to the chain, so a refused list adds none of its
// transforms, not even the valid ones ahead of the bad one.
void add_transforms(PyTrajectory& traj, nb::handle transforms, const PySystem& system) {
    // A string is iterable too, so it is refused by name, before its characters could be taken for
    // transforms.
    if (nb::isinstance<nb::str>(transforms) || !nb::hasattr(transforms, "__iter__"))
        throw nb::type_error("transforms must be a sequence of transform objects");
    std::vector<std::shared_ptr<const TransformSpec>> specs;
    std::vector<nb::object> objects;
    for (nb::handle item : transforms) {
        auto spec = spec_of(item);
        if (!spec)
            throw nb::type_error("transforms must hold transform objects (PySuperposeTransform, PyUnwrapTransform, ...)");
        specs.push_back(std::move(spec));
        objects.push_back(nb::borrow(item));
    }
    quor_io::TrajReader& source = traj.source();
    if (source.n_atoms() != system.inner.n_atoms())
        throw std::runtime_error(ex::atom_count_mismatch_text(source.n_atoms(), system.inner.n_atoms()));
    // Starts from the transforms already in the chain, so the order rule also holds across
    // separate calls.
    const TransformSpec* fit = rotating_transform(traj.chain.get());
    for (const auto& s : specs) {
        quor_io::validate_selection(s->atoms, source.n_atoms());
        if (s->topology_reference && !system.inner.positions0())
            throw quor_core::TrajError::mismatch(plan_class::no_reference_text(system));
        if (fit && s->uses_cell)
            throw quor_core::TrajError::mismatch(
                s->name + " after " + fit->name + ": the fit rotates each frame and not its cell, so the cell " +
                "no longer images the coordinates; image first, fit last (put " + fit->name + " after " + s->name +
                "), or fit with norotate=True");
        // Updated after the check, so a transform is compared only with those before it. The list
        // [superpose, image] is refused at the image, while [image, superpose] passes, because
        // `fit` is still null when the image is checked.
        if (!fit && s->rotates) fit = s.get();
    }
    // The chain is made once and later calls append to it, which keeps the state of transforms
    // already running.
    if (!traj.chain) traj.chain = std::make_shared<ChainReader>(source, system.inner);
    traj.chain->add(std::move(specs));
    // Added in the same order as the specs, so transforms() lists the objects in the order they
    // are applied.
    for (auto& o : objects) traj.transform_objects.push_back(std::move(o));
    // Reads of the old chunk size may have left a builder of another shape behind.
    traj.chunk_builder.reset();
}


void register_transforms(nb::module_& m) {
    transform_class<PySuperpose>(m, "PySuperposeTransform")
        .def(
            "__init__",
            [](PySuperpose* self, const PySelection& selection, const std::string& reference, bool mass, bool norotate) {
                // nanobind hands over raw storage, so the object is built in place. The spec comes
                // first in the braces and is evaluated first, so bad arguments throw before
                // anything is built. The names given to arguments() must match the nb::arg names
                // below, or the transform could not be rebuilt from them by keyword.
                new (self) PySuperpose{superpose_spec(selection, reference, mass, norotate),
                                       arguments("selection", selection, "reference", reference, "mass", mass,
                                                 "norotate", norotate)};
            },
            nb::arg("selection"), nb::arg("reference") = "topology", nb::arg("mass") = false,
            nb::arg("norotate") = false);
    transform_class<PyFixImageBonds>(m, "PyFixImageBondsTransform")
        .def(
            "__init__",
            [](PyFixImageBonds* self, const PySelection& selection) {
                new (self) PyFixImageBonds{image_spec<pl::FixImageBondsPlan>("PyFixImageBondsTransform", selection),
                                           arguments("selection", selection)};
            },
            nb::arg("selection"));
    transform_class<PyCenter>(m, "PyCenterTransform")
        .def(
            "__init__",
            [](PyCenter* self, const PySelection& selection, const std::string& mode,
               std::optional<std::array<double, 3>> point, bool mass_weighted) {
                // `point` is kept as given, so a missing one is stored as None and can be passed
                // back unchanged.
                new (self) PyCenter{center_spec(selection, mode, point, mass_weighted),
                                    arguments("selection", selection, "mode", mode, "point", point, "mass_weighted",
                                              mass_weighted)};
            },
            nb::arg("selection"), nb::arg("mode") = "box", nb::arg("point") = nb::none(),
            nb::arg("mass_weighted") = false);
    transform_class<PyImage>(m, "PyImageTransform")
        .def(
            "__init__",
            [](PyImage* self, const PySelection& selection) {
                new (self) PyImage{image_spec<pl::ImagePlan>("PyImageTransform", selection),
                                   arguments("selection", selection)};
            },
            nb::arg("selection"));
    transform_class<PyAutoImage>(m, "PyAutoImageTransform")
        .def(
            "__init__",
            [](PyAutoImage* self, const PySelection& selection) {
                new (self) PyAutoImage{image_spec<pl::AutoImagePlan>("PyAutoImageTransform", selection),
                                       arguments("selection", selection)};
            },
            nb::arg("selection"));
    transform_class<PyUnwrap>(m, "PyUnwrapTransform")
        .def(
            "__init__",
            [](PyUnwrap* self, const PySelection& selection) {
                new (self) PyUnwrap{unwrap_spec(selection), arguments("selection", selection)};
            },
            nb::arg("selection"));
    // These texts repeat the defaults of the nb::arg lists above and must be changed together with
    // them. The names are looked up in the module, so this has to run after all the classes are
    // registered.
    const std::pair<const char*, const char*> signatures[] = {
        {"PySuperposeTransform", "PySuperposeTransform(selection, reference=\"topology\", mass=False, norotate=False)"},
        {"PyFixImageBondsTransform", "PyFixImageBondsTransform(selection)"},
        {"PyCenterTransform", "PyCenterTransform(selection, mode=\"box\", point=None, mass_weighted=False)"},
        {"PyImageTransform", "PyImageTransform(selection)"},
        {"PyAutoImageTransform", "PyAutoImageTransform(selection)"},
        {"PyUnwrapTransform", "PyUnwrapTransform(selection)"},
    };
    for (const auto& [name, text] : signatures) set_constructor_signature(m.attr(name), text);
}

void register_trajectory_transforms(nb::class_<PyTrajectory>& cls) {
    cls.def("add_transforms", &add_transforms, nb::arg("transforms"), nb::arg("system"));
    cls.def("transforms", [](PyTrajectory& self) {
        // A new list each time, holding the caller's own objects; changing the list does not
        // change the chain.
        nb::list out;
        for (const auto& o : self.transform_objects) out.append(o);
        return out;
    });
    set_text_signature(cls, "add_transforms", "add_transforms($self, transforms, system)");
    set_text_signature(cls, "transforms", "transforms($self)");
}

}  // namespace quor_py
