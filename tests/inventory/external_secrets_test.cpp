// The readers of the outside secret managers against stand-ins that answer as the managers'
// documented interfaces do: fake `op` and `bw` programs first on PATH, and a loopback HTTPS server
// (certificates of a test CA) speaking the HashiCorp Vault KV API. These stand-ins prove our side
// of the documented contract only; nothing here has talked to 1Password, Bitwarden or a real Vault.

#include "inventory/external_secrets.hpp"

#include <signal.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "models/record.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/servers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace klv::external_secrets {
namespace {

using models::ExternalSecret;
using models::SecretManager;
namespace fs = std::filesystem;

std::string text_of(const Secret& s) {
    return std::string(s.data(), s.size());
}

bool is_masked(std::string_view value) {
    return redaction::redact("before " + std::string(value) + " after") ==
           "before " + std::string(redaction::kMask) + " after";
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A shell script that records its arguments (one per line, then "--end--") and its BW_SESSION,
// then runs `body`.
void write_fake(const fs::path& dir, const std::string& name, const fs::path& record,
                const std::string& body) {
    test::write_file(dir / name,
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.string() +
                         "'; done\nprintf '%s\\n' --end-- >> '" + record.string() + "'\n" + body,
                     0755);
}

const std::string kFakeOp =
    R"(if [ "$1" = read ] && [ "$2" = "op://Private Vault/web server/password" ]; then
  printf 'op-value-1\n'; exit 0
fi
if [ "$2" = "op://Private/slow/password" ]; then
  sleep 60 & echo $! > "$(dirname "$0")/grandchild.pid"; wait; exit 0
fi
if [ "$2" = "op://Private/huge/password" ]; then head -c 200000 /dev/zero; exit 0; fi
if [ "$2" = "op://Private/silent/password" ]; then exit 3; fi
printf '[ERROR] 2024/05/01 10:00:00 "%s" isn'"'"'t an item in the "Private" vault. Specify the item with its UUID, name, or domain.\n' "$2" >&2
exit 1
)";

const std::string kFakeBw =
    R"(if [ "$1 $2" != "get password" ]; then echo "unknown command" >&2; exit 1; fi
if [ -z "$BW_SESSION" ]; then echo "You are not logged in." >&2; exit 1; fi
if [ "$BW_SESSION" != "session-good" ]; then echo "Vault is locked." >&2; exit 1; fi
case "$3" in
  "web server"|2f9d1c4e-6a0b-4c43-9d1e-b1a2f0000001) printf 'bw-value-2'; exit 0 ;;
  shared) echo "More than one result was found. Try getting a specific object by \`id\` instead." >&2; exit 1 ;;
  *) echo "Not found." >&2; exit 1 ;;
esac
)";

class Programs : public ::testing::Test {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        write_fake(bin.path(), "op", record, kFakeOp);
        write_fake(bin.path(), "bw", record, kFakeBw);
        env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
        env.set("BW_SESSION", std::nullopt);
    }
    void TearDown() override { redaction::testing::reset(); }

    test::TempDir bin;
    test::TempDir scratch;
    fs::path record = scratch / "argv";
    test::ScopedEnv env;
    vault::platform::ScopedMemoryKeyring keyring;
};

struct ProgramCase {
    const char* label;
    SecretManager manager;
    std::string reference;
    std::optional<std::string> stored_session;
    std::optional<std::string> inherited_session;
    std::string value;  // empty when `error` is expected
    std::string error;
};

