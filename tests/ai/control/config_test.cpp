// The settings file read and written through a real folder, the seal checked against Python's
// own HMAC, and the secrets in the in-memory keyring.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "ai/control/config.hpp"
#include "ai/control/control.hpp"
#include "ai_world.hpp"
#include "base/base64.hpp"
#include "store/keyring/keyring.hpp"
#include "support/process.hpp"
#include "support/scoped_log.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using ai_control::AiConfig;
using ai_control::Mode;
using ai_control::Permissions;
namespace config = ai_control::config;
using nlohmann::json;

std::vector<std::uint8_t> key_of(std::uint8_t fill) {
    return std::vector<std::uint8_t>(32, fill);
}

std::string sealed_file(const json& perms, const std::vector<std::uint8_t>& key, int port = 5000,
                        bool enabled = true) {
    auto p = records::read<Permissions>(perms);
    EXPECT_TRUE(p);
    json doc = {{"enabled", enabled},
                {"port", port},
                {"permissions", perms},
                {"permissions_mac", config::permissions_mac(key, *p)}};
    return doc.dump();
}

TEST(AiControlBase64, UrlSafeFormFollowsRfc4648) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"", ""},
                                           {"f", "Zg"},
                                           {"fo", "Zm8"},
                                           {"foo", "Zm9v"},
                                           {"foob", "Zm9vYg"},
                                           {"fooba", "Zm9vYmE"},
                                           {"foobar", "Zm9vYmFy"},
                                           {"\xfb\xff", "-_8"}}) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.in.data());
        EXPECT_EQ(base64::encode_url(bytes, c.in.size()), c.out) << c.in;
        auto back = base64::decode_url(c.out);
        ASSERT_TRUE(back) << c.out;
        EXPECT_EQ(std::string(back->begin(), back->end()), c.in);
    }
    for (const char* bad : {"Zg==", "Zm8=", "+/8", "Zh", "Z", "Zm9v!"})
        EXPECT_FALSE(base64::decode_url(bad)) << bad;
}

TEST(AiControlConfig, LoadsEachFileAsTheOutcomeTableSays) {
    const auto key = key_of(7);
    const Permissions ask = Permissions::ask_everything();
    Permissions read_allow;
    read_allow.read = Mode::allow;
    const std::string sixteen_k = [] {
        std::string s = R"({"enabled":true,"port":5000,"x":")";
        s += std::string(16384 - s.size() - 2, 'a');
        return s + "\"}";
    }();
    ASSERT_EQ(sixteen_k.size(), 16384u);
    std::string seventeen = sixteen_k;
    seventeen.insert(seventeen.size() - 2, "a");
    std::string short_seal = sealed_file({{"read", "allow"}}, key);
    {
        auto doc = json::parse(short_seal);
        doc["permissions_mac"] = doc["permissions_mac"].get<std::string>().substr(1);
        short_seal = doc.dump();
    }
    struct Case {
        const char* what;
        std::optional<std::string> file;  // none: no file
        AiConfig keyed;
        bool keyed_warns;
    };
    const AiConfig off{};
    const AiConfig on{true, 5000, ask};
    const std::vector<Case> cases = {
        {"no file", std::nullopt, off, false},
        {"not json", "{", off, false},
        {"not an object", "[1]", off, false},
        {"wrong type", R"({"enabled":"yes"})", off, false},
        {"port too large", R"({"port":70000,"enabled":true})", off, false},
        {"unknown mode", R"({"permissions":{"read":"always"}})", off, false},
        {"permissions as an array",
         R"({"enabled":true,"permissions":["allow","allow","allow","allow","allow","allow",false,true]})",
         off, false},
        {"repeated member", R"({"port":5000,"port":6000})", off, false},
        {"16385 bytes", seventeen, off, false},
        {"16384 bytes", sixteen_k, on, false},
        {"low port", R"({"port":80,"enabled":true})", {true, 47821, ask}, false},
        {"sealed", sealed_file({{"read", "allow"}}, key), {true, 5000, read_allow}, false},
        {"seal of another key", sealed_file({{"read", "allow"}}, key_of(8)), on, true},
        {"seal one character short", short_seal, on, true},
        {"no seal, no permissions", R"({"enabled":true,"port":5000})", on, false},
        {"no seal, permissions", R"({"enabled":true,"port":5000,"permissions":{}})", on, true},
        {"seal not a string",
         R"({"enabled":true,"port":5000,"permissions":{},"permissions_mac":5})", on, true},
    };
    for (const auto& c : cases) {
        ScopedLog log;
        TempDir dir;
        if (c.file) write_file(dir / "ai-control.json", *c.file);
        AiConfig keyed = config::load(dir.path(), key);
        EXPECT_EQ(keyed, c.keyed) << c.what;
        EXPECT_EQ(log.count("failed their integrity check"), c.keyed_warns ? 1u : 0u) << c.what;
        AiConfig unkeyed = config::load(dir.path(), std::nullopt);
        AiConfig expect = c.keyed;
        expect.permissions = ask;
        EXPECT_EQ(unkeyed, expect) << c.what;
    }
}

