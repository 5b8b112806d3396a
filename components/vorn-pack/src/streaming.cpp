/*
 * Reports the progress of a packing run as one JSON record per event. Each emit method returns at
 * once when the emitter is disabled; otherwise it fills an event struct and passes it to send,
 * which writes it through the NDJSON emitter. The record descriptions tie each struct's members to
 * their keys and decide how absent or non-finite values appear.
 */
#include "vorn_pack/streaming.hpp"

#include <string>
#include <vector>

namespace vorn_pack {

namespace {

namespace vc = vorn_common;

// Indexed by the numeric value of PackPhase, so the order here must follow the enum, and a new
// phase needs its name at the matching place.
constexpr const char* kPhaseNames[] = {"template_load", "core_placement", "movebad", "gencan", "relax"};

// The events' float fields: a NaN or infinite value is written as null.
using Float = vc::F32OrNullCodec;

// The events of a packing run, keys in byte order; an absent optional value is written as null.
struct PackStarted {
    // The event name is a default member value that the emit methods leave alone. Their designated
    // initialisers must list members in declaration order, so reordering these fields means
    // reordering the initialisers as well.
    std::string event = "pack_started";
    std::array<float, 3> box_origin{};
    std::array<float, 3> box_size{};
    std::optional<std::string> output_path;
    std::uint64_t total_molecules = 0;
};
// Both counts are optional because a phase may have no molecule total or no iteration limit to
// report; the keys are still written, with null.
struct PhaseStarted {
    std::string event = "phase_started";
    std::optional<std::uint64_t> max_iterations;
    std::string phase;
    std::optional<std::uint64_t> total_molecules;
};
// The objective value can come out as null in two ways: when the caller gives none, and when the
// number is NaN or infinite.
struct PhaseComplete {
    std::string event = "phase_complete";
    std::uint64_t elapsed_ms = 0;
    std::optional<float> final_obj_value;
    std::optional<std::uint64_t> iterations;
    std::string phase;
};
// Carries the outcome of a placement in successful, so a failed one is reported with the same
// record.
struct MoleculePlaced {
    std::string event = "molecule_placed";
    std::uint64_t molecule_index = 0;
    std::string molecule_name;
    double progress_pct = 0.0;
    bool successful = false;
    std::uint64_t total_molecules = 0;
};
// The objective and gradient figures go through the Float codec, so a diverged value becomes null
// and the line stays valid JSON.
struct GencanIteration {
    std::string event = "gencan_iteration";
    std::uint64_t elapsed_ms = 0;
    std::uint64_t eta_ms = 0;
    std::uint64_t iteration = 0;
    std::uint64_t max_iterations = 0;
    float obj_constraint = 0.0f;
    float obj_overlap = 0.0f;
    float obj_value = 0.0f;
    float pg_norm = 0.0f;
    float pg_sup = 0.0f;
    double progress_pct = 0.0;
};

// Every event record: keys written in byte order.
template <class R>
vc::RecordDescription<R> event_record(const char* name) {
    vc::RecordDescription<R> d;
    d.name = name;
    // Byte order is a property of the description, so the order in which fields are listed below
    // does not have to carry it.
    d.key_order = vc::KeyOrder::Bytes;
    return d;
}
// Keeps the key in the record when the optional is empty, so a reader finds the same set of keys
// in every event of a kind. The codec C handles the value when there is one.
template <class C, class R>
vc::RecordField<R> nulled(std::string key, std::optional<typename C::value_type> R::*member) {
    return vc::optional_field<C, R>(std::move(key), member, vc::WriteWhen::NullIfAbsent);
}

using FloatTriple = vc::FixedArrayCodec<Float, 3>;

// Each description must list every member that should reach the output: a field added to a struct
// alone is not written. Floats name the Float codec explicitly, while the double percentages use
// the default one.
VORN_RECORD_DESCRIPTION(event_record, PackStarted, vc::required_field<FloatTriple>("box_origin", &R::box_origin),
                        vc::required_field<FloatTriple>("box_size", &R::box_size), vc::required_field("event", &R::event),
                        nulled<vc::JsonCodec<std::string>>("output_path", &R::output_path),
                        vc::required_field("total_molecules", &R::total_molecules))
VORN_RECORD_DESCRIPTION(event_record, PhaseStarted, vc::required_field("event", &R::event),
                        nulled<vc::JsonCodec<std::uint64_t>>("max_iterations", &R::max_iterations),
                        vc::required_field("phase", &R::phase),
                        nulled<vc::JsonCodec<std::uint64_t>>("total_molecules", &R::total_molecules))
VORN_RECORD_DESCRIPTION(event_record, PhaseComplete, vc::required_field("elapsed_ms", &R::elapsed_ms),
                        vc::required_field("event", &R::event), nulled<Float>("final_obj_value", &R::final_obj_value),
                        nulled<vc::JsonCodec<std::uint64_t>>("iterations", &R::iterations), vc::required_field("phase", &R::phase))
VORN_RECORD_DESCRIPTION(event_record, MoleculePlaced, vc::required_field("event", &R::event),
                        vc::required_field("molecule_index", &R::molecule_index),
                        vc::required_field("molecule_name", &R::molecule_name),
                        vc::required_field("progress_pct", &R::progress_pct), vc::required_field("successful", &R::successful),
                        vc::required_field("total_molecules", &R::total_molecules))
VORN_RECORD_DESCRIPTION(event_record, GencanIteration, vc::required_field("elapsed_ms", &R::elapsed_ms),
                        vc::required_field("eta_ms", &R::eta_ms), vc::required_field("event", &R::event),
                        vc::required_field("iteration", &R::iteration), vc::required_field("max_iterations", &R::max_iterations),
                        vc::required_field<Float>("obj_constraint", &R::obj_constraint),
                        vc::required_field<Float>("obj_overlap", &R::obj_overlap),
                        vc::required_field<Float>("obj_value", &R::obj_value), vc::required_field<Float>("pg_norm", &R::pg_norm),
                        vc::required_field<Float>("pg_sup", &R::pg_sup), vc::required_field("progress_pct", &R::progress_pct))

double percent(std::uint64_t done, std::uint64_t total) {
    // A zero total gives 0 instead of dividing by zero; 3 of 8 gives 37.5. The result is not
    // capped, so done above total exceeds 100.
    return total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
}

// The lines' numbers keep the form a generic value's dump gives them.
template <class R>
void send(const vc::NdjsonEmitter& ndjson, const R& event) {
    ndjson.emit_record(event, vc::FloatText::Generic);
}

}  // namespace

// An absent output path is passed on as it is and written as null.
void StreamEmitter::emit_pack_started(const std::optional<std::string>& output_path, std::uint64_t total_molecules,
                                      const std::array<float, 3>& box_size,
                                      const std::array<float, 3>& box_origin) const {
    if (!enabled()) return;
    send(ndjson, PackStarted{.box_origin = box_origin, .box_size = box_size, .output_path = output_path, .total_molecules = total_molecules});
}

void StreamEmitter::emit_phase_started(std::optional<std::uint64_t> total_molecules,
                                       std::optional<std::uint64_t> max_iterations, PackPhase phase) const {
    if (!enabled()) return;
    // The two counts are both optional integers and easily swapped: the parameters take
    // total_molecules first, while the record lists max_iterations first. Naming the members keeps
    // each in its place.
    send(ndjson, PhaseStarted{.max_iterations = max_iterations, .phase = kPhaseNames[static_cast<int>(phase)], .total_molecules = total_molecules});
}

// The elapsed time is taken from the caller; no clock is kept here, so a started and a completed
// event are linked only by their phase name.
void StreamEmitter::emit_phase_complete(std::optional<std::uint64_t> iterations, std::optional<float> final_obj_value,
                                        std::uint64_t elapsed_ms, PackPhase phase) const {
    if (!enabled()) return;
    send(ndjson, PhaseComplete{.elapsed_ms = elapsed_ms, .final_obj_value = final_obj_value, .iterations = iterations,
                               .phase = kPhaseNames[static_cast<int>(phase)]});
}

// Progress is molecule_index over total_molecules, whether or not the placement succeeded. Index 5
// of 20 reports 25 percent, and index 0 reports 0.
void StreamEmitter::emit_molecule_placed(const std::string& molecule_name, std::uint64_t molecule_index,
                                         std::uint64_t total_molecules, bool successful) const {
    if (!enabled()) return;
    send(ndjson, MoleculePlaced{.molecule_index = molecule_index, .molecule_name = molecule_name,
                                .progress_pct = percent(molecule_index, total_molecules), .successful = successful,
                                .total_molecules = total_molecules});
}

void StreamEmitter::emit_gencan_iteration(std::uint64_t iteration, std::uint64_t max_iterations,
                                          std::uint64_t elapsed_ms, float obj_value, float obj_overlap,
                                          float obj_constraint, float pg_sup, float pg_norm) const {
    if (!enabled()) return;
    // The estimate stays 0 until there is both a finished iteration and some measured time, which
    // also keeps the division below away from zero.
    std::uint64_t eta = 0;
    if (iteration != 0 && elapsed_ms != 0) {
        // Assumes that iterations cost the same on average. After 2000 ms at iteration 50 of 200
        // the whole run is projected at 8000 ms, leaving 6000. Multiplying first keeps the
        // precision that an integer division would drop.
        const std::uint64_t projected = elapsed_ms * max_iterations / iteration;
        // The values are unsigned, so at or past the last iteration a plain subtraction could wrap
        // to a huge number; the estimate is 0 there.
        eta = projected > elapsed_ms ? projected - elapsed_ms : 0;
    }
    send(ndjson, GencanIteration{.elapsed_ms = elapsed_ms, .eta_ms = eta, .iteration = iteration, .max_iterations = max_iterations,
                                 .obj_constraint = obj_constraint, .obj_overlap = obj_overlap, .obj_value = obj_value,
                                 .pg_norm = pg_norm, .pg_sup = pg_sup, .progress_pct = percent(iteration, max_iterations)});
}

}  // namespace vorn_pack
