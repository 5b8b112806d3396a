// The build request document: inserted components, stacked membranes and the top-level record.

#include "contract/request_fields.hpp"
#include "vorn_membrane/contract/request.hpp"

namespace vorn_membrane {

namespace vc = vorn_common;

namespace {
namespace vc = vorn_common;
using request_fields::F32,
      request_fields::Str,
      request_fields::TripleCodec,
      request_fields::dflt,
      request_fields::opt,
      request_fields::req;
using Pair = vc::FixedArrayCodec<F32, 2>;
using Texts = vc::ListCodec<Str>;
}  // namespace

// The helpers decide what a missing key does: dflt takes the value that the member has in a
// default-constructed record, opt leaves the optional empty and is written back as null, and req
// makes the key mandatory. A placement has dflt fields throughout, so an empty object reads as the
// struct's own defaults. The quoted keys also appear in the path patterns of kRuledFields, so a
// renamed key has to change there too.
VORN_RECORD_DESCRIPTION(vc::request_record, InsertedPlacement, dflt<TripleCodec>("center_angstrom", &R::center_angstrom),
                        dflt<Str>("center_method", &R::center_method), dflt<Str>("orientation", &R::orientation),
                        dflt<TripleCodec>("rotate_degrees_xyz", &R::rotate_degrees_xyz))
VORN_RECORD_DESCRIPTION(vc::request_record, ComponentFootprint, opt<Pair>("center_angstrom", &R::center_angstrom),
                        opt<F32>("radius_angstrom", &R::radius_angstrom), dflt<F32>("buffer_angstrom", &R::buffer_angstrom))
VORN_RECORD_DESCRIPTION(vc::request_record, InsertedComponent, req<Str>("name", &R::name), dflt<vc::UsizeCodec>("count", &R::count),
                        opt<F32>("net_charge_e", &R::net_charge_e), opt<Str>("charge_source", &R::charge_source),
                        opt<Str>("charge_topology", &R::charge_topology),
                        dflt<Texts>("charge_topologies", &R::charge_topologies),
                        opt<Str>("charge_molecule_type", &R::charge_molecule_type),
                        dflt<Texts>("molecule_types", &R::molecule_types), opt<Str>("coordinates", &R::coordinates),
                        opt<Str>("format", &R::format), opt<Str>("definition", &R::definition),
                        dflt<vc::ListCodec<vc::JsonCodec<BuildBeadTemplate>>>("beads", &R::beads),
                        dflt<vc::JsonCodec<InsertedPlacement>>("placement", &R::placement),
                        opt<vc::JsonCodec<ComponentFootprint>>("footprint", &R::footprint))
VORN_RECORD_DESCRIPTION(vc::request_record, StackedMembraneLayer, req<vc::JsonCodec<MembraneRequest>>("membrane", &R::membrane),
                        opt<vc::JsonCodec<SolventZone>>("solvent", &R::solvent))
VORN_RECORD_DESCRIPTION(vc::request_record, StackedMembranesRequest, opt<Str>("name", &R::name), dflt<Str>("pbc", &R::pbc),
                        dflt<vc::ListCodec<F32>>("distance_angstrom", &R::distance_angstrom),
                        dflt<Texts>("distance_type", &R::distance_type),
                        req<vc::ListCodec<vc::JsonCodec<StackedMembraneLayer>>>("layers", &R::layers))
VORN_RECORD_DESCRIPTION(vc::request_record, BuildRequest, dflt<Str>("schema_version", &R::schema_version),
                        opt<Str>("run_id", &R::run_id), dflt<Str>("mode", &R::mode),
                        req<vc::JsonCodec<BuildSystem>>("system", &R::system),
                        req<vc::ListCodec<vc::JsonCodec<MembraneRequest>>>("membranes", &R::membranes),
                        dflt<vc::ListCodec<vc::JsonCodec<StackedMembranesRequest>>>("stacked_membranes", &R::stacked_membranes),
                        dflt<vc::ListCodec<vc::JsonCodec<InsertedComponent>>>("proteins", &R::proteins),
                        dflt<vc::ListCodec<vc::JsonCodec<InsertedComponent>>>("solutes", &R::solutes),
                        dflt<vc::JsonCodec<BuildEnvironment>>("environment", &R::environment),
                        dflt<vc::JsonCodec<BuildOutputs>>("outputs", &R::outputs))

std::string default_mode() { return "membrane"; }
// The description of InsertedPlacement does not call this: a missing orientation takes what the
// struct initializes it to.
std::string default_inserted_orientation() { return "fixed"; }
// A list with the single entry 50, because distance_angstrom is a list. Reading falls back to the
// member of a default-constructed StackedMembranesRequest, so a change here reaches the reader
// only through that initializer.
std::vector<float> default_stacked_membranes_distance() { return {50.0f}; }
std::vector<std::string> default_stacked_membranes_distance_type() { return {"surface"}; }

// Nested records are read through their own descriptions, some of them defined in other sources
// and declared in request_fields.hpp. Reading does not look at the files a request names;
// request_files_error does that on the finished record.
BuildRequest read_build_request(std::string_view text) { return vc::read_json_document<BuildRequest>(text); }
// Numbers come out as the double value of the stored float, so 0.1 is written as
// 0.10000000149011612. The returned json type sorts its object keys, so the order of the
// description is not kept.
nlohmann::json write_build_request(const BuildRequest& request) { return vc::write_generic(request); }
// The smallest component is one with a name, since name is the one req field of its description.
InsertedComponent read_inserted_component(std::string_view text) { return vc::read_json_document<InsertedComponent>(text); }
nlohmann::json write_inserted_component(const InsertedComponent& component) { return vc::write_generic(component); }
// Needs layers, and a membrane in each layer; name, pbc and both distance lists may be left out.
StackedMembranesRequest read_stacked_membranes_request(std::string_view text) {
    return vc::read_json_document<StackedMembranesRequest>(text);
}

}  // namespace vorn_membrane
