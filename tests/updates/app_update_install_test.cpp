// The install of a signed update: the signature over label, version, platform and file, the
// download into a private part file beside the AppImage within its announced length and the
// 512 MiB limit, the replacement by rename, and the whole install against a loopback TLS site
// with its progress frames, peers that send too much or without end, a cancel, the restart
// refusal and the audit entry of every attempt.
#include "updates/app_update_install.hpp"
#include "updates/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_world.hpp"
#include "app/dispatch/memory_channel.hpp"
#include "base/app_info.hpp"
#include "base/base64.hpp"
#include "os/process_group.hpp"
#include "store/database.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "vault_crypto/primitives.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

struct Signer {
    vault_crypto::Key32 seed{};
    Signer() {
        for (std::size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    std::string pem() const {
        const auto pub = vault_crypto::ed25519_public_from_seed(seed);
        std::vector<std::uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                         0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
        der.insert(der.end(), pub.begin(), pub.end());
        return "-----BEGIN PUBLIC KEY-----\n" + base64::encode(der.data(), der.size(), true) +
               "\n-----END PUBLIC KEY-----\n";
    }
    std::string sign(std::string_view version, std::string_view file) const {
        std::string message(app_update::kSignatureLabel);
        message += version;
        message.push_back('\0');
        message += "linux-x86_64";
        message.push_back('\0');
        message += file;
        const auto sig = vault_crypto::ed25519_sign(seed, vault_crypto::bytes_of(message));
        return base64::encode(sig.data(), sig.size(), true);
    }
};

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SignedDownload, VerifiesTheWholeMessage) {
    const Signer signer;
    const std::string file = "#!/bin/sh\necho new\n";
    const auto good = signer.sign("0.9.0", file);
    struct Case {
        std::string name, version, file, signature, key, error;
    };
    const Case cases[] = {
        {"good", "0.9.0", file, good, signer.pem(), ""},
        {"blanks around", "0.9.0", file, "  \n" + good + "\t\n", signer.pem(), ""},
        {"file changed", "0.9.0", file + "x", good, signer.pem(),
         "update artifact signature verification failed"},
        {"version changed", "0.9.1", file, good, signer.pem(),
         "update artifact signature verification failed"},
        {"not base64", "0.9.0", file, "!!!!", signer.pem(),
         "update artifact signature is not valid base64"},
        {"empty", "0.9.0", file, "  ", signer.pem(),
         "update artifact signature is not valid base64"},
        {"short", "0.9.0", file, "c2lnbmF0dXJl", signer.pem(),
         "update artifact signature has the wrong length"},
        {"bad key", "0.9.0", file, good, "-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----",
         "An unexpected internal error occurred."},
    };
    TempDir dir;
    const auto target = (dir / "K.AppImage").string();
    for (const auto& c : cases) {
        auto d =
            app_update::SignedDownload::create(c.version, "linux-x86_64", target, c.file.size());
        ASSERT_TRUE(d) << c.name;
        const auto part = d->part_path();
        EXPECT_EQ(std::filesystem::path(part).parent_path(), dir.path()) << c.name;
        ASSERT_TRUE(d->append(c.file));
        EXPECT_EQ(d->file_size(), c.file.size());
        EXPECT_EQ(read_file(part), c.file) << c.name;
        auto out = std::move(*d).verify(c.signature, c.key);
        if (c.error.empty()) {
            ASSERT_TRUE(out) << c.name << ": " << out.error().message();
            EXPECT_EQ(out->size(), c.file.size()) << c.name;
            EXPECT_EQ(read_file(out->path()), c.file) << c.name;
        } else {
            ASSERT_FALSE(out) << c.name;
            EXPECT_TRUE(out.error().message().starts_with(c.error.substr(0, 20)))
                << c.name << ": " << out.error().message();
        }
    }
    // Verified or refused, every part file went with its download.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// The file may reach 512 MiB and its announced length, never pass either, and must arrive whole.
TEST(SignedDownload, TheFileReachesItsLimitsButNeverPassesThem) {
    TempDir dir;
    const auto target = (dir / "K.AppImage").string();
    const std::string mebibyte(1 << 20, '\0');
    {
        auto d = app_update::SignedDownload::create("9.0.0", "linux-x86_64", target, std::nullopt);
        ASSERT_TRUE(d);
        for (int i = 0; i < 512; ++i)
            ASSERT_TRUE(d->append(mebibyte)) << i;
        EXPECT_EQ(d->file_size(), app_update::kArtifactLimit);
        auto over = d->append("x");
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().message(), "update artifact exceeds the 512 MiB safety limit");
        EXPECT_EQ(d->file_size(), app_update::kArtifactLimit);
        EXPECT_EQ(std::filesystem::file_size(d->part_path()), app_update::kArtifactLimit);
    }
    struct Case {
        std::string name;
        std::uint64_t announced;
        std::string sent, error;
    };
    const Case cases[] = {
        {"more than announced", 4, "12345",
         "the update site sent more than the 4 bytes it announced"},
        {"fewer than announced", 9, "12345", "the update site sent 5 of the 9 bytes it announced"},
    };
    for (const auto& c : cases) {
        auto d = app_update::SignedDownload::create("9.0.0", "linux-x86_64", target, c.announced);
        ASSERT_TRUE(d);
        std::string error;
        if (auto appended = d->append(c.sent); !appended)
            error = appended.error().message();
        else if (auto verified = std::move(*d).verify("", ""); !verified)
            error = verified.error().message();
        EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// The update site's manifest offering `version`, and its file, signed unless `signature` says
// otherwise.
void publish_on(FakeAccountService& service, const Signer& signer, const std::string& version,
                const std::string& file, ScriptedReply reply = {},
                std::optional<std::string> signature = std::nullopt) {
    json m = {{"version", version},
              {"platforms",
               {{"linux-x86_64",
                 {{"url", service.origin() + "/k.AppImage"},
                  {"signature", signature.value_or(signer.sign(version, file))}}}}}};
    ScriptedReply manifest;
    manifest.body = m.dump();
    service.script("GET", "/latest.json", manifest);
    reply.body = file;
    reply.content_type = "application/octet-stream";
    service.script("GET", "/k.AppImage", reply);
}

class Replacement : public ::testing::Test {
  protected:
    std::filesystem::path write_appimage(mode_t mode) {
        const auto p = dir_ / "Kelvantrim.AppImage";
        std::ofstream(p) << "old";
        ::chmod(p.c_str(), mode);
        return p;
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()));
    }
    TempDir dir_;
};

TEST_F(Replacement, ReplacesWithExecuteBitsAndLeavesNoTemporaryFile) {
    for (auto [before, after] :
         {std::pair<mode_t, mode_t>{0644, 0755}, {0600, 0711}, {0750, 0751}}) {
        const auto p = write_appimage(before);
        const std::string file = "new contents";
        ASSERT_TRUE(app_update::replace_file(
            p.string(),
            std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size())));
        EXPECT_EQ(read_file(p), file);
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, after) << std::oct << before;
        EXPECT_EQ(entries(), 1u);
    }
}

