/*
 * Builds fitting candidates and evaluation records from raw parameter vectors, and maps them,
 * together with the status and report types, to and from JSON. Normalising against the bounds
 * comes first: both the candidate and the record builders go through the same clamping helper, so
 * their normalised values agree. The adapter turns a plain parameter vector into a named candidate
 * before handing it to the evaluator it wraps. For JSON, plain structs are described field by
 * field, while the status has a hand-written codec because its shape depends on its kind.
 */
#include "vorn_cg/fitting/types.hpp"

#include "vorn_common/record_policies.hpp"

#include <algorithm>
#include <cmath>

#include "quor_core/cancel.hpp"

namespace vorn_cg::optimize {

using vorn_common::JsonReader;
using vorn_common::OrderedJson;
using vorn_common::RecordDescription;
using vorn_common::SchemaGenerator;

// Maps a value to its place between the bounds, clamped to 0..1. With bounds 2 to 6, a value of 3
// gives (3 - 2) / 4 = 0.25, and 7 gives 1.25, which is cut to 1.
double normalize_parameter(double value, const ParameterBound& bound) {
    double span = bound.max - bound.min;
    // Written as a negated comparison so that a NaN span is replaced too, along with zero, tiny
    // and reversed ones. This keeps the division below away from zero: with min and max both 5, a
    // value of 5 gives 0 and a value of 6 gives 1.
    if (!(span > 1e-12)) span = 1e-12;
    const double t = (value - bound.min) / span;
    if (t < 0.0) return 0.0;
    if (t > 1.0) return 1.0;
    return t;  // NaN passes through
}

std::vector<double> normalize_parameters(std::span<const double> values, std::span<const ParameterBound> bounds) {
    // The shorter input sets the length, so neither span is read past its end; surplus values or
    // bounds are dropped without an error.
    const std::size_t n = std::min(values.size(), bounds.size());
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = normalize_parameter(values[i], bounds[i]);
    return out;
}

// The raw parameters are copied whole, but the normalised and named lists stop at the shorter of
// parameters and bounds. Three parameters with two bounds give three raw values and two named
// entries, so the lists must not be assumed to have equal lengths.
OptimizationCandidate OptimizationCandidate::from_parameters(std::span<const double> parameters,
                                                             std::span<const ParameterBound> bounds) {
    OptimizationCandidate c;
    c.parameters.assign(parameters.begin(), parameters.end());
    c.normalized_parameters = normalize_parameters(parameters, bounds);
    c.named_parameters.reserve(c.normalized_parameters.size());
    // The loop runs over the normalised list, whose length exceeds neither input, which is what
    // makes indexing both parameters and bounds valid here.
    for (std::size_t i = 0; i < c.normalized_parameters.size(); ++i)
        c.named_parameters.push_back({bounds[i].name, parameters[i], c.normalized_parameters[i], bounds[i].min, bounds[i].max});
    return c;
}

// These strings are the stored form of each kind: the writer, the tag reader and the schema all
// take them from here, so changing one changes all three and stops older documents from being
// read.
const char* EvaluationStatus::json_name(Kind k) {
    switch (k) {
    case Kind::Completed: return "completed";
    case Kind::FailedSimulation: return "failed_simulation";
    case Kind::FailedExtraction: return "failed_extraction";
    case Kind::TimedOut: return "timed_out";
    case Kind::InvalidParameters: return "invalid_parameters";
    }
    // Reached only when the enum holds a value outside the listed kinds.
    return "completed";
}

// The objective is stored twice, as the field and as the metric "objective", so code that looks
// only at the metrics finds it as well.
ObjectiveEvaluation ObjectiveEvaluation::completed(double objective) {
    ObjectiveEvaluation e;
    e.objective = objective;
    e.metrics.emplace("objective", objective);
    return e;
}

// Bundles a finished evaluation with its seed and phase. The status is not assigned, so it keeps
// the default of the type, and the acquisition and prediction fields are likewise left alone.
EvaluationRecord EvaluationRecord::completed(std::uint64_t id, std::vector<double> parameters,
                                             std::span<const ParameterBound> bounds, std::uint64_t seed, double objective,
                                             const std::string& phase) {
    EvaluationRecord r;
    r.id = id;
    // Has to come before the move on the next line, since the moved-from vector would no longer
    // supply the values to normalise.
    r.normalized_parameters = normalize_parameters(parameters, bounds);
    r.parameters = std::move(parameters);
    r.objective = objective;
    r.metrics.emplace("objective", objective);
    r.seed = seed;
    r.phase = phase;
    return r;
}

// Evaluates one candidate after another, so result i belongs to candidate i. An exception from any
// evaluation leaves the function and the results gathered so far are lost with it.
std::vector<ObjectiveEvaluation> ObjectiveEvaluator::evaluate_batch(const std::vector<std::vector<double>>& candidates) {
    std::vector<ObjectiveEvaluation> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates) {
        // Polled before each candidate, so a stop request is noticed between evaluations and not
        // only after the whole batch.
        quor_core::poll_cancel();
        out.push_back(evaluate(c));
    }
    return out;
}

