// The local side of a transfer request, checked against a private home folder: the "~" forms,
// folder uploads, downloads into folders and the refusals with the field each one names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "files/local/local_paths.hpp"
#include "files/local/transfer_request.hpp"
#include "support/temp_dir.hpp"

namespace klv::commands::files {
namespace {

namespace fs = std::filesystem;

class TransferRequestCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = fs::canonical(temp_.path());
        env_.set("HOME", home_.string());
        env_.set("XDG_CONFIG_HOME", std::nullopt);
        fs::create_directories(home_ / "docs");
        fs::create_directories(home_ / ".ssh");
        std::ofstream(home_ / "a.txt") << "a";
        std::ofstream(home_ / ".ssh" / "id_ed25519") << "key";
        std::ofstream(home_ / "docs" / "target.txt") << "t";
        fs::create_symlink(home_ / "a.txt", home_ / "docs" / "link.txt");
    }

    test::TempDir temp_;
    test::ScopedEnv env_;
    fs::path home_;
};

TransferRequest request(TransferDirection direction, std::string source, std::string destination,
                        bool recursive) {
    return TransferRequest{.server_id = "srv-1",
                           .direction = direction,
                           .source = std::move(source),
                           .destination = std::move(destination),
                           .recursive = recursive,
                           .verify = true,
                           .part = Resume{"attempt", "/srv/.x.klv-part-attempt", 9, 7}};
}

TEST_F(TransferRequestCheck, UploadsAndDownloadsBecomeCheckedAbsolutePaths) {
    using enum TransferDirection;
    struct Case {
        TransferRequest in;
        std::string local;  // the expected local side, relative to the home folder
        bool recursive;
    };
    const std::vector<Case> cases = {
        // A file upload loses a recursive flag it has no use for.
        {request(upload, "~/a.txt", "/srv/", true), "a.txt", false},
        {request(upload, (home_ / "a.txt").string(), "/srv/", false), "a.txt", false},
        // A link to a file is read through: the job copies the file itself.
        {request(upload, "~/docs/link.txt", "/srv/", false), "a.txt", false},
        {request(upload, "~/docs", "/srv/", true), "docs", true},
        // Into an existing folder a download is named after the remote file.
        {request(download, "/srv/app/log.txt", "~/docs", false), "docs/log.txt", false},
        {request(download, "/srv/app/log.txt", "~", false), "log.txt", false},
        {request(download, "/srv/app/log.txt/", "~/docs/", false), "docs/log.txt", false},
        {request(download, "/srv/app/log.txt", "~/new.txt", false), "new.txt", false},
        // An existing file is a destination to be replaced, checked as such.
        {request(download, "/srv/app/log.txt", "~/docs/target.txt", false), "docs/target.txt",
         false},
        // A recursive download into an existing folder keeps that folder; an absent one stays.
        {request(download, "/srv/app", "~/docs", true), "docs", true},
        {request(download, "/srv/app", "~/fresh", true), "fresh", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.source + " -> " + c.in.destination);
        auto out = checked_transfer_request(c.in);
        ASSERT_TRUE(out.has_value()) << out.error().message();
        TransferRequest want = c.in;
        (c.in.direction == upload ? want.source : want.destination) = (home_ / c.local).string();
        want.recursive = c.recursive;
        EXPECT_EQ(*out, want);  // server, verify and part record pass through
    }
}

TEST_F(TransferRequestCheck, RefusalsNameTheSideAtFault) {
    using enum TransferDirection;
    struct Case {
        TransferRequest in;
        std::string field;
        std::string message;
    };
    const std::vector<Case> cases = {
        {request(upload, "~/docs", "/srv/", false), "source",
         "the local source is a folder; turn on Recursive to upload it"},
        {request(upload, "~/missing.txt", "/srv/", false), "source", "the file does not exist"},
        {request(upload, "~/missing", "/srv/", true), "source", "the file does not exist"},
        {request(upload, "~/.ssh/id_ed25519", "/srv/", false), "source",
         "this location is not allowed for imports or exports"},
        {request(upload, "~/.ssh", "/srv/", true), "source",
         "this folder is or contains a location that is not allowed for transfers"},
        {request(upload, "a.txt", "/srv/", false), "source", "file path must be absolute"},
        {request(upload, "~user/a.txt", "/srv/", false), "source", "file path must be absolute"},
        {request(download, "~bob/*.log", "~/docs", false), "source",
         "the remote path ~bob/*.log has *, ?, [ or \\ after a ~name prefix; use an absolute "
         "path"},
        {request(download, "/srv/..", "~/docs", false), "source",
         "the remote name \"..\" cannot be used as a local file name"},
        {request(download, "/srv/app/log.txt", "~/.ssh", false), "destination",
         "this location is not allowed for imports or exports"},
        {request(download, "/srv/app", "~/.ssh/keys", true), "destination",
         "this folder is or contains a location that is not allowed for transfers"},
        {request(download, "/srv/app/log.txt", "~/docs/link.txt", false), "destination",
         "refusing to write through a symbolic link"},
        {request(download, "/srv/app/log.txt", "~/absent/log.txt", false), "destination",
         "the destination directory does not exist"},
        {request(download, "/srv/app", "~/a.txt", true), "destination",
         "the destination exists and is not a folder"},
        {request(download, "/srv/app/log.txt", "relative.txt", false), "destination",
         "file path must be absolute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.source + " -> " + c.in.destination);
        auto out = checked_transfer_request(c.in);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().code(), "validation.invalid_value");
        EXPECT_EQ(out.error().context().at("field"), c.field);
        EXPECT_EQ(out.error().message(), c.message);
    }
}

TEST_F(TransferRequestCheck, HomeExpansion) {
    EXPECT_EQ(expand_home("~"), home_.string() + "/");
    EXPECT_EQ(expand_home("~/a/b"), (home_ / "a/b").string());
    EXPECT_EQ(expand_home("~//etc/x"), "/etc/x");  // an absolute rest replaces the home folder
    EXPECT_EQ(expand_home("~bob/x"), "~bob/x");
    EXPECT_EQ(expand_home("/x/~"), "/x/~");
    EXPECT_EQ(expand_home(""), "");
    env_.set("HOME", home_.string() + "/\xff");
    EXPECT_EQ(expand_home("~/x"), home_.string() + "/\xef\xbf\xbd/x");
    env_.set("HOME", std::nullopt);
    EXPECT_EQ(expand_home("~/x"), "~/x");
}

TEST_F(TransferRequestCheck, LocalPathOfATransfer) {
    EXPECT_EQ(transfer_local_path((home_ / "a.txt").string(), false), home_ / "a.txt");
    EXPECT_EQ(transfer_local_path((home_ / "b.txt").string(), true), home_ / "b.txt");
    auto refused = transfer_local_path((home_ / "docs/link.txt").string(), true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().context().at("field"), "local_path");
    EXPECT_EQ(refused.error().message(), "refusing to write through a symbolic link");
    EXPECT_EQ(transfer_local_path((home_ / "b.txt").string(), false).error().message(),
              "the file does not exist");
}

}  // namespace
}  // namespace klv::commands::files
