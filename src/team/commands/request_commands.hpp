#pragma once
// Members' requests for time-limited access, as owners and administrators see and decide them:
// the service's list with each reason read from the requester's access vault on this device, and
// the decision, after an approval the grant's work at once.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"
#include "team/access/pass.hpp"

namespace klv::commands::access {

struct DecideResult {
    nlohmann::json response;  // the service's reply as it came
    std::vector<team_access::WorkOutcome> work;
    bool operator==(const DecideResult&) const = default;
};

// The service's requests in its order, each with `reason` (null when this device holds none).
std::expected<nlohmann::json, DomainError> access_requests_list(AppState& state,
                                                                std::string_view org_id);
std::expected<DecideResult, DomainError> access_request_decide(
    AppState& state, std::string_view org_id, std::string_view request_id, bool approve,
    const team_access::ScriptRunner& runner);

// A member's request for time-limited access: the reason stays in the member's access vault; the
// service learns only the grant, the length and the request id. Earlier requests for the grant
// are withdrawn only once the service took the new one.
std::expected<nlohmann::json, DomainError> access_request_create(AppState& state,
                                                                 std::string_view org_id,
                                                                 std::string_view grant_id,
                                                                 std::uint32_t duration_minutes,
                                                                 std::string_view reason);

void register_request_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::access

template <>
struct klv::records::Schema<klv::commands::access::DecideResult> {
    using R = klv::commands::access::DecideResult;
    static constexpr std::string_view name = "DecideResult";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("response", &R::response, kRequired), field("work", &R::work, kRequired)};
};
