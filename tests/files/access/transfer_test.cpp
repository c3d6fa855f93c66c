// The transfer engine against the real sftp-server (the server's files are local, so both sides
// are checked byte for byte), through the shim where bytes must be counted or a step must be
// interrupted.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "files/access/sftp_peer.hpp"
#include "files/access/transfer.hpp"
#include "support/temp_dir.hpp"

namespace klv::sftp_manager::transfer {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1024 * 1024;
const std::string kId = "3f2a9c1e-0000-4000-8000-000000000000";

std::string bytes(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    std::mt19937_64 gen(seed);
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const auto v = gen();
        std::memcpy(s.data() + i, &v, 8);
    }
    return s;
}

std::vector<std::string> parts_under(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().find(".klv-part-") != std::string::npos)
            found.push_back(e.path().string());
    return found;
}

std::int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtime;
}

class Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(local_);
        fs::create_directories(remote_);
    }
    Counters counters() { return {&cancel_, &progress_, &total_}; }
    Request request(const fs::path& from, const fs::path& to, bool recursive = false) {
        return {from.string(), to.string(), recursive, kId, std::nullopt};
    }

    test::TempDir dir_;
    fs::path local_ = dir_ / "local";
    fs::path remote_ = dir_ / "remote";
    std::atomic<bool> cancel_{false};
    std::atomic<std::uint64_t> progress_{0};
    std::atomic<std::uint64_t> total_{0};
};

TEST_F(Engine, FilesAndTreesEachWayAreByteIdentical) {
    const std::string big = bytes(3 * MiB + 17);
    test::write_file(local_ / "big.bin", big, 0640);
    fs::create_directories(local_ / "tree/sub/deeper");
    test::write_file(local_ / "tree/a", "a");
    test::write_file(local_ / "tree/sub/b", bytes(100000, 2));
    test::write_file(local_ / "tree/sub/deeper/empty", "");
    fs::create_symlink("a", local_ / "tree/link-to-a");
    test::SftpPeer peer(remote_);

    ASSERT_TRUE(upload(peer.client(), request(local_ / "big.bin", remote_ / "up.bin"), counters()));
    EXPECT_EQ(test::read_file(remote_ / "up.bin"), big);
    EXPECT_EQ(fs::status(remote_ / "up.bin").permissions(), fs::perms(0640));
    EXPECT_EQ(progress_, big.size());
    EXPECT_EQ(total_, big.size());

    progress_ = 0;
    ASSERT_TRUE(
        download(peer.client(), request(remote_ / "up.bin", local_ / "down.bin"), counters()));
    EXPECT_EQ(test::read_file(local_ / "down.bin"), big);
    EXPECT_EQ(progress_, big.size());

    // Into an existing folder: the name is kept, and the copy names where the file went.
    fs::create_directories(remote_ / "in");
    auto into = upload(peer.client(), request(local_ / "big.bin", remote_ / "in"), counters());
    ASSERT_TRUE(into);
    EXPECT_EQ(*into, (remote_ / "in/big.bin").string());
    EXPECT_EQ(test::read_file(remote_ / "in/big.bin"), big);
    fs::create_directories(local_ / "here");
    auto fetched =
        download(peer.client(), request(remote_ / "up.bin", local_ / "here"), counters());
    ASSERT_TRUE(fetched);
    EXPECT_EQ(*fetched, (local_ / "here/up.bin").string());

    // A tree has no single final path.
    auto tree =
        upload(peer.client(), request(local_ / "tree", remote_.string() + "/", true), counters());
    ASSERT_TRUE(tree);
    EXPECT_EQ(*tree, std::nullopt);
    EXPECT_EQ(test::read_file(remote_ / "tree/sub/b"), bytes(100000, 2));
    EXPECT_EQ(test::read_file(remote_ / "tree/link-to-a"), "a");
    EXPECT_FALSE(fs::is_symlink(remote_ / "tree/link-to-a"));
    EXPECT_TRUE(fs::exists(remote_ / "tree/sub/deeper/empty"));

    ASSERT_TRUE(
        download(peer.client(), request(remote_ / "tree", local_ / "back", true), counters()));
    EXPECT_EQ(test::read_file(local_ / "back/sub/b"), bytes(100000, 2));
    EXPECT_EQ(test::read_file(local_ / "back/a"), "a");
    EXPECT_EQ(fs::file_size(local_ / "back/sub/deeper/empty"), 0u);
    EXPECT_TRUE(parts_under(dir_.path()).empty());

    struct Refusal {
        bool up;
        Request req;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {true, request(local_ / "tree", remote_ / "x"),
         (local_ / "tree").string() + " is a folder; send it as a recursive transfer"},
        {false, request(remote_ / "tree", local_ / "x"),
         (remote_ / "tree").string() + " is a folder; fetch it as a recursive transfer"},
        {false, request(remote_ / "tree", local_ / "big.bin", true),
         (local_ / "big.bin").string() + " exists and is not a folder"},
        {true, request(local_ / "tree", remote_ / "up.bin", true),
         (remote_ / "up.bin").string() + " exists and is not a folder"},
        {true, request(local_ / "big.bin", remote_ / "tree"),
         (remote_ / "tree/big.bin").string() + " is a folder and cannot be replaced by a file"},
    };
    fs::create_directories(remote_ / "tree/big.bin");
    for (const auto& r : refusals) {
        auto got = r.up ? upload(peer.client(), r.req, counters())
                        : download(peer.client(), r.req, counters());
        ASSERT_FALSE(got) << r.error;
        EXPECT_EQ(got.error().error.display(), r.error);
    }
}

