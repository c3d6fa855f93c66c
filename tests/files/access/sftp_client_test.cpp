// The SFTP wire client against OpenSSH's sftp-server over pipes, through a shim that rewrites
// chosen packets, and against a scripted peer that sends malformed ones.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "files/access/sftp_client.hpp"
#include "files/access/sftp_peer.hpp"
#include "support/temp_dir.hpp"

namespace klv::sftp_client {
namespace {

namespace fs = std::filesystem;
using test::be32;
using test::ScriptedPeer;
using test::sftp_string;
using test::SftpPeer;

std::string pattern(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    std::mt19937 gen(seed);
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SftpWire, HandshakeAnnouncesRenameAndExpandPath) {
    test::TempDir dir;
    SftpPeer peer(dir.path());
    EXPECT_TRUE(peer.client().has_extension(kPosixRename));
    EXPECT_TRUE(peer.client().has_extension(kExpandPath));
    EXPECT_FALSE(peer.client().has_extension("no-such@openssh.com"));
}

TEST(SftpWire, ExtensionsCountOnlyWithTheDataOne) {
    ScriptedPeer peer;
    peer.send(ScriptedPeer::framed(std::string(1, char(kVersion)) + be32(3) + sftp_string("a@x") +
                                   sftp_string("1") + sftp_string("b@x") + sftp_string("2") +
                                   sftp_string("c@x") + sftp_string("")));
    ASSERT_TRUE(peer.client().handshake());
    EXPECT_EQ(peer.client().extensions().size(), 3u);
    EXPECT_TRUE(peer.client().has_extension("a@x"));
    EXPECT_FALSE(peer.client().has_extension("b@x"));
    EXPECT_FALSE(peer.client().has_extension("c@x"));
}

TEST(SftpWire, HandshakeRefusals) {
    struct Case {
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::string(1, char(kStatus)) + be32(3),
         "SFTP protocol error: expected VERSION, got packet type 101"},
        {std::string(1, char(kVersion)) + be32(6),
         "SFTP protocol error: the server speaks SFTP version 6; Kelvantrim needs version 3"},
        {std::string(1, char(kVersion)) + be32(3) + sftp_string("x@y") + be32(5) + "ab",
         "SFTP protocol error: truncated packet"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer;
        peer.send(ScriptedPeer::framed(c.body));
        auto r = peer.client().handshake();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }
}

// Every request of the client against the real server, in a private folder.
TEST(SftpWire, EveryRequestRoundTrips) {
    test::TempDir dir;
    const fs::path root = dir.path();
    test::write_file(root / "a.txt", "hello");
    SftpPeer peer(root);
    auto& c = peer.client();
    const std::string r = root.string();

    auto home = c.realpath();
    ASSERT_TRUE(home) << home.error().display();
    EXPECT_EQ(fs::path(*home), fs::canonical(root));
    auto expanded = c.expand_path("a.txt");
    ASSERT_TRUE(expanded) << expanded.error().display();
    EXPECT_EQ(*expanded, fs::canonical(root).string() + "/a.txt");

    ASSERT_TRUE(c.mkdir(r + "/d", 0750));
    EXPECT_EQ(fs::status(root / "d").permissions() & fs::perms::all,
              fs::perms(0750) & ~fs::perms(::umask(::umask(0)) & 0777));
    EXPECT_FALSE(c.mkdir(r + "/d", std::nullopt));

    ASSERT_TRUE(c.create_new_file(r + "/new", 0600));
    auto again = c.create_new_file(r + "/new", 0600);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), SftpError::Kind::status);

