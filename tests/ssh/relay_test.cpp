// The askpass relay of one run: the token comparison, the private socket folder, what a peer
// gets for each request, the prompt time, and the relay answering the executable's real askpass
// client, alone and under a real `ssh` against the loopback sshd.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "base/random.hpp"
#include "ssh/askpass.hpp"
#include "ssh/askpass_relay.hpp"
#include "ssh/remote_run.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {
namespace fs = std::filesystem;
using askpass::RequestKind;
using auth_prompt::Answer;
using auth_prompt::AuthGuard;
using auth_prompt::Request;

TEST(TokenMatches, ComparesWholeTokensOnly) {
    struct Case {
        std::string_view expected;
        std::string_view presented;
        bool match;
    };
    const Case cases[] = {
        {"a1b2c3", "a1b2c3", true},
        {"a1b2c3", "x1b2c3", false},  // first byte differs
        {"a1b2c3", "a1b2cx", false},  // last byte differs
        {"a1b2c3", "a1b2c", false},   // presented is a prefix
        {"a1b2c", "a1b2c3", false},   // expected is a prefix
        {"", "", false},              // an empty expected token matches nothing
        {"", "a", false},
        {"a", "", false},
        {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expected) + " / " + std::string(c.presented));
        EXPECT_EQ(askpass::token_matches(c.expected, c.presented), c.match);
    }
}

std::string hex_of(std::span<const std::byte> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const std::byte b : bytes) {
        out += kHex[std::to_integer<int>(b) >> 4];
        out += kHex[std::to_integer<int>(b) & 15];
    }
    return out;
}

bool lower_hex(std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Connects to the socket, writes the bytes, and returns everything read until the relay closes.
std::string ask_relay(const std::string& endpoint, std::string_view request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, endpoint.data(), endpoint.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "<no connect>";
    }
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        reply.append(buf, std::size_t(n));
    ::close(fd);
    return reply;
}

// A guard whose callback records each request and plays a scripted answer.
struct Recorder {
    std::mutex mutex;
    std::vector<Request> requests;
    Answer answer = Answer::with("answer");

