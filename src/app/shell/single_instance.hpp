#pragma once
// One running instance per user: the first launch holds a lock and listens on a socket in a
// private folder of $XDG_RUNTIME_DIR (of the data folder when there is no runtime folder); a
// later launch hands its arguments and working folder to it and ends. While a live instance
// holds the lock no second one starts, even when it does not answer (stopped, or busy). A second
// lock in the data folder itself keeps out an instance whose runtime folder differs.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace klv::shell::single_instance {

struct Launch {
    std::vector<std::string> args;  // including the program name
    std::filesystem::path working_dir;
};

// Called on the guard's own thread for every later launch; post to the event loop from here.
using OnLaunch = std::function<void(Launch)>;

class Guard {
  public:
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    const std::filesystem::path& socket_path() const;
    struct Impl;
    explicit Guard(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

struct Forwarded {};  // another instance runs and has the launch: end this process
// Another instance holds the lock, so it is alive, but it did not take the launch in time (it is
// stopped, or too busy to answer): end this process too, saying so.
struct Unanswered {
    Error reason;
};

// Another instance holds the lock of the data folder itself but not the lock this launch found
// in its runtime folder: it was started with another runtime folder (another session, a shell
// without XDG_RUNTIME_DIR), so the launch cannot reach it. It must not start either: both would
// write the one database, audit chain and files.
struct Elsewhere {
    std::filesystem::path data_dir;
};

// How long a later launch waits for the running instance to take it.
inline constexpr std::chrono::milliseconds kAnswerWait{10000};

// The folder of the lock and the socket: $XDG_RUNTIME_DIR/app.kelvantrim.desktop when
// XDG_RUNTIME_DIR is absolute, else the folder "instance" in the application's data folder.
Result<std::filesystem::path> folder();

// The folder of the data folder's own lock: "instance" in the application's data folder.
Result<std::filesystem::path> data_lock_folder();

// Becomes the running instance (a Guard that listens until destroyed) or forwards `launch` to
// the one that runs, waiting up to `answer_wait` for it. `dir` defaults to folder(); it is
// created with mode 0700 and must belong to this user. Only a peer of the same user is heard
// (SO_PEERCRED). The running instance also holds "data.lock" in `data_dir` (by default
// data_lock_folder(), when `dir` is the default too; none when both are empty), which every
// instance of this data folder takes whatever its runtime folder. An error means that there is
// no guard and no other instance was found.
Result<std::variant<std::unique_ptr<Guard>, Forwarded, Unanswered, Elsewhere>> acquire(
    const Launch& launch, OnLaunch on_launch, std::filesystem::path dir = {},
    std::chrono::milliseconds answer_wait = kAnswerWait, std::filesystem::path data_dir = {});

}  // namespace klv::shell::single_instance