TEST_F(Programs, EachAnswerOfTheProgramsBecomesTheSecretOrItsError) {
    const std::string op_missing =
        "[ERROR] 2024/05/01 10:00:00 \"op://Private/nope/password\" isn't an item in the "
        "\"Private\" vault. Specify the item with its UUID, name, or domain.";
    const std::vector<ProgramCase> cases = {
        {"op value, one LF stripped",
         SecretManager::one_password,
         "op://Private Vault/web server/password",
         {},
         {},
         "op-value-1",
         ""},
        {"op unknown item",
         SecretManager::one_password,
         "op://Private/nope/password",
         {},
         {},
         "",
         "1Password: " + op_missing},
        {"op fails without a word",
         SecretManager::one_password,
         "op://Private/silent/password",
         {},
         {},
         "",
         "1Password: op exited with status 3"},
        {"op answers too much",
         SecretManager::one_password,
         "op://Private/huge/password",
         {},
         {},
         "",
         "1Password: the answer of op is too long"},
        {"bw by name",
         SecretManager::bitwarden,
         "web server",
         "session-good",
         {},
         "bw-value-2",
         ""},
        {"bw by id",
         SecretManager::bitwarden,
         "2f9d1c4e-6a0b-4c43-9d1e-b1a2f0000001",
         "session-good",
         {},
         "bw-value-2",
         ""},
        {"bw without a session",
         SecretManager::bitwarden,
         "web server",
         {},
         {},
         "",
         "Bitwarden: You are not logged in."},
        // A session in our own environment is not the one saved here.
        {"bw ignores an inherited session",
         SecretManager::bitwarden,
         "web server",
         {},
         "session-good",
         "",
         "Bitwarden: You are not logged in."},
        {"bw with a stale session", SecretManager::bitwarden, "web server", "session-old",
         "session-good", "", "Bitwarden: Vault is locked."},
        {"bw unknown item",
         SecretManager::bitwarden,
         "nothing",
         "session-good",
         {},
         "",
         "Bitwarden: Not found."},
        {"bw ambiguous name",
         SecretManager::bitwarden,
         "shared",
         "session-good",
         {},
         "",
         "Bitwarden: More than one result was found. Try getting a specific object by `id` "
         "instead."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(record);
        if (c.stored_session)
            ASSERT_TRUE(vault::platform::set_secret(kBitwardenSessionReference, *c.stored_session));
        else
            ASSERT_TRUE(vault::platform::delete_secret(kBitwardenSessionReference));
        env.set("BW_SESSION", c.inherited_session);
        auto got = fetch(ExternalSecret{c.manager, c.reference});
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(text_of(*got), c.value);
            EXPECT_TRUE(is_masked(c.value));
        } else {
            ASSERT_FALSE(got) << "a value of " << got->size() << " bytes";
            EXPECT_EQ(got.error(), c.error);
        }
        // The reference arrives as one argument, whatever it holds.
        const auto argv = lines_of(record);
        if (c.manager == SecretManager::one_password)
            EXPECT_EQ(argv, (std::vector<std::string>{"read", c.reference, "--end--"}));
        else
            EXPECT_EQ(argv, (std::vector<std::string>{"get", "password", c.reference, "--end--"}));
    }
}

TEST_F(Programs, RefusedReferencesAndMissingProgramsRunNothing) {
    EXPECT_EQ(fetch({SecretManager::one_password, "op://Private/only-two"}).error(),
              models::kOnePasswordMessage);
    EXPECT_EQ(fetch({SecretManager::bitwarden, "--session=x"}).error(), models::kBitwardenMessage);
    EXPECT_EQ(fetch({SecretManager::unsupported, "x"}).error(),
              models::kSecretManagerUnsupportedMessage);
    EXPECT_FALSE(fs::exists(record));

    test::TempDir empty;
    env.set("PATH", empty.path().string());
    EXPECT_EQ(
        fetch({SecretManager::one_password, "op://Private Vault/web server/password"}).error(),
        "the 1Password command-line tool (op) is not installed");
    EXPECT_EQ(fetch({SecretManager::bitwarden, "web server"}).error(),
              "the Bitwarden command-line tool (bw) is not installed");
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(Programs, AProgramThatHangsIsKilledWithWhatItStarted) {
    testing::set_program_limit(std::chrono::milliseconds(1000));
    auto got = fetch({SecretManager::one_password, "op://Private/slow/password"});
    testing::set_program_limit(std::chrono::milliseconds(30000));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "1Password: op did not answer within 1 seconds");
    const auto pid_text = test::read_file(bin / "grandchild.pid");
    const pid_t pid = std::stoi(pid_text);
    ASSERT_GT(pid, 1);
    // The sleeping grandchild was in the program's group: it is gone (or a zombie waiting for
    // the reaper it was handed to).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) {
            gone = true;
        } else {
            const auto close = line.rfind(')');
            gone = close != std::string::npos && line.size() > close + 2 &&
                   (line[close + 2] == 'Z' || line[close + 2] == 'X');
        }
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone) << "pid " << pid;
}