TEST_F(Replacement, TemporaryNameIsHiddenBesideTheFile) {
    const auto name = app_update::temporary_name((dir_ / "K.AppImage").string());
    const std::filesystem::path p(name);
    EXPECT_EQ(p.parent_path(), dir_.path());
    const auto base = p.filename().string();
    ASSERT_TRUE(base.starts_with(".K.AppImage.kelvantrim-update-")) << base;
    const auto hex = base.substr(std::string(".K.AppImage.kelvantrim-update-").size());
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
}

TEST_F(Replacement, FailedRenameKeepsTheOldFileAndNoTemporary) {
    // A directory at the AppImage's path: the rename fails after the write.
    const auto p = dir_ / "Kelvantrim.AppImage";
    std::filesystem::create_directories(p / "inside");
    const std::string file = "new";
    auto r = app_update::replace_file(
        p.string(), std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "internal.unexpected");
    EXPECT_TRUE(std::filesystem::is_directory(p / "inside"));
    EXPECT_EQ(entries(), 1u);
}

class Install : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        std::filesystem::create_directories(home_ / "data");
        appimage_ = home_ / "app" / "Kelvantrim.AppImage";
        std::filesystem::create_directories(appimage_.parent_path());
        std::ofstream(appimage_) << "old build";
        env_.set("APPIMAGE", appimage_.string());
        auto c = database::open(home_ / "data");
        ASSERT_TRUE(c) << c.error().display();
        state_ = std::make_unique<AppState>(std::move(*c), false);
        app_update::testing::set_configuration(
            app_update::Configuration{service_.origin() + "/latest.json", "", signer_.pem()});
    }
    void TearDown() override { app_update::testing::set_configuration(std::nullopt); }
    void publish(const std::string& version, const std::string& file, ScriptedReply reply = {},
                 std::optional<std::string> signature = std::nullopt) {
        publish_on(service_, signer_, version, file, std::move(reply), std::move(signature));
    }
    std::expected<app_update::UpdateInstallResult, DomainError> run(
        std::optional<std::string_view> shown = std::nullopt) {
        return app_update::install(
            *state_, installs_,
            [this](const json& frame) {
                std::lock_guard lock(mutex_);
                frames_.push_back(frame);
                // What lies beside the AppImage as each frame goes out: name and size.
                std::string beside;
                for (const auto& name : names_in(appimage_.parent_path()))
                    if (name != appimage_.filename())
                        beside += name + " " +
                                  std::to_string(
                                      std::filesystem::file_size(appimage_.parent_path() / name)) +
                                  ";";
                beside_.push_back(beside);
            },
            shown);
    }
    // The folder holds the AppImage alone, as before the install.
    void expect_only_the_old_build(const std::string& name) {
        EXPECT_EQ(read_file(appimage_), "old build") << name;
        EXPECT_EQ(names_in(appimage_.parent_path()),
                  std::vector<std::string>{appimage_.filename().string()})
            << name;
    }

    // Starts an install whose download stalls after its head, which announces exactly the 512 MiB
    // limit (accepted), and returns once the first progress frame says the head has arrived.
    std::thread start_stalled_install(
        std::optional<std::expected<app_update::UpdateInstallResult, DomainError>>& result) {
        ScriptedReply reply;
        reply.announced_length = app_update::kArtifactLimit;
        reply.hold_body = true;
        publish("99.0.0", "", reply);
        std::thread worker([this, &result] { result = run(); });
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!frames_.empty()) break;
            }
            std::this_thread::yield();
        }
        return worker;
    }

    TempDir home_;
    ScopedEnv env_;
    FakeAccountService service_;
    TrustedRoots roots_{service_.ca().ca_pem()};
    Signer signer_;
    std::filesystem::path appimage_;
    std::unique_ptr<AppState> state_;
    app_update::InstallState installs_;
    std::mutex mutex_;
    std::vector<json> frames_;
    std::vector<std::string> beside_;
};

