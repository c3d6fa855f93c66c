#pragma once
// The organisation API proxy: the only routes of the account service's organisation API that the
// page may reach, each placeholder and query parameter checked whole against a strict pattern,
// and bodies limited, so that the page can administer the organisation without ever holding the
// bearer token or reaching any other route.
//
// Module klv_business_commands (src/policy/business/): the organisation API proxy
// (`business_api.hpp`): `business_api::Method`, `QueryParam`, `Route`, `COMPILED_ROUTES` (the 37
// allowed routes, RE2 full matches compiled once, `{key}` the catalogue's keys in order),
// `anchored`, `UUID_VALUE`, `EMAIL`, `CURSOR`, `AUDIT_ACTION`, `allow` (method, path, query and
// body checks, the query rebuilt form-encoded), `request_label`; the command `business_request` in
// `commands::business` (a 401 ends the session, a 2xx change re-applies the recording policy and
// rechecks tunnels, changes audited as `organization.request`).

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::business_api {

enum class Method : std::uint8_t { GET, POST, PUT, PATCH, DELETE };

// Exactly the upper-case spellings.
std::optional<Method> parse_method(std::string_view text);
std::string_view method_name(Method m);

enum class QueryParam : std::uint8_t {
    team,
    action,
    actor,
    before,
    limit,
    user,
    status,
    revoke_mode,
    runbook
};
std::string_view param_name(QueryParam p);

struct Route {
    std::shared_ptr<const RE2> pattern;
    Method method = Method::GET;
    std::vector<QueryParam> params;
};

// The allow-list in table order, compiled once.
const std::vector<Route>& COMPILED_ROUTES();

// "^(?:" + pattern + ")$"; a pattern that does not compile stops the process.
std::unique_ptr<const RE2> anchored(std::string_view pattern);

const RE2& UUID_VALUE();
const RE2& EMAIL();
const RE2& CURSOR();
const RE2& AUDIT_ACTION();

struct AllowedRequest {
    Method method = Method::GET;
    std::string path;  // path part and the rebuilt query
};

std::expected<AllowedRequest, DomainError> allow(std::string_view method, std::string_view path,
                                                 const std::optional<nlohmann::json>& body);

// The audit target: method and the path with every lower-case UUID segment as ":id".
std::string request_label(std::string_view method, std::string_view path);

}  // namespace klv::business_api

namespace klv::commands::business {

struct BusinessResponse {
    std::uint16_t status = 0;
    nlohmann::json body;
};

// Sends an allowed request as the signed-in user and answers the service's status and reply.
std::expected<BusinessResponse, DomainError> business_request(
    AppState& state, const dispatch::StateRegistry* states, std::string_view method,
    std::string_view path, const std::optional<nlohmann::json>& body);

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::business