TEST(Of, OnlyPasswordServersWithAnOutsideReference) {
    const ExternalSecret ref{SecretManager::vault, "secret/data/app"};
    struct Case {
        std::string auth_type;
        std::optional<ExternalSecret> external;
        bool expected;
    };
    for (const auto& c : std::vector<Case>{{"password", ref, true},
                                           {"key", ref, false},
                                           {"Password", ref, false},
                                           {"password", std::nullopt, false}}) {
        SCOPED_TRACE(c.auth_type);
        models::Server server;
        server.auth_type = c.auth_type;
        server.ssh_options.external_password = c.external;
        models::ServerInput input;
        input.auth_type = c.auth_type;
        EXPECT_FALSE(of(input)) << "no options at all";
        input.ssh_options = models::SshOptions{};
        input.ssh_options->external_password = c.external;
        EXPECT_EQ(of(server), c.expected ? c.external : std::nullopt);
        EXPECT_EQ(of(input), c.expected ? c.external : std::nullopt);
    }
}

// ---- HashiCorp Vault -----------------------------------------------------------------------

constexpr const char* kToken = "hvs.test-token-0123";

// A Vault server on 127.0.0.1 that records every raw request target and namespace header: over
// TLS with a leaf certificate of `ca`, or plain http without one.
class FakeVault {
  public:
    explicit FakeVault(const test::TestCa* ca) : tls_(ca != nullptr) {
        if (ca)
            server_ = std::make_unique<httplib::SSLServer>(ca->leaf_cert(), ca->leaf_key());
        else
            server_ = std::make_unique<httplib::Server>();
        server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res);
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
    }
    ~FakeVault() {
        release();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string address() const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    std::vector<std::string> targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }
    std::vector<std::string> namespaces() {
        std::lock_guard lock(mutex_);
        return namespaces_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        targets_.clear();
        namespaces_.clear();
    }
    // Where "/v1/secret/data/found" and "/v1/secret/data/gone" send the client.
    void redirect_to(std::string address) {
        std::lock_guard lock(mutex_);
        redirect_ = std::move(address);
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    static std::string exact_body() {
        std::string head = R"({"data":{"password":"big-value","pad":")";
        std::string tail = R"("}})";
        return head + std::string(kReplyLimit - head.size() - tail.size(), 'x') + tail;
    }

  private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex_);
            targets_.push_back(req.target);
            namespaces_.push_back(req.get_header_value("X-Vault-Namespace"));
        }
        const std::string json = "application/json";
        if (req.get_header_value("X-Vault-Token") != kToken) {
            res.status = 403;
            res.set_content(R"({"errors":["permission denied"]})", json);
            return;
        }
        const std::string& t = req.target;
        if (t == "/v1/secret/data/app") {
            res.set_content(
                R"({"request_id":"1","data":{"data":{"password":"v2-value","port":22,"nested":{"a":1}},"metadata":{"version":3}}})",
                json);
        } else if (t == "/v1/kv/app") {
            res.set_content(R"({"data":{"password":"v1-value","user":"ops-account"}})", json);
        } else if (t == "/v1/secret/data/moved") {
            res.status = 307;
            res.set_header("Location", address() + "/v1/secret/data/app");
        } else if (t == "/v1/secret/data/broken") {
            res.status = 500;
            res.set_content("<html>oops</html>", "text/html");
        } else if (t == "/v1/secret/data/blank-error") {
            res.status = 503;
            res.set_content(R"({"errors":["   "]})", json);
        } else if (t == "/v1/secret/data/exact") {
            res.set_content(exact_body(), json);
        } else if (t == "/v1/secret/data/announced") {
            res.set_content(std::string(kReplyLimit + 1, ' '), json);
        } else if (t == "/v1/secret/data/stream") {
            res.set_chunked_content_provider(json, [](size_t offset, httplib::DataSink& sink) {
                if (offset >= 4 * 40000) {
                    sink.done();
                    return true;
                }
                const std::string chunk(40000, ' ');
                return sink.write(chunk.data(), chunk.size());
            });
        } else if (t == "/v1/secret/data/found" || t == "/v1/secret/data/gone") {
            std::lock_guard lock(mutex_);
            res.status = t.ends_with("found") ? 302 : 301;
            res.set_header("Location", redirect_ + "/v1/secret/data/app");
        } else if (t == "/v1/secret/data/held") {
            // Announces one byte more than the limit and sends no body byte until released.
            res.set_content_provider(kReplyLimit + 1, json,
                                     [this](size_t, size_t, httplib::DataSink& sink) {
                                         std::unique_lock lock(mutex_);
                                         while (!released_ && sink.is_writable())
                                             changed_.wait_for(lock, std::chrono::milliseconds(20));
                                         return false;
                                     });
        } else if (t == "/v1/secret/data/short") {
            // Announces 100 bytes, sends 20 and closes the connection.
            res.set_content_provider(100, json, [](size_t, size_t, httplib::DataSink& sink) {
                sink.write(R"({"data":{"password":)", 20);
                return false;
            });
        } else if (t == "/v1/secret/data/latin1") {
            res.set_content("{\"data\":{\"password\":\"caf\xe9\"}}", json);
        } else if (t == "/v1/secret/data/text") {
            res.set_content("password=v", "text/plain");
        } else {
            res.status = 404;
            res.set_content(R"({"errors":[]})", json);
        }
    }

    bool tls_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> targets_;
    std::vector<std::string> namespaces_;
    std::string redirect_;
    bool released_ = false;
};