TEST_F(Install, InstallsAVerifiedBuildWithProgress) {
    const std::string file(700'000, 'k');
    ScriptedReply reply;
    reply.chunk_size = 65'536;
    publish("99.0.0", file, reply);
    EXPECT_FALSE(installs_.restart_ready());
    auto r = run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(records::write(*r),
              R"({"version":"99.0.0","requiresRestart":true,"installerLaunched":false,)"
              R"("statusCode":"appimage_installed","statusMessage":"Verified AppImage installed. )"
              R"(Restart Kelvantrim to run the new version."})");
    EXPECT_EQ(read_file(appimage_), file);
    EXPECT_TRUE(installs_.restart_ready());
    ASSERT_GE(frames_.size(), 4u);
    EXPECT_EQ(frames_.front().dump(), R"({"downloaded":0,"phase":"downloading","total":null})");
    EXPECT_EQ(frames_[frames_.size() - 3]["downloaded"], file.size());
    EXPECT_EQ(frames_[frames_.size() - 2].dump(), R"({"phase":"verifying"})");
    EXPECT_EQ(frames_.back().dump(), R"({"phase":"installing"})");
    EXPECT_FALSE(installs_.cancel());
    // The file arrived in a hidden part file beside the AppImage, which the rename took.
    const auto verifying = beside_[beside_.size() - 2];
    EXPECT_TRUE(verifying.starts_with(".Kelvantrim.AppImage.kelvantrim-update-")) << verifying;
    EXPECT_TRUE(verifying.ends_with(" 700000;")) << verifying;
    EXPECT_EQ(names_in(appimage_.parent_path()), std::vector<std::string>{"Kelvantrim.AppImage"});
}

