// Transfer jobs from start to their end against a real loopback sshd: over SFTP where the server
// has it (the targets an upload names, the SHA-256 check), over the real scp where it has none,
// completion through a fake scp where the exact text matters, a link planted at a download's part
// name, cancels, and refresh collecting recorded workers without ever waiting for a live one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "files/access/transport_fixture.hpp"
#include "os/shell.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "transfers/paths/paths.hpp"
#include "transfers/recording_subsystem.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Sshd;

std::string digest_of(const fs::path& path) {
    auto d = transfer_manager::local_sha256(path, nullptr);
    return d ? *d : d.error();
}

std::string bytes(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char(seed + char(i % 251));
    return s;
}

// No part file in `dir`.
bool no_part_in(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".klv-part-") != std::string::npos) return false;
    return true;
}

class Jobs : public test::TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        manager_ = std::make_shared<TransferManager>();
        manager_->set_self(manager_);
        manager_->set_clock(clock_);
    }
    void TearDown() override {
        manager_.reset();
        TransportTest::TearDown();
    }

    TransferJob run(const models::Server& server, TransferRequest request) {
        request.server_id = server.id;
        auto job = manager_->start(server, request);
        EXPECT_TRUE(job) << (job ? "" : job.error().display());
        if (!job) return {};
        (void)manager_->wait(job->id);
        std::lock_guard g(manager_->jobs_lock);
        return manager_->jobs.at(job->id);
    }

    // A job put straight into the table and launched by hand, so that the test knows its id.
    Status launch_as(const std::string& id, const models::Server& server, TransferRequest request) {
        request.server_id = server.id;
        TransferJob job;
        job.id = id;
        job.server_id = server.id;
        job.direction = request.direction == TransferDirection::upload ? "upload" : "download";
        job.source = request.source;
        job.destination = request.destination;
        job.recursive = request.recursive;
        job.verify = request.verify;
        job.status = "running";
        job.started_at = time::store_now();
        {
            std::lock_guard g(manager_->jobs_lock);
            manager_->jobs.emplace(id, job);
        }
        return manager_->launch({id, server, std::move(request)});
    }
    TransferJob job(const std::string& id) {
        std::lock_guard g(manager_->jobs_lock);
        return manager_->jobs.at(id);
    }

    clock::testing::SteppingClock clock_;
    std::shared_ptr<TransferManager> manager_;
    test::TempDir local_;
    test::TempDir remote_;
};

TransferRequest up(const fs::path& from, std::string to, bool verify = false) {
    return {"",          TransferDirection::upload, from.string(), std::move(to), false, verify,
            std::nullopt};
}
TransferRequest down(std::string from, const fs::path& to, bool verify = false,
                     bool recursive = false) {
    return {
        "",          TransferDirection::download, std::move(from), to.string(), recursive, verify,
        std::nullopt};
}

TEST_F(Jobs, SftpJobsReachTheTargetsTheyNameAndCheckTheirCopies) {
    Sshd sshd;
    trust(sshd);
    const auto server = profile(sshd);
    const std::string content = bytes(300'000, 'a');
    test::write_file(local_.path() / "a.txt", content);
    fs::create_directory(remote_.path() / "in");
    const std::string in = (remote_.path() / "in").string();
    struct Case {
        std::string name;
        TransferRequest request;
        fs::path lands;
    } cases[] = {
        {"into a folder named with a slash", up(local_.path() / "a.txt", in + "/", true),
         remote_.path() / "in" / "a.txt"},
        {"into an existing folder", up(local_.path() / "a.txt", in + "/", false),
         remote_.path() / "in" / "a.txt"},
        {"onto an absent name", up(local_.path() / "a.txt", in + "/b.txt"),
         remote_.path() / "in" / "b.txt"},
        {"down into a local folder", down(in + "/b.txt", local_.path(), true),
         local_.path() / "b.txt"},
    };
    cases[1].request.destination = in;
    for (const auto& c : cases) {
        const auto done = run(server, c.request);
        EXPECT_EQ(done.status, "completed") << c.name << ": " << done.error.value_or("");
        EXPECT_EQ(done.transport, "sftp") << c.name;
        EXPECT_EQ(done.transferred_bytes, content.size()) << c.name;
        EXPECT_EQ(done.progress_percent, 100.0) << c.name;
        ASSERT_TRUE(fs::exists(c.lands)) << c.name;
        EXPECT_EQ(test::read_file(c.lands), content) << c.name;
        if (c.request.verify)
            EXPECT_EQ(done.sha256, digest_of(c.lands)) << c.name;
        else
            EXPECT_EQ(done.sha256, std::nullopt) << c.name;
    }
    // No part file stays anywhere.
    for (const auto& dir : {remote_.path() / "in", local_.path()})
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".klv-part-"), std::string::npos)
                << e.path();
}

// An SFTP subsystem that records every byte the client sends (so that a test can count what a
// retry sends again), and when the file "cut" is in its folder, ends the session after the
// first 50 MiB (or the count the file holds) as a lost connection does, or passes the bytes on
// slowly when "slow" is there.