// A server listing nothing but folders: they count with the files when found, so the plan stops
// before reading them (and each of theirs) one by one.
TEST(EngineRules, PlannedFoldersCountWithTheFiles) {
    test::ScriptedPeer peer;
    const auto framed = [](const std::string& body) { return test::ScriptedPeer::framed(body); };
    std::string listing = std::string(1, char(sftp_client::kName)) + test::be32(1) + test::be32(6);
    for (int i = 0; i < 6; ++i)
        listing += test::sftp_string("d" + std::to_string(i)) + test::sftp_string("") +
                   test::be32(0x4) + test::be32(0040755);
    peer.send(framed(std::string(1, char(sftp_client::kHandle)) + test::be32(0) +
                     test::sftp_string("h")) +
              framed(listing) +
              framed(std::string(1, char(sftp_client::kStatus)) + test::be32(2) +
                     test::be32(sftp_client::kEof)) +
              framed(std::string(1, char(sftp_client::kStatus)) + test::be32(3) +
                     test::be32(sftp_client::kOk)));
    // Whatever asks for more finds the stream ended rather than waiting.
    peer.close_replies();
    TransferPlan plan;
    plan.limit = 4;
    auto planned = plan_remote_tree(peer.client(), "/r", "/tmp/never-made", 0, plan);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().display(), "the folder holds more than 4 files and folders");
    EXPECT_EQ(plan.folders.size(), 1u);
    EXPECT_TRUE(plan.files.empty());
}

TEST(EngineRules, ResumeThresholdAndNames) {
    EXPECT_FALSE(resumable("id", "p", 8388607, true, 5));
    EXPECT_EQ(resumable("id", "p", 8388608, true, 5), (Resume{"id", "p", 8388608, 5}));
    EXPECT_FALSE(resumable("id", "p", 9 * MiB, false, 0));
    EXPECT_EQ(sibling("/srv/a.txt", "n"), "/srv/n");
    EXPECT_EQ(sibling("/a.txt", "n"), "/n");
    EXPECT_EQ(sibling("a.txt", "n"), "n");
    EXPECT_EQ(local_part("/tmp/x/report.pdf", kId).value(),
              fs::path("/tmp/x/.report.pdf.klv-part-3f2a9c1e"));
    EXPECT_EQ(local_part("/tmp/x/", kId).error().display(),
              "the local destination has no file name");
    EXPECT_EQ(local_name("/tmp/\xff").error().display(),
              "/tmp/\xff has no file name usable on the server");
}

