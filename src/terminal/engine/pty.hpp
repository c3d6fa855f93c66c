#pragma once
// The pseudo-terminal layer of the terminal sessions: a master of a given size and a child
// started on its slave side as the leader of a session of its own (the slave becomes its
// controlling terminal), without fork in this multithreaded process. The master's reader and
// writer are duplicates of its descriptor that any thread may use; dropping the master (or
// calling hang_up) wakes and ends a read or write blocked on them, even when a process that
// escaped the child's process group still holds the slave open.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace klv::pty {

using klv::UniqueFd;

// Raised once; every reader and writer that shares it then ends what it is waiting for.
class HangUp {
  public:
    static Result<std::shared_ptr<HangUp>> make();
    void raise();
    int fd() const { return event_.get(); }

  private:
    explicit HangUp(UniqueFd event) : event_(std::move(event)) {}
    UniqueFd event_;
};

// The reading and writing ends of a session's byte stream, each used by one thread at a time.
class ByteReader {
  public:
    virtual ~ByteReader() = default;
    // Up to `buffer.size()` bytes; 0 at the end of the stream.
    virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};
class ByteWriter {
  public:
    virtual ~ByteWriter() = default;
    virtual Status write_all(std::string_view bytes) = 0;
    virtual Status flush() = 0;
};

// A reader and a writer over a non-blocking descriptor that wait with poll and give up once
// `hang_up` is raised. `eio_is_end`: EIO reads as the end of the stream (a PTY master reports
// so once the last slave descriptor is closed).
class FdReader final : public ByteReader {
  public:
    FdReader(UniqueFd fd, std::shared_ptr<HangUp> hang_up, bool eio_is_end)
        : fd_(std::move(fd)), hang_up_(std::move(hang_up)), eio_is_end_(eio_is_end) {}
    Result<std::size_t> read(std::span<char> buffer) override;

  private:
    UniqueFd fd_;
    std::shared_ptr<HangUp> hang_up_;
    bool eio_is_end_;
};
class FdWriter final : public ByteWriter {
  public:
    FdWriter(UniqueFd fd, std::shared_ptr<HangUp> hang_up)
        : fd_(std::move(fd)), hang_up_(std::move(hang_up)) {}
    Status write_all(std::string_view bytes) override;
    Status flush() override { return {}; }

  private:
    UniqueFd fd_;
    std::shared_ptr<HangUp> hang_up_;
};

// Makes `fd` non-blocking (the file description: every duplicate shares it).
Status set_nonblocking(int fd);

// The master side of an open PTY.
class Master {
  public:
    Master(Master&&) noexcept = default;
    Master& operator=(Master&&) noexcept = default;
    ~Master();  // raises the hang-up

    // rows and columns as given (the caller raises 0 to 1); pixel size 0 by 0.
    Status resize(std::uint16_t rows, std::uint16_t cols) const;
    const std::string& slave_path() const { return slave_path_; }
    Result<std::unique_ptr<ByteReader>> reader() const;
    Result<std::unique_ptr<ByteWriter>> writer() const;
    void hang_up() const;

  private:
    friend Result<Master> open(std::uint16_t rows, std::uint16_t cols);
    Master(UniqueFd fd, std::string slave_path, std::shared_ptr<HangUp> hang_up)
        : fd_(std::move(fd)), slave_path_(std::move(slave_path)), hang_up_(std::move(hang_up)) {}
    UniqueFd fd_;
    std::string slave_path_;
    std::shared_ptr<HangUp> hang_up_;
};

// Opens a PTY of `rows` by `cols` (given as they are).
Result<Master> open(std::uint16_t rows, std::uint16_t cols);

// A child started on a PTY slave. It leads its own session and process group. Dropping it
// neither kills nor waits.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_), code_(other.code_) {}
    Child& operator=(Child&& other) noexcept {
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = other.reaped_;
        code_ = other.code_;
        return *this;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The exit code once the child has ended (128 + the signal when a signal ended it), nothing
    // while it runs.
    Result<std::optional<std::uint32_t>> try_wait();
    // SIGKILL to the child's process group and the child; nothing once it was waited for.
    void kill() const;
    Result<std::uint32_t> wait();

  private:
    static std::uint32_t code_of(int status);
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::uint32_t code_ = 0;
};

// Starts `program` (looked up on PATH when it has no "/") with `args` and the complete
// environment `env` ("NAME=value") on the slave at `slave_path`, opened as descriptors 0 to 2,
// with every other descriptor closed and the signal mask and dispositions reset. With
// `start_folder` the program starts in that folder, and a folder that is missing or is not one
// fails the start: it never runs somewhere else instead.
Result<Child> spawn(const std::string& slave_path, const std::string& program,
                    const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::optional<std::string>& start_folder = std::nullopt);

// This process's environment as "NAME=value" texts.
std::vector<std::string> current_environment();
// Sets `name` to `value` in `env`, replacing an earlier setting of it.
void set_var(std::vector<std::string>& env, std::string_view name, std::string_view value);
void unset_var(std::vector<std::string>& env, std::string_view name);

}  // namespace klv::pty