TEST_F(Jobs, ALostUploadKeepsItsPartAndRetryResumesItWhileACancelKeepsNothing) {
    test::RecordingSubsystem subsystem;
    Sshd sshd({.sftp_subsystem = subsystem.path()});
    trust(sshd);
    const auto server = profile(sshd);
    constexpr std::size_t kSize = 100 << 20;
    test::write_file(local_.path() / "big.bin", bytes(kSize, 'z'));
    const std::string target = (remote_.path() / "big.bin").string();

    subsystem.arm("cut");
    const auto lost = run(server, up(local_.path() / "big.bin", target));
    EXPECT_EQ(lost.status, "failed");
    ASSERT_TRUE(lost.part) << lost.error.value_or("");
    EXPECT_TRUE(lost.error->ends_with(fmt::format(
        "(the partial file {} was kept, so Retry continues from it)", lost.part->part_path)))
        << *lost.error;
    ASSERT_TRUE(fs::exists(lost.part->part_path));

    auto again = up(local_.path() / "big.bin", target);
    again.part = lost.part;
    const auto resumed = run(server, again);
    EXPECT_EQ(resumed.status, "completed") << resumed.error.value_or("");
    EXPECT_EQ(fs::file_size(target), kSize);
    EXPECT_EQ(digest_of(target), digest_of(local_.path() / "big.bin"));
    EXPECT_FALSE(fs::exists(lost.part->part_path));
    // Only what the part lacked, and the mebibyte before its end, went again (with the
    // protocol's own bytes).
    EXPECT_GT(subsystem.sent(), std::uint64_t(kSize) / 2 - (2 << 20));
    EXPECT_LT(subsystem.sent(), std::uint64_t(kSize) / 2 + (4 << 20));

    // The same upload cancelled while it runs keeps nothing.
    fs::remove(target);
    subsystem.arm("slow");
    auto job = manager_->start(
        server, {server.id, TransferDirection::upload, (local_.path() / "big.bin").string(), target,
                 false, false, std::nullopt});
    ASSERT_TRUE(job) << job.error().display();
    const fs::path part = remote_.path() / transfer_manager::part_file_name("big.bin", job->id);
    ASSERT_TRUE(test::eventually(
        [&] {
            std::error_code ec;
            return fs::file_size(part, ec) > (8u << 20) && !ec;
        },
        60s));
    manager_->cancel(job->id);
    EXPECT_EQ(manager_->wait(job->id).error().display(), "the transfer was cancelled");
    EXPECT_FALSE(this->job(job->id).part);
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(part); }, 30s));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(Jobs, ALostUploadUnderEightMebibytesKeepsNoPartForRetry) {
    test::RecordingSubsystem subsystem;
    Sshd sshd({.sftp_subsystem = subsystem.path()});
    trust(sshd);
    const auto server = profile(sshd);
    constexpr std::size_t kSize = 4 << 20;
    test::write_file(local_.path() / "small.bin", bytes(kSize, 's'));
    const std::string target = (remote_.path() / "small.bin").string();
    // The session ends about half way through the file.
    subsystem.arm("cut", std::to_string(kSize / 2));
    const auto lost = run(server, up(local_.path() / "small.bin", target));
    EXPECT_EQ(lost.status, "failed");
    ASSERT_TRUE(lost.error);
    EXPECT_FALSE(lost.part) << *lost.error;
    EXPECT_EQ(lost.error->find("was kept"), std::string::npos) << *lost.error;
    EXPECT_FALSE(fs::exists(target));
    // Without a record nothing would ever reuse the part, so it does not stay behind.
    EXPECT_TRUE(test::eventually([&] { return no_part_in(remote_.path()); }, 30s));

    // Retry starts again from 0 and completes.
    const auto again = run(server, up(local_.path() / "small.bin", target));
    EXPECT_EQ(again.status, "completed") << again.error.value_or("");
    EXPECT_EQ(digest_of(target), digest_of(local_.path() / "small.bin"));
}

// An SFTP subsystem between the client and sftp-server that leaves an extension out of its
// VERSION reply and refuses the RENAMEs of the given numbers (counted from 1 per session).
std::string write_rename_shim(const fs::path& dir) {
    const fs::path path = dir / "shim.py";
    test::write_file(path, R"py(import os,sys,struct,subprocess,threading
hide=sys.argv[1].encode();fail={int(x) for x in sys.argv[2].split(',') if x}
p=subprocess.Popen(['/usr/lib/openssh/sftp-server'],stdin=subprocess.PIPE,stdout=subprocess.PIPE)
out=sys.stdout.buffer;lock=threading.Lock()
def rd(f,n):
  b=b''
  while len(b)<n:
    c=f.read(n-len(b))
    if not c: return None
    b+=c
  return b
def send(body):
  with lock:
    out.write(struct.pack('>I',len(body))+body);out.flush()
def down():
  first=True
  while True:
    h=rd(p.stdout,4)
    if h is None: break
    body=rd(p.stdout,struct.unpack('>I',h)[0])
    if first and body[0]==2:
      first=False;o=body[:5];at=5
      while at+4<=len(body):
        nl=struct.unpack('>I',body[at:at+4])[0];name=body[at+4:at+4+nl]
        dl=struct.unpack('>I',body[at+4+nl:at+8+nl])[0];end=at+8+nl+dl
        if name!=hide: o+=body[at:end]
        at=end
      body=o
    send(body)
  os._exit(0)
threading.Thread(target=down,daemon=True).start()
i=sys.stdin.buffer;n=0
while True:
  h=rd(i,4)
  if h is None: break
  body=rd(i,struct.unpack('>I',h)[0])
  if body[0]==18:
    n+=1
    if n in fail:
      m=b'rename refused by the shim'
      send(bytes([101])+body[1:5]+struct.pack('>II',4,len(m))+m+struct.pack('>I',0));continue
  p.stdin.write(h+body);p.stdin.flush()
p.stdin.close();p.wait()
)py");
    return "/usr/bin/python3 " + path.string();
}