    FileAttrs mode;
    mode.permissions = 0640;
    auto h = c.open(r + "/w.bin", kOpenWrite | kOpenCreate | kOpenTruncate, mode);
    ASSERT_TRUE(h) << h.error().display();
    auto wid = c.send_write(*h, 0, "0123456789");
    ASSERT_TRUE(wid);
    auto wr = c.recv();
    ASSERT_TRUE(wr);
    EXPECT_EQ(wr->first, *wid);
    EXPECT_TRUE(wr->second.into_ok());
    auto fa = c.fstat(*h);
    ASSERT_TRUE(fa);
    EXPECT_EQ(fa->size, 10u);
    ASSERT_TRUE(c.close(*h));
    EXPECT_EQ(slurp(root / "w.bin"), "0123456789");

    auto rh = c.open(r + "/w.bin", kOpenRead, {});
    ASSERT_TRUE(rh);
    auto rid = c.send_read(*rh, 3, 4);
    ASSERT_TRUE(rid);
    auto rd = c.recv();
    ASSERT_TRUE(rd);
    EXPECT_EQ(rd->second.kind, Reply::Kind::data);
    EXPECT_EQ(rd->second.bytes, "3456");
    ASSERT_TRUE(c.close(*rh));

    auto st = c.stat(r + "/w.bin");
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->is_file());
    EXPECT_EQ(st->size, 10u);
    EXPECT_TRUE(st->uid && st->gid && st->atime && st->mtime);

    FileAttrs times;
    times.atime = 1000;
    times.mtime = 2000;
    ASSERT_TRUE(c.setstat(r + "/w.bin", times));
    ASSERT_TRUE(c.set_permissions(r + "/w.bin", 0604));
    st = c.stat(r + "/w.bin");
    EXPECT_EQ(st->mtime, 2000u);
    EXPECT_EQ(*st->permissions & 07777, 0604u);

    ASSERT_TRUE(c.symlink("a.txt", r + "/link"));
    EXPECT_EQ(fs::read_symlink(root / "link"), "a.txt");
    auto target = c.readlink(r + "/link");
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, "a.txt");
    auto ls = c.lstat(r + "/link");
    ASSERT_TRUE(ls);
    EXPECT_TRUE(ls->is_link());
    EXPECT_TRUE(c.stat(r + "/link")->is_file());

    ASSERT_TRUE(c.rename(r + "/w.bin", r + "/moved.bin"));
    EXPECT_FALSE(c.rename(r + "/moved.bin", r + "/a.txt"));  // plain RENAME never replaces
    ASSERT_TRUE(c.posix_rename(r + "/moved.bin", r + "/a.txt"));
    EXPECT_EQ(slurp(root / "a.txt"), "0123456789");

    auto entries = c.read_dir(r);
    ASSERT_TRUE(entries) << entries.error().display();
    std::vector<std::string> names;
    for (const auto& e : *entries) {
        names.push_back(e.name);
        EXPECT_FALSE(e.long_name.empty());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "d", "link", "new"}));

    ASSERT_TRUE(c.remove(r + "/new"));
    ASSERT_TRUE(c.rmdir(r + "/d"));
    auto gone = c.lstat(r + "/d");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is_status(kNoSuchFile));
    EXPECT_EQ(gone.error().display(), "No such file");  // the server's own message
    auto missing_dir = c.read_dir(r + "/nope");
    ASSERT_FALSE(missing_dir);
    EXPECT_TRUE(missing_dir.error().is_status(kNoSuchFile));
}

TEST(SftpWire, PosixRenameWithoutTheExtensionSendsNothing) {
    test::TempDir dir;
    test::write_file(dir / "a", "a");
    test::ShimRules rules;
    rules.hide_extension = std::string(kPosixRename);
    SftpPeer peer(dir.path(), &rules);
    auto r = peer.client().posix_rename((dir / "a").string(), (dir / "b").string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_status(kOpUnsupported));
    EXPECT_EQ(r.error().display(), "the server cannot replace a file in one rename");
    EXPECT_TRUE(fs::exists(dir / "a"));
    // The stream is still in step: the next request gets its own answer.
    EXPECT_TRUE(peer.client().lstat((dir / "a").string()));
}