// A site that sends more than it announced, less, an announced size over the limit, or a body
// without end: refused, the part file gone, the installed file unchanged.
TEST_F(Install, APeerThatSendsOtherThanItAnnouncedOrWithoutEndIsRefused) {
    const std::string file = "new build";
    struct Case {
        std::string name;
        ScriptedReply reply;
        std::string body, error;
    };
    ScriptedReply more_than_announced;
    more_than_announced.chunk_size = 4;
    more_than_announced.headers = {{"Content-Length", "4"}};
    ScriptedReply less_than_announced;
    less_than_announced.announced_length = 20;
    ScriptedReply over_the_limit;
    over_the_limit.announced_length = app_update::kArtifactLimit + 1;
    over_the_limit.hold_body = true;
    ScriptedReply endless;
    endless.chunk_size = 1 << 20;
    endless.endless = true;
    const Case cases[] = {
        {"more than announced", more_than_announced, file,
         "the update site sent more than the 4 bytes it announced"},
        {"less than announced", less_than_announced, file, "failed to read update artifact: "},
        {"announced over the limit", over_the_limit, file,
         "update artifact exceeds the 512 MiB safety limit"},
        {"endless", endless, std::string(1 << 20, 'e'),
         "update artifact exceeds the 512 MiB safety limit"},
    };
    for (const auto& c : cases) {
        frames_.clear();
        beside_.clear();
        publish("99.0.0", c.body, c.reply);
        auto r = run();
        service_.release();
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().message().starts_with(c.error))
            << c.name << ": " << r.error().message();
        expect_only_the_old_build(c.name);
    }
}

// APPIMAGE naming a link: the build the link points to is replaced and the link stays.
TEST_F(Install, ALinkStaysALinkAndItsTargetIsReplaced) {
    const auto link = home_ / "Kelvantrim-current.AppImage";
    std::filesystem::create_symlink(appimage_, link);
    env_.set("APPIMAGE", link.string());
    publish("99.0.0", "new build");
    auto r = run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), appimage_);
    EXPECT_EQ(read_file(appimage_), "new build");
}

TEST_F(Install, RefusalsLeaveTheAppImageAlone) {
    struct Case {
        std::string name, version, signature, error, status;
        std::optional<std::string_view> shown = std::nullopt;
    };
    const Case cases[] = {
        {"not newer", std::string(app_info::kVersion), "",
         "manifest does not contain a newer version", "up_to_date"},
        {"forged", "99.0.0", signer_.sign("99.0.0", "other"),
         "update artifact signature verification failed", ""},
        // Validly signed, but a pre-release offered on the stable channel.
        {"a pre-release on the stable channel", "99.0.0-beta.1", "",
         "The stable channel offered 99.0.0-beta.1, a pre-release: a copy on the stable channel "
         "installs only stable versions.",
         "prerelease_on_stable"},
        // The screen showed 98.0.0; the site offers 99.0.0 by the time Install is pressed.
        {"an offer that changed since it was shown", "99.0.0", "",
         "The update site now offers 99.0.0 instead of 98.0.0: check again to see the new offer "
         "before installing it.",
         "offer_changed", "98.0.0"},
    };
    for (const auto& c : cases) {
        publish(c.version, "evil build", {},
                c.signature.empty() ? std::nullopt : std::optional(c.signature));
        auto r = run(c.shown);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        const auto& ctx = r.error().context();
        EXPECT_EQ(ctx.contains("statusCode") ? ctx.at("statusCode") : "", c.status) << c.name;
        expect_only_the_old_build(c.name);
    }
    auto restart = app_update::restart(installs_, [] {});
    ASSERT_FALSE(restart);
    EXPECT_EQ(restart.error().message(), "no installed update is waiting for a restart");
}