TEST_F(Jobs, AReplaceThatLeavesTheOriginalAsidePutsItBackOverAFreshSession) {
    test::TempDir shim_dir;
    // Without posix-rename the replace moves the target aside, then the new file in; the second
    // and third RENAME of that session (the move in and its own put-back) are refused.
    Sshd sshd(
        {.sftp_subsystem = write_rename_shim(shim_dir.path()) + " posix-rename@openssh.com 2,3"});
    trust(sshd);
    const auto server = profile(sshd);
    const fs::path target = remote_.path() / "app.conf";
    test::write_file(target, "original\n");
    test::write_file(local_.path() / "app.conf", "new\n");
    const auto done = run(server, up(local_.path() / "app.conf", target.string()));
    EXPECT_EQ(done.status, "failed");
    ASSERT_TRUE(done.error);
    EXPECT_NE(done.error->find(fmt::format(
                  "the original {} was put back and the new file is kept at ", target.string())),
              std::string::npos)
        << *done.error;
    EXPECT_EQ(test::read_file(target), "original\n");
}

TEST_F(Jobs, RecursiveDownloadsMakeTheirRootOrFailBeforeAnyDataMoves) {
    Sshd sshd;
    trust(sshd);
    const auto server = profile(sshd);
    fs::create_directories(remote_.path() / "site" / "css");
    test::write_file(remote_.path() / "site" / "index.html", "<p>hi</p>\n");
    test::write_file(remote_.path() / "site" / "css" / "a.css", "p{}\n");
    fs::create_directory(local_.path() / "existing");
    test::write_file(local_.path() / "a-file", "keep\n");
    const std::string site = (remote_.path() / "site").string();
    struct Case {
        std::string name;
        fs::path destination;
        std::optional<fs::path> root;  // none: the job fails
    } cases[] = {
        {"into an absent folder", local_.path() / "absent", local_.path() / "absent"},
        {"into an existing folder", local_.path() / "existing",
         local_.path() / "existing" / "site"},
        {"onto a file", local_.path() / "a-file", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto done = run(server, down(site, c.destination, false, true));
        if (c.root) {
            EXPECT_EQ(done.status, "completed") << c.name << ": " << done.error.value_or("");
            EXPECT_EQ(test::read_file(*c.root / "css" / "a.css"), "p{}\n") << c.name;
            EXPECT_EQ(test::read_file(*c.root / "index.html"), "<p>hi</p>\n") << c.name;
            EXPECT_EQ(done.transferred_bytes, 14u) << c.name;
        } else {
            EXPECT_EQ(done.status, "failed") << c.name;
            EXPECT_EQ(done.error,
                      fmt::format("{} exists and is not a folder (files already copied to {} were "
                                  "left in place)",
                                  c.destination.string(), c.destination.string()))
                << c.name;
            EXPECT_EQ(test::read_file(c.destination), "keep\n") << c.name;
        }
    }
}

TEST_F(Jobs, ACheckWithoutAHashingToolOnTheServerSaysWhy) {
    // A server account whose PATH finds every program but the two: the copy completes,
    // unchecked.
    test::TempDir bin;
    for (const auto& e : fs::directory_iterator("/usr/bin")) {
        const auto name = e.path().filename().string();
        if (name != "sha256sum" && name != "shasum")
            fs::create_symlink(e.path(), bin.path() / name);
    }
    Sshd sshd({.extra_config = {"SetEnv PATH=" + bin.path().string()}});
    trust(sshd);
    const auto server = profile(sshd);
    test::write_file(local_.path() / "a.txt", "abc");
    const auto done =
        run(server, up(local_.path() / "a.txt", (remote_.path() / "a.txt").string(), true));
    EXPECT_EQ(done.status, "completed") << done.error.value_or("");
    EXPECT_EQ(done.sha256, std::nullopt);
    EXPECT_EQ(done.error, "SHA-256 not checked: the server has neither sha256sum nor shasum");
}

TEST_F(Jobs, ScpCarriesFilesEitherWayWhereTheServerHasNoSftp) {
    Sshd sshd({.sftp_subsystem = std::nullopt});
    trust(sshd);
    const auto server = profile(sshd);
    const std::string content = bytes(200'000, 'q');
    test::write_file(local_.path() / "report.pdf", content);
    fs::create_directory(remote_.path() / "in");
    const std::string in = (remote_.path() / "in").string();

    auto sent = run(server, up(local_.path() / "report.pdf", in + "/", true));
    EXPECT_EQ(sent.status, "completed") << sent.error.value_or("");
    EXPECT_EQ(sent.transport, "scp");
    EXPECT_EQ(sent.total_bytes, content.size());
    EXPECT_EQ(sent.progress_percent, 100.0);
    EXPECT_EQ(sent.error,
              "SHA-256 not checked: this server has no SFTP subsystem, and scp transfers are not "
              "checked");
    EXPECT_EQ(test::read_file(remote_.path() / "in" / "report.pdf"), content);

    fs::create_directory(local_.path() / "back");
    auto fetched = run(server, down(in + "/report.pdf", local_.path() / "back"));
    EXPECT_EQ(fetched.status, "completed") << fetched.error.value_or("");
    EXPECT_EQ(fetched.transport, "scp");
    EXPECT_EQ(fetched.total_bytes, content.size());
    EXPECT_EQ(test::read_file(local_.path() / "back" / "report.pdf"), content);

    for (const auto& dir : {remote_.path() / "in", local_.path() / "back"})
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".klv-part-"), std::string::npos)
                << e.path();

    // A target that is a folder is refused before scp starts.
    fs::create_directories(remote_.path() / "in" / "d" / "report.pdf");
    auto refused = manager_->start(
        server, {server.id, TransferDirection::upload, (local_.path() / "report.pdf").string(),
                 in + "/d/", false, false, std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              in + "/d/report.pdf is a folder and cannot be replaced by a file");
    EXPECT_TRUE(no_part_in(local_.path()));
}

TEST_F(Jobs, AnScpUploadOntoAHardLinkedTargetWritesThroughItAndKeepsItsLinks) {
    Sshd sshd({.sftp_subsystem = std::nullopt});
    trust(sshd);
    const auto server = profile(sshd);
    const fs::path target = remote_.path() / "shared.conf";
    test::write_file(target, "old\n");
    fs::create_hard_link(target, remote_.path() / "shared.conf.link");
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    test::write_file(local_.path() / "shared.conf", "new contents\n");
    const auto done = run(server, up(local_.path() / "shared.conf", target.string()));
    EXPECT_EQ(done.status, "completed") << done.error.value_or("");
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(test::read_file(remote_.path() / "shared.conf.link"), "new contents\n");
    EXPECT_TRUE(no_part_in(remote_.path()));
}

TEST_F(Jobs, AnScpUploadIntoAFolderTheAccountCannotWriteGoesStraightToItsTarget) {
    if (auto why = Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    Sshd sshd({.test_account_password = "Tr0ub4dor&3", .sftp_subsystem = std::nullopt});
    // The server's folder lies in this test's private one, which the account must pass through
    // to read its authorized keys.
    fs::permissions(sshd.dir().parent_path(), fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    trust(sshd);
    const auto server = profile(sshd);
    struct stat account {};
    ASSERT_EQ(::stat((sshd.dir() / "home" / sshd.user()).c_str(), &account), 0);
    // A folder of root's that the account may enter but not write, holding one file of its own.
    const fs::path folder = sshd.dir() / "locked";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const fs::path target = folder / "app.conf";
    test::write_file(target, "old\n", 0644);
    ASSERT_EQ(::chown(target.c_str(), account.st_uid, account.st_gid), 0);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    test::write_file(local_.path() / "app.conf", "new contents\n");
    test::write_file(local_.path() / "fresh.conf", "fresh\n");

    const auto done = run(server, up(local_.path() / "app.conf", target.string()));
    EXPECT_EQ(done.status, "completed") << done.error.value_or("");
    EXPECT_EQ(done.transport, "scp");
    EXPECT_EQ(test::read_file(target), "new contents\n");
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, account.st_uid);

    // A new name there cannot be made at all: scp's own words say why.
    const auto refused = run(server, up(local_.path() / "fresh.conf", folder.string() + "/"));
    EXPECT_EQ(refused.status, "failed");
    ASSERT_TRUE(refused.error);
    EXPECT_NE(refused.error->find("Permission denied"), std::string::npos) << *refused.error;
    EXPECT_TRUE(refused.error->ends_with("(scp cannot resume: Retry starts again from 0)"))
        << *refused.error;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"app.conf"});
}