TEST(AiControlConfig, FifoOrFolderAtThePathReadsAsMissingAtOnce) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "ai-control.json").c_str(), 0600), 0);
    EXPECT_FALSE(config::read_value(dir.path()));
    EXPECT_EQ(config::load(dir.path(), key_of(1)), AiConfig{});
    TempDir other;
    std::filesystem::create_directory(other / "ai-control.json");
    EXPECT_FALSE(config::read_value(other.path()));
}

TEST(AiControlConfig, WritesArePrivateSortedAndLeaveNothingOnFailure) {
    TempDir dir;
    AiConfig cfg{true, 5000, Permissions{}};
    ASSERT_TRUE(config::save(dir.path(), cfg, key_of(3)));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "ai-control.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = read_file(dir / "ai-control.json");
    EXPECT_NE(text.back(), '\n');
    EXPECT_LT(text.find("\"enabled\""), text.find("\"permissions\""));
    EXPECT_LT(text.find("\"close\""), text.find("\"files\""));
    EXPECT_NE(text.find("\n  \"port\": 5000"), std::string::npos) << text;
    EXPECT_EQ(config::load(dir.path(), key_of(3)), cfg);

    if (::geteuid() != 0) {
        ::chmod(dir.path().c_str(), 0500);
        EXPECT_FALSE(config::save(dir.path(), AiConfig{}, key_of(3)));
        ::chmod(dir.path().c_str(), 0700);
        EXPECT_EQ(read_file(dir / "ai-control.json"), text);
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(AiControlConfig, KeylessSwitchKeepsUnknownMembersAndTheSealAndSaveDropsThem) {
    TempDir dir;
    auto doc = json::parse(sealed_file({{"read", "allow"}}, key_of(4)));
    doc["extra"] = "kept";
    write_file(dir / "ai-control.json", doc.dump());
    ASSERT_TRUE(config::save_switch(dir.path(), AiConfig{false, 6000, {}}, std::nullopt));
    auto after = json::parse(read_file(dir / "ai-control.json"));
    EXPECT_EQ(after["extra"], "kept");
    EXPECT_EQ(after["permissions_mac"], doc["permissions_mac"]);
    EXPECT_EQ(after["port"], 6000);
    EXPECT_EQ(config::load(dir.path(), key_of(4)).permissions.read, Mode::allow);
    ASSERT_TRUE(config::save(dir.path(), AiConfig{false, 6000, {}}, key_of(4)));
    EXPECT_FALSE(json::parse(read_file(dir / "ai-control.json")).contains("extra"));
}

TEST(AiControlConfig, PortCheckSummaryAndToolTable) {
    for (std::uint32_t bad : {0u, 80u, 1023u, 65536u}) {
        auto r = config::validate_port(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "the AI Control port must be between 1024 and 65535");
        EXPECT_EQ(r.error().context().at("field"), "port");
    }
    EXPECT_TRUE(config::validate_port(1024));
    EXPECT_TRUE(config::validate_port(65535));

    Permissions p;
    EXPECT_EQ(p.summary(),
              "read=ask input=ask open=ask run=ask files=allow close=allow "
              "production_always_ask=true");
    p.read_operator_sessions = true;
    EXPECT_TRUE(p.summary().ends_with("production_always_ask=true read_operator_sessions=true"));

    using ai_control::Capability;
    EXPECT_EQ(ai_control::capability_for_tool("read_screen"), Capability::read);
    EXPECT_EQ(ai_control::capability_for_tool("open_local_terminal"), Capability::open);
    EXPECT_EQ(ai_control::capability_for_tool("sftp_list"), Capability::files);
    EXPECT_FALSE(ai_control::capability_for_tool(""));
    EXPECT_FALSE(ai_control::capability_for_tool("Read_Screen"));
}

TEST(AiControlSeal, MatchesPythonHmacOverTheLabelAndSummary) {
    const auto key = key_of(0x5a);
    Permissions a;
    Permissions b;
    b.read_operator_sessions = true;
    Permissions c = Permissions::ask_everything();
    c.run = Mode::deny;
    for (const auto& p : {a, b, c}) {
        const std::string script =
            "import hmac,hashlib,base64,sys\n"
            "m=b'Kelvantrim AI Control permissions v1\\n'+sys.argv[1].encode()\n"
            "t=hmac.new(bytes([0x5a])*32,m,hashlib.sha256).digest()\n"
            "print(base64.urlsafe_b64encode(t).decode().rstrip('='),end='')\n";
        auto r = run_process({"/usr/bin/python3", "-c", script, p.summary()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(config::permissions_mac(key, p), r.out) << p.summary();
        EXPECT_EQ(r.out.size(), 43u);
    }
    EXPECT_NE(config::permissions_mac(key, a), config::permissions_mac(key, b));
}

TEST(AiControlSecrets, UnusableStoredKeysAreReplacedAndOldSealsThenFail) {
    for (std::string stored :
         {base64::encode_url(key_of(9).data(), 31), base64::encode(key_of(9).data(), 32, true)}) {
        vault::platform::ScopedMemoryKeyring keyring;
        ASSERT_TRUE(vault::platform::set_secret("ai-control::permissions-key", stored));
        auto key = config::permissions_key();
        ASSERT_TRUE(key);
        EXPECT_EQ(key->size(), 32u);
        const std::string now_stored = keyring->items().at("ai-control::permissions-key");
        EXPECT_NE(now_stored, stored);
        EXPECT_EQ(now_stored.size(), 43u);
        // A file sealed under the old key asks for everything, with the warning.
        ScopedLog log;
        TempDir dir;
        write_file(dir / "ai-control.json", sealed_file({{"read", "allow"}}, key_of(9)));
        EXPECT_EQ(config::load(dir.path(), *key).permissions, Permissions::ask_everything());
        EXPECT_EQ(log.count("failed their integrity check"), 1u);
        EXPECT_EQ(config::permissions_key().value(), *key) << "the new key is kept";
    }
}

TEST(AiControlSecrets, EmptyStoredTokenCountsAsNoneAndTokenNeverCreatesOne) {
    vault::platform::ScopedMemoryKeyring keyring;
    TempDir dir;
    dispatch::Runtime runtime{1};
    auto ai = ai_control::AiControl::create({.data_folder = dir.path(), .runtime = &runtime});
    auto none = ai->token();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(keyring->items().contains("ai-control::token"));

    // The keyring's own entry takes an empty text, as an outside tool could store it.
    auto planted = vault::platform::entry("ai-control::token");
    ASSERT_TRUE(planted);
    ASSERT_TRUE((*planted)->set(""));
    auto made = config::ensure_token();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 43u);
    EXPECT_EQ(keyring->items().at("ai-control::token"), *made);
    EXPECT_EQ(config::ensure_token().value(), *made) << "a stored token is kept";
}

TEST(AiControlSecrets, TwoThreadsEndWithOneKey) {
    vault::platform::ScopedMemoryKeyring keyring;
    TempDir dir;
    dispatch::Runtime runtime{1};
    auto ai = ai_control::AiControl::create({.data_folder = dir.path(), .runtime = &runtime});
    std::optional<std::vector<std::uint8_t>> a;
    std::optional<std::vector<std::uint8_t>> b;
    std::thread t1([&] { a = ai->trusted_key().value(); });
    std::thread t2([&] { b = ai->trusted_key().value(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(ai->cached_key(), a);
    EXPECT_EQ(base64::decode_url(keyring->items().at("ai-control::permissions-key")), a);
}

TEST(AiControlSecrets, HeldKeyringFailsPermissionSaveAtTheLimitAndChangesNothing) {
    vault::platform::ScopedMemoryKeyring keyring;
    TempDir dir;
    write_file(dir / "ai-control.json", R"({"enabled":false,"port":5000})");
    const std::string before = read_file(dir / "ai-control.json");
    std::mutex held;  // outlives the runtime, whose late keyring read still takes it
    held.lock();
    dispatch::Runtime runtime{1};
    clock::testing::ManualClock clk;  // the keyring waits to be unlocked
    auto ai = ai_control::AiControl::create(
        {.data_folder = dir.path(),
         .clock = &clk,
         .runtime = &runtime,
         .key_loader = [&]() -> ai_control::Outcome<std::vector<std::uint8_t>> {
             std::lock_guard wait(held);
             return key_of(1);
         }});
    Permissions p;
    p.read = Mode::allow;
    std::optional<ai_control::Outcome<void>> result;
    std::thread saver([&] { result = ai->set_permissions(p); });
    ASSERT_TRUE(clk.await_waiters(1));
    clk.advance(std::chrono::seconds(30));
    saver.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().message(),
              "The OS keyring did not respond within 30 seconds; it may be waiting to be "
              "unlocked.");
    EXPECT_EQ(ai->permissions(), Permissions::ask_everything());
    EXPECT_EQ(read_file(dir / "ai-control.json"), before);
    held.unlock();
    ai.reset();
}

}  // namespace
}  // namespace klv::test
