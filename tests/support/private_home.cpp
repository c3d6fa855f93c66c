// Every test executable runs with a home folder of its own, made before main and removed at its
// end: ctest runs each case as a process of its own, so the outside programs a case starts
// (asciinema, gnome-keyring, podman, git, npm, …) keep their state in a folder no other case and
// no earlier run shares, and the suite never depends on what is in the machine's home. The XDG
// base folders are unset so that they follow HOME, also where a test sets HOME itself.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

class PrivateHome {
  public:
    PrivateHome() : owner_(::getpid()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/klv-test-home-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        // Without a folder the tests still run, with the machine's home as before.
        if (::mkdtemp(name.data()) == nullptr) return;
        path_ = name.data();
        ::setenv("HOME", path_.c_str(), 1);
        for (const char* v :
             {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            ::unsetenv(v);
    }
    ~PrivateHome() {
        // A forked child that exits through exit() runs this too: only the process that made
        // the folder removes it.
        if (path_.empty() || ::getpid() != owner_) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

  private:
    pid_t owner_;
    std::string path_;
};

const PrivateHome home;

}  // namespace