TEST(SftpWire, StatManyKeepsPerPathErrors) {
    test::TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 70; ++i) {
        const auto p = dir / ("f" + std::to_string(i));
        if (i % 3 == 0) test::write_file(p, std::string(std::size_t(i), 'x'));
        paths.push_back(p.string());
    }
    SftpPeer peer(dir.path());
    auto got = peer.client().stat_many(paths);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->size(), paths.size());
    for (int i = 0; i < 70; ++i) {
        const auto& r = (*got)[std::size_t(i)];
        if (i % 3 == 0) {
            ASSERT_TRUE(r) << i;
            EXPECT_EQ(r->size, std::uint64_t(i));
        } else {
            ASSERT_FALSE(r) << i;
            EXPECT_TRUE(r.error().is_status(kNoSuchFile)) << i;
        }
    }
    EXPECT_TRUE(peer.client().stat_many({})->empty());
}

TEST(SftpWire, CopyFileOfAnEmptyFileWritesNothing) {
    test::TempDir dir;
    test::write_file(dir / "empty", "");
    SftpPeer peer(dir.path());
    std::atomic<std::uint64_t> progress{0};
    auto n = peer.client().copy_file((dir / "empty").string(), (dir / "copy").string(), 0644,
                                     nullptr, &progress);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(progress, 0u);
    EXPECT_EQ(fs::file_size(dir / "copy"), 0u);
}

// A server that answers every READ with at most 16 KiB: after the first window the client asks
// for 16 KiB, re-asks the remainders, and the copy is whole.
// A server that copies itself: no byte of the file passes through the client.
TEST(SftpWire, CopyFileLetsAServerWithCopyDataCopyTheBytes) {
    test::TempDir dir;
    const std::string content = pattern(3 * 1024 * 1024 + 123);
    test::write_file(dir / "big", content);
    test::ShimRules rules;
    SftpPeer peer(dir.path(), &rules);
    if (!peer.client().has_extension(sftp_client::kCopyData))
        GTEST_SKIP() << "this sftp-server has no copy-data";
    std::atomic<std::uint64_t> progress{0};
    auto n = peer.client().copy_file((dir / "big").string(), (dir / "copy").string(), 0600, nullptr,
                                     &progress);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, content.size());
    EXPECT_EQ(progress, content.size());
    EXPECT_EQ(slurp(dir / "copy"), content);
    EXPECT_EQ(fs::status(dir / "copy").permissions(), fs::perms(0600));
    EXPECT_EQ(rules.read + rules.written, 0u);
}

// Without copy-data the client reads and writes the file with requests in flight.
TEST(SftpWire, CopyFileFollowsAServerThatAnswersShortReads) {
    test::TempDir dir;
    const std::string content = pattern(3 * 1024 * 1024 + 123);
    test::write_file(dir / "big", content);
    test::ShimRules rules;
    rules.max_read = 16 * 1024;
    rules.hide_extension = std::string(sftp_client::kCopyData);
    SftpPeer peer(dir.path(), &rules);
    std::atomic<std::uint64_t> progress{0};
    auto n = peer.client().copy_file((dir / "big").string(), (dir / "copy").string(), 0600, nullptr,
                                     &progress);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, content.size());
    EXPECT_EQ(progress, content.size());
    EXPECT_EQ(slurp(dir / "copy"), content);
    EXPECT_EQ(rules.oversized_reads, kWindow);
}

TEST(SftpWire, CopyFileOfAFileThatShrinksFailsAndRemovesItsTarget) {
    test::TempDir dir;
    test::write_file(dir / "big", pattern(2 * 1024 * 1024));
    test::ShimRules rules;
    rules.max_read = 16 * 1024;
    rules.hide_extension = std::string(sftp_client::kCopyData);
    rules.before_first_write = [&] { fs::resize_file(dir / "big", 1000); };
    SftpPeer peer(dir.path(), &rules);
    auto n = peer.client().copy_file((dir / "big").string(), (dir / "copy").string(), 0600, nullptr,
                                     nullptr);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().display(), "the remote file changed while it was being copied");
    EXPECT_FALSE(fs::exists(dir / "copy"));
    EXPECT_TRUE(peer.client().lstat((dir / "big").string()));
}

