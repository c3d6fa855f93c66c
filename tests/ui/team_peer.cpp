// The account service of the Organization screen's window test: the fake account service on
// loopback TLS with its device flow, the personal sync routes (for the set-up of encrypted sync
// through the Account and Sync screens), and three organisations of the one account: Acme (its
// name holds markup), where the account is the owner, Beta, where it is a member, and Gamma,
// an inactive membership. It writes the automation file named by argv[1] ({origin,
// verifying_key_pem, trust_roots_pem}), prints one JSON line with its origin, CA, the account's
// user id and the organisations' ids, then takes input lines: "approve" approves the newest
// sign-in, "requests" prints one JSON line with the requests seen (method, path, authorization,
// body) and the user codes, "sync-state" one with the sync state, "account-key" one with the
// account public key the service holds (null before the set-up), "fail-orgs" makes the next GET
// /v1/orgs answer 500. It stops when its input closes.
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_account_service.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: klv_team_peer <automation file>\n";
        return 2;
    }
    constexpr const char* kUser = "9b2f6a3e-1c4d-4e5f-8a6b-7c8d9e0f1a2b";
    constexpr const char* kAcme = "3c0b8e55-6d1a-4f2b-9e7c-1a2b3c4d5e6f";
    constexpr const char* kBeta = "5e2d1c0b-9a8f-4e7d-8c6b-5a4f3e2d1c0b";
    constexpr const char* kGamma = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
    klv::test::FakeAccountService fake;
    fake.enable_device_flow(600, 1);
    fake.enable_sync();
    fake.add_account(klv::test::FakeAccount{.user_id = kUser, .email = "ops@example.com"});
    fake.add_org(kAcme, "<b>Acme</b> & Co");
    fake.add_org(kBeta, "Beta");
    fake.add_org(kGamma, "Gamma");
    fake.set_member(kAcme, kUser, "ops@example.com", "owner");
    fake.set_member(kBeta, kUser, "ops@example.com", "member");
    fake.set_member(kGamma, kUser, "ops@example.com", "admin", false);
    {
        std::ofstream out(argv[1]);
        out << nlohmann::json{{"origin", fake.origin()},
                              {"verifying_key_pem", fake.key().public_pem()},
                              {"trust_roots_pem", fake.ca().ca_pem()}}
                   .dump();
    }
    std::cout << nlohmann::json{{"origin", fake.origin()},
                                {"ca", fake.ca().ca_pem()},
                                {"user_id", kUser},
                                {"orgs", {{"acme", kAcme}, {"beta", kBeta}, {"gamma", kGamma}}}}
                     .dump()
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto codes = fake.user_codes();
        if (line == "approve" && !codes.empty()) {
            fake.approve(codes.back(), kUser);
        } else if (line == "fail-orgs") {
            fake.script("GET", "/v1/orgs",
                        {.status = 500, .body = R"({"error":{"code":"unavailable"}})"});
        } else if (line == "sync-state") {
            std::cout << nlohmann::json{{"sync_state", fake.sync_state()}}.dump() << std::endl;
            continue;
        } else if (line == "account-key") {
            const auto state = fake.sync_state();
            nlohmann::json key = nullptr;
            if (state.contains(kUser) && state[kUser].contains("public_key"))
                key = state[kUser]["public_key"];
            std::cout << nlohmann::json{{"public_key", key}}.dump() << std::endl;
            continue;
        } else if (line == "requests") {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& r : fake.requests())
                list.push_back({{"method", r.method},
                                {"path", r.path},
                                {"authorization", r.header("authorization").value_or("")},
                                {"body", r.body}});
            std::cout << nlohmann::json{{"requests", list}, {"codes", codes}}.dump() << std::endl;
            continue;
        }
        std::cout << nlohmann::json{{"done", line}}.dump() << std::endl;
    }
    return 0;
}
