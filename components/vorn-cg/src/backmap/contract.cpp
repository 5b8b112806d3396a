// The backmap tool's contract: request and result records, request validation, schemas,
// capabilities, the quality gates and the unwrapping of bead molecules.

#include "vorn_cg/backmap/contract.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_io/reader.hpp"
#include "vorn_cg/trajectory/mapping.hpp"
#include "vorn_common/files.hpp"
#include "vorn_common/record.hpp"
#include "vorn_common/record_policies.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <numeric>

namespace vorn_cg::backmap_contract {

namespace vc = vorn_common;
using backmap::BackmapPlan;

namespace {

using Point = vc::FixedArrayCodec<vc::JsonCodec<double>, 3, vc::ArrayExcess::Trailing>;
using FrameList = vc::ListCodec<vc::ListCodec<Point>>;
using Box = vc::FixedArrayCodec<Point, 3, vc::ArrayExcess::Trailing>;
using Text = vc::JsonCodec<std::string>;

// Returns a callable that builds a fresh R on each call and reads one member from it. The defaults
// in the record descriptions below therefore come from the structs' own initial values: change a
// default in the struct and the reader follows.
template <class R, class T>
std::function<T()> initial(T R::*member) {
    return [member] { return R{}.*member; };
}

// The comparison alone turns NaN away, but positive infinity would pass it, so isfinite is needed
// too. Zero is allowed.
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// Names are compared exactly, so "PDB" is refused where "pdb" is accepted. The minimization
// handoff is no format: it has its own flag in the output record.
const char* const kFormats[] = {"pdb", "gro", "xtc", "dcd", "json"};

}  // namespace

// A request that leaves on_violation out gets the strict policy, under which a failed gate throws
// instead of adding a warning.
std::string default_violation_policy() { return "error"; }

// The contract's records, all readable from the array form: requests refuse unknown keys and show
// "default": null for their optional members (request records); outputs skip unknown keys (array
// records).
VORN_RECORD_DESCRIPTION(vc::request_record, BackmapQuality,
            vc::defaulted_field("max_bead_error", &R::max_bead_error, initial(&R::max_bead_error)),
            vc::defaulted_field("max_link_bond_error", &R::max_link_bond_error, initial(&R::max_link_bond_error)),
            vc::defaulted_field("max_internal_bond_error", &R::max_internal_bond_error, initial(&R::max_internal_bond_error)),
            vc::defaulted_field<vc::UsizeCodec, R>("max_chirality_inversions", &R::max_chirality_inversions, initial(&R::max_chirality_inversions)),
            vc::defaulted_field<vc::UsizeCodec, R>("max_steric_clashes", &R::max_steric_clashes, initial(&R::max_steric_clashes)),
            vc::defaulted_field("on_violation", &R::on_violation, default_violation_policy))

VORN_RECORD_DESCRIPTION(vc::request_record, BackmapOutput,
            vc::optional_field<Text, R>("out_dir", &R::out_dir, vc::WriteWhen::NullIfAbsent),
            vc::optional_field<Text, R>("prefix", &R::prefix, vc::WriteWhen::NullIfAbsent),
            vc::defaulted_field("formats", &R::formats, initial(&R::formats)),
            vc::defaulted_field("minimization_handoff", &R::minimization_handoff, initial(&R::minimization_handoff)))

VORN_RECORD_DESCRIPTION(vc::request_record, BackmapRequest,
            vc::required_field("schema_version", &R::schema_version),
            vc::optional_field<Text, R>("plan_path", &R::plan_path, vc::WriteWhen::NullIfAbsent),
            vc::optional_field<vc::JsonCodec<BackmapArtifact>, R>("plan", &R::plan, vc::WriteWhen::NullIfAbsent),
            vc::defaulted_field<FrameList, R>("frames", &R::frames, initial(&R::frames)),
            vc::optional_field<Text, R>("trajectory_path", &R::trajectory_path, vc::WriteWhen::NullIfAbsent),
            vc::optional_field<Text, R>("trajectory_format", &R::trajectory_format, vc::WriteWhen::NullIfAbsent),
            vc::optional_field<vc::UsizeCodec, R>("chunk_frames", &R::chunk_frames, vc::WriteWhen::NullIfAbsent),
            vc::defaulted_field("include_coordinates", &R::include_coordinates, initial(&R::include_coordinates)),
            vc::optional_field<Box, R>("box_vectors", &R::box_vectors, vc::WriteWhen::NullIfAbsent),
            vc::defaulted_field("make_whole", &R::make_whole, initial(&R::make_whole)),
            vc::defaulted_field("quality", &R::quality, initial(&R::quality)),
            vc::defaulted_field("output", &R::output, initial(&R::output)))

VORN_RECORD_DESCRIPTION(vc::array_record, BackmapArtifactRecord,
            vc::required_field("kind", &R::kind), vc::required_field("path", &R::path))

VORN_RECORD_DESCRIPTION(vc::array_record, BackmapResult,
            vc::required_field("schema_version", &R::schema_version), vc::required_field("status", &R::status),
            vc::required_field<vc::UsizeCodec, R>("frame_count", &R::frame_count),
            vc::required_field<vc::UsizeCodec, R>("atom_count", &R::atom_count), vc::required_field("atom_metadata", &R::atom_metadata),
            vc::required_field("diagnostics", &R::diagnostics), vc::required_field<FrameList, R>("coordinates", &R::coordinates),
            vc::required_field("artifacts", &R::artifacts), vc::required_field("warnings", &R::warnings))

namespace {

// A box whose three vectors are finite, non-zero and span a positive volume (a right-handed cell).
bool possible_box(const std::array<Vec3, 3>& box) {
    for (const Vec3& v : box) {
        // Finiteness comes first because an infinite component can survive the volume test: the
        // lengths (inf, 1, 1) along the axes give an infinite volume, which is greater than zero.
        for (const double x : v)
            if (!std::isfinite(x)) return false;
        if (v[0] * v[0] + v[1] * v[1] + v[2] * v[2] <= 0.0) return false;
    }
    const Vec3 &a = box[0], &b = box[1], &c = box[2];
    // The triple product a · (b × c), whose sign tells the handedness. A cube of side 10 gives
    // 1000; the same cube with its first two vectors swapped gives -1000 and is refused, and three
    // vectors in one plane give 0.
    const double volume = a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
    return volume > 0.0;
}

// Tests permission only, at this moment. The file can still vanish or prove malformed later, so
// the code that reads it keeps its own error handling. The field name leads the message so that
// the caller knows which path to correct.
void check_readable(const char* field, const std::string& path) {
    if (::access(path.c_str(), R_OK) != 0)
        throw CgError(std::string(field) + ": " + path + ": " + std::strerror(errno));
}

using vc::agent::FieldRule;

// Pointers into the request's JSON, where * stands for each element of an array. "/plan/plan" is
// no slip: the first is the request's member, the second the plan inside that artifact. A plan
// file holds the artifact alone, so load_request_plan checks it with the prefix "/plan" and the
// same rows apply to both.
constexpr vc::agent::RuledField kRuledFields[] = {
    {"/plan_path", FieldRule::Path},
    {"/trajectory_path", FieldRule::Path},
    {"/output/out_dir", FieldRule::Path},
    {"/output/prefix", FieldRule::FileName},
    // The names an inline plan (or the plan file) gives its atoms and residues are written into
    // the columns of the GRO and PDB files; a template's name is the residue name, in its first
    // five characters, where the plan gives none.
    {"/plan/plan/templates/*/name", FieldRule::InputText},
    {"/plan/plan/templates/*/atom_names/*", FieldRule::StructureName, 5},
    {"/plan/plan/templates/*/residue_names/*", FieldRule::StructureName, 5},
    // A chain and an element may be empty; a chain takes the PDB's one column, an element its two.
    {"/plan/plan/templates/*/chains/*", FieldRule::StructureName, 1},
    {"/plan/plan/templates/*/elements/*", FieldRule::StructureName, 2},
    {"/plan/schema_version", FieldRule::Text},
    {"/schema_version", FieldRule::Text},
    {"/trajectory_format", FieldRule::Text},
    {"/quality/on_violation", FieldRule::Text},
    {"/output/formats/*", FieldRule::Text},
};

}  // namespace

// The span views a constant table that lives as long as the program, so callers may keep it.
std::span<const vc::agent::RuledField> ruled_fields() { return kRuledFields; }

// Only turns text into a record. Nothing about versions, ranges or files has been checked on what
// it returns; read_valid_request does the whole sequence.
BackmapRequest read_request(std::string_view text) { return vc::read_json_document<BackmapRequest>(text); }

// Stops at the first problem, so the order of the checks decides which message a request with
// several faults gets. It neither loads the plan nor compares bead counts; that is left to
// check_plan_for_request and open_request_trajectory.
void validate_request(const BackmapRequest& request) {
    // The version is compared first so that a request written for another schema is told so,
    // rather than being faulted for one of its fields.
    if (request.schema_version != kRequestSchemaVersion)
        throw CgError("schema_version must be " + std::string(kRequestSchemaVersion));
    // The prefix names files written under output.out_dir; the paths name the files they spell.
    if (const auto faults = vc::agent::ruled_field_problems(vc::write_generic(request), kRuledFields); !faults.empty())
        throw CgError(faults.front().message);
    // Equal flags mean both were given or neither was, and both cases are refused.
    // load_request_plan relies on this when it dereferences plan_path.
    if (request.plan.has_value() == request.plan_path.has_value()) throw CgError("provide exactly one of plan or plan_path");
    // An empty frames list counts as not given. With frames and a path the test reads false ==
    // false, with neither it reads true == true, and both throw; just one of the two makes the
    // sides differ.
    if (request.frames.empty() == !request.trajectory_path.has_value())
        throw CgError("provide exactly one of non-empty frames or trajectory_path");
    const BackmapQuality& q = request.quality;
    // A NaN limit must not get through: enforce_quality asks whether the measured error is greater
    // than the limit, which is false for NaN, so the gate would never fail.
    if (!finite_non_negative(q.max_bead_error)) throw CgError("quality.max_bead_error must be finite and non-negative");
    if (!finite_non_negative(q.max_link_bond_error)) throw CgError("quality.max_link_bond_error must be finite and non-negative");
    if (!finite_non_negative(q.max_internal_bond_error))
        throw CgError("quality.max_internal_bond_error must be finite and non-negative");
    // enforce_quality treats whatever is not "error" as a warning, so a misspelt policy accepted
    // here would quietly weaken the gates.
    if (q.on_violation != "error" && q.on_violation != "warn") throw CgError("quality.on_violation must be error or warn");
    // An empty list passes, since there is no name to refuse.
    for (const std::string& format : request.output.formats)
        if (std::find(std::begin(kFormats), std::end(kFormats), format) == std::end(kFormats))
            throw CgError("unsupported output format " + format);
    // A box is checked whenever it is given, whether or not make_whole is set. The opposite case,
    // make_whole without a box, is refused by make_whole_cg.
    if (request.box_vectors && !possible_box(*request.box_vectors))
        throw CgError("box_vectors must be finite, non-zero vectors spanning a positive volume");
    // The named files must be there to be read (without opening them: reading is the run's).
    if (request.plan_path) check_readable("plan_path", *request.plan_path);
    if (request.trajectory_path) check_readable("trajectory_path", *request.trajectory_path);
}

// Hands the caller a plan of its own and leaves the request untouched. One of plan and plan_path
// must be set, as validate_request ensures; with neither, the dereference below would be undefined
// behaviour.
BackmapPlan load_request_plan(const BackmapRequest& request) {
    if (!request.plan) {
        // The text is kept outside the try blocks because it is used twice: once to build the plan
        // and once for the field rules, which look at the JSON as it was written.
        std::string text;
        try {
            text = vc::read_input_file(*request.plan_path);
        } catch (const vc::FileError& e) {
            throw CgError(e.what());
        }
        BackmapPlan plan;
        try {
            // Whatever standard exception parsing raises becomes a CgError carrying the path,
            // because validate_request_json turns only CgError into a report.
            plan = BackmapArtifact::from_json(text).plan;
        } catch (const std::exception& e) {
            throw CgError(*request.plan_path + ": " + e.what());
        }
        // A plan read from its file obeys the rules an inline plan does, named as it would be inline.
        if (const auto faults = vc::agent::ruled_field_problems_in_text(text, kRuledFields, "/plan"); !faults.empty())
            throw CgError("plan_path: " + *request.plan_path + ": " + faults.front().message);
        return plan;
    }
    // An inline plan was already parsed with the request, so what remains is to compare its
    // version before a clone is handed out.
    if (request.plan->schema_version != backmap::kPlanSchemaVersion) throw CgError("unsupported inline backmap plan schema");
    return request.plan->plan.clone();
}

// The highest bead index plus one, not the number of sites: sites that target beads 0, 1 and 4
// require 5 beads, and two sites on the same bead add nothing. A plan without sites gives 0.
std::size_t plan_bead_count(const BackmapPlan& plan) {
    std::size_t required = 0;
    for (const auto& tpl : plan.templates)
        for (const auto& site : tpl.bead_sites) required = std::max<std::size_t>(required, site.target_bead_index + 1);
    return required;
}

void check_plan_for_request(const BackmapRequest& request, const BackmapPlan& plan) {
    const std::string where = request.plan_path ? "plan_path: " + *request.plan_path : std::string("plan");
    // Refused before the count is used: without templates the required number would be 0, and the
    // error would then speak of bead counts instead of the real cause.
    if (plan.templates.empty()) throw CgError(where + ": the backmap plan has no residue templates, so nothing can be rebuilt");
    const std::size_t required = plan_bead_count(plan);
    // The match must be exact, so surplus beads are refused as well as missing ones. For a
    // trajectory request the list is empty and this loop does nothing; open_request_trajectory
    // makes the same comparison on the reader.
    for (std::size_t i = 0; i < request.frames.size(); ++i)
        if (request.frames[i].size() != required)
            throw CgError("frames[" + std::to_string(i) + "] has " + std::to_string(request.frames[i].size()) +
                          " beads but backmap plan requires " + std::to_string(required));
}

// Needs trajectory_path to be set. The reader it returns belongs to the caller and has had no
// frame read by this function, only its bead count compared.
std::unique_ptr<quor_io::TrajReader> open_request_trajectory(const BackmapRequest& request, const BackmapPlan& plan) {
    const std::string& path = *request.trajectory_path;
    std::unique_ptr<quor_io::TrajReader> reader;
    try {
        reader = open_reader(path, request.trajectory_format, std::nullopt);
    } catch (const CgError& e) {
        const std::string message = e.what();
        // The path is put in front only when the message lacks it, so it appears once. The bare
        // throw passes on the original exception.
        if (message.find(path) != std::string::npos) throw;
        throw CgError(path + ": " + message);
    }
    const std::size_t required = plan_bead_count(plan);
    if (reader->n_atoms() != required)
        throw CgError("trajectory has " + std::to_string(reader->n_atoms()) + " beads but backmap plan requires " +
                      std::to_string(required));
    return reader;
}

// Frame and bead are counted from zero, and the frame is its place in the whole trajectory, not in
// a chunk. An absent path is shown as an empty one instead of failing.
std::string non_finite_bead_message(const BackmapRequest& request, std::size_t frame, std::size_t bead) {
    return "trajectory_path: " + vc::shown_path(request.trajectory_path.value_or("")) + ": frame " + std::to_string(frame) +
           " bead " + std::to_string(bead) + " is not a finite number";
}

// Reads the trajectory from start to end but holds only one chunk of at most 64 frames at a time,
// so memory does not grow with its length. The reader is opened here and dropped at the end,
// leaving a later run to open its own.
void check_trajectory_beads(const BackmapRequest& request, const BackmapPlan& plan) {
    const std::unique_ptr<quor_io::TrajReader> reader = open_request_trajectory(request, plan);
    const std::size_t required = plan_bead_count(plan);
    constexpr std::size_t chunk = 64;
    quor_core::FrameChunkBuilder builder(required, chunk);
    // Runs on across chunks while k starts again in each: after a full first chunk, the next frame
    // has k = 0 and g = 64, and g is what the message reports.
    std::size_t g = 0;
    try {
        // A count of 0 ends the loop, so a trajectory without frames passes this check.
        while (reader->read_chunk(chunk, builder) != 0) {
            // Polled once per chunk, so a long check can be cancelled without the cost of asking
            // at every frame.
            quor_core::poll_cancel();
            const quor_core::FrameChunk frames = builder.finish_take();
            for (std::size_t k = 0; k < frames.n_frames; ++k, ++g) {
                const auto rows = frames.frame(k);
                for (std::size_t b = 0; b < required; ++b)
                    if (!std::isfinite(rows[b][0]) || !std::isfinite(rows[b][1]) || !std::isfinite(rows[b][2]))
                        throw CgError(non_finite_bead_message(request, g, b));
            }
            // finish_take has taken the collected frames out of the builder, so it is set up again
            // with the same bead count and capacity before the next read.
            builder.reset(required, chunk);
        }
    } catch (const CgError&) {
        // These messages are already complete, and the bead message names the path itself; falling
        // into the general handler would put the path in front a second time.
        throw;
    } catch (const std::exception& e) {
        throw CgError("trajectory_path: " + vc::shown_path(*request.trajectory_path) + ": " + e.what());
    }
}

// The steps run from cheap to costly, and each relies on those before it: the plan is loaded only
// once the request is known to name exactly one. The plan pointer may be null; when given, it is
// filled only after every check has passed, which spares the caller a second load.
BackmapRequest read_valid_request(std::string_view text, std::optional<BackmapPlan>* plan) {
    BackmapRequest request;
    // The rules are applied to the raw text before any record is built. validate_request applies
    // them again to the parsed record, since it can also be called with a request that never was
    // text.
    if (const auto faults = vc::agent::ruled_field_problems_in_text(text, kRuledFields); !faults.empty())
        throw CgError(faults.front().message);
    try {
        request = read_request(text);
    } catch (const vc::RecordReadError& e) {
        throw CgError(std::string("parse backmap request: ") + e.what());
    }
    validate_request(request);
    // This check returns its message instead of throwing, so it is turned into a CgError here to
    // reach callers like the other failures.
    if (auto failure = request_files_error(request)) throw CgError(*failure);
    BackmapPlan loaded = load_request_plan(request);
    check_plan_for_request(request, loaded);
    if (plan) *plan = std::move(loaded);
    return request;
}

// Gives a status, 0 for valid and 2 for refused, with the JSON report to show. Only CgError
// becomes a report; an exception of another type leaves this function.
std::pair<int, nlohmann::json> validate_request_json(std::string_view text) {
    std::string message;
    try {
        std::optional<BackmapPlan> plan;
        const BackmapRequest request = read_valid_request(text, &plan);
        // The trajectory is read as the run reads it, so that one the run cannot read, or a bead
        // it would refuse, is refused here; the run reads it once, as it rebuilds.
        if (request.trajectory_path) check_trajectory_beads(request, *plan);
        // The PDB and GRO files hold the first frame: one whose atoms their columns cannot hold
        // is refused here, as the run refuses it before writing.
        check_structure_columns(request, *plan);
        return {0, nlohmann::json{{"valid", true}, {"schema_version", kRequestSchemaVersion}}};
    } catch (const CgError& e) {
        message = e.what();
    }
    return {2, nlohmann::json{{"valid", false},
                              {"schema_version", kRequestSchemaVersion},
                              {"error", {{"code", "vorn_cg.backmap_invalid_request"}, {"message", message}}}}};
}

// Both schemas are generated from the record descriptions that also drive reading and writing, so
// a field added there shows up here without further work.
nlohmann::json request_schema() { return vc::record_schema_document<BackmapRequest>(); }
nlohmann::json result_schema() { return vc::record_schema_document<BackmapResult>(); }

// The kind must match exactly, and an unknown one throws rather than giving an empty schema. The
// text is indented by two spaces.
std::string schema_json(std::string_view kind) {
    if (kind == "request") return request_schema().dump(2);
    if (kind == "result") return result_schema().dump(2);
    throw CgError("unknown backmap schema kind: " + std::string(kind));
}

nlohmann::json capabilities() {
    // Written by hand, so a change to kFormats has to be repeated under "outputs". The gate names
    // are those of the measured diagnostics, not of the request's limits. In these braces a list
    // of name and value pairs becomes an object, while a list of plain strings becomes an array.
    return nlohmann::json{
        {"tool", "vorn-cg backmap"},
        {"schema_version", kRequestSchemaVersion},
        {"plan_schema_version", backmap::kPlanSchemaVersion},
        {"input",
         {{"plan", {"plan_path", "inline plan"}},
          {"frames", "one or more CG coordinate frames"},
          {"pbc", {"orthorhombic", "triclinic metadata preserved"}}}},
        {"outputs", {"json", "pdb", "gro", "xtc", "dcd", "minimization_handoff_json"}},
        {"quality_gates",
         {"mapped_bead_max_error", "link_bond_max_error", "internal_bond_max_error", "chirality_inversion_count", "steric_clash_count"}},
        {"deterministic", true},
    };
}

nlohmann::json result_json(const BackmapResult& result) { return vc::write_generic(result); }

// ---- quality gates and unwrapping ---------------------------------------------------------------

std::string plain_number(double v) {
    // NaN and the infinities are spelled here so that the conversion below only meets finite
    // values.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Fixed notation without a precision writes the shortest digits that read back as the same
    // double, with no exponent: 0.25 stays "0.25". The largest double has 309 digits before the
    // point and the smallest ones need fewer than 330 characters, so 400 is enough.
    char buffer[400];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed).ptr;
    return std::string(buffer, end);
}

