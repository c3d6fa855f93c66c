#include "base/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/app_info.hpp"

namespace klv::dirs {
namespace fs = std::filesystem;

namespace {
std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return fs::path(v);
}
}  // namespace

std::optional<fs::path> home() {
    if (auto h = env_path("HOME")) return h;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && *result->pw_dir != '\0')
        return fs::path(result->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> data_home() {
    if (auto d = env_path("XDG_DATA_HOME"); d && d->is_absolute()) return d;
    if (auto h = home()) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> state_home() {
    if (auto d = env_path("XDG_STATE_HOME"); d && d->native().starts_with('/')) return d;
    if (auto h = home()) return *h / ".local" / "state";
    return std::nullopt;
}

std::optional<fs::path> app_data() {
    if (auto d = data_home()) return *d / std::string(app_info::kAppId);
    return std::nullopt;
}

fs::path temp() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

}  // namespace klv::dirs