void clear_proxies(test::ScopedEnv& env) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        env.set(name, std::nullopt);
}

class Vault : public ::testing::Test {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        clear_proxies(env);
        ASSERT_GT(fake.port(), 0);
        store({fake.address(), kToken, std::nullopt});
    }
    void TearDown() override { redaction::testing::reset(); }

    void store(const VaultSettings& settings) {
        ASSERT_TRUE(vault::platform::set_secret(kVaultSettingsReference, records::write(settings)));
    }
    std::expected<Secret, std::string> read(const std::string& reference) {
        return fetch({SecretManager::vault, reference});
    }

    test::ScopedEnv env;
    vault::platform::ScopedMemoryKeyring keyring;
    test::TestCa ca;
    test::TrustedRoots trust{ca.ca_pem()};
    FakeVault fake{&ca};
};

TEST_F(Vault, AnswersOfTheServerBecomeTheSecretOrItsError) {
    struct Case {
        std::string reference;
        std::string target;
        std::string value;  // empty when `error` is expected
        std::string error;
    };
    const std::vector<Case> cases = {
        {"secret/data/app", "/v1/secret/data/app", "v2-value", ""},
        {"kv/app", "/v1/kv/app", "v1-value", ""},
        {"kv/app#user", "/v1/kv/app", "ops-account", ""},
        {"secret/data/app#missing", "/v1/secret/data/app", "",
         "HashiCorp Vault: the secret has no field missing"},
        {"secret/data/app#port", "/v1/secret/data/app", "",
         "HashiCorp Vault: the field port is not text"},
        {"secret/data/app#nested", "/v1/secret/data/app", "",
         "HashiCorp Vault: the field nested is not text"},
        {"secret/data/moved", "/v1/secret/data/moved", "", "HashiCorp Vault: unexpected redirect"},
        {"secret/data/broken", "/v1/secret/data/broken", "", "HashiCorp Vault: HTTP 500"},
        {"secret/data/blank-error", "/v1/secret/data/blank-error", "", "HashiCorp Vault: HTTP 503"},
        {"secret/data/none", "/v1/secret/data/none", "", "HashiCorp Vault: HTTP 404"},
        {"secret/data/exact", "/v1/secret/data/exact", "big-value", ""},
        {"secret/data/announced", "/v1/secret/data/announced", "",
         "HashiCorp Vault: commercial service response exceeded size limit"},
        {"secret/data/stream", "/v1/secret/data/stream", "",
         "HashiCorp Vault: commercial service response exceeded size limit"},
        {"secret/data/latin1", "/v1/secret/data/latin1", "",
         "HashiCorp Vault: commercial service returned invalid UTF-8"},
        {"secret/data/text", "/v1/secret/data/text", "", "HashiCorp Vault: the reply is not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        fake.clear();
        auto got = read(c.reference);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(text_of(*got), c.value);
            EXPECT_TRUE(is_masked(c.value));
        } else {
            ASSERT_FALSE(got) << "a value of " << got->size() << " bytes";
            EXPECT_EQ(got.error(), c.error);
        }
        // One request each: a redirect is never followed.
        EXPECT_EQ(fake.targets(), std::vector<std::string>{c.target});
    }
}

