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
// serves the organisation's runbook approval routes, the organisation asks a second person to
// approve every runbook run, and a second account (the approver, whose e-mail holds markup) is
// in it; the first line then also names "approver_id". Its lines: "approve-as <user id>" approves
// the newest challenge for that account, "key <user id> <Base64>" sets the account public key the
// service lists for that user, "forge" makes the newest request approved by a user the service
// invents (with a key of its own), "notice <notice id> <organisation id> <approval id>" answers
// that phone notice once as naming the approval, and "approvals" prints one JSON line with every
// request's id, status and runbook name. It stops when its input closes.
//
// The requests also carry their target and headers. The per-bearer faults of the sync routes:
// "pause-token N" makes every request bearing the N-th token issued (from 1) answer 503 with
// Retry-After 3600 until "resume-token N"; "hold-feed N [T]" holds the N-th feed reply from now on
// (to the T-th token's bearer only, when given) until "release"; "held" prints {"held": count} of
// the feed replies held so far.
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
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
    constexpr const char* kApprover = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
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
    // Usage statistics are taken whole; the window test reads them from "requests".
    fake.on("POST", "/v1/telemetry",
            [](const auto&) { return klv::test::ScriptedReply{.status = 204, .body = ""}; });
    if (approvals) {
        klv::test::FakeAccount approver{.user_id = kApprover, .email = "<i>ann</i>@example.com"};
        approver.extra_claims = account.extra_claims;
        approver.extra_claims["organization"]["role"] = "member";
        fake.add_account(approver);
        fake.enable_approvals();
    }
    {
        std::ofstream out(argv[1]);
        out << nlohmann::json{{"origin", fake.origin()},
                              {"verifying_key_pem", fake.key().public_pem()},
                              {"trust_roots_pem", fake.ca().ca_pem()}}
                   .dump();
    }
    nlohmann::json hello = {{"origin", fake.origin()}, {"user_id", kUser}};
    if (approvals) hello["approver_id"] = kApprover;
    std::cout << hello.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto codes = fake.user_codes();
        if (line == "approve" && !codes.empty()) {
            fake.approve(codes.back(), kUser);
        } else if (line.starts_with("approve-as ") && !codes.empty()) {
            fake.approve(codes.back(), line.substr(11));
        } else if (line.starts_with("key ")) {
            const auto space = line.find(' ', 4);
            fake.set_public_key(line.substr(4, space - 4), line.substr(space + 1));
        } else if (line.starts_with("notice ")) {
            // "notice <notice id> <organisation id> <approval id>": the phone notice of an
            // approval, answered once.
            std::istringstream words(line.substr(7));
            std::string notice, org, ref;
            words >> notice >> org >> ref;
            const nlohmann::json body = {{"notice",
                                          {{"kind", "runbook_approval"},
                                           {"org_id", org},
                                           {"ref_id", ref},
                                           {"created_at", "2026-01-01T00:00:00Z"}}}};
            fake.script("GET", "/v1/push/notices/" + notice, {.body = body.dump()});
        } else if (line == "forge" && !fake.approval_ids().empty()) {
            fake.forge_decision(fake.approval_ids().back());
        } else if (line == "approvals") {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& id : fake.approval_ids()) {
                const auto a = fake.approval(id);
                list.push_back(
                    {{"id", id}, {"status", a["status"]}, {"runbook_name", a["runbook_name"]}});
            }
            std::cout << nlohmann::json{{"approvals", list}}.dump() << std::endl;
            continue;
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
        } else if (line.starts_with("pause-token ") || line.starts_with("resume-token ")) {
            const auto tokens = fake.issued_tokens();
            const std::size_t n = std::stoul(line.substr(line.find(' ') + 1));
            if (n == 0 || n > tokens.size()) {
                std::cout << nlohmann::json{{"error", "no token " + std::to_string(n)}}.dump()
                          << std::endl;
                continue;
            }
            if (line.starts_with("pause"))
                fake.pause_bearer(tokens[n - 1]);
            else
                fake.resume_bearer(tokens[n - 1]);
        } else if (line.starts_with("hold-feed ")) {
            std::istringstream words(line.substr(10));
            std::size_t nth = 1, token = 0;
            words >> nth >> token;
            const auto tokens = fake.issued_tokens();
            std::optional<std::string> bearer;
            if (token > 0 && token <= tokens.size()) bearer = tokens[token - 1];
            fake.hold_feed(nth, bearer);
        } else if (line == "release") {
            fake.release();
        } else if (line == "held") {
            std::cout << nlohmann::json{{"held", fake.held_feeds()}}.dump() << std::endl;
            continue;
        } else if (line == "sync-state") {
            std::cout << nlohmann::json{{"sync_state", fake.sync_state()}}.dump() << std::endl;
            continue;
        } else if (line == "requests") {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& r : fake.requests())
                list.push_back({{"method", r.method},
                                {"path", r.path},
                                {"target", r.target},
                                {"headers", r.headers},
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
