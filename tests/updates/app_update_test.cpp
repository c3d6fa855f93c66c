// The update check: version syntax and precedence as tables, the build without a configuration
// (no request at all), the channel and its fallback, the manifest's size bounds announced and
// streamed, its refusals, the decision table, and how this copy was installed.
#include "updates/app_update.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "store/database.hpp"
#include "store/settings/settings_store.hpp"
#include "support/fake_account_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "vault_crypto/primitives.hpp"

namespace klv::test {
namespace {

using app_update::SemVer;
using nlohmann::json;

// An Ed25519 public key as the build carries it, and a signature of the right form: the check
// can only judge the form, since the file it covers is not downloaded yet.
std::string update_key_pem() {
    vault_crypto::Key32 seed{};
    seed[0] = 7;
    const auto pub = vault_crypto::ed25519_public_from_seed(seed);
    std::vector<std::uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                     0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.insert(der.end(), pub.begin(), pub.end());
    return "-----BEGIN PUBLIC KEY-----\n" + base64::encode(der.data(), der.size(), true) +
           "\n-----END PUBLIC KEY-----\n";
}
const std::vector<std::uint8_t> kSignatureBytes(64, 0x5a);
const std::string kWellFormedSignature =
    base64::encode(kSignatureBytes.data(), kSignatureBytes.size(), true);

TEST(SemVerText, ParsesAndRefuses) {
    struct Case {
        std::string text;
        std::string error;  // empty: parses
    };
    const Case cases[] = {
        {"v1.2.3", ""},
        {"  1.2.3  ", ""},
        {"1.2.3+build.7", ""},
        {"1.2.3+x-y", ""},
        {"1.2.3-rc.1", ""},
        {"V1.2.3", "version numeric component is invalid"},
        {"1.2", "version must contain major.minor.patch"},
        {"1.2.3.4", "version has too many numeric components"},
        {"01.2.3", "version numeric component cannot contain leading zeroes"},
        {"1.2.3-", "pre-release identifier is empty"},
        {"1.2.3-a..b", "pre-release identifier is invalid"},
        {"1.2.3-01", "numeric pre-release identifiers cannot contain leading zeroes"},
        {"18446744073709551616.0.0", "version numeric component is too large"},
        {"1.2.3-18446744073709551616", "numeric pre-release identifier is too large"},
        {"1..3", "version numeric component is invalid"},
    };
    for (const auto& c : cases) {
        auto v = SemVer::parse(c.text);
        EXPECT_EQ(v ? std::string() : v.error(), c.error) << c.text;
    }
    EXPECT_EQ(*SemVer::parse("1.2.3+meta"), *SemVer::parse("1.2.3"));
    EXPECT_TRUE(SemVer::parse("1.2.3+x-y")->pre.empty());
}

TEST(SemVerText, PrecedenceChain) {
    const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1"};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        const auto a = *SemVer::parse(chain[i]);
        const auto b = *SemVer::parse(chain[i + 1]);
        EXPECT_EQ(SemVer::compare(a, b), std::strong_ordering::less) << chain[i];
        EXPECT_EQ(SemVer::compare(b, a), std::strong_ordering::greater) << chain[i];
        EXPECT_EQ(SemVer::compare(a, a), std::strong_ordering::equal) << chain[i];
    }
}

class UpdateCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        env_.set("APPIMAGE", std::nullopt);
        std::filesystem::create_directories(home_ / "data");
        auto c = database::open(home_ / "data");
        ASSERT_TRUE(c) << c.error().display();
        state_ = std::make_unique<AppState>(std::move(*c), false);
        configure(true);
        app_update::testing::set_running_executable((home_ / "kelvantrim").string());
    }
    void TearDown() override {
        app_update::testing::set_configuration(std::nullopt);
        app_update::testing::set_running_executable(std::nullopt);
    }
    void configure(bool with_beta, std::string key = update_key_pem()) {
        app_update::testing::set_configuration(app_update::Configuration{
            service_.origin() + "/downloads/kelvantrim/latest.json",
            with_beta ? service_.origin() + "/downloads/kelvantrim/beta/latest.json" : "  ",
            std::move(key)});
    }
    void serve(const std::string& path, std::string body, ScriptedReply reply = {}) {
        reply.body = std::move(body);
        service_.script("GET", path, reply);
    }
    static std::string manifest(const std::string& version, bool platform = true,
                                const std::string& signature = kWellFormedSignature) {
        json m = {{"version", version},
                  {"notes", "Fixes."},
                  {"pub_date", "2026-12-01"},
                  {"extra", 1},
                  {"platforms", json::object()}};
        if (platform)
            m["platforms"]["linux-x86_64"] = {{"url", "https://example.invalid/k.AppImage"},
                                              {"signature", signature}};
        return m.dump();
    }
    void choose_beta() {
        auto c = state_->db.lock();
        auto s = database::load_settings(*c);
        s->update_channel = settings::UpdateChannel::beta;
        ASSERT_TRUE(database::save_settings(*c, *s));
    }

    TempDir home_;
    ScopedEnv env_;
    FakeAccountService service_;
    TrustedRoots roots_{service_.ca().ca_pem()};
    std::unique_ptr<AppState> state_;
    const std::string stable_ = "/downloads/kelvantrim/latest.json";
};