TEST_F(Vault, EverySegmentIsEncodedSoThePathCannotChangeTheRequest) {
    struct Case {
        std::string reference;
        std::optional<std::string> target;  // nothing: refused before any request
    };
    for (const auto& c : std::vector<Case>{{"kv/a b#password", "/v1/kv/a%20b"},
                                           {"x?y/z", "/v1/x%3Fy/z"},
                                           {"a%2f..%2fsys", "/v1/a%252f..%252fsys"},
                                           {"s\xc3\xa9"
                                            "cret/app",
                                            "/v1/s%C3%A9cret/app"},
                                           {"~u-1_.x/k", "/v1/~u-1_.x/k"},
                                           {"%2e%2e/x", std::nullopt},
                                           {"kv/%2E/x", std::nullopt},
                                           {"../x", std::nullopt}}) {
        SCOPED_TRACE(c.reference);
        fake.clear();
        auto got = read(c.reference);
        ASSERT_FALSE(got);
        if (c.target) {
            EXPECT_EQ(got.error(), "HashiCorp Vault: HTTP 404");
            EXPECT_EQ(fake.targets(), std::vector<std::string>{*c.target});
        } else {
            EXPECT_EQ(got.error(), models::kVaultMessage);
            EXPECT_TRUE(fake.targets().empty());
        }
    }
}

TEST_F(Vault, TokenAndNamespaceGoWithTheRequest) {
    store({fake.address() + "/", "hvs.other", std::nullopt});
    EXPECT_EQ(read("secret/data/app").error(), "HashiCorp Vault: permission denied");
    EXPECT_EQ(fake.namespaces(), std::vector<std::string>{""});

    fake.clear();
    store({fake.address(), kToken, "team-a/ops"});
    ASSERT_TRUE(read("secret/data/app"));
    EXPECT_EQ(fake.namespaces(), std::vector<std::string>{"team-a/ops"});
    // The token read from the keyring is known to the redactor.
    EXPECT_TRUE(is_masked(kToken));
}