TEST_F(Jobs, AnScpDownloadNeverWritesThroughALinkAtItsPartName) {
    Sshd sshd({.sftp_subsystem = std::nullopt});
    trust(sshd);
    const auto server = profile(sshd);
    test::write_file(remote_.path() / "syslog", "remote bytes\n");
    test::write_file(local_.path() / "victim", "keep me\n");
    const std::string id = uuid_v4();
    const fs::path part = local_.path() / transfer_manager::part_file_name("syslog", id);
    fs::create_symlink(local_.path() / "victim", part);

    ASSERT_TRUE(launch_as(id, server, down((remote_.path() / "syslog").string(), local_.path())));
    ASSERT_TRUE(manager_->wait(id)) << job(id).error.value_or("");
    EXPECT_EQ(test::read_file(local_.path() / "victim"), "keep me\n");
    EXPECT_EQ(test::read_file(local_.path() / "syslog"), "remote bytes\n");
    EXPECT_FALSE(fs::is_symlink(local_.path() / "syslog"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
}

TEST_F(Jobs, ACancelDuringTheProbeEndsTheJobCancelledWithNothingLeft) {
    // Every session waits two seconds before its command, the probe's among them.
    Sshd sshd({.sftp_subsystem = std::nullopt,
               .extra_config = {"ForceCommand sleep 2; eval \"$SSH_ORIGINAL_COMMAND\""}});
    trust(sshd);
    const auto server = profile(sshd);
    test::write_file(local_.path() / "a.txt", "abc");
    std::optional<Result<TransferJob>> started;
    std::thread starter([&] {
        started = manager_->start(
            server, {server.id, TransferDirection::upload, (local_.path() / "a.txt").string(),
                     remote_.path().string() + "/", false, false, std::nullopt});
    });
    std::string id;
    ASSERT_TRUE(test::eventually(
        [&] {
            std::lock_guard g(manager_->jobs_lock);
            if (manager_->jobs.empty()) return false;
            id = manager_->jobs.begin()->first;
            return true;
        },
        10s));
    manager_->cancel(id);
    EXPECT_EQ(job(id).status, "running");  // until its launch ends
    starter.join();
    ASSERT_TRUE(started && *started) << (started && !*started ? started->error().display() : "");
    EXPECT_EQ(job(id).status, "cancelled");
    {
        std::lock_guard g(manager_->processes_lock);
        EXPECT_TRUE(manager_->processes.empty());
    }
    // The part the copy would have written is removed in the background, and nothing arrives.
    EXPECT_TRUE(test::eventually([&] { return fs::is_empty(remote_.path()); }, 30s));
    EXPECT_FALSE(fs::exists(remote_.path() / "a.txt"));
}

class FakeScp : public Jobs {
  protected:
    void SetUp() override {
        Jobs::SetUp();
        env_.set("PATH", fakes_.path_value());
    }
    test::FakePrograms fakes_;
};

TEST_F(FakeScp, AFailedCopyEndsWithScpsOwnWordsAndNoPartFile) {
    Sshd sshd({.sftp_subsystem = std::nullopt});
    trust(sshd);
    const auto server = profile(sshd);
    test::write_file(remote_.path() / "f", "x");
    // A regular target with a second link: scp would write straight onto it.
    test::write_file(remote_.path() / "linked", "old contents\n");
    fs::create_hard_link(remote_.path() / "linked", remote_.path() / "linked.2");
    test::write_file(local_.path() / "linked", "new contents\n");
    struct Case {
        std::string name;
        test::FakePrograms::Script scp;
        TransferRequest request;
        std::string error;
    } cases[] = {
        {"its error line",
         {.exit_code = 1, .err = "scp: /x: Permission denied\n"},
         down((remote_.path() / "f").string(), local_.path() / "f"),
         "scp: /x: Permission denied (scp cannot resume: Retry starts again from 0)"},
        {"silent",
         {.exit_code = 1},
         down((remote_.path() / "f").string(), local_.path() / "f"),
         "scp exited with status exit status: 1 (scp cannot resume: Retry starts again from 0)"},
        {"a signal",
         {.action = "kill -9 $$"},
         down((remote_.path() / "f").string(), local_.path() / "f"),
         "scp exited with status signal: 9 (scp cannot resume: Retry starts again from 0)"},
        {"written through a linked target",
         {.exit_code = 1, .err = "lost connection\n"},
         up(local_.path() / "linked", (remote_.path() / "linked").string()),
         fmt::format("lost connection (the remote file {} may be partially overwritten; scp "
                     "cannot resume: Retry starts again from 0)",
                     (remote_.path() / "linked").string())},
    };
    for (const auto& c : cases) {
        fakes_.add("scp", c.scp);
        const auto done = run(server, c.request);
        EXPECT_EQ(done.status, "failed") << c.name;
        EXPECT_EQ(done.transport, "scp") << c.name;
        EXPECT_EQ(done.error, c.error) << c.name;
        for (const auto& e : fs::directory_iterator(local_.path()))
            EXPECT_EQ(e.path().filename().string().find(".klv-part-"), std::string::npos)
                << c.name << ": " << e.path();
    }
    // The write-through upload's probe left the linked target unstaged: scp was told to write to
    // the destination itself.
    const auto calls = fakes_.calls("scp");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().argv.back(),
              fmt::format("{}:{}", sshd.destination(), (remote_.path() / "linked").string()));
}

TEST_F(FakeScp, CancelStopsARunningCopyAndRemovesItsPart) {
    Sshd sshd({.sftp_subsystem = std::nullopt});
    trust(sshd);
    const auto server = profile(sshd);
    test::write_file(remote_.path() / "big", "x");
    fakes_.add("scp", {.hang = true, .read_stdin = false});
    auto job = manager_->start(
        server, {server.id, TransferDirection::download, (remote_.path() / "big").string(),
                 local_.path().string(), false, false, std::nullopt});
    ASSERT_TRUE(job) << job.error().display();
    pid_t pid = 0;
    {
        std::lock_guard g(manager_->processes_lock);
        ASSERT_TRUE(manager_->processes.contains(job->id));
        pid = manager_->processes.at(job->id).child->pid();
    }
    const fs::path part = local_.path() / transfer_manager::part_file_name("big", job->id);
    EXPECT_TRUE(fs::exists(part));
    manager_->cancel(job->id);
    // The group is gone (its killed members may stay zombies for a moment).
    EXPECT_TRUE(test::eventually([&] { return ::kill(-pid, 0) == -1; }, 10s));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(this->job(job->id).status, "cancelled");
    EXPECT_EQ(manager_->wait(job->id).error().display(), "the transfer was cancelled");
    // Cancelling it again, or an unknown id, changes nothing.
    const auto before = manager_->snapshot();
    manager_->cancel(job->id);
    manager_->cancel("no-such-job");
    EXPECT_EQ(manager_->snapshot(), before);
}

TEST_F(FakeScp, AnExitedCopyWaitsTwoSecondsAtMostForItsErrorStream) {
    Sshd sshd({.sftp_subsystem = std::nullopt});
    trust(sshd);
    const auto server = profile(sshd);
    test::write_file(remote_.path() / "f", "x");
    // scp ends, but a child of its own keeps the error stream open.
    const fs::path holder = local_.path() / "holder.pid";
    fakes_.add("scp", {.exit_code = 1,
                       .err = "scp: lost words\n",
                       .read_stdin = false,
                       .action = fmt::format("sleep 120 >&2 & echo $! > {}", holder.string())});
    auto job = manager_->start(
        server, {server.id, TransferDirection::download, (remote_.path() / "f").string(),
                 local_.path().string(), false, false, std::nullopt});
    ASSERT_TRUE(job) << job.error().display();
    const auto exit_seen = [&] {
        std::lock_guard g(manager_->processes_lock);
        const auto it = manager_->processes.find(job->id);
        return it != manager_->processes.end() && it->second.exit_seen.has_value();
    };
    // Nobody sleeps on the clock here, so it stands still until the test moves it.
    ASSERT_TRUE(test::eventually(
        [&] {
            manager_->refresh();
            return exit_seen();
        },
        10s));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(holder); }, 10s));
    clock_.advance(1900ms);
    manager_->refresh();
    EXPECT_EQ(this->job(job->id).status, "running");
    EXPECT_TRUE(exit_seen());

    clock_.advance(200ms);
    manager_->refresh();
    const auto done = this->job(job->id);
    EXPECT_EQ(done.status, "failed");
    // The words still unread are given up with the stream.
    EXPECT_EQ(done.error,
              "scp exited with status exit status: 1 (scp cannot resume: Retry starts again from "
              "0)");
    EXPECT_TRUE(no_part_in(local_.path()));
    EXPECT_FALSE(fs::exists(local_.path() / "f"));
    {
        std::lock_guard g(manager_->processes_lock);
        EXPECT_FALSE(manager_->processes.contains(job->id));
    }
    const pid_t sleeper = std::stoi(test::read_file(holder));
    if (::kill(sleeper, 0) == 0) ::kill(sleeper, SIGKILL);
}