TEST_F(UpdateCheck, NotConfiguredMakesNoRequest) {
    for (const auto& key : {std::string(""), std::string("   \n")}) {
        configure(true, key);
        auto status = app_update::check(*state_);
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->configured);
        EXPECT_EQ(status->status_code, "not_configured");
        EXPECT_EQ(status->status_message, "Signed updates are not configured in this build.");
        EXPECT_FALSE(status->version);
    }
    EXPECT_EQ(service_.request_count(), 0u);
    auto refused = app_update::fetch_manifest(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "signed updates are not configured in this build");
}

TEST_F(UpdateCheck, DecisionTableAndTheRequest) {
    enum class Copy { appimage, package, build_folder };
    struct Case {
        std::string version;
        bool platform;
        Copy copy;
        std::string code;
        bool available;
        std::string signature = kWellFormedSignature;
        std::string message = "";
    };
    const Case cases[] = {
        {"0.8.0", true, Copy::appimage, "up_to_date", false},
        {"0.7.9", true, Copy::appimage, "up_to_date", false},
        {"0.8.1", false, Copy::appimage, "no_build_for_platform", false},
        {"0.8.1", true, Copy::package, "available_via_package_manager", true},
        {"v0.8.1", true, Copy::appimage, "available", true, kWellFormedSignature,
         "A signed Kelvantrim update is available."},
        // A copy run from a build folder was installed by no package manager.
        {"0.8.1", true, Copy::build_folder, "available_for_download", true, kWellFormedSignature,
         "Kelvantrim 0.8.1 is available. This copy is neither an AppImage nor a system package, "
         "so it cannot update itself: download the new version from the Kelvantrim website."},
        // A signature that cannot verify anything is never called signed nor offered.
        {"0.8.1", true, Copy::appimage, "signature_invalid", false, "c2ln",
         "Kelvantrim 0.8.1 is announced, but its signature cannot be verified (update artifact "
         "signature has the wrong length): it is not offered for install."},
        {"0.8.1", true, Copy::appimage, "signature_invalid", false, "not base64!", ""},
        {"0.8.1", true, Copy::package, "signature_invalid", false, "", ""},
        // The stable channel installs only stable versions, whatever the manifest offers.
        {"0.9.0-beta.1", true, Copy::appimage, "prerelease_on_stable", false},
        {"0.8.0-rc.1", true, Copy::appimage, "up_to_date", false},
    };
    const auto appimage = home_ / "Kelvantrim.AppImage";
    std::ofstream(appimage) << "x";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " " + c.code + " " + c.signature);
        app_update::testing::set_running_executable(
            c.copy == Copy::appimage  ? appimage.string()
            : c.copy == Copy::package ? std::string("/usr/bin/kelvantrim")
                                      : (home_ / "build" / "kelvantrim").string());
        serve(stable_, manifest(c.version, c.platform, c.signature));
        auto status = app_update::check(*state_);
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(status->status_code, c.code);
        EXPECT_EQ(status->available, c.available);
        if (!c.message.empty()) {
            EXPECT_EQ(status->status_message, c.message);
        }
        EXPECT_EQ(status->status_message.find("signed") != std::string::npos,
                  c.code == "available");
        EXPECT_EQ(status->version, c.version);
        EXPECT_EQ(status->notes, "Fixes.");
        EXPECT_FALSE(status->mandatory);
    }
    // A build whose own key is no Ed25519 key verifies nothing either.
    configure(true, "-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----");
    app_update::testing::set_running_executable(appimage.string());
    serve(stable_, manifest("0.8.1"));
    auto keyless = app_update::check(*state_);
    ASSERT_TRUE(keyless) << keyless.error().message();
    EXPECT_EQ(keyless->status_code, "signature_invalid");
    EXPECT_FALSE(keyless->available);
    configure(true);
    const auto requests = service_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("accept").value_or(""), "application/json");
    EXPECT_FALSE(requests[0].header("user-agent"));
    serve(stable_, manifest("0.8.1"));
    auto again = app_update::check(*state_);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(records::write(*again).starts_with(
        "{\"configured\":true,\"available\":true,\"currentVersion\":\"0.8.0\""));
}