TEST_F(Vault, SettingsThatWouldLeakTheTokenAreRefusedBeforeAnyRequest) {
    const std::string other_port = std::to_string(fake.port());
    struct Case {
        std::string stored;  // the keyring value
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"address":"http://vault.example:)" + other_port + R"(","token":"t"})",
         std::string(kVaultAddressMessage)},
        {R"({"address":"ftp://127.0.0.1","token":"t"})", std::string(kVaultAddressMessage)},
        {R"({"address":"http://u:p@127.0.0.1:)" + other_port + R"(","token":"t"})",
         std::string(kVaultAddressMessage)},
        {R"({"address":")" + fake.address() + R"(","token":"a\r\nX-Evil: 1"})",
         std::string(kInvalidVaultSettingsMessage)},
        {R"({"address":")" + fake.address() + R"("})", std::string(kInvalidVaultSettingsMessage)},
        {"not json", std::string(kInvalidVaultSettingsMessage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        fake.clear();
        ASSERT_TRUE(vault::platform::set_secret(kVaultSettingsReference, c.stored));
        EXPECT_EQ(read("secret/data/app").error(), c.error);
        EXPECT_TRUE(fake.targets().empty());
    }
    ASSERT_TRUE(vault::platform::delete_secret(kVaultSettingsReference));
    EXPECT_EQ(read("secret/data/app").error(), kVaultNotSetUpMessage);
}

TEST_F(Vault, AServerWhoseCertificateIsNotTrustedGetsNoRequest) {
    test::TempDir tls;
    const auto cert = tls / "cert.pem";
    const auto key = tls / "key.pem";
    auto made =
        test::run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                           "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj",
                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    httplib::SSLServer server(cert.c_str(), key.c_str());
    ASSERT_TRUE(server.is_valid());
    std::atomic<int> requests{0};
    server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(R"({"data":{"password":"tls-value"}})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&] { server.listen_after_bind(); });
    const std::string address = "https://127.0.0.1:" + std::to_string(port);
    store({address, kToken, std::nullopt});
    auto got = read("secret/data/app");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
    thread.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("HashiCorp Vault: cannot reach " + address + ": "))
        << got.error();
    EXPECT_EQ(requests, 0);
}

TEST_F(Vault, RepliesAreReadWithTheLimitsOfEveryOutsideService) {
    struct Case {
        std::string reference;
        std::string error;  // the whole text, or its start when it ends in ": "
    };
    for (const auto& c : std::vector<Case>{
             // Refused at the head: the server has sent no body byte and is still waiting.
             {"secret/data/held",
              "HashiCorp Vault: commercial service response exceeded size limit"},
             {"secret/data/short", "HashiCorp Vault: failed to read commercial service response: "},
         }) {
        SCOPED_TRACE(c.reference);
        auto got = read(c.reference);
        ASSERT_FALSE(got) << "a value of " << got->size() << " bytes";
        if (c.error.ends_with(": "))
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        else
            EXPECT_EQ(got.error(), c.error);
    }
}

TEST_F(Vault, ARedirectNeverReachesTheHostItNames) {
    FakeVault other(&ca);
    fake.redirect_to(other.address());
    for (const std::string path : {"secret/data/found", "secret/data/gone"}) {
        SCOPED_TRACE(path);
        fake.clear();
        EXPECT_EQ(read(path).error(), "HashiCorp Vault: unexpected redirect");
        EXPECT_EQ(fake.targets(), std::vector<std::string>{"/v1/" + path});
    }
    EXPECT_TRUE(other.targets().empty());
}

TEST(VaultTrust, OnlyTheAuthorityOfTheServersCertificateLetsTheRequestThrough) {
    redaction::testing::reset();
    test::ScopedEnv env;
    clear_proxies(env);
    vault::platform::ScopedMemoryKeyring keyring;
    test::TestCa ca;
    test::TestCa stranger;
    FakeVault fake(&ca);
    ASSERT_TRUE(vault::platform::set_secret(kVaultSettingsReference,
                                            records::write(VaultSettings{fake.address(), kToken})));
    struct Case {
        const char* label;
        const test::TestCa* roots;  // nothing: the system's trust roots
        bool trusted;
    };
    for (const auto& c :
         {Case{"the system's roots", nullptr, false}, Case{"another authority", &stranger, false},
          Case{"the server's authority", &ca, true}}) {
        SCOPED_TRACE(c.label);
        fake.clear();
        std::optional<test::TrustedRoots> trust;
        if (c.roots) trust.emplace(c.roots->ca_pem());
        auto got = fetch({SecretManager::vault, "secret/data/app"});
        if (c.trusted) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(text_of(*got), "v2-value");
            EXPECT_EQ(fake.targets(), std::vector<std::string>{"/v1/secret/data/app"});
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(
                got.error().starts_with("HashiCorp Vault: cannot reach " + fake.address() + ": "))
                << got.error();
            EXPECT_TRUE(fake.targets().empty());
        }
    }
    redaction::testing::reset();
}