void enforce_quality(const BackmapRequest& request, std::size_t frame, const backmap::BackmapDiagnostics& d,
                     std::vector<std::string>& warnings) {
    const BackmapQuality& q = request.quality;
    // Every comparison is strict, so a value equal to its limit passes: with max_steric_clashes at
    // 0, no clash passes and one clash fails.
    const bool failed = d.mapped_bead_max_error > q.max_bead_error || d.link_bond_max_error > q.max_link_bond_error ||
                        d.internal_bond_max_error > q.max_internal_bond_error ||
                        d.chirality_inversion_count > q.max_chirality_inversions || d.steric_clash_count > q.max_steric_clashes;
    if (!failed) return;
    // The message lists all the measures, not just those over their limit. The count of stretched
    // bonds is given for information; no gate tests it.
    std::string message = "frame " + std::to_string(frame) + " quality gate failed: bead_max=" + plain_number(d.mapped_bead_max_error) +
                          " link_bond_max=" + plain_number(d.link_bond_max_error) +
                          " internal_bond_max=" + plain_number(d.internal_bond_max_error) +
                          " chirality_inversions=" + std::to_string(d.chirality_inversion_count) +
                          " steric_clashes=" + std::to_string(d.steric_clash_count) +
                          " stretched_bonds=" + std::to_string(d.stretched_bond_count);
    // Under "error" the first failing frame ends the work; under "warn" each failing frame adds
    // one message and the caller goes on.
    if (q.on_violation == "error") throw CgError(message);
    warnings.push_back(std::move(message));
}