// A download resumes from its part only while the remote file is what the part was taken from;
// the last mebibyte is fetched again. Bytes are counted as they leave the server.
TEST_F(Engine, DownloadResumeOffsets) {
    const std::string content = bytes(10 * MiB, 3);
    test::write_file(remote_ / "f", content);
    const auto mtime = std::uint64_t(mtime_of(remote_ / "f"));
    const auto part = local_ / (".f.klv-part-" + kId.substr(0, 8));
    struct Case {
        std::string name;
        std::uint64_t part_size;
        std::uint64_t resume_size;
        std::uint64_t resume_mtime;
        std::uint64_t read;
    };
    const std::vector<Case> cases = {
        {"3 MiB part", 3 * MiB, content.size(), mtime, content.size() - 2 * MiB},
        {"short part", MiB - 1, content.size(), mtime, content.size()},
        {"size changed", 3 * MiB, content.size() + 1, mtime, content.size()},
        {"time changed", 3 * MiB, content.size(), mtime + 1, content.size()},
    };
    for (const auto& c : cases) {
        test::write_file(part, content.substr(0, c.part_size));
        test::ShimRules rules;
        test::SftpPeer peer(remote_, &rules);
        auto req = request(remote_ / "f", local_ / "f");
        req.transfer_id = "ffffffff-new";
        req.resume = Resume{kId, part.string(), c.resume_size, c.resume_mtime};
        progress_ = 0;
        ASSERT_TRUE(download(peer.client(), req, counters())) << c.name;
        EXPECT_EQ(rules.read, c.read) << c.name;
        EXPECT_EQ(progress_, content.size()) << c.name;
        EXPECT_EQ(test::read_file(local_ / "f"), content) << c.name;
        EXPECT_FALSE(fs::exists(part)) << c.name;
    }
}

TEST_F(Engine, UploadResumeOffsets) {
    const std::string content = bytes(10 * MiB, 4);
    test::write_file(local_ / "f", content);
    const auto mtime = std::uint64_t(mtime_of(local_ / "f"));
    const auto part = remote_ / (".f.klv-part-" + kId.substr(0, 8));
    struct Case {
        std::string name;
        std::uint64_t part_size;
        std::uint64_t written;
    };
    const std::vector<Case> cases = {
        {"3 MiB part", 3 * MiB, content.size() - 2 * MiB},
        {"exactly 1 MiB", MiB, content.size()},
    };
    for (const auto& c : cases) {
        fs::remove(remote_ / "f");
        test::write_file(part, content.substr(0, c.part_size));
        test::ShimRules rules;
        test::SftpPeer peer(remote_, &rules);
        auto req = request(local_ / "f", remote_ / "f");
        req.resume = Resume{kId, part.string(), content.size(), mtime};
        ASSERT_TRUE(upload(peer.client(), req, counters())) << c.name;
        EXPECT_EQ(rules.written, c.written) << c.name;
        EXPECT_EQ(test::read_file(remote_ / "f"), content) << c.name;
        EXPECT_FALSE(fs::exists(part)) << c.name;
    }
}

TEST_F(Engine, CancelKeepsOrDropsPartFiles) {
    test::write_file(remote_ / "large", bytes(10 * MiB, 5));
    test::write_file(remote_ / "small", bytes(2 * MiB, 6));
    test::write_file(local_ / "large", bytes(10 * MiB, 7));
    struct Case {
        std::string name;
        bool up;
        fs::path from, to;
        bool part_kept;
        bool resume;
    };
    const std::vector<Case> cases = {
        {"large download", false, remote_ / "large", local_ / "large.down", true, true},
        {"small download", false, remote_ / "small", local_ / "small.down", false, false},
        {"large upload", true, local_ / "large", remote_ / "large.up", true, true},
    };
    for (const auto& c : cases) {
        cancel_ = false;
        test::ShimRules rules;
        // The second reply: a 2 MiB file takes nine READs of the server's 255 KiB limit.
        rules.on_data_reply = [&](int n) {
            if (n == 2) cancel_ = true;
        };
        rules.before_first_write = [&] { cancel_ = true; };
        test::SftpPeer peer(remote_, &rules);
        auto got = c.up ? upload(peer.client(), request(c.from, c.to), counters())
                        : download(peer.client(), request(c.from, c.to), counters());
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().error.display(), "transfer cancelled by operator") << c.name;
        EXPECT_EQ(got.error().resume.has_value(), c.resume) << c.name;
        const auto parts = parts_under(c.to.parent_path());
        const bool kept = std::any_of(parts.begin(), parts.end(), [&](const auto& p) {
            return p.find("/." + c.to.filename().string() + ".klv-part-") != std::string::npos;
        });
        EXPECT_EQ(kept, c.part_kept) << c.name;
        if (c.up) {
            ASSERT_TRUE(got.error().remote_part) << c.name;
            EXPECT_TRUE(fs::exists(*got.error().remote_part));
        }
        EXPECT_FALSE(fs::exists(c.to)) << c.name;
        for (const auto& p : parts)
            fs::remove(p);
    }
}