// A server on this computer may speak plain http (a Vault development server does); the
// request never goes to a proxy, so nothing sent in clear leaves the machine.
TEST(VaultPlainHttp, ReachesThisComputerDirectlyWhateverTheProxySettings) {
    redaction::testing::reset();
    test::ScopedEnv env;
    vault::platform::ScopedMemoryKeyring keyring;
    FakeVault plain(nullptr);
    FakeVault trap(nullptr);  // would see the request if it went through a proxy
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        env.set(name, trap.address());
    env.set("no_proxy", std::nullopt);
    env.set("NO_PROXY", std::nullopt);
    const std::string port = std::to_string(plain.port());
    for (const std::string& address :
         {plain.address(), "http://localhost:" + port, "http://LocalHost:" + port + "/"}) {
        SCOPED_TRACE(address);
        plain.clear();
        ASSERT_TRUE(vault::platform::set_secret(kVaultSettingsReference,
                                                records::write(VaultSettings{address, kToken})));
        auto got = fetch({SecretManager::vault, "secret/data/app"});
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(text_of(*got), "v2-value");
        EXPECT_EQ(plain.targets(), std::vector<std::string>{"/v1/secret/data/app"});
    }
    EXPECT_TRUE(trap.targets().empty());
    // The same server asked for TLS answers nothing usable.
    ASSERT_TRUE(vault::platform::set_secret(
        kVaultSettingsReference,
        records::write(VaultSettings{"https://127.0.0.1:" + port, kToken})));
    auto tls = fetch({SecretManager::vault, "secret/data/app"});
    ASSERT_FALSE(tls);
    EXPECT_TRUE(
        tls.error().starts_with("HashiCorp Vault: cannot reach https://127.0.0.1:" + port + ": "))
        << tls.error();
    redaction::testing::reset();
}

TEST(VaultConfig, StoredSettingsRoundTripAndFailuresAreNamed) {
    redaction::testing::reset();
    vault::platform::ScopedMemoryKeyring keyring;
    auto none = vault_config();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    const VaultSettings settings{"https://vault.example:8200", "hvs.config-token", "ns1"};
    EXPECT_EQ(
        records::write(settings),
        R"({"address":"https://vault.example:8200","token":"hvs.config-token","namespace":"ns1"})");
    ASSERT_TRUE(vault::platform::set_secret(kVaultSettingsReference, records::write(settings)));
    redaction::testing::reset();
    auto read = vault_config();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, settings);
    EXPECT_TRUE(is_masked("hvs.config-token"));

    keyring->fail_with("the collection is locked");
    auto failed = vault_config();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with(
        "cannot read the secret manager settings from the OS keyring: "))
        << failed.error().display();
    redaction::testing::reset();
}