TEST_F(UpdateCheck, ChannelAndFallback) {
    choose_beta();
    serve("/downloads/kelvantrim/beta/latest.json", manifest("0.9.0-beta.1"));
    auto beta = app_update::check(*state_);
    ASSERT_TRUE(beta) << beta.error().message();
    EXPECT_EQ(beta->channel, "beta");
    EXPECT_FALSE(beta->channel_fallback);
    configure(false);
    serve(stable_, manifest("0.8.0"));
    auto fallback = app_update::check(*state_);
    ASSERT_TRUE(fallback) << fallback.error().message();
    EXPECT_EQ(fallback->channel, "stable");
    EXPECT_TRUE(fallback->channel_fallback);
    EXPECT_EQ(service_.requests().back().path, stable_);
}

TEST_F(UpdateCheck, ManifestBoundsAndRefusals) {
    const std::string base = manifest("0.8.1");
    const auto padded = [&](std::size_t size) {
        std::string text = base;
        text.insert(text.size() - 1, std::string(""));
        return text + std::string(size - text.size(), ' ');
    };
    struct Case {
        std::string name;
        std::string body;
        ScriptedReply reply;
        std::string error;  // empty: accepted
    };
    ScriptedReply chunked;
    chunked.chunk_size = 65536;
    ScriptedReply moved;
    moved.status = 302;
    ScriptedReply missing;
    missing.status = 404;
    const Case cases[] = {
        {"exactly the limit", padded(524'288), {}, ""},
        {"one byte over, announced",
         padded(524'289),
         {},
         "update manifest exceeds the 512 KiB safety limit"},
        {"one byte over, streamed", padded(524'289), chunked,
         "update manifest exceeds the 512 KiB safety limit"},
        {"redirect", "{}", moved, "update manifest returned HTTP 302 Found"},
        {"not found", "{}", missing, "update manifest returned HTTP 404 Not Found"},
        {"no platforms",
         json{{"version", "0.8.1"}}.dump(),
         {},
         "update manifest is invalid JSON: missing field `platforms`"},
        {"bad version",
         manifest("0.8"),
         {},
         "update manifest version is invalid: version must contain major.minor.patch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(stable_, c.body, c.reply);
        auto fetched = app_update::fetch_manifest(false);
        EXPECT_EQ(fetched ? std::string() : fetched.error().message().substr(0, c.error.size()),
                  c.error);
    }
    app_update::testing::set_configuration(
        app_update::Configuration{"http://127.0.0.1/latest.json", "", "key"});
    auto plain = app_update::fetch_manifest(false);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(),
              "production update URLs must use HTTPS without embedded credentials");
    EXPECT_EQ(plain.error().context().at("field"), "update_manifest_url");
    app_update::testing::set_configuration(
        app_update::Configuration{"https://user:pw@127.0.0.1/latest.json", "", "key"});
    EXPECT_FALSE(app_update::fetch_manifest(false));
}

TEST_F(UpdateCheck, InstallMode) {
    const auto upper = home_ / "KELVANTRIM.APPIMAGE";
    std::ofstream(upper) << "x";
    const auto other = home_ / "anything";
    std::ofstream(other) << "x";
    struct Case {
        std::optional<std::string> appimage_env;
        std::string exe;
        std::string mode;
    };
    const Case cases[] = {
        {std::nullopt, upper.string(), "appimage"},
        {std::nullopt, (home_ / "missing.AppImage").string(), "unpackaged"},
        {std::nullopt, (home_ / "x.AppImag").string(), "unpackaged"},
        {other.string(), (home_ / "kelvantrim").string(), "appimage"},
        {(home_ / "gone").string(), upper.string(), "unpackaged"},
        {std::nullopt, "/usr/bin/kelvantrim", "package_manager"},
        {std::nullopt, "/opt/kelvantrim/kelvantrim", "package_manager"},
        {std::nullopt, "/usr/local/bin/kelvantrim", "unpackaged"},
        // A build folder, even one whose name begins like a system folder's.
        {std::nullopt, "/work/wt/build/test/src/kelvantrim", "unpackaged"},
        {std::nullopt, "/usrx/bin/kelvantrim", "unpackaged"},
    };
    for (const auto& c : cases) {
        env_.set("APPIMAGE", c.appimage_env);
        app_update::testing::set_running_executable(c.exe);
        EXPECT_EQ(app_update::install_mode(), c.mode) << c.exe;
    }
}

}  // namespace
}  // namespace klv::test