// The FSTAT that travels with the first READs still refuses a folder, and leaves no part.
TEST_F(Engine, FetchingAFolderIsRefusedWithoutAPart) {
    fs::create_directories(remote_ / "dir");
    test::SftpPeer peer(remote_);
    const auto part = local_ / ".dir.klv-part-3f2a9c1e";
    auto got = fetch_staged(peer.client(), (remote_ / "dir").string(), local_ / "dir", part, 0,
                            std::nullopt, counters(), 4096);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error.display(), (remote_ / "dir").string() + " is a directory");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(local_ / "dir"));
    // The stream is still in step.
    EXPECT_TRUE(peer.client().lstat((remote_ / "dir").string()));
}

TEST_F(Engine, ARemoteNameWithASlashStopsARecursiveDownload) {
    fs::create_directories(remote_ / "tree");
    test::write_file(remote_ / "tree/ok", "ok");
    test::ShimRules rules;
    rules.extra_name = "a/b";
    test::SftpPeer peer(remote_, &rules);
    auto got = download(peer.client(), request(remote_ / "tree", local_ / "t", true), counters());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error.display(), "refusing to download \"a/b\" from " +
                                               (remote_ / "tree").string() +
                                               ": not a safe local file name");
    EXPECT_FALSE(fs::exists(local_ / "t"));
}