// ---- refresh over recorded workers ----

class Recorded : public ::testing::Test {
  protected:
    void SetUp() override { manager_.set_clock(clock_); }

    std::string add_job(std::string status = "running", bool recursive = false) {
        TransferJob job;
        job.id = uuid_v4();
        job.server_id = "s";
        job.direction = "download";
        job.source = "/r";
        job.destination = "/l";
        job.recursive = recursive;
        job.status = std::move(status);
        job.started_at = time::store_now();
        std::lock_guard g(manager_.jobs_lock);
        manager_.jobs.emplace(job.id, job);
        return job.id;
    }
    // A worker whose thread stores `result` (none: nothing, as a thread that died would) once
    // `go` is counted down.
    SftpWorker& add_worker(const std::string& id, std::uint64_t done, std::uint64_t total,
                           std::optional<SftpJobResult> result, bool cancelled = false,
                           std::latch* go = nullptr) {
        SftpWorker w;
        w.cancel = std::make_shared<std::atomic<bool>>(cancelled);
        w.transferred = std::make_shared<std::atomic<std::uint64_t>>(done);
        w.total = std::make_shared<std::atomic<std::uint64_t>>(total);
        w.slot = std::make_shared<WorkerSlot>();
        w.thread = std::thread([slot = w.slot, result, go] {
            if (go) go->wait();
            {
                std::lock_guard g(slot->lock);
                slot->result = result;
            }
            slot->done.store(true);
        });
        std::lock_guard g(manager_.workers_lock);
        return manager_.workers.insert_or_assign(id, std::move(w)).first->second;
    }
    TransferJob job(const std::string& id) {
        std::lock_guard g(manager_.jobs_lock);
        return manager_.jobs.at(id);
    }
    void await_done(const std::string& id) {
        std::shared_ptr<WorkerSlot> slot;
        {
            std::lock_guard g(manager_.workers_lock);
            slot = manager_.workers.at(id).slot;
        }
        ASSERT_TRUE(test::eventually([&] { return slot->done.load(); }, 10s));
    }

