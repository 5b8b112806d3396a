#pragma once
// Field codecs and record helpers shared by the readers of the build request's records.

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn_membrane/contract/request.hpp"
#include "vorn_common/record_policies.hpp"
#include "vorn_common/record.hpp"

namespace vorn_membrane::request_fields {

namespace vc = vorn_common;
using vc::RecordDescription;
using vc::WriteWhen;

// A request number: read as any finite JSON number narrowed to single precision, written as the
// double value of the stored float, a non-finite value as null.
struct F32RequestCodec : vc::F32SaturatingCodec {
    static vc::OrderedJson write(float v) {
        return std::isfinite(v) ? vc::OrderedJson(static_cast<double>(v)) : vc::OrderedJson(nullptr);
    }
    template <class W>
    static void emit(W& w, float v) {
        if (std::isfinite(v)) w.f32(v);
        else w.null();
    }
};
using F32 = F32RequestCodec;
using Str = vc::JsonCodec<std::string>;
using TripleCodec = vc::FixedArrayCodec<F32, 3>;

template <class C, class R>
vc::RecordField<R> req(std::string key, typename C::value_type R::*member) {
    return vc::required_field<C, R>(std::move(key), member);
}
template <class C, class R>
vc::RecordField<R> opt(std::string key, std::optional<typename C::value_type> R::*member) {
    return vc::optional_field<C, R>(std::move(key), member, WriteWhen::NullIfAbsent);
}
template <class C, class R>
vc::RecordField<R> dflt(std::string key, typename C::value_type R::*member) {
    return vc::defaulted_field<C, R>(std::move(key), member, [member] { return R{}.*member; });
}

}  // namespace vorn_membrane::request_fields

namespace vorn_membrane {
// Descriptions of the request records that one source reads and another describes: the
// environment, output and solvent zone records (kept with the result records), the system, the
// membranes and the bead templates.
vorn_common::RecordDescriber<BuildEnvironment> describe_record;
vorn_common::RecordDescriber<BuildOutputs> describe_record;
vorn_common::RecordDescriber<SolventZone> describe_record;
vorn_common::RecordDescriber<BuildSystem> describe_record;
vorn_common::RecordDescriber<MembraneRequest> describe_record;
vorn_common::RecordDescriber<BuildBeadTemplate> describe_record;
}  // namespace vorn_membrane