namespace {

// The beads a template atom stands for when molecules are walked: the beads that hold it, or, for
// an atom of no bead (a hydrogen), the beads that hold an atom bonded to it through atoms of no
// bead. One list per atom.
std::vector<std::vector<std::size_t>> beads_near_atoms(const backmap::ResidueTemplate& tpl) {
    // The number of names defines how many atoms the template has. Site and bond indices at or
    // beyond it are skipped throughout, which keeps the indexing below in range.
    const std::size_t n = tpl.atom_names.size();
    std::vector<std::vector<std::size_t>> near(n);
    for (const auto& site : tpl.bead_sites)
        for (const auto atom : site.atom_indices)
            if (atom < n) near[atom].push_back(static_cast<std::size_t>(site.target_bead_index));
    // Atoms of no bead are grouped along the bonds between them; each group stands for the beads
    // bonded to any of its atoms.
    std::vector<std::size_t> group(n);
    // A union-find over the atoms: each starts as its own root, and a bond between two beadless
    // atoms merges their groups.
    std::iota(group.begin(), group.end(), std::size_t{0});
    // Each step also points the atom at its grandparent, which shortens the chains so that later
    // lookups stay quick.
    const auto root = [&](std::size_t a) {
        while (group[a] != a) a = group[a] = group[group[a]];
        return a;
    };
    // Recorded before the last loop fills the empty lists, so that an atom given borrowed beads is
    // still known as beadless.
    std::vector<bool> beadless(n);
    for (std::size_t a = 0; a < n; ++a) beadless[a] = near[a].empty();
    for (const auto& bond : tpl.bonds)
        if (bond.atom_i < n && bond.atom_j < n && beadless[bond.atom_i] && beadless[bond.atom_j])
            group[root(bond.atom_i)] = root(bond.atom_j);
    std::vector<std::vector<std::size_t>> reached(n);
    // Runs after all merging, because the lists are stored under each group's final root. For a
    // chain of atoms 0-1-2-3 with atom 0 in bead 0, atom 3 in bead 1 and the middle two in none,
    // the group {1, 2} collects beads 0 and 1.
    for (const auto& bond : tpl.bonds) {
        if (bond.atom_i >= n || bond.atom_j >= n) continue;
        // The bond is tried in both directions, and at most one of them has its beadless atom
        // first.
        for (const auto& [x, y] : {std::pair{bond.atom_i, bond.atom_j}, std::pair{bond.atom_j, bond.atom_i}})
            if (beadless[x] && !beadless[y]) {
                auto& list = reached[root(x)];
                list.insert(list.end(), near[y].begin(), near[y].end());
            }
    }
    // A group bonded to no bead-holding atom keeps an empty list and so joins nothing. A list may
    // name a bead twice, which the walk in make_whole_cg tolerates.
    for (std::size_t a = 0; a < n; ++a)
        if (beadless[a]) near[a] = reached[root(a)];
    return near;
}

}  // namespace

