// The build request document: inserted components, stacked membranes and the top-level record.

#include "contract/request_fields.hpp"
#include "vorn_membrane/contract/request.hpp"

namespace vorn_membrane {

namespace vc = vorn_common;
using vc::RecordDescription;

// Descriptions of the records read by the membrane records' reader.
const RecordDescription<BuildSystem>& describe_record(std::type_identity<BuildSystem>);
const RecordDescription<MembraneRequest>& describe_record(std::type_identity<MembraneRequest>);
const RecordDescription<BuildBeadTemplate>& describe_record(std::type_identity<BuildBeadTemplate>);

namespace {
namespace vc = vorn_common;
using request_fields::F32,
      request_fields::RecordDescription,
      request_fields::Str,
      request_fields::TripleCodec,
      request_fields::dflt,
      request_fields::opt,
      request_fields::req;
using Pair = vc::FixedArrayCodec<F32, 2>;
using Texts = vc::ListCodec<Str>;
}  // namespace

const RecordDescription<InsertedPlacement>& describe_record(std::type_identity<InsertedPlacement>) {
    using P = InsertedPlacement;
    static const auto d = vorn_common::request_record<P>(
        "InsertedPlacement", {dflt<TripleCodec>("center_angstrom", &P::center_angstrom), dflt<Str>("center_method", &P::center_method),
                              dflt<Str>("orientation", &P::orientation), dflt<TripleCodec>("rotate_degrees_xyz", &P::rotate_degrees_xyz)});
    return d;
}

const RecordDescription<ComponentFootprint>& describe_record(std::type_identity<ComponentFootprint>) {
    using F = ComponentFootprint;
    static const auto d = vorn_common::request_record<F>("ComponentFootprint", {opt<Pair>("center_angstrom", &F::center_angstrom),
                                                                   opt<F32>("radius_angstrom", &F::radius_angstrom),
                                                                   dflt<F32>("buffer_angstrom", &F::buffer_angstrom)});
    return d;
}

const RecordDescription<InsertedComponent>& describe_record(std::type_identity<InsertedComponent>) {
    using I = InsertedComponent;
    static const auto d = vorn_common::request_record<I>(
        "InsertedComponent",
        {req<Str>("name", &I::name), dflt<vc::UsizeCodec>("count", &I::count), opt<F32>("net_charge_e", &I::net_charge_e),
         opt<Str>("charge_source", &I::charge_source), opt<Str>("charge_topology", &I::charge_topology),
         dflt<Texts>("charge_topologies", &I::charge_topologies), opt<Str>("charge_molecule_type", &I::charge_molecule_type),
         dflt<Texts>("molecule_types", &I::molecule_types), opt<Str>("coordinates", &I::coordinates), opt<Str>("format", &I::format),
         opt<Str>("definition", &I::definition), dflt<vc::ListCodec<vc::JsonCodec<BuildBeadTemplate>>>("beads", &I::beads),
         dflt<vc::JsonCodec<InsertedPlacement>>("placement", &I::placement),
         opt<vc::JsonCodec<ComponentFootprint>>("footprint", &I::footprint)});
    return d;
}

const RecordDescription<StackedMembraneLayer>& describe_record(std::type_identity<StackedMembraneLayer>) {
    using L = StackedMembraneLayer;
    static const auto d = vorn_common::request_record<L>("StackedMembraneLayer", {req<vc::JsonCodec<MembraneRequest>>("membrane", &L::membrane),
                                                                     opt<vc::JsonCodec<SolventZone>>("solvent", &L::solvent)});
    return d;
}

const RecordDescription<StackedMembranesRequest>& describe_record(std::type_identity<StackedMembranesRequest>) {
    using S = StackedMembranesRequest;
    static const auto d = vorn_common::request_record<S>(
        "StackedMembranesRequest",
        {opt<Str>("name", &S::name), dflt<Str>("pbc", &S::pbc), dflt<vc::ListCodec<F32>>("distance_angstrom", &S::distance_angstrom),
         dflt<Texts>("distance_type", &S::distance_type),
         req<vc::ListCodec<vc::JsonCodec<StackedMembraneLayer>>>("layers", &S::layers)});
    return d;
}

const RecordDescription<BuildRequest>& describe_record(std::type_identity<BuildRequest>) {
    using B = BuildRequest;
    static const auto d = vorn_common::request_record<B>(
        "BuildRequest",
        {dflt<Str>("schema_version", &B::schema_version), opt<Str>("run_id", &B::run_id), dflt<Str>("mode", &B::mode),
         req<vc::JsonCodec<BuildSystem>>("system", &B::system),
         req<vc::ListCodec<vc::JsonCodec<MembraneRequest>>>("membranes", &B::membranes),
         dflt<vc::ListCodec<vc::JsonCodec<StackedMembranesRequest>>>("stacked_membranes", &B::stacked_membranes),
         dflt<vc::ListCodec<vc::JsonCodec<InsertedComponent>>>("proteins", &B::proteins),
         dflt<vc::ListCodec<vc::JsonCodec<InsertedComponent>>>("solutes", &B::solutes),
         dflt<vc::JsonCodec<BuildEnvironment>>("environment", &B::environment),
         dflt<vc::JsonCodec<BuildOutputs>>("outputs", &B::outputs)});
    return d;
}

std::string default_mode() { return "membrane"; }
std::string default_inserted_orientation() { return "fixed"; }
std::vector<float> default_stacked_membranes_distance() { return {50.0f}; }
std::vector<std::string> default_stacked_membranes_distance_type() { return {"surface"}; }

BuildRequest read_build_request(std::string_view text) { return vc::read_json_document<BuildRequest>(text); }
nlohmann::json write_build_request(const BuildRequest& request) { return vc::write_generic(request); }
InsertedComponent read_inserted_component(std::string_view text) { return vc::read_json_document<InsertedComponent>(text); }
nlohmann::json write_inserted_component(const InsertedComponent& component) { return vc::write_generic(component); }
StackedMembranesRequest read_stacked_membranes_request(std::string_view text) {
    return vc::read_json_document<StackedMembranesRequest>(text);
}

}  // namespace vorn_membrane
