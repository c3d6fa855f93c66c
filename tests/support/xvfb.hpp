#pragma once
// A private Xvfb for one test case: a free display number chosen by the server (-displayfd),
// the case's screen and options, DISPLAY set for the case (and WAYLAND_DISPLAY and
// XDG_SESSION_TYPE unset) while it lives. Every case runs in its own process under ctest.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace klv::test {

class Xvfb {
  public:
    // `screen` as Xvfb's -screen takes it ("1920x1080x24"); `options` such as
    // {"-extension", "MIT-SHM"} (to remove one) or {"-listen", "tcp"}.
    explicit Xvfb(const std::string& screen = "1920x1080x24",
                  std::vector<std::string> options = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& name() const { return name_; }  // ":N"
    int number() const { return number_; }

  private:
    pid_t pid_ = -1;
    int number_ = -1;
    std::string name_;
    ScopedEnv env_;
};

}  // namespace klv::test