// Returns moved positions and leaves the input as it was. In each molecule the bead with the
// lowest index stays put and the others are placed around it; separate molecules are not brought
// closer to one another.
Frame make_whole_cg(const Frame& positions, const BackmapPlan& plan, const std::optional<std::array<Vec3, 3>>& box) {
    if (!box) throw CgError("make_whole requires box_vectors");
    // Molecules are walked along their bonds, as the mapping joined its beads: two beads are
    // neighbours where a bond of a template or a link between templates joins their atoms,
    // directly or through atoms of no bead. Every bead site must be in the frame, and every link
    // must name templates and atoms that exist; anything else is refused before a position moves.
    std::vector<std::vector<std::vector<std::size_t>>> near;
    near.reserve(plan.templates.size());
    for (std::size_t t = 0; t < plan.templates.size(); ++t) {
        // Bead indices are used below to index the neighbour lists without a further test, so this
        // check has to come first.
        for (const auto& site : plan.templates[t].bead_sites)
            if (site.target_bead_index >= positions.size())
                throw CgError("make_whole: bead " + std::to_string(site.target_bead_index) + " of template " +
                              std::to_string(t) + " is outside the frame of " + std::to_string(positions.size()) + " beads");
        near.push_back(beads_near_atoms(plan.templates[t]));
    }
    std::vector<std::vector<std::size_t>> neighbours(positions.size());
    // Links every bead of one list with every bead of the other, in both directions so the walk
    // can start at either end. A bead is never made its own neighbour; repeated pairs are
    // harmless, as the walk skips visited beads.
    const auto join = [&](const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
        for (const std::size_t x : a)
            for (const std::size_t y : b)
                if (x != y) {
                    neighbours[x].push_back(y);
                    neighbours[y].push_back(x);
                }
    };
    for (std::size_t t = 0; t < plan.templates.size(); ++t) {
        const auto& tpl = plan.templates[t];
        for (const auto& site : tpl.bead_sites)  // an atom shared by beads joins them
            for (const auto atom : site.atom_indices)
                if (atom < near[t].size()) join({static_cast<std::size_t>(site.target_bead_index)}, near[t][atom]);
        // Both ends may be beadless. In a group that touches beads 0 and 1, each atom carries
        // both, so the bond between two such atoms joins bead 0 to bead 1.
        for (const auto& bond : tpl.bonds)
            if (bond.atom_i < near[t].size() && bond.atom_j < near[t].size()) join(near[t][bond.atom_i], near[t][bond.atom_j]);
    }
    // Returns a reference into near, which must therefore not change while links are being joined.
    // Unlike a stray bond index, which is skipped, a link that names a missing template or atom is
    // an error.
    const auto link_beads = [&](std::uint64_t t, std::uint64_t atom, std::size_t link) -> const std::vector<std::size_t>& {
        if (t >= plan.templates.size())
            throw CgError("make_whole: link " + std::to_string(link) + " names template " + std::to_string(t) + " of " +
                          std::to_string(plan.templates.size()));
        if (plan.templates[t].bead_sites.empty()) throw CgError("make_whole: template " + std::to_string(t) + " has no bead site");
        if (atom >= near[t].size())
            throw CgError("make_whole: link " + std::to_string(link) + " names atom " + std::to_string(atom) + " of template " +
                          std::to_string(t) + ", which has " + std::to_string(near[t].size()) + " atoms");
        return near[t][atom];
    };
    for (std::size_t l = 0; l < plan.links.size(); ++l) {
        const auto& link = plan.links[l];
        join(link_beads(link.from_template, link.from_atom, l), link_beads(link.to_template, link.to_atom, l));
    }
    // The rows are the box vectors, narrowed from double to float for the box type; positions and
    // displacements stay in double.
    quor_core::Mat3f matrix{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) matrix[r][c] = static_cast<float>((*box)[r][c]);
    const quor_core::FrameBox frame_box = quor_core::FrameBox::triclinic(matrix);

    Frame out = positions;
    std::vector<bool> visited(positions.size(), false);
    std::deque<std::size_t> queue;
    // A breadth-first walk from every bead not yet reached, so each connected set of beads is one
    // molecule. A bead without neighbours keeps its position.
    for (std::size_t start = 0; start < positions.size(); ++start) {
        if (visited[start]) continue;
        visited[start] = true;
        queue.push_back(start);
        while (!queue.empty()) {
            const std::size_t c = queue.front();
            queue.pop_front();
            for (const std::size_t n : neighbours[c]) {
                if (visited[n]) continue;
                const quor_core::Vec3d a{positions[c][0], positions[c][1], positions[c][2]};
                const quor_core::Vec3d b{positions[n][0], positions[n][1], positions[n][2]};
                quor_core::Vec3d d;
                try {
                    // The displacement is taken between the input positions, not the moved ones.
                    // In a cubic box of side 10, beads at x = 9.5 and 0.5 differ by -9, and the
                    // nearest image lies at +1.
                    d = quor_core::minimum_image_vector(a, b, frame_box, 1.0);
                } catch (const quor_core::TrajError& e) {
                    throw CgError(e.message());
                }
                // Added to the neighbour's already final position, so shifts carry along the
                // chain: the bead at 0.5 lands at 10.5, and a next one at 1.5 lands at 11.5. In a
                // ring, the path that reaches a bead first decides its place.
                out[n] = {out[c][0] + d[0], out[c][1] + d[1], out[c][2] + d[2]};
                // Marked when queued rather than when taken out, so a bead with several neighbours
                // is placed once and not moved again.
                visited[n] = true;
                queue.push_back(n);
            }
        }
    }
    return out;
}

}  // namespace vorn_cg::backmap_contract