// A file of another owner is rewritten in place and keeps its owner; a link is written through
// and stays a link.
TEST_F(Engine, ReplacingTargetsOfAnotherOwnerAndLinks) {
    test::write_file(local_ / "new", "new content");
    test::write_file(remote_ / "theirs", "old", 0664);
    ASSERT_EQ(::chown((remote_ / "theirs").c_str(), 65534, 65534), 0);
    test::write_file(remote_ / "real", "old");
    fs::create_symlink("real", remote_ / "link");
    test::write_file(remote_ / "mine", "old", 0604);
    test::SftpPeer peer(remote_);

    ASSERT_TRUE(upload(peer.client(), request(local_ / "new", remote_ / "theirs"), counters()));
    struct stat st {};
    ASSERT_EQ(::stat((remote_ / "theirs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(test::read_file(remote_ / "theirs"), "new content");

    ASSERT_TRUE(upload(peer.client(), request(local_ / "new", remote_ / "link"), counters()));
    EXPECT_TRUE(fs::is_symlink(remote_ / "link"));
    EXPECT_EQ(test::read_file(remote_ / "real"), "new content");

    ASSERT_TRUE(upload(peer.client(), request(local_ / "new", remote_ / "mine"), counters()));
    EXPECT_EQ(test::read_file(remote_ / "mine"), "new content");
    EXPECT_EQ(fs::status(remote_ / "mine").permissions(), fs::perms(0604));  // the target's mode
    EXPECT_TRUE(parts_under(remote_).empty());
}

// Links planted at predictable names are never written through: at a local part path, at a
// remote part path, and at a tree's new file that appears while the upload runs.
TEST_F(Engine, PlantedLinksAreNotFollowed) {
    test::write_file(remote_ / "f", bytes(9 * MiB, 8));
    test::write_file(dir_ / "victim", "victim");
    const auto local_part_path = local_ / (".f.klv-part-" + kId.substr(0, 8));
    test::SftpPeer peer(remote_);

    fs::create_symlink(dir_ / "victim", local_part_path);
    ASSERT_TRUE(download(peer.client(), request(remote_ / "f", local_ / "f"), counters()));
    EXPECT_EQ(test::read_file(dir_ / "victim"), "victim");
    EXPECT_EQ(test::read_file(local_ / "f"), bytes(9 * MiB, 8));

    // A resumed part that is a link restarts at 0.
    fs::remove(local_ / "f");
    fs::create_symlink(dir_ / "victim", local_part_path);
    auto resumed = request(remote_ / "f", local_ / "f");
    resumed.resume =
        Resume{kId, local_part_path.string(), 9 * MiB, std::uint64_t(mtime_of(remote_ / "f"))};
    ASSERT_TRUE(download(peer.client(), resumed, counters()));
    EXPECT_EQ(test::read_file(dir_ / "victim"), "victim");
    EXPECT_EQ(test::read_file(local_ / "f"), bytes(9 * MiB, 8));

    test::write_file(local_ / "up", "upload");
    const auto remote_part = remote_ / (".up.klv-part-" + kId.substr(0, 8));
    fs::create_symlink(dir_ / "victim", remote_part);
    ASSERT_TRUE(upload(peer.client(), request(local_ / "up", remote_ / "up"), counters()));
    EXPECT_EQ(test::read_file(dir_ / "victim"), "victim");
    EXPECT_EQ(test::read_file(remote_ / "up"), "upload");
    EXPECT_FALSE(fs::exists(fs::symlink_status(remote_part)));

    fs::create_directories(local_ / "tree");
    test::write_file(local_ / "tree/late", "ours");
    test::ShimRules rules;
    const auto late = (remote_ / "tree/late").string();
    rules.before_open = [&](const std::string& path, std::uint32_t) {
        if (path == late && !fs::exists(fs::symlink_status(late)))
            fs::create_symlink(dir_ / "victim", late);
    };
    test::SftpPeer shimmed(remote_, &rules);
    auto got = upload(shimmed.client(), request(local_ / "tree", remote_.string() + "/", true),
                      counters());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error.display(),
              late + " was created while the upload ran; the upload was not moved over it");
    EXPECT_EQ(test::read_file(dir_ / "victim"), "victim");
}

// An upload that must stay inside a folder checks it as it acts: a folder swapped for a link, or
// a target of another owner swapped for a link, just as the upload opens its file leaves the
// link's target and its folder as they were, and the upload fails with the link named.
TEST_F(Engine, AnUploadInsideAFolderIsNotLedOutByASwapAsItOpens) {
    struct Case {
        std::string name;
        std::string target;  // below box
        bool exists;
        bool theirs;          // the target belongs to another owner (rewritten in place)
        std::string swapped;  // what is swapped for a link, below box
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"folder, existing target", "sub/f", true, false, "sub",
         "left alone: sub is a symbolic link on the server now"},
        {"folder, new target", "sub/f", false, false, "sub",
         "left alone: sub is a symbolic link on the server now"},
        {"target of another owner", "sub/f", true, true, "sub/f",
         "left alone: sub/f is a symbolic link on the server now"},
    };
    test::write_file(local_ / "new", "new content");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path box = remote_ / c.name;
        const fs::path victim = dir_ / ("victim " + c.name);
        fs::create_directories(box / "sub");
        fs::create_directories(victim);
        test::write_file(victim / "f", "victim");
        if (c.exists) {
            test::write_file(box / c.target, "old", 0664);
            if (c.theirs) {
                ASSERT_EQ(::chown((box / c.target).c_str(), 65534, 65534), 0);
            }
        }
        test::ShimRules rules;
        bool done = false;
        const fs::path swapped = box / c.swapped;
        rules.before_open = [&](const std::string& path, std::uint32_t) {
            const bool part = path.find(".klv-part-") != std::string::npos;
            if (done || (c.theirs ? path != (box / c.target).string() : !part)) return;
            done = true;
            fs::rename(swapped, swapped.string() + ".real");
            if (c.theirs)
                fs::create_symlink(victim / "f", swapped);
            else
                fs::create_directory_symlink(victim, swapped);
        };
        test::SftpPeer peer(remote_, &rules);
        auto asked = request(local_ / "new", box / c.target);
        asked.within = box.string();
        auto got = upload(peer.client(), asked, counters());
        ASSERT_FALSE(got);
        EXPECT_TRUE(done);
        EXPECT_EQ(got.error().error.display(), c.reason);
        EXPECT_EQ(test::read_file(victim / "f"), "victim");
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(victim))
            beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"f"});
        // The file that was there, moved aside with what held it, is as it was.
        const fs::path moved = swapped.string() + ".real";
        if (c.exists) {
            EXPECT_EQ(test::read_file(c.theirs ? moved : moved / "f"), "old");
        }
    }
}

}  // namespace
}  // namespace klv::sftp_manager::transfer