std::vector<ObjectiveEvaluation> NamedObjectiveEvaluator::evaluate_candidate_batch(
    const std::vector<OptimizationCandidate>& candidates) {
    std::vector<ObjectiveEvaluation> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates) {
        quor_core::poll_cancel();
        out.push_back(evaluate_candidate(c));
    }
    return out;
}

// The evaluator is dereferenced without a check, so the adapter needs a non-null one. The bounds
// it holds supply the names and the normalisation.
ObjectiveEvaluation NamedObjectiveEvaluatorAdapter::evaluate(std::span<const double> parameters) {
    return evaluator_->evaluate_candidate(OptimizationCandidate::from_parameters(parameters, bounds_));
}

std::vector<ObjectiveEvaluation> NamedObjectiveEvaluatorAdapter::evaluate_batch(
    const std::vector<std::vector<double>>& candidates) {
    std::vector<OptimizationCandidate> named;
    named.reserve(candidates.size());
    for (const auto& c : candidates) named.push_back(OptimizationCandidate::from_parameters(c, bounds_));
    // The whole batch is passed on in one call instead of going through evaluate one by one, which
    // leaves the wrapped evaluator in charge of how a batch is run.
    return evaluator_->evaluate_candidate_batch(named);
}

// ---------------------------------------------------------------------------------------------
// JSON

namespace {

using F64 = vorn_common::NullWrittenF64Codec;
using F64List = vorn_common::ListCodec<F64>;
using Metrics = vorn_common::MapCodec<F64>;

// The position in this table is the numeric index accepted by read_tag, so reordering changes what
// stored numbers mean. A new kind must be added here, in json_name and in the upper limit that
// read_tag checks.
constexpr EvaluationStatus::Kind kKinds[] = {
    EvaluationStatus::Kind::Completed, EvaluationStatus::Kind::FailedSimulation, EvaluationStatus::Kind::FailedExtraction,
    EvaluationStatus::Kind::TimedOut, EvaluationStatus::Kind::InvalidParameters};

std::vector<std::string> status_names() {
    std::vector<std::string> out;
    for (auto k : kKinds) out.emplace_back(EvaluationStatus::json_name(k));
    return out;
}

EvaluationStatus::Kind kind_from_name(JsonReader& r, const std::string& name) {
    for (auto k : kKinds)
        if (name == EvaluationStatus::json_name(k)) return k;
    // No return follows, so this relies on fail not coming back. The message lists the accepted
    // names in table order.
    r.fail("unknown variant `" + name + "`, expected " + vorn_common::backquoted_list(status_names()));
}

// Reads the kind as a name or, when indexes are accepted, as a number: 3 gives TimedOut. Without
// accept_index a number goes to the string read below like any other token.
EvaluationStatus::Kind read_tag(JsonReader& r, bool accept_index) {
    if (accept_index && r.peek() == JsonReader::Next::Number) {
        const auto n = r.read_number("variant identifier");
        // Negative and fractional numbers are refused here, so the unsigned member read next is
        // the one that holds the value.
        if (n.kind != vorn_common::JsonNumber::Kind::Unsigned) r.fail("invalid type: " + r.describe(n) + ", expected variant identifier");
        // Must precede the table lookup: 4 is the last valid index, and 5 would read past the end.
        if (n.u > 4) r.fail("invalid value: integer `" + std::to_string(n.u) + "`, expected variant index 0 <= i < 5");
        return kKinds[n.u];
    }
    return kind_from_name(r, r.read_string("variant identifier"));
}

// A (name, value) pair as a two-element array.
struct NamedValueCodec {
    using value_type = std::pair<std::string, double>;
    // Expects exactly the form ["name", 1.5]. The two length checks are separate so that the error
    // can say how many elements were present.
    static value_type read(JsonReader& r) {
        value_type out;
        r.begin_array();
        if (!r.next_element()) r.fail("invalid length 0, expected a tuple of size 2");
        out.first = r.read_string("a string");
        if (!r.next_element()) r.fail("invalid length 1, expected a tuple of size 2");
        out.second = F64::read(r);
        r.end_array_exact();
        return out;
    }
    static OrderedJson write(const value_type& v) { return OrderedJson::array({v.first, F64::write(v.second)}); }
    template <class W>
    static void emit(W& w, const value_type& v) {
        w.begin_array();
        w.element();
        w.string(v.first);
        w.element();
        F64::emit(w, v.second);
        w.end_array();
    }
    static OrderedJson schema(SchemaGenerator& g) {
        return {{"type", "array"},
                {"items", OrderedJson::array({OrderedJson{{"type", "string"}}, F64::schema(g)})},
                {"minItems", 2},
                {"maxItems", 2}};
    }
};

}  // namespace