    auth_prompt::Answerer callback() {
        return [this](const Request& r) {
            std::lock_guard lock(mutex);
            requests.push_back(r);
            return answer.text ? Answer::with(std::string_view(*answer.text)) : Answer::decline();
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
};

TEST(RelayFolder, IsPrivateOursAndGoneOnRelease) {
    Recorder rec;
    auto guard = AuthGuard::start(rec.callback());
    ASSERT_TRUE(guard) << guard.error().display();
    ASSERT_TRUE(guard->active());
    const fs::path endpoint = guard->endpoint();
    const fs::path folder = endpoint.parent_path();
    EXPECT_EQ(endpoint.filename(), "s");
    EXPECT_EQ(folder.parent_path(), askpass::unix_impl::socket_bases().front());
    const std::string name = folder.filename().string();
    ASSERT_EQ(name.size(), 31u);
    EXPECT_TRUE(name.starts_with("klv-ap-"));
    EXPECT_TRUE(lower_hex(name.substr(7))) << name;
    EXPECT_EQ(guard->token().size(), 64u);
    EXPECT_TRUE(lower_hex(guard->token()));

    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(endpoint.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    // A moved guard keeps the relay; its release ends it and removes both.
    AuthGuard moved = std::move(*guard);
    EXPECT_EQ(moved.endpoint(), endpoint.string());
    moved.release();
    EXPECT_FALSE(moved.active());
    EXPECT_EQ(moved.endpoint(), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    moved.release();  // a second release does nothing

    // The end of the guard's scope releases it too, as on a failed run.
    fs::path second;
    {
        auto other = AuthGuard::start(rec.callback());
        ASSERT_TRUE(other);
        second = fs::path(other->endpoint()).parent_path();
        EXPECT_NE(second, folder);  // a fresh name per run
        EXPECT_TRUE(fs::is_directory(second));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(second)));
    EXPECT_EQ(rec.count(), 0u);
}

// The random source drawn from, scripted: the first calls give the names the test planted.
class ScriptedRandom : public ::testing::Test {
  protected:
    void SetUp() override {
        auth_prompt::testing::set_random_source([this](std::span<std::byte> out) {
            const std::size_t call = calls_++;
            if (call < script_.size() && out.size() == script_[call].size())
                std::copy(script_[call].begin(), script_[call].end(), out.begin());
            else
                random_bytes(out);
        });
    }
    void TearDown() override {
        auth_prompt::testing::set_random_source({});
        for (const auto& p : planted_)
            fs::remove_all(p);
    }
    // A fresh 12-byte draw and the folder name it gives.
    std::vector<std::byte> draw_name() {
        std::vector<std::byte> bytes(12);
        random_bytes(bytes);
        return bytes;
    }
    fs::path plant_dir(const fs::path& base, const std::vector<std::byte>& bytes) {
        const fs::path p = base / ("klv-ap-" + hex_of(bytes));
        fs::create_directory(p);
        ::chmod(p.c_str(), 0700);
        test::write_file(p / "keep", "planted");
        planted_.push_back(p);
        return p;
    }

    std::vector<std::vector<std::byte>> script_;
    std::atomic<std::size_t> calls_{0};
    std::vector<fs::path> planted_;
    test::TempDir scratch_;
};

TEST_F(ScriptedRandom, PlantedFolderAndLinkAreNeverUsed) {
    const fs::path base = askpass::unix_impl::socket_bases().front();
    const auto folder_bytes = draw_name();
    const auto link_bytes = draw_name();
    const fs::path planted = plant_dir(base, folder_bytes);
    const fs::path target = scratch_ / "target";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0700);
    const fs::path link = base / ("klv-ap-" + hex_of(link_bytes));
    fs::create_directory_symlink(target, link);
    planted_.push_back(link);
    // A link to nowhere, which would be made on a following open, is refused as well.
    const auto dangling_bytes = draw_name();
    const fs::path dangling = base / ("klv-ap-" + hex_of(dangling_bytes));
    fs::create_directory_symlink(scratch_ / "nowhere", dangling);
    planted_.push_back(dangling);
    script_ = {folder_bytes, folder_bytes, link_bytes, dangling_bytes};

    Recorder rec;
    auto guard = AuthGuard::start(rec.callback());
    ASSERT_TRUE(guard) << guard.error().display();
    const fs::path used = fs::path(guard->endpoint()).parent_path();
    EXPECT_EQ(used.parent_path(), base);
    for (const auto& p : {planted, link, dangling})
        EXPECT_NE(used, p);
    EXPECT_EQ(calls_, 6u);  // four refused names, the fresh one, the token
    EXPECT_EQ(ask_relay(guard->endpoint(), std::string(guard->token()) + " secret 6869\n"),
              "+answer\n");
    guard->release();
    // The planted things are untouched and still there; nothing was made through the links.
    EXPECT_EQ(test::read_file(planted / "keep"), "planted");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_FALSE(fs::exists(scratch_ / "nowhere"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(used)));
}

TEST_F(ScriptedRandom, EightCollisionsMoveToTheNextBaseThenFail) {
    test::TempDir tmpdir;
    test::ScopedEnv env;
    env.set("TMPDIR", tmpdir.path().string());
    const auto bases = askpass::unix_impl::socket_bases();
    ASSERT_EQ(bases.size(), 2u);
    const auto bytes = draw_name();
    plant_dir(bases[0], bytes);
    script_.assign(16, bytes);
    {
        Recorder rec;
        auto guard = AuthGuard::start(rec.callback());
        ASSERT_TRUE(guard) << guard.error().display();
        EXPECT_EQ(fs::path(guard->endpoint()).parent_path(),
                  bases[1] / ("klv-ap-" + hex_of(bytes)));
        EXPECT_EQ(calls_, 9u + 1u);
    }
    // Taken in every base: no relay, and the planted folders stay.
    plant_dir(bases[1], bytes);
    calls_ = 0;
    Recorder rec;
    const auto guard = AuthGuard::start(rec.callback());
    ASSERT_FALSE(guard);
    EXPECT_NE(guard.error().display().find("File exists"), std::string::npos)
        << guard.error().display();
    EXPECT_EQ(calls_, 16u);
    EXPECT_TRUE(fs::exists(bases[1] / ("klv-ap-" + hex_of(bytes)) / "keep"));
}

TEST(RelayRequests, EachReplyOnTheWire) {
    struct Case {
        std::string what;
        std::string kind;
        std::optional<std::string> answer;
        std::string reply;
    };
    const Case cases[] = {
        {"secret answered", "secret", "pw", "+pw\n"},
        {"empty answer", "secret", "", "+\n"},
        {"secret declined", "secret", std::nullopt, "-\n"},
        {"answer holding a LF", "secret", "pw\nmore", "-\n"},
        {"longest answer", "secret", std::string(4096, 'a'), "+" + std::string(4096, 'a') + "\n"},
        {"answer too long", "secret", std::string(4097, 'a'), "-\n"},
        {"confirm allowed", "confirm", "whatever", "+yes\n"},
        {"confirm declined", "confirm", std::nullopt, "-\n"},
        {"notice acknowledged", "notice", std::nullopt, "+\n"},
        {"notice with text", "notice", "x", "+\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        rec.answer = c.answer ? Answer::with(*c.answer) : Answer::decline();
        auto guard = AuthGuard::start(rec.callback());
        ASSERT_TRUE(guard);
        const std::string prompt = "Passphrase for ü: ";
        std::string line = askpass::encode_request(guard->token(), RequestKind::Secret, prompt);
        line.replace(65, 6, c.kind);
        EXPECT_EQ(ask_relay(guard->endpoint(), line), c.reply);
        ASSERT_EQ(rec.count(), 1u);
        EXPECT_EQ(rec.requests[0].prompt, prompt);
        EXPECT_EQ(askpass::kind_word(rec.requests[0].kind), c.kind);
    }
}

TEST(RelayRequests, BadRequestsAreClosedWithoutReply) {
    Recorder rec;
    auto guard = AuthGuard::start(rec.callback());
    ASSERT_TRUE(guard);
    const std::string token(guard->token());
    std::string other = token;
    other.back() = other.back() == '0' ? '1' : '0';
    struct Case {
        std::string what;
        std::string request;
    };
    const Case cases[] = {
        {"wrong token", other + " secret 6869\n"},
        {"token prefix", token.substr(0, 63) + " secret 6869\n"},
        {"token with more", token + "0 secret 6869\n"},
        {"no token", " secret 6869\n"},
        {"unknown kind", token + " password 6869\n"},
        {"kind in capitals", token + " SECRET 6869\n"},
        {"no prompt field", token + " secret\n"},
        {"upper-case hex", token + " secret 6A69\n"},
        {"odd hex", token + " secret 686\n"},
        {"not hex", token + " secret 68zz\n"},
        {"extra space", token + " secret 68 69\n"},
        {"no end of line", token + " secret 6869"},
        {"bytes after the line", token + " secret 6869\nmore"},
        {"line too long", token + " secret " + std::string(2200, '6') + "\n"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask_relay(guard->endpoint(), c.request), "");
    }
    EXPECT_EQ(rec.count(), 0u);
    // The relay still serves a correct request afterwards; an empty prompt is a valid one.
    EXPECT_EQ(ask_relay(guard->endpoint(), token + " secret \n"), "+answer\n");
    EXPECT_EQ(ask_relay(guard->endpoint(), token + " secret " + std::string(2048, '6') + "\n"),
              "+answer\n");
    ASSERT_EQ(rec.count(), 2u);
    EXPECT_EQ(rec.requests[0].prompt, "");
    EXPECT_EQ(rec.requests[1].prompt, std::string(1024, 'f'));
}

// Another user who can reach the socket and knows the token still gets nothing.
TEST(RelayRequests, APeerOfAnotherUserGetsNoReply) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Recorder rec;
    auto guard = AuthGuard::start(rec.callback());
    ASSERT_TRUE(guard);
    const std::string endpoint = guard->endpoint();
    // Opened up only so that the other user's connect reaches the relay's own check.
    ASSERT_EQ(::chmod(fs::path(endpoint).parent_path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(endpoint.c_str(), 0777), 0);
    const std::string request = std::string(guard->token()) + " secret 6869\n";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, endpoint.data(), endpoint.size());
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only async-signal-safe calls: the relay's thread runs in the parent.
        ::close(out[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
        // The relay may already have closed on its check of our user id: then the send fails.
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[64];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            (void)!::write(out[1], buf, std::size_t(n));
        ::_exit(0);
    }
    ::close(out[1]);
    std::string got;
    char buf[64];
    ssize_t n = 0;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0)
        got.append(buf, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(got, "");
    EXPECT_EQ(rec.count(), 0u);
    // The same request from our own user is answered.
    EXPECT_EQ(ask_relay(endpoint, request), "+answer\n");
}

// A peer that connects and never finishes its line is closed at the read limit, and the client
// queued behind it is then answered: a silent peer cannot hold the run's prompts for ever.
TEST(RelayRequests, ASilentPeerIsClosedAtTheReadLimit) {
    Recorder rec;
    auto guard = AuthGuard::start(rec.callback());
    ASSERT_TRUE(guard);
    // Taken before the connect: the relay's limit starts when it accepts, which comes after.
    const auto before = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, guard->endpoint().data(), guard->endpoint().size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    auto queued = std::async(std::launch::async, [&] {
        return ask_relay(guard->endpoint(), std::string(guard->token()) + " secret 6869\n");
    });
    char c = 0;
    EXPECT_EQ(::read(fd, &c, 1), 0);  // blocks until the relay gives up on this peer
    EXPECT_GE(std::chrono::steady_clock::now() - before, auth_prompt::kRequestReadLimit);
    ::close(fd);
    EXPECT_EQ(queued.get(), "+answer\n");
    EXPECT_EQ(rec.count(), 1u);
}

TEST(RelayRequests, ReleaseDoesNotWaitForASilentPeer) {
    Recorder rec;
    auto guard = AuthGuard::start(rec.callback());
    ASSERT_TRUE(guard);
    const fs::path folder = fs::path(guard->endpoint()).parent_path();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, guard->endpoint().data(), guard->endpoint().size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // A partial line: the relay is inside its read when the guard is released.
    ASSERT_EQ(::send(fd, "abc", 3, MSG_NOSIGNAL), 3);
    const auto before = std::chrono::steady_clock::now();
    guard->release();
    EXPECT_LT(std::chrono::steady_clock::now() - before, auth_prompt::kRequestReadLimit);
    char c = 0;
    EXPECT_LE(::read(fd, &c, 1), 0);  // closed (reset, as "abc" was unread) without a reply
    ::close(fd);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_EQ(rec.count(), 0u);
}

TEST(RelayPromptTime, OpenAndClosedPromptsAreTakenFromTheRunsTime) {
    std::promise<void> arrived;
    std::promise<void> go;
    auto go_future = go.get_future().share();
    auto guard = AuthGuard::start([&](const Request&) {
        arrived.set_value();
        go_future.wait();
        return Answer::with("pw");
    });
    ASSERT_TRUE(guard);
    const auto time = guard->prompt_time();
    const auto start = std::chrono::steady_clock::now();
    const ssh_manager::WaitClock tied(time);
    const ssh_manager::WaitClock plain;
    EXPECT_EQ(time->spent(), std::chrono::steady_clock::duration::zero());

    auto reply = std::async(std::launch::async, [&] {
        return ask_relay(guard->endpoint(), std::string(guard->token()) + " secret 6869\n");
    });
    arrived.get_future().wait();
    const auto open_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the span that is measured
    // The open prompt counts up to now.
    const auto open = time->spent();
    EXPECT_GE(open, std::chrono::milliseconds(50));
    EXPECT_LE(tied.elapsed_since(start), (std::chrono::steady_clock::now() - start) - open);
    go.set_value();
    EXPECT_EQ(reply.get(), "+pw\n");

    const auto closed = time->spent();
    EXPECT_GE(closed, open);
    EXPECT_LE(closed, std::chrono::steady_clock::now() - open_at + std::chrono::milliseconds(50));
    EXPECT_EQ(time->spent(), closed);  // a replied prompt no longer grows
    const auto tied_elapsed = tied.elapsed_since(start);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_LE(tied_elapsed, now - start - closed);
    EXPECT_GE(plain.elapsed_since(start), now - start);
    // Never below zero, even for a start after the prompt.
    EXPECT_EQ(tied.elapsed_since(std::chrono::steady_clock::now()),
              ssh_manager::WaitClock::Duration::zero());
    // The counter outlives the guard, for a clock read after the run.
    guard->release();
    EXPECT_EQ(time->spent(), closed);
}

using Env = std::map<std::string, std::optional<std::string>>;

// The variables the launcher gives the askpass client, no graphical session (a fall-through to
// the desktop role would show as exit 2).
Env client_env(const AuthGuard& guard, const fs::path& home) {
    return {{"KELVANTRIM_ASKPASS_ENDPOINT", guard.endpoint()},
            {"KELVANTRIM_ASKPASS_TOKEN", std::string(guard.token())},
            {"HOME", home.string()},
            {"SSH_ASKPASS_PROMPT", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
}

TEST(RelayWithClient, TheExecutablesAskpassClientIsAnswered) {
    struct Case {
        std::string what;
        std::optional<std::string> prompt_kind;
        std::optional<std::string> answer;
        int exit_code;
        std::string out;
        RequestKind kind;
    };
    const Case cases[] = {
        {"secret", std::nullopt, "s3cret", 0, "s3cret\n", RequestKind::Secret},
        {"secret declined", std::nullopt, std::nullopt, 1, "", RequestKind::Secret},
        {"confirm allowed", "confirm", "", 0, "yes\n", RequestKind::Confirm},
        {"confirm declined", "confirm", std::nullopt, 1, "", RequestKind::Confirm},
        {"notice", "none", std::nullopt, 0, "", RequestKind::Notice},
    };
    test::TempDir home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        rec.answer = c.answer ? Answer::with(*c.answer) : Answer::decline();
        auto guard = AuthGuard::start(rec.callback());
        ASSERT_TRUE(guard);
        test::ProcessOptions o;
        o.env = client_env(*guard, home.path());
        o.env["SSH_ASKPASS_PROMPT"] = c.prompt_kind;
        const auto r = test::run_process({KLV_EXE, "Password for x: "}, o);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(rec.count(), 1u);
        EXPECT_EQ(rec.requests[0].kind, c.kind);
        EXPECT_EQ(rec.requests[0].prompt, "Password for x: ");
    }
    // A client holding another run's token gets nothing.
    Recorder rec;
    auto guard = AuthGuard::start(rec.callback());
    auto other = AuthGuard::start(rec.callback());
    ASSERT_TRUE(guard && other);
    test::ProcessOptions o;
    o.env = client_env(*guard, home.path());
    o.env["KELVANTRIM_ASKPASS_TOKEN"] = std::string(other->token());
    const auto r = test::run_process({KLV_EXE, "Password for x: "}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(rec.count(), 0u);
}

// A real ssh asks the relay, through the client, for the passphrase of an encrypted user key.
TEST(RelayWithClient, RealSshLoginWithAKeyPassphrase) {
    test::Sshd sshd({.key_passphrase = "correct horse"});
    test::TempDir home;
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "answered" : "declined");
        Recorder rec;
        rec.answer = answer ? Answer::with("correct horse") : Answer::decline();
        auto guard = AuthGuard::start(rec.callback());
        ASSERT_TRUE(guard);
        auto args = sshd.ssh_args();
        for (const char* a : {"-o", "BatchMode=no", "-o", "PasswordAuthentication=no", "-o",
                              "KbdInteractiveAuthentication=no"})
            args.emplace_back(a);
        args.push_back(sshd.destination());
        args.emplace_back("echo via-relay");
        test::ProcessOptions o;
        o.env = client_env(*guard, home.path());
        o.env["SSH_ASKPASS"] = KLV_EXE;
        o.env["SSH_ASKPASS_REQUIRE"] = "force";
        const auto r = test::run_process(args, o);
        if (answer) {
            EXPECT_EQ(r.exit_code, 0) << r.err << sshd.log();
            EXPECT_EQ(r.out, "via-relay\n");
        } else {
            EXPECT_EQ(r.exit_code, 255) << r.err;
            EXPECT_EQ(r.out, "");
        }
        ASSERT_GE(rec.count(), 1u);
        EXPECT_EQ(rec.requests[0].kind, RequestKind::Secret);
        EXPECT_TRUE(rec.requests[0].prompt.starts_with("Enter passphrase for key '"))
            << rec.requests[0].prompt;
        const fs::path folder = fs::path(guard->endpoint()).parent_path();
        guard->release();
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    }
}

}  // namespace
}  // namespace klv
