#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace klv {
namespace {

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}

// A pipe whose read end tells, without waiting, whether every copy of the write end is closed.
struct Pipe {
    UniqueFd read;
    int write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write = fds[1];
    }
    bool writer_closed() const {
        pollfd p{read.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    }
};

TEST(UniqueFd, EachWayOfLettingGoClosesExactlyOnce) {
    struct Case {
        std::string name;
        // Does something with an owner of the pipe's write end; answers whether the end must
        // still be open afterwards.
        std::function<bool(UniqueFd&)> step;
    };
    const std::vector<Case> cases = {
        {"goes out of scope",
         [](UniqueFd& f) {
             { UniqueFd gone(f.release()); }
             return false;
         }},
        {"reset to nothing",
         [](UniqueFd& f) {
             f.reset();
             EXPECT_FALSE(f);
             return false;
         }},
        {"reset to itself keeps it",
         [](UniqueFd& f) {
             f.reset(f.get());
             return true;
         }},
        {"moved out, then the new owner goes",
         [](UniqueFd& f) {
             {
                 UniqueFd moved(std::move(f));
                 EXPECT_FALSE(f);
             }
             return false;
         }},
        {"moved out and kept",
         [](UniqueFd& f) {
             UniqueFd moved(std::move(f));
             const bool kept = !f && moved;
             f = std::move(moved);
             return kept;
         }},
        {"assigned over",
         [](UniqueFd& f) {
             int fds[2];
             if (::pipe2(fds, O_CLOEXEC) != 0) return true;
             ::close(fds[1]);
             f = UniqueFd(fds[0]);
             return false;
         }},
        {"assigned to itself",
         [](UniqueFd& f) {
             UniqueFd& same = f;
             f = std::move(same);
             return f.get() >= 0;
         }},
        {"released",
         [](UniqueFd& f) {
             const int fd = f.release();
             EXPECT_FALSE(f);
             EXPECT_TRUE(is_open(fd));
             ::close(fd);
             return false;
         }},
        {"closed now",
         [](UniqueFd& f) {
             EXPECT_EQ(f.close(), 0);
             return false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe p;
        UniqueFd owner(p.write);
        const bool want_open = c.step(owner);
        EXPECT_EQ(p.writer_closed(), !want_open);
        // Whatever the owner holds now, it lets go of it once more without closing another
        // descriptor that reuses the number.
        owner.reset();
        EXPECT_TRUE(p.writer_closed());
        EXPECT_TRUE(is_open(p.read.get()));
    }
}

TEST(UniqueFd, CloseGivesTheErrorAndNothingHeldIsNoError) {
    UniqueFd none;
    EXPECT_EQ(none.close(), 0);
    Pipe p;
    UniqueFd owner(p.write);
    EXPECT_EQ(owner.close(), 0);
    EXPECT_EQ(owner.get(), -1);
    EXPECT_EQ(owner.close(), 0);  // a second close touches nothing
    // A number that is no descriptor: close reports it, and the owner still lets go.
    UniqueFd bogus(p.write);  // already closed above
    EXPECT_EQ(bogus.close(), EBADF);
    EXPECT_EQ(bogus.get(), -1);
}

}  // namespace
}  // namespace klv