// Accepts two shapes: an array with the tag first, such as ["timed_out"], or an object with a
// "status" key. In both, has_reason decides whether a reason must be there.
template <bool AcceptIndex>
EvaluationStatus EvaluationStatusCodecT<AcceptIndex>::read(JsonReader& r) {
    using Kind = EvaluationStatus::Kind;
    const auto next = r.peek();
    if (next == JsonReader::Next::Array) {
        r.begin_array();
        if (!r.next_element()) r.fail("invalid length 0, expected tuple variant");
        // The index is pushed around the tag read, so an error raised inside it can be tied to
        // element 0; each push needs its matching pop once the element is read.
        r.push(std::size_t{0});
        const Kind kind = read_tag(r, AcceptIndex);
        r.pop();
        EvaluationStatus out{kind, {}};
        // The kind fixes the exact array length: tag and reason, or the tag alone.
        const std::size_t want = EvaluationStatus::has_reason(kind) ? 2 : 1;
        if (want == 2) {
            if (!r.next_element()) r.fail("invalid length 1, expected an array of length 2");
            r.push(std::size_t{1});
            out.reason = r.read_string("a string");
            r.pop();
        }
        // One element beyond the wanted length is enough to fail. For a kind with a reason, a
        // third element is reported as length 3 where 2 was expected.
        if (r.next_element()) r.fail("invalid length " + std::to_string(want + 1) + ", expected an array of length " + std::to_string(want));
        return out;
    }
    if (next != JsonReader::Next::Object) r.fail_invalid_type("internally tagged enum EvaluationStatus");
    r.begin_object();
    std::optional<Kind> kind;
    // Keys may arrive in any order, so "reason" can come before "status". A list is kept instead
    // of one value so that repeats can be detected later.
    std::vector<nlohmann::json> reasons;  // held back until the tag is known
    std::string key;
    while (r.next_key(key)) {
        if (key == "status") {
            // A repeated tag fails at once, whereas a repeated reason is judged only after the
            // loop, when the kind is known.
            if (kind) r.fail_at_key("duplicate field `status`");
            r.push_key("status");
            kind = read_tag(r, AcceptIndex);
            r.pop();
        } else if (key == "reason") {
            r.push_key("reason");
            reasons.push_back(r.read_value());
            r.pop();
        } else {
            r.skip_value();
        }
    }
    if (!kind) r.fail("missing field `status`");
    EvaluationStatus out{*kind, {}};
    // For kinds without a reason, whatever was collected is ignored, even if repeated or not a
    // string. For the others there must be exactly one, and it must be a string.
    if (EvaluationStatus::has_reason(*kind)) {
        if (reasons.empty()) r.fail("missing field `reason`");
        if (reasons.size() > 1) r.fail("duplicate field `reason`");
        if (!reasons.front().is_string())
            r.fail("invalid type: " + vorn_common::describe_json_value(reasons.front()) + ", expected a string");
        out.reason = reasons.front().get<std::string>();
    }
    return out;
}

// Writes the object form only, though read also takes arrays. The reason appears only for kinds
// that carry one, so text left in the field for another kind is not written.
template <bool AcceptIndex>
OrderedJson EvaluationStatusCodecT<AcceptIndex>::write(const EvaluationStatus& v) {
    OrderedJson out = OrderedJson::object();
    out["status"] = EvaluationStatus::json_name(v.kind);
    if (EvaluationStatus::has_reason(v.kind)) out["reason"] = vorn_common::JsonCodec<std::string>::write(v.reason);
    return out;
}