    clock::testing::ManualClock clock_;
    TransferManager manager_;
};

TEST_F(Recorded, CountsAreCappedAtTheTotalAndAnUnknownTotalLeavesTheShare) {
    std::latch hold(1);
    const auto over = add_job();
    add_worker(over, 1500, 1000, Check{}, false, &hold);
    const auto empty = add_job();
    add_worker(empty, 0, 0, Check{}, false, &hold);
    const auto unknown = add_job();
    add_worker(unknown, 700, kTotalUnknown, Check{}, false, &hold);
    manager_.refresh();
    EXPECT_EQ(job(over).transferred_bytes, 1000u);
    EXPECT_EQ(job(over).total_bytes, 1000u);
    EXPECT_EQ(job(over).progress_percent, 100.0);
    EXPECT_EQ(job(empty).progress_percent, 0.0);
    EXPECT_EQ(job(unknown).transferred_bytes, 700u);
    EXPECT_EQ(job(unknown).total_bytes, std::nullopt);
    EXPECT_EQ(job(unknown).progress_percent, std::nullopt);
    for (const auto& id : {over, empty, unknown})
        EXPECT_EQ(job(id).status, "running");
    hold.count_down();
    for (const auto& id : {over, empty, unknown})
        await_done(id);
    manager_.refresh();
    for (const auto& id : {over, empty, unknown})
        EXPECT_EQ(job(id).status, "completed");
}

