// The account service of the Account screen's window test, which is a Python script and cannot
// use the C++ fake directly: the fake account service on loopback TLS with its device flow and
// one account (whose organisation's name holds markup). It writes the automation file named by
// argv[1] ({origin, verifying_key_pem, trust_roots_pem}), prints one JSON line with its origin,
// CA, key and the account's user id, then takes input lines: "approve" approves the newest
// challenge, "expire" expires it, "revoke" stops every token issued, "markup" makes the next
// start hand out a user code holding markup, and "requests" prints one JSON line with the
// requests seen (method, path, authorization, body) and the user codes. With --sync (after the
// file) it also serves the stateful personal sync routes, and "sync-state" prints one JSON line
// with the account key's version and public key, the vaults and their items. With --approvals it
// lists one runbook approval request of another member (no sealed copy for this account). It
// stops when its input closes.
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_account_service.hpp"

int main(int argc, char** argv) {
    bool sync = false, approvals = false;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--sync")
            sync = true;
        else if (flag == "--approvals")
            approvals = true;
        else
            argc = 0;
    }
    if (argc < 2) {
        std::cerr << "usage: klv_account_peer <automation file> [--sync] [--approvals]\n";
        return 2;
    }
    constexpr const char* kUser = "9b2f6a3e-1c4d-4e5f-8a6b-7c8d9e0f1a2b";
    klv::test::FakeAccountService fake;
    fake.enable_device_flow(600, 1);
    if (sync) fake.enable_sync();
    klv::test::FakeAccount account{.user_id = kUser, .email = "ops@example.com"};
    account.extra_claims["organization"] = {
        {"id", "3c0b8e55-6d1a-4f2b-9e7c-1a2b3c4d5e6f"},
        {"name", "<i>Acme</i> & Co"},
        {"role", "admin"},
        {"team",
         {{"id", "7d1c9f66-2e3b-4a5c-8d9e-0f1a2b3c4d5e"}, {"name", "Ops"}, {"role", "member"}}}};
    if (approvals) {
        // The organisation asks a second person to approve every runbook run.
        account.extra_claims["organization"]["policies"] = {{"execution.runbook_approval", "all"}};
        account.extra_claims["organization"]["policy_version"] = "v1";
    }
    fake.add_account(account);
    if (approvals) {
        // One other member may approve, listed with an e-mail holding markup.
        fake.on("GET", "/v1/orgs/[^/]+/runbook-approvals/approvers", [](const auto&) {
            const nlohmann::json approver = {{"user_id", "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b"},
                                             {"email", "<i>ann</i>@example.com"},
                                             {"public_key", nullptr}};
            return klv::test::ScriptedReply{
                .body = nlohmann::json{{"approvers", nlohmann::json::array({approver})}}.dump()};
        });
        // One request of another member waiting for this account, whose runbook name holds
        // markup, and no sealed copy for this account.
        const nlohmann::json request = {{"id", "c0ffee00-1111-4222-8333-444455556666"},
                                        {"status", "pending"},
                                        {"plan_hash", std::string(64, 'e')},
                                        {"runbook_name", "<b>Patch</b> & reboot"},
                                        {"expires_at", "2099-01-01T00:00:00Z"},
                                        {"requester",
                                         {{"user_id", "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b"},
                                          {"email", "<i>ann</i>@example.com"},
                                          {"public_key", nullptr}}},
                                        {"decided_by", nullptr}};
        fake.on("GET", "/v1/orgs/[^/]+/runbook-approvals", [request](const auto&) {
            return klv::test::ScriptedReply{
                .body = nlohmann::json{{"approvals", nlohmann::json::array({request})}}.dump()};
        });
        fake.on("GET", "/v1/orgs/[^/]+/runbook-approvals/[^/]+", [request](const auto&) {
            return klv::test::ScriptedReply{.body = nlohmann::json{{"approval", request}}.dump()};
        });
    }
    {
        std::ofstream out(argv[1]);
        out << nlohmann::json{{"origin", fake.origin()},
                              {"verifying_key_pem", fake.key().public_pem()},
                              {"trust_roots_pem", fake.ca().ca_pem()}}
                   .dump();
    }
    std::cout << nlohmann::json{{"origin", fake.origin()}, {"user_id", kUser}}.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto codes = fake.user_codes();
        if (line == "approve" && !codes.empty()) {
            fake.approve(codes.back(), kUser);
        } else if (line == "expire" && !codes.empty()) {
            fake.expire(codes.back());
        } else if (line == "revoke") {
            fake.revoke_all();
        } else if (line == "markup") {
            nlohmann::json body = {{"device_code", std::string(48, 'm')},
                                   {"user_code", "<b>MARK</b>-UP"},
                                   {"verification_uri", fake.origin() + "/activate"},
                                   {"verification_uri_complete", fake.origin() + "/activate?x=1"},
                                   {"expires_in", 600},
                                   {"interval", 1}};
            fake.script("POST", "/v1/auth/device/start", {.body = body.dump()});
        } else if (line == "sync-state") {
            std::cout << nlohmann::json{{"sync_state", fake.sync_state()}}.dump() << std::endl;
            continue;
        } else if (line == "requests") {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& r : fake.requests())
                list.push_back({{"method", r.method},
                                {"path", r.path},
                                {"authorization", r.header("authorization").value_or("")},
                                {"body", r.body}});
            std::cout << nlohmann::json{{"requests", list},
                                        {"codes", codes},
                                        {"tokens", fake.issued_tokens()}}
                             .dump()
                      << std::endl;
            continue;
        }
        std::cout << nlohmann::json{{"done", line}}.dump() << std::endl;
    }
    return 0;
}