TEST(VaultAddress, OnlyHttpsOrThisComputer) {
    struct Case {
        std::string address;
        std::optional<std::string> stored;
    };
    for (const auto& c :
         std::vector<Case>{{"https://vault.example", "https://vault.example"},
                           {"https://vault.example:8200/", "https://vault.example:8200"},
                           {"https://vault.example/prefix//", "https://vault.example/prefix"},
                           {"HTTPS://vault.example", "HTTPS://vault.example"},
                           {"http://127.0.0.1:8200", "http://127.0.0.1:8200"},
                           {"http://127.9.8.7", "http://127.9.8.7"},
                           {"http://[::1]:8200/", "http://[::1]:8200"},
                           {"http://localhost:8200", "http://localhost:8200"},
                           {"http://LocalHost", "http://LocalHost"},
                           {"http://vault.example", std::nullopt},
                           {"http://128.0.0.1", std::nullopt},
                           {"http://[::2]", std::nullopt},
                           {"http://localhost.evil.example", std::nullopt},
                           // Numeric hosts other than a dotted quad, and encoded hosts, are
                           // read differently by different parsers.
                           {"http://2130706433", std::nullopt},
                           {"http://0x7f.0.0.1", std::nullopt},
                           {"http://127.1", std::nullopt},
                           {"https://%76ault.example", std::nullopt},
                           {"https://user@vault.example", std::nullopt},
                           {"https://user:pw@vault.example", std::nullopt},
                           {"https://vault.example/?x=1", std::nullopt},
                           {"https://vault.example/?", std::nullopt},
                           {"https://vault.example/#", std::nullopt},
                           {"https://vault.example /x", std::nullopt},
                           {"https:vault.example", std::nullopt},
                           {"vault.example", std::nullopt},
                           {"/v1/secret", std::nullopt},
                           {"ftp://vault.example", std::nullopt},
                           {"", std::nullopt},
                           {"https://", std::nullopt}}) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(normalized_vault_address(c.address), c.stored);
    }
}

// ---- server_password -----------------------------------------------------------------------

class ServerPassword : public ::testing::Test {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        auto opened = database::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().display();
        db.emplace(std::move(*opened));
        for (const char* id : {"s1", "s2", "s3"})
            ASSERT_TRUE(db->exec(std::string("INSERT INTO servers (id, name, host, username, "
                                             "created_at, updated_at) VALUES ('") +
                                 id + "', '" + id + "', 'h.example', 'ops', 'x', 'x')"));
        // s1's row borrows the entry of another server (a copy made after a sync conflict).
        ASSERT_TRUE(database::record_credential(*db, "s1", "server::elsewhere", "password"));
        ASSERT_TRUE(vault::platform::set_secret("server::elsewhere", "borrowed-pw"));
        ASSERT_TRUE(vault::platform::set_secret("server::s1", "not-this-one"));
        ASSERT_TRUE(vault::platform::set_secret("server::s2", "own-pw"));
    }
    void TearDown() override { redaction::testing::reset(); }

    Result<std::optional<Secret>> password(const models::Server& server) {
        return server_password(server, [this](std::string_view id) {
            ++lookups;
            return database::credential_ref(*db, id);
        });
    }
    static models::Server server(const std::string& id) {
        models::Server s;
        s.id = id;
        s.auth_type = "password";
        return s;
    }

    test::TempDir dir;
    vault::platform::ScopedMemoryKeyring keyring;
    std::optional<database::Connection> db;
    int lookups = 0;
};

TEST_F(ServerPassword, ReadsTheCredentialsReferenceElseTheServersOwnEntry) {
    struct Case {
        std::string id;
        std::optional<std::string> value;
    };
    for (const auto& c : std::vector<Case>{{"s1", "borrowed-pw"}, {"s2", "own-pw"}, {"s3", {}}}) {
        SCOPED_TRACE(c.id);
        auto got = password(server(c.id));
        ASSERT_TRUE(got) << got.error().display();
        ASSERT_EQ(got->has_value(), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(text_of(**got), *c.value);
        }
    }
    keyring->fail_with("no Secret Service");
    EXPECT_FALSE(password(server("s2")));
}

TEST_F(ServerPassword, AnOutsideReferenceIsFetchedWithoutTheKeyringEntry) {
    auto s = server("s2");
    s.ssh_options.external_password = ExternalSecret{SecretManager::vault, "secret/data/app"};
    auto got = password(s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), kVaultNotSetUpMessage);
    EXPECT_EQ(lookups, 0);
}

}  // namespace
}  // namespace klv::external_secrets