TEST_F(Install, CancelStopsAStalledDownload) {
    std::optional<std::expected<app_update::UpdateInstallResult, DomainError>> result;
    std::thread worker = start_stalled_install(result);
    auto second = run();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "an update is already being downloaded or installed");
    EXPECT_TRUE(installs_.cancel());
    worker.join();
    service_.release();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().message(), "update download cancelled");
    EXPECT_EQ(result->error().context().at("statusCode"), "cancelled");
    EXPECT_EQ(frames_.front().dump(),
              R"({"downloaded":0,"phase":"downloading","total":536870912})");
    // The part file was there while the download waited, and went with the cancel.
    ASSERT_FALSE(beside_.empty());
    EXPECT_TRUE(beside_.front().ends_with(" 0;")) << beside_.front();
    expect_only_the_old_build("cancelled");
    EXPECT_FALSE(installs_.cancel());
}

// The application's shutdown stops a download as a cancel does, never as "HTTP 0".
TEST_F(Install, ShutdownStopsADownloadAsCancelled) {
    std::optional<std::expected<app_update::UpdateInstallResult, DomainError>> result;
    std::thread worker = start_stalled_install(result);
    child_cancel::cancel_all();
    worker.join();
    child_cancel::testing::reset();
    service_.release();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().message(), "update download cancelled");
    EXPECT_EQ(result->error().context().at("statusCode"), "cancelled");
    expect_only_the_old_build("shut down");
}

// Every install through the command is written to the audit log, with both versions when the
// screen named the one it showed: a success, a refused signature, and a site with nothing newer.
class UpdateCommands : public DispatchTest {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        appimage_ = home_ / "Kelvantrim.AppImage";
        std::ofstream(appimage_) << "old build";
        env_.set("APPIMAGE", appimage_.string());
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        registry.manage(channels_.opener());
        dispatch::CommandTable table;
        commands::updates::register_commands(table);
        serve(std::move(table));
        app_update::testing::set_configuration(
            app_update::Configuration{service_.origin() + "/latest.json", "", signer_.pem()});
        registry.manage(std::make_shared<app_update::InstallState>());
    }
    void TearDown() override { app_update::testing::set_configuration(std::nullopt); }

    TempDir home_;
    ScopedEnv env_;
    FakeAccountService service_;
    TrustedRoots roots_{service_.ca().ca_pem()};
    Signer signer_;
    std::filesystem::path appimage_;
    MemoryChannels channels_;
};

TEST_F(UpdateCommands, EveryInstallIsAuditedWithItsOutcome) {
    const std::string running(app_info::kVersion);
    publish_on(service_, signer_, "99.0.0", "new build", {}, signer_.sign("99.0.0", "other"));
    auto forged = call("app_update_install", {{"progress", "c1"}, {"version", "99.0.0"}});
    EXPECT_FALSE(forged.ok);
    EXPECT_EQ(forged.message(), "update artifact signature verification failed");
    publish_on(service_, signer_, "99.0.0", "new build");
    auto installed = call("app_update_install", {{"progress", "c2"}, {"version", "99.0.0"}});
    ASSERT_TRUE(installed.ok) << installed.text;
    EXPECT_EQ(read_file(appimage_), "new build");
    publish_on(service_, signer_, running, "same build");
    auto current = call("app_update_install", {{"progress", "c3"}});
    EXPECT_EQ(current.message(), "manifest does not contain a newer version");
    for (const auto* id : {"c1", "c2", "c3"}) {
        auto channel = channels_.get(id);
        ASSERT_TRUE(channel) << id;
        EXPECT_TRUE(channel->closed()) << id;
    }

    std::vector<AuditRow> rows;
    for (auto& row : audit_rows(*state))
        if (row.action == "app_update.install") rows.push_back(row);
    const std::vector<AuditRow> expected = {
        {"app_update.install", "failed",
         "from " + running + " to 99.0.0 · remote.operation_failed"},
        {"app_update.install", "ok", "from " + running + " to 99.0.0"},
        {"app_update.install", "failed",
         "from " + running + " · validation.invalid_value (version)"},
    };
    EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace klv::test