// A target that exists is refused at its exclusive OPEN and left as it was.
TEST(SftpWire, CopyFileNeverRemovesATargetItDidNotCreate) {
    test::TempDir dir;
    test::write_file(dir / "src", "new");
    test::write_file(dir / "there", "keep me");
    SftpPeer peer(dir.path());
    auto n = peer.client().copy_file((dir / "src").string(), (dir / "there").string(), 0644,
                                     nullptr, nullptr);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), SftpError::Kind::status);
    EXPECT_EQ(slurp(dir / "there"), "keep me");

    std::atomic<bool> cancel{true};
    auto stopped = peer.client().copy_file((dir / "src").string(), (dir / "other").string(), 0644,
                                           &cancel, nullptr);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), SftpError::Kind::stopped);
    EXPECT_EQ(stopped.error().display(), "transfer cancelled by operator");
    EXPECT_FALSE(fs::exists(dir / "other"));
}

// Replies that do not follow the protocol, each answering an LSTAT (request id 0).
TEST(SftpWire, MalformedRepliesAreValues) {
    struct Case {
        std::string name;
        std::string bytes;  // raw, framing included
        std::string error;  // "" for a reply that is accepted
    };
    const std::string status = std::string(1, char(kStatus));
    const std::string attrs = std::string(1, char(kAttrs));
    const std::string name = std::string(1, char(kName));
    const std::string big_data =
        std::string(1, char(kData)) + be32(0) + be32(4194304 - 9) + std::string(4194304 - 9, 'z');
    const std::vector<Case> cases = {
        {"length 0", be32(0),
         "SFTP protocol error: invalid packet length 0; the server is not "
         "speaking SFTP"},
        {"length 4194305", be32(4194305),
         "SFTP protocol error: invalid packet length 4194305; the server is not speaking SFTP"},
        {"length 4194304", ScriptedPeer::framed(big_data),
         "SFTP protocol error: expected ATTRS, got DATA"},
        {"name count", ScriptedPeer::framed(name + be32(0) + be32(1000) + std::string(91, 'x')),
         "SFTP protocol error: NAME claims 1000 entries"},
        {"truncated attrs", ScriptedPeer::framed(attrs + be32(0) + be32(0x1) + "abc"),
         "SFTP protocol error: truncated packet"},
        {"other id", ScriptedPeer::framed(attrs + be32(9) + be32(0)),
         "SFTP protocol error: reply for request 9 while waiting for 0"},
        {"status code only", ScriptedPeer::framed(status + be32(0) + be32(2)),
         "No such file or directory"},
        {"status blank message",
         ScriptedPeer::framed(status + be32(0) + be32(1) + sftp_string("  ")), "end of file"},
        {"status unknown code", ScriptedPeer::framed(status + be32(0) + be32(77)), "Unknown error"},
        {"status with text",
         ScriptedPeer::framed(status + be32(0) + be32(3) + sftp_string(" no way \n") +
                              sftp_string("en")),
         "no way"},
        {"unknown type", ScriptedPeer::framed(std::string(1, char(2)) + be32(0)),
         "SFTP protocol error: unexpected packet type 2"},
        {"attrs",
         ScriptedPeer::framed(attrs + be32(0) + be32(0x80000004) + be32(0100644) + be32(1) +
                              sftp_string("t") + sftp_string("d")),
         ""},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer;
        peer.send(c.bytes);
        auto got = peer.client().lstat("/x");
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().display();
            EXPECT_EQ(got->permissions, 0100644u);
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().display(), c.error) << c.name;
        }
    }
    ScriptedPeer closed;
    closed.close_replies();
    auto lost = closed.client().lstat("/x");
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().display(), "SFTP connection lost: the server closed the stream");
}