template <bool AcceptIndex>
OrderedJson EvaluationStatusCodecT<AcceptIndex>::schema(SchemaGenerator& g) {
    // Describes the object form as one alternative per kind, each allowing a single status name.
    // This lets "reason" be required exactly where read demands it; the array and index forms are
    // not described.
    return g.reference("EvaluationStatus", [](SchemaGenerator&) {
        OrderedJson variants = OrderedJson::array();
        for (auto k : kKinds) {
            OrderedJson properties{{"status", {{"type", "string"}, {"enum", {EvaluationStatus::json_name(k)}}}}};
            OrderedJson required = OrderedJson::array({"status"});
            if (EvaluationStatus::has_reason(k)) {
                properties["reason"] = {{"type", "string"}};
                required = OrderedJson::array({"reason", "status"});
            }
            variants.push_back({{"type", "object"}, {"properties", properties}, {"required", required}});
        }
        return OrderedJson{{"oneOf", variants}};
    });
}

// The template members are defined in this source file, so both variants are instantiated here for
// other source files to link against.
template struct EvaluationStatusCodecT<false>;
template struct EvaluationStatusCodecT<true>;

// The descriptions from here on tie each JSON key to a struct member, and the quoted keys are the
// document format, so renaming a member need not change a key. In EvaluationRecord the objective
// is optional yet asks for null when absent, unlike the other optional fields.
VORN_RECORD_DESCRIPTION(vorn_common::plain_record, ParameterBound,
            vorn_common::required_field("name", &R::name), vorn_common::required_field<F64>("min", &R::min),
            vorn_common::required_field<F64>("max", &R::max))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, NamedParameter,
            vorn_common::required_field("name", &R::name), vorn_common::required_field<F64>("value", &R::value),
            vorn_common::required_field<F64>("normalized_value", &R::normalized_value),
            vorn_common::required_field<F64>("min", &R::min), vorn_common::required_field<F64>("max", &R::max))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, OptimizationCandidate,
            vorn_common::required_field<F64List>("parameters", &R::parameters),
            vorn_common::required_field<F64List>("normalized_parameters", &R::normalized_parameters),
            vorn_common::required_field("named_parameters", &R::named_parameters))

VORN_RECORD_DESCRIPTION(vorn_common::counted_array_record, EvaluationRecord,
            vorn_common::required_field<vorn_common::UsizeCodec>("id", &R::id),
            vorn_common::required_field<F64List>("parameters", &R::parameters),
            vorn_common::required_field<F64List>("normalized_parameters", &R::normalized_parameters),
            vorn_common::optional_field<F64>("objective", &R::objective, vorn_common::WriteWhen::NullIfAbsent),
            vorn_common::required_field<Metrics>("metrics", &R::metrics), vorn_common::required_field("status", &R::status),
            vorn_common::required_field("seed", &R::seed), vorn_common::optional_field("phase", &R::phase),
            vorn_common::optional_field<F64>("acquisition_value", &R::acquisition_value),
            vorn_common::optional_field<F64>("predicted_mean", &R::predicted_mean),
            vorn_common::optional_field<F64>("predicted_sigma", &R::predicted_sigma))

VORN_RECORD_DESCRIPTION(vorn_common::plain_record, OptimizationReport,
            vorn_common::required_field("status", &R::status), vorn_common::required_field("method", &R::method),
            vorn_common::required_field("objective", &R::objective), vorn_common::required_field<F64>("objective_value", &R::objective_value),
            vorn_common::required_field("converged", &R::converged), vorn_common::required_field("bounds", &R::bounds),
            vorn_common::required_field<vorn_common::ListCodec<NamedValueCodec>>("best_parameters", &R::best_parameters),
            vorn_common::required_field("evaluations", &R::evaluations), vorn_common::required_field("message", &R::message))

std::string evaluation_record_json(const EvaluationRecord& record) {
    return vorn_common::write_json_text(record, true, vorn_common::FloatText::Shortest);
}

std::string optimization_report_json(const OptimizationReport& report) {
    return vorn_common::write_json_text(report, true, vorn_common::FloatText::Shortest);
}

nlohmann::json optimization_report_value(const OptimizationReport& report) {
    // Gives the report as a JSON tree for callers that want to work on it further, where the
    // function above gives finished text.
    return vorn_common::write_json_tree(report);
}

std::string optimization_candidate_json(const OptimizationCandidate& candidate) {
    return vorn_common::write_json_text(candidate, true, vorn_common::FloatText::Shortest);
}

EvaluationRecord read_evaluation_record(std::string_view text) {
    // Goes through the same EvaluationRecord description as the writer, so a change to a key
    // affects reading and writing together.
    return vorn_common::read_json_document<EvaluationRecord>(text, vorn_common::kValueFaultsNamePath);
}

OrderedJson optimization_report_schema(SchemaGenerator& g) { return vorn_common::JsonCodec<OptimizationReport>::schema(g); }

}  // namespace vorn_cg::optimize
