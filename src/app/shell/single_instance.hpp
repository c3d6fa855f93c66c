#pragma once
// One running instance per user: the first launch listens on a socket in a private folder of
// $XDG_RUNTIME_DIR; a later launch hands its arguments and working folder to it and ends.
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

// The folder of the socket: $XDG_RUNTIME_DIR/app.kelvantrim.desktop (an absolute
// XDG_RUNTIME_DIR is required).
Result<std::filesystem::path> folder();

// Becomes the running instance (a Guard that listens until destroyed) or forwards `launch` to
// the one that runs. `dir` defaults to folder(); it is created with mode 0700 and must belong to
// this user. Only a peer of the same user is heard (SO_PEERCRED).
Result<std::variant<std::unique_ptr<Guard>, Forwarded>> acquire(const Launch& launch,
                                                                OnLaunch on_launch,
                                                                std::filesystem::path dir = {});

}  // namespace klv::shell::single_instance
