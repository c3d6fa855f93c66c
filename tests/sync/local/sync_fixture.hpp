#pragma once
// A real database file with rows written by the store's own row functions, an identity gate set
// on demand, key files made by ssh-keygen, and the independent Python writer of item ids and
// fingerprints.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inventory/identities.hpp"
#include "models/record.hpp"
#include "store/meta.hpp"
#include "store/rows/rows_fixture.hpp"
#include "store/rows/servers.hpp"
#include "support/process.hpp"
#include "sync/store/identity_gate.hpp"
#include "sync/store/sync_store.hpp"

namespace klv::test {

class SyncLocalTest : public RowsTest {
  protected:
    void SetUp() override {
        RowsTest::SetUp();
        std::filesystem::create_directories(keys_dir());
    }
    std::filesystem::path keys_dir() const { return home_ / "keys"; }
    std::filesystem::path ssh_dir() const { return home_ / ".ssh"; }

    std::string server(const std::string& name, const std::string& key_path = {}) {
        models::ServerInput in;
        in.name = name;
        in.host = name + ".example";
        in.port = 22;
        in.username = "ops";
        in.protocols = {"ssh"};
        in.auth_type = "key";
        if (!key_path.empty()) in.private_key_path = key_path;
        auto id = database::upsert_server(db_, in);
        EXPECT_TRUE(id) << id.error().display();
        return id.value_or("");
    }
    std::string identity(const std::string& name, const std::string& key_path = {}) {
        identities::IdentityInput in;
        in.name = name;
        in.username = "ops";
        in.auth_type = "key";
        if (!key_path.empty()) in.private_key_path = key_path;
        const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", ++identities_);
        auto r = identities::upsert(db_, id, in);
        EXPECT_TRUE(r) << r.error().display();
        return id;
    }
    void credential(const std::string& server_id, const std::string& row_id,
                    const std::string& ref) {
        exec(
            fmt::format("INSERT INTO credentials (id, server_id, secret_ref, auth_type, "
                        "created_at) VALUES ('{}', '{}', '{}', 'password', 'x')",
                        row_id, server_id, ref));
    }
    void gate(bool shared, bool routes) {
        sync_capabilities::IdentityGate g;
        g.shared = shared;
        g.routes = routes;
        auto st = database::meta_set(db_, sync_capabilities::kGateKey, records::write(g));
        ASSERT_TRUE(st) << st.error().display();
    }
    // A fresh key pair made by ssh-keygen; its private path.
    std::string keygen(const std::string& name, const std::string& type = "ed25519",
                       const std::string& comment = "ops@example") {
        std::filesystem::create_directories(ssh_dir());
        const auto path = ssh_dir() / name;
        std::vector<std::string> argv = {
            "/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-C", comment, "-f", path.string()};
        if (type == "rsa") argv.insert(argv.end(), {"-b", "3072"});
        auto r = run_process(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return path.string();
    }
    std::string oracle(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/python3", KLV_SYNC_ITEMS_ORACLE};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run_process(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
    std::optional<sync_store::Mapping> mapping(sync_store::ItemKind kind, const std::string& id) {
        auto m = sync_store::mapping_for_local(db_, kind, id);
        EXPECT_TRUE(m) << m.error().display();
        return m ? *m : std::nullopt;
    }

    int identities_ = 0;
};

}  // namespace klv::test