TEST_F(Recorded, EndedWorkersGiveTheirJobsTheirResults) {
    const Resume part{"old", "/l/.f.klv-part-old", 9 << 20, 1};
    struct Case {
        std::string name;
        std::optional<SftpJobResult> result;
        bool cancelled;
        bool recursive;
        std::string status;
        std::optional<std::string> error;
        std::optional<std::string> sha256;
        bool keeps_part;
    } cases[] = {
        {"verified", Check{Check::Kind::verified, std::string(64, 'a')}, false, false, "completed",
         std::nullopt, std::string(64, 'a'), false},
        {"unchecked", Check{Check::Kind::not_checked, "the check was cancelled"}, false, false,
         "completed", "SHA-256 not checked: the check was cancelled", std::nullopt, false},
        {"a thread that died", std::nullopt, false, false, "failed",
         "the transfer worker stopped unexpectedly", std::nullopt, false},
        {"a thread that died in a tree", std::nullopt, false, true, "failed",
         "the transfer worker stopped unexpectedly (files already copied to /l were left in "
         "place)",
         std::nullopt, false},
        {"a resumable failure", SftpJobError{"connection lost", std::nullopt, part, false}, false,
         false, "failed",
         "connection lost (the partial file /l/.f.klv-part-old was kept, so Retry continues from "
         "it)",
         std::nullopt, true},
        {"a cancel keeping its part", SftpJobError{"stopped", std::nullopt, part, false}, true,
         false, "cancelled",
         "the partial file /l/.f.klv-part-old was kept, so Retry continues from it", std::nullopt,
         true},
        {"an overwritten target", SftpJobError{"write failed", "/r/t", std::nullopt, false}, false,
         false, "failed", "write failed (the remote file /r/t may be partially overwritten)",
         std::nullopt, false},
        {"a stranded cancel",
         SftpJobError{"moved aside: see /r/.t", std::nullopt, std::nullopt, true}, true, false,
         "cancelled", "moved aside: see /r/.t", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto id = add_job("running", c.recursive);
        add_worker(id, 10, 10, c.result, c.cancelled);
        await_done(id);
        manager_.refresh();
        const auto got = job(id);
        EXPECT_EQ(got.status, c.status) << c.name;
        EXPECT_EQ(got.error, c.error) << c.name;
        EXPECT_EQ(got.sha256, c.sha256) << c.name;
        EXPECT_EQ(got.part.has_value(), c.keeps_part) << c.name;
        EXPECT_TRUE(got.ended_at) << c.name;
        std::lock_guard g(manager_.workers_lock);
        EXPECT_FALSE(manager_.workers.contains(id)) << c.name;
    }
}

TEST_F(Recorded, RefreshNeverWaitsForALiveWorker) {
    std::latch hold(1);
    const auto live = add_job();
    add_worker(live, 5, 100, Check{}, false, &hold);
    const auto vanished = add_job();
    auto cancel = add_worker(vanished, 5, 100, Check{}, false, &hold).cancel;
    {
        std::lock_guard g(manager_.jobs_lock);
        manager_.jobs.erase(vanished);
    }
    // Both threads are blocked: refresh returns at once (a join would hang here for ever).
    manager_.refresh();
    manager_.refresh();
    EXPECT_EQ(job(live).status, "running");
    EXPECT_TRUE(cancel->load());
    {
        std::lock_guard g(manager_.workers_lock);
        EXPECT_TRUE(manager_.workers.contains(live));
        EXPECT_FALSE(manager_.workers.contains(vanished));  // let go, its thread detached
    }
    hold.count_down();
    await_done(live);
    manager_.refresh();
    EXPECT_EQ(job(live).status, "completed");
}

TEST(TransferProbes, AreDueEveryTwoSecondsForRunningUploadsWithATotal) {
    const auto t0 = clock::Mono::time_point(std::chrono::hours(1));
    struct Case {
        std::string name;
        std::string direction;
        std::optional<std::uint64_t> total;
        std::optional<clock::Mono::duration> since;  // the last probe this long before now
        bool running_probe;
        bool due;
    } cases[] = {
        {"never probed", "upload", 10, std::nullopt, false, true},
        {"two seconds ago", "upload", 10, 2s, false, true},
        {"a second and a half ago", "upload", 10, 1500ms, false, false},
        {"one under way", "upload", 10, std::nullopt, true, false},
        {"a download", "download", 10, std::nullopt, false, false},
        {"no total", "upload", std::nullopt, std::nullopt, false, false},
        {"an empty file", "upload", 0, std::nullopt, false, false},
        {"a probe stamped later", "upload", 10, -1s, false, false},
    };
    for (const auto& c : cases) {
        std::map<std::string, TransferProcess> processes;
        std::map<std::string, TransferJob> jobs;
        auto& p = processes["j"];
        p.progress_path = "/srv/.f.klv-part-1";
        p.probe_running = c.running_probe;
        if (c.since) p.last_probe = t0 - *c.since;
        auto& j = jobs["j"];
        j.direction = c.direction;
        j.status = "running";
        j.total_bytes = c.total;
        const auto due = TransferManager::pending_remote_probes(processes, jobs, t0);
        EXPECT_EQ(due.size(), c.due ? 1u : 0u) << c.name;
        if (c.due) {
            EXPECT_EQ(due[0].part, "/srv/.f.klv-part-1") << c.name;
            EXPECT_TRUE(processes["j"].probe_running) << c.name;
            EXPECT_EQ(processes["j"].last_probe, t0) << c.name;
        }
    }
}

TEST(TransferPaths, RemotePartNamesKeepLettersAndDigitsOfEveryScript) {
    const std::string id = "3f2a9c1e-0000-4000-8000-000000000000";
    struct Case {
        std::string target;
        std::string part;
    } cases[] = {
        {"/srv/in/report.pdf", "/srv/in/.report.pdf.klv-part-3f2a9c1e"},
        {"/srv/in/été 2024 (final).txt", "/srv/in/.été_2024__final_.txt.klv-part-3f2a9c1e"},
        {"report.pdf", ".report.pdf.klv-part-3f2a9c1e"},
        {"/srv/in/данные١٢.csv", "/srv/in/.данные١٢.csv.klv-part-3f2a9c1e"},
        {"/srv/in/a+b,c@d_e-f", "/srv/in/.a+b,c@d_e-f.klv-part-3f2a9c1e"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TransferManager::remote_staging(c.target, id), c.part) << c.target;
    for (const auto& [text, size] :
         std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
             {"1048576\n", 1048576},
             {"+7", 7},
             {"", std::nullopt},
             {"12abc", std::nullopt},
             {"-1", std::nullopt},
             {"18446744073709551616", std::nullopt},
             {"18446744073709551615", 18446744073709551615u}})
        EXPECT_EQ(transfer_manager::parse_size(text), size) << text;
}

TEST_F(Jobs, ScpArgumentsFollowTheClientVersionAndTheMaster) {
    models::Server s;
    s.id = "s";
    s.host = "127.0.0.1";
    s.port = 2222;
    s.username = "u";
    s.auth_type = "password";
    struct Case {
        std::optional<ssh_manager::Version> version;
        bool master;
        bool has_o;
    } cases[] = {{ssh_manager::Version{9, 2}, true, true},
                 {ssh_manager::Version{8, 9}, true, false},
                 {std::nullopt, false, false},
                 {ssh_manager::Version{9, 2}, false, true}};
    for (const auto& c : cases) {
        ssh_manager::testing::set_openssh_version(
            std::optional<std::optional<ssh_manager::Version>>(c.version));
        auto args = transfer_manager::scp_arguments(
            s, c.master ? std::optional<fs::path>("/tmp/m0.sock") : std::nullopt, true);
        ASSERT_TRUE(args) << args.error().display();
        auto has = [&](std::string_view a) {
            return std::find(args->begin(), args->end(), a) != args->end();
        };
        EXPECT_EQ(has("-O"), c.has_o);
        EXPECT_EQ(has("ControlPath=/tmp/m0.sock"), c.master);
        EXPECT_EQ(has("ControlMaster=no"), c.master);
        EXPECT_EQ(has("BatchMode=yes"), c.master);
        EXPECT_EQ(has("BatchMode=no"), !c.master);
        EXPECT_TRUE(has("-q") && has("-r") && has("2222"));
    }
    ssh_manager::testing::set_openssh_version(std::nullopt);
}

}  // namespace
}  // namespace klv

