#include "vorn_qm/charge.hpp"

namespace vorn_qm::charge {

CodedDocument infer_projection_json(const std::string&, const std::string&, const std::optional<std::string>&,
                                    const std::optional<std::string>&, const std::string&) {
    nlohmann::json doc = {{"schema_version", kAgentSchema},
                          {"status", "error"},
                          {"errors", nlohmann::json::array({{{"code", "E_CHARGE_PROJECTION_INVALID"},
                                                              {"message", "charge projection inference is not available in this build"}}})}};
    return {2, std::move(doc)};
}

}  // namespace vorn_qm::charge
