// The fake account service's server access state and the reply helpers shared by the files that
// serve its routes.
#pragma once

#include "support/fake_account_service.hpp"

namespace klv::test {

struct FakeAccountService::AccessStore {
    struct Grant {
        std::string org;
        nlohmann::json record;
        std::optional<std::string> lease_device;
    };
    std::map<std::string, Grant> grants;  // by id
    std::vector<std::string> order;
    std::map<std::pair<std::string, std::string>, std::string> announced;     // (org, user)
    std::map<std::pair<std::string, std::string>, std::string> announced_at;  // (org, user)

    struct Request {
        std::string org;
        nlohmann::json record;
    };
    std::vector<Request> requests;  // in the order registered
    // Answered to the next access request instead of registering it.
    std::optional<ScriptedReply> refuse_next_request;
};

namespace access_routes {

inline ScriptedReply reply(int status, const nlohmann::json& body) {
    return ScriptedReply{.status = status, .body = body.dump()};
}
inline ScriptedReply refusal(int status, std::string_view code) {
    return reply(status, {{"error", {{"code", code}, {"message", std::string(code)}}}});
}
// The path's segments after "/v1/orgs/": the organisation, then the rest.
inline std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    path.remove_prefix(std::string_view("/v1/orgs/").size());
    while (!path.empty()) {
        const auto slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace access_routes

}  // namespace klv::test
