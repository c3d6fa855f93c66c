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

    // The grant when it belongs to the organisation, else none.
    Grant* grant_of(const std::string& org, const std::string& id) {
        auto it = grants.find(id);
        return it == grants.end() || it->second.org != org ? nullptr : &it->second;
    }
    // A grant as the routes answer it to the device: whether its lease is that device's, and the
    // key the member announced.
    nlohmann::json view(const Grant& g, const std::string& device) const {
        nlohmann::json v = g.record;
        v["lease"] = g.lease_device ? nlohmann::json{{"this_device", *g.lease_device == device},
                                                     {"expires_at", "2999-01-01T00:00:00+00:00"}}
                                    : nlohmann::json();
        auto it = announced.find({g.org, v.value("user_id", "")});
        v["published_key_fingerprint"] =
            it == announced.end() ? nlohmann::json() : nlohmann::json(it->second);
        return v;
    }
    // A route body run under the service's mutex with the caller's user and device; a caller
    // the service does not know gets 401.
    template <class Body>
    static Handler guarded(FakeAccountService& service, Body body);
};

namespace access_routes {

inline ScriptedReply reply(int status, const nlohmann::json& body) {
    return ScriptedReply{.status = status, .body = body.dump()};
}
inline ScriptedReply refusal(int status, std::string_view code) {
    return reply(status, {{"error", {{"code", code}, {"message", std::string(code)}}}});
}
// A grant record's next version.
inline void bump(nlohmann::json& record) {
    record["version"] = record["version"].get<std::uint64_t>() + 1;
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

template <class Body>
FakeAccountService::Handler FakeAccountService::AccessStore::guarded(FakeAccountService& service,
                                                                     Body body) {
    return [&service, body](const RecordedRequest& r) -> ScriptedReply {
        std::lock_guard lock(service.mutex_);
        auto holder = service.holder_of(r);
        if (!holder) return access_routes::refusal(401, "unauthorized");
        return body(r, holder->first, holder->second);
    };
}

}  // namespace klv::test
