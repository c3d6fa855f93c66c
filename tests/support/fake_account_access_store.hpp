// The fake account service's server access state, shared by the files that serve its routes.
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

}  // namespace klv::test