// The lengths of a transfer's READs and WRITEs follow the server's limits@openssh.com answer
// within its packet limit and kMaxChunk; without the extension, or with no usable answer, 32 KiB.
TEST(SftpWire, TransferLengthsFollowTheServersLimits) {
    const auto u64 = [](std::uint64_t v) {
        return be32(std::uint32_t(v >> 32)) + be32(std::uint32_t(v));
    };
    const auto version = [](bool limits) {
        return ScriptedPeer::framed(
            std::string(1, char(kVersion)) + be32(3) +
            (limits ? sftp_string("limits@openssh.com") + sftp_string("1") : std::string()));
    };
    const auto limits = [&](std::uint64_t packet, std::uint64_t read, std::uint64_t write) {
        return ScriptedPeer::framed(std::string(1, char(kExtendedReply)) + be32(0) + u64(packet) +
                                    u64(read) + u64(write) + u64(0));
    };
    struct Case {
        std::string name;
        std::string script;
        TransferLengths lengths;
    };
    const std::vector<Case> cases = {
        {"no extension", version(false), {kChunk, kChunk}},
        {"OpenSSH's limits",
         version(true) + limits(262144, 261120, 261120),
         {kMaxChunk, kMaxChunk}},
        {"larger than ours", version(true) + limits(0, 1 << 22, 1 << 22), {kMaxChunk, kMaxChunk}},
        {"smaller than ours", version(true) + limits(0, 100000, 65536), {100000, 65536}},
        {"the packet limit bounds both",
         version(true) + limits(70000, 0, 1 << 20),
         {70000 - 1024, 70000 - 1024}},
        {"nonsense", version(true) + limits(0, 10, 0), {kChunk, kMaxChunk}},
        {"refused",
         version(true) +
             ScriptedPeer::framed(std::string(1, char(kStatus)) + be32(0) + be32(kOpUnsupported)),
         {kChunk, kChunk}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        peer.send(c.script);
        ASSERT_TRUE(peer.client().handshake());
        auto got = peer.client().transfer_lengths();
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->read, c.lengths.read);
        EXPECT_EQ(got->write, c.lengths.write);
        // Asked once: the second answer comes without a request.
        auto again = peer.client().transfer_lengths();
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *got);
    }
}