namespace klv {
namespace {

// Runs `script` with the real sh; its exit code, standard output and standard error.
struct ShellRun {
    int code = -1;
    std::string out;
    std::string err;
};
ShellRun run_sh(const std::string& script, const fs::path& dir) {
    const auto out = dir / ".out", err = dir / ".err";
    const std::string command = fmt::format("sh -c {} >{} 2>{}", shell::quote(script),
                                            shell::quote(out.string()), shell::quote(err.string()));
    const int status = std::system(command.c_str());
    ShellRun r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = test::read_file(out);
    r.err = test::read_file(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

TEST(TransferScripts, TheProbeMarksTargetsThatARenameWouldSpoil) {
    test::TempDir dir;
    const fs::path d = dir.path();
    fs::create_directories(d / "in" / "folder");
    test::write_file(d / "in" / "plain", "x");
    test::write_file(d / "in" / "linked", "x");
    fs::create_hard_link(d / "in" / "linked", d / "in" / "linked.2");
    test::write_file(d / "in" / "acl", "x");
    ASSERT_EQ(
        std::system(fmt::format("setfacl -m u:65534:r {}", (d / "in" / "acl").string()).c_str()),
        0);
    test::write_file(d / "in" / "xattr", "x");
    ASSERT_EQ(std::system(
                  fmt::format("setfattr -n user.k -v v {}", (d / "in" / "xattr").string()).c_str()),
              0);
    test::write_file(d / "in" / "foreign", "x");
    ASSERT_EQ(::chown((d / "in" / "foreign").c_str(), 65534, 65534), 0);
    fs::create_symlink("plain", d / "in" / "link");
    const std::string in = (d / "in").string();
    struct Case {
        std::string destination;
        std::string name;
        std::vector<std::string_view> markers;
    } cases[] = {
        {in + "/", "new.txt", {}},
        {in, "new.txt", {transfer_manager::kIsDir}},
        {in + "/plain", "src", {}},
        {in + "/absent", "src", {}},
        {in + "/", "folder", {transfer_manager::kTargetIsDir, transfer_manager::kWriteThrough}},
        {in + "/linked", "src", {transfer_manager::kWriteThrough}},
        {in + "/acl", "src", {transfer_manager::kWriteThrough}},
        {in + "/xattr", "src", {transfer_manager::kWriteThrough}},
        {in + "/foreign", "src", {transfer_manager::kWriteThrough}},
        {in + "/link", "src", {transfer_manager::kWriteThrough}},
    };
    for (const auto& c : cases) {
        const auto r = run_sh(transfer_manager::upload_probe_script(c.destination, c.name), d);
        EXPECT_EQ(r.code, 0) << c.destination << ": " << r.err;
        std::string expected;
        for (auto m : c.markers)
            expected += std::string(m) + "\n";
        EXPECT_EQ(r.out, expected) << c.destination << " " << c.name;
    }
}

TEST(TransferScripts, TheFinalMoveRenamesOrCopiesIntoWhatItMustKeep) {
    test::TempDir dir;
    const fs::path d = dir.path();
    auto inode = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_ino;
    };
    auto mode = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    auto gid = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_gid;
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path& target)> prepare;
        bool keeps_inode;  // the bytes were copied into the existing file
    } cases[] = {
        {"absent", [](const fs::path&) {}, false},
        {"a plain file of ours",
         [](const fs::path& t) {
             test::write_file(t, "old");
             fs::permissions(t, fs::perms(0640), fs::perm_options::replace);
             ASSERT_EQ(::chown(t.c_str(), ::getuid(), ::getgid()), 0);
         },
         false},
        {"hard-linked",
         [](const fs::path& t) {
             test::write_file(t, "old");
             fs::create_hard_link(t, fs::path(t.string() + ".2"));
         },
         true},
        {"with an ACL",
         [](const fs::path& t) {
             test::write_file(t, "old");
             ASSERT_EQ(std::system(fmt::format("setfacl -m u:65534:r {}", t.string()).c_str()), 0);
         },
         true},
        {"of another owner",
         [](const fs::path& t) {
             test::write_file(t, "old");
             ASSERT_EQ(::chown(t.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        const fs::path target = d / "t";
        const fs::path part = d / ".t.klv-part-1";
        for (const auto& e : fs::directory_iterator(d))
            fs::remove_all(e.path());
        c.prepare(target);
        const bool existed = fs::exists(target);
        const auto before_inode = existed ? inode(target) : 0;
        const auto before_mode = existed ? mode(target) : 0;
        const auto before_gid = existed ? gid(target) : 0;
        test::write_file(part, "new contents");
        fs::permissions(part, fs::perms(0600), fs::perm_options::replace);
        const auto r =
            run_sh(transfer_manager::final_move_script(part.string(), target.string()), d);
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(test::read_file(target), "new contents") << c.name;
        EXPECT_FALSE(fs::exists(part)) << c.name;
        if (existed) {
            EXPECT_EQ(inode(target) == before_inode, c.keeps_inode) << c.name;
            EXPECT_EQ(mode(target), before_mode) << c.name;
            EXPECT_EQ(gid(target), before_gid) << c.name;
        }
    }
    // A target that became a folder is refused, and the part stays for the caller to discard.
    fs::create_directory(d / "folder");
    test::write_file(d / ".part", "x");
    const auto r = run_sh(
        transfer_manager::final_move_script((d / ".part").string(), (d / "folder").string()), d);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, (d / "folder").string() + " is a folder and cannot be replaced\n");
    EXPECT_TRUE(fs::is_directory(d / "folder"));
}

}  // namespace
}  // namespace klv
