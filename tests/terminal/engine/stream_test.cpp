// Stream sessions (a byte stream already open, with a control side of its own) over a real
// socket pair: how they end, and what reaches their control.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "terminal/engine/engine_fixture.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

class SocketControl : public StreamControl {
  public:
    explicit SocketControl(int fd) : fd_(fd) {}
    Status resize(std::uint16_t cols, std::uint16_t rows) override {
        std::lock_guard lock(mutex);
        sizes.emplace_back(cols, rows);
        return {};
    }
    void shutdown() override {
        std::lock_guard lock(mutex);
        ++shutdowns;
        ::shutdown(fd_, SHUT_RDWR);
    }
    std::mutex mutex;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;
    int shutdowns = 0;

  private:
    int fd_;
};

class StreamSession : public test::Engine {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours_ = pty::UniqueFd(fds[0]);
        peer_ = pty::UniqueFd(fds[1]);
    }

    std::shared_ptr<test::Capture> start_stream(const std::string& id) {
        auto capture = std::make_shared<test::Capture>();
        auto hang_up = pty::HangUp::make();
        EXPECT_TRUE(hang_up);
        EXPECT_TRUE(pty::set_nonblocking(ours_.get()));
        const int read_fd = ::dup(ours_.get());
        const int write_fd = ::dup(ours_.get());
        control_ = std::make_shared<SocketControl>(ours_.get());
        SessionParts parts;
        parts.reader = std::make_unique<pty::FdReader>(pty::UniqueFd(read_fd), *hang_up, false);
        parts.writer = std::make_unique<pty::FdWriter>(pty::UniqueFd(write_fd), *hang_up);
        parts.backend = control_;
        const auto generation = pty.next_generation();
        auto reservation = pty.reserve(id, generation);
        EXPECT_TRUE(reservation);
        auto started = pty.run_session(id, generation, std::move(*reservation), std::move(parts),
                                       test::output_to(capture));
        EXPECT_TRUE(started) << started.error().display();
        return capture;
    }

    void send(std::string_view bytes) {
        ASSERT_EQ(::write(peer_.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    pty::UniqueFd ours_, peer_;
    std::shared_ptr<SocketControl> control_;
};

// A failed stream says why; a clean end says nothing more than its code.
TEST_F(StreamSession, ACleanEndGivesExitZeroAndAReadErrorNoCode) {
    {
        auto capture = start_stream("clean");
        send("hello");
        ASSERT_TRUE(capture->wait_for_text("hello"));
        peer_ = pty::UniqueFd();
        ASSERT_TRUE(capture->wait_for_exit());
        std::lock_guard lock(capture->mutex);
        EXPECT_EQ(*capture->exit, 0u);
        EXPECT_EQ(capture->exit_error, std::nullopt);
        EXPECT_EQ(capture->on_exit_calls, 1);
    }
    {
        SetUp();
        auto capture = start_stream("broken");
        // Input the peer never reads; closing it then resets the connection.
        ASSERT_TRUE(pty.write("broken", "unread"));
        pollfd p{peer_.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10'000), 1);
        peer_ = pty::UniqueFd();
        ASSERT_TRUE(capture->wait_for_exit());
        std::lock_guard lock(capture->mutex);
        EXPECT_EQ(*capture->exit, std::nullopt);
        ASSERT_TRUE(capture->exit_error);
        EXPECT_EQ(*capture->exit_error, "could not read the terminal: Connection reset by peer")
            << *capture->exit_error;
        EXPECT_EQ(capture->on_exit_calls, 1);
    }
}

TEST_F(StreamSession, InputReachesThePeerAndResizeAndCloseReachTheControl) {
    auto capture = start_stream("ctl");
    ASSERT_TRUE(pty.write("ctl", "ls\r"));
    std::string got(3, '\0');
    pollfd p{peer_.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    ASSERT_EQ(::read(peer_.get(), got.data(), got.size()), 3);
    EXPECT_EQ(got, "ls\r");

    ASSERT_TRUE(pty.resize("ctl", 0, 30));
    ASSERT_TRUE(pty.resize("ctl", 120, 0));
    pty.close("ctl");
    ASSERT_TRUE(capture->wait_for_exit());
    std::lock_guard lock(control_->mutex);
    EXPECT_EQ(control_->sizes,
              (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1, 30}, {120, 1}}));
    EXPECT_EQ(control_->shutdowns, 1);
    std::lock_guard capture_lock(capture->mutex);
    EXPECT_EQ(*capture->exit, std::nullopt);
    EXPECT_EQ(capture->on_exit_calls, 0);
}

}  // namespace
}  // namespace klv