// A server that answers READDIR with huge names, or without end: each listing is refused before
// it can grow the desktop's memory (a name above 8 KiB as a protocol error, a listing above
// 64 MiB of names with its own text and the handle closed, the session still usable).
TEST(SftpWire, HostileListingsAreRefused) {
    const std::string handle =
        ScriptedPeer::framed(std::string(1, char(kHandle)) + be32(0) + sftp_string("h"));
    // A NAME reply to request `id` of `count` regular files.
    const auto names = [](std::uint32_t id, std::uint32_t count, std::size_t name_size,
                          std::size_t long_size) {
        std::string body = std::string(1, char(kName)) + be32(id) + be32(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string name = std::to_string(id) + "-" + std::to_string(i);
            name.resize(name_size, 'n');
            body += sftp_string(name) + sftp_string(std::string(long_size, 'l')) + be32(0);
        }
        return ScriptedPeer::framed(body);
    };
    const auto status = [](std::uint32_t id, std::uint32_t code) {
        return ScriptedPeer::framed(std::string(1, char(kStatus)) + be32(id) + be32(code));
    };
    const auto attrs = [](std::uint32_t id) {
        return ScriptedPeer::framed(std::string(1, char(kAttrs)) + be32(id) + be32(0x4) +
                                    be32(0100644));
    };

    struct Case {
        std::string name;
        std::string script;  // the replies from OPENDIR on
        std::string error;   // "" for a listing that is accepted
        bool usable_after = false;
    };
    // 84 replies of 100 entries of 8,000 bytes each: just over 64 MiB. The CLOSE is request 85.
    std::string endless = handle;
    for (std::uint32_t id = 1; id <= 84; ++id)
        endless += names(id, 100, 4000, 4000);
    endless += status(85, kOk) + attrs(86);
    const std::vector<Case> cases = {
        {"names at the limit", handle + names(1, 2, 8192, 8192) + status(2, kEof) + status(3, kOk),
         ""},
        {"a name of 2 MiB", handle + names(1, 1, 2 * 1024 * 1024, 10),
         "SFTP protocol error: a NAME entry carries a name of 2097152 bytes (at most 8192)"},
        {"a long name above the limit", handle + names(1, 1, 10, 8193),
         "SFTP protocol error: a NAME entry carries a long name of 8193 bytes (at most 8192)"},
        {"a listing above 64 MiB", endless,
         "the listing of /d is larger than 64 MiB; Kelvantrim does not read folders that large",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        peer.send(c.script);
        auto listed = peer.client().read_dir("/d");
        if (c.error.empty()) {
            ASSERT_TRUE(listed) << listed.error().display();
            ASSERT_EQ(listed->size(), 2u);
            EXPECT_EQ(listed->front().name.size(), 8192u);
            EXPECT_EQ(listed->front().long_name.size(), 8192u);
            continue;
        }
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().display(), c.error);
        if (c.usable_after) {
            // The handle was closed and the next request is answered in order.
            auto after = peer.client().lstat("/x");
            ASSERT_TRUE(after) << after.error().display();
            EXPECT_EQ(after->permissions, 0100644u);
        }
    }
}

// A seeded stream of random packet bodies: every one decodes to a value.
TEST(SftpWire, RandomBodiesNeverCrash) {
    ScriptedPeer peer;
    std::mt19937 gen(20261219);
    const std::uint8_t types[] = {kStatus,        kHandle, kData, kName, kAttrs,
                                  kExtendedReply, 0,       2,     255};
    std::size_t values = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string body(1, char(types[gen() % std::size(types)]));
        const std::size_t n = gen() % 120;
        for (std::size_t k = 0; k < n; ++k)
            body.push_back(char(gen() % 4 == 0 ? 0 : gen()));
        peer.send(ScriptedPeer::framed(body));
        auto r = peer.client().recv();
        if (r)
            ++values;
        else
            EXPECT_NE(r.error().kind(), SftpError::Kind::connection_lost) << i;
    }
    EXPECT_GT(values, 0u);
}

TEST(SftpPaths, ModeStringJoinAndBasename) {
    const std::vector<std::pair<std::uint32_t, std::string>> modes = {
        {0104755, "-rwsr-xr-x"}, {0041777, "drwxrwxrwt"}, {0755, "-rwxr-xr-x"},
        {0120777, "lrwxrwxrwx"}, {0020620, "crw--w----"}, {0060660, "brw-rw----"},
        {0010644, "prw-r--r--"}, {0140755, "srwxr-xr-x"}, {0102644, "-rw-r-Sr--"},
        {0104644, "-rwSr--r--"}, {0101644, "-rw-r--r-T"}, {0170777, "-rwxrwxrwx"},
    };
    for (const auto& [mode, text] : modes)
        EXPECT_EQ(mode_string(mode), text) << std::oct << mode;
    EXPECT_EQ(remote_join("/", "etc"), "/etc");
    EXPECT_EQ(remote_join("", "etc"), "etc");
    EXPECT_EQ(remote_join("/srv", "x"), "/srv/x");
    EXPECT_EQ(remote_join("/srv/", "x"), "/srv/x");
    EXPECT_EQ(remote_basename("/srv/x/"), "x");
    EXPECT_EQ(remote_basename("x"), "x");
    EXPECT_EQ(remote_basename("/"), std::nullopt);
    EXPECT_EQ(remote_basename(""), std::nullopt);
}

}  // namespace
}  // namespace klv::sftp_client
