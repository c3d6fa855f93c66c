#include "ai/mcp/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/dirs.hpp"
#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "models/remote_file.hpp"

namespace klv::mcp_client {

namespace fs = std::filesystem;

DomainError validation(std::string field, std::string_view message) {
    return DomainError::validation(std::move(field), message);
}

DomainError internal(const Error& cause) {
    return DomainError::internal(cause);
}

DomainError internal(std::string_view cause) {
    return DomainError::internal(cause);
}

std::mutex& registry_lock() {
    static std::mutex lock;
    return lock;
}

Outcome<fs::path> registry_path() {
    auto folder = dirs::app_data();
    if (!folder) return std::unexpected(internal("the application-data folder is unknown"));
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) {
        return std::unexpected(
            internal(Error::from_error_code("creating the application-data folder", ec)));
    }
    return *folder / "mcp-servers.json";
}

void sort_profiles(std::vector<McpServerProfile>& profiles) {
    std::vector<std::pair<std::string, McpServerProfile>> keyed;
    keyed.reserve(profiles.size());
    for (auto& p : profiles) {
        std::string key = models::lower_name(p.name);
        keyed.emplace_back(std::move(key), std::move(p));
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    profiles.clear();
    for (auto& [key, p] : keyed)
        profiles.push_back(std::move(p));
}

namespace {

constexpr std::string_view kInvalid = "MCP profile registry is invalid or too large";

}  // namespace

Outcome<std::vector<McpServerProfile>> read_registry() {
    auto path = KLV_TRY(registry_path());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int e = errno;
        // Only a missing file (or a missing folder on the way) means there is no registry; any
        // other failure must not read as an empty one, which the next save would write.
        if (e == ENOENT || e == ENOTDIR) return std::vector<McpServerProfile>{};
        return std::unexpected(
            internal(fmt::format("MCP profile registry cannot be read: {}", std::strerror(e))));
    }
    // Without O_NONBLOCK a FIFO at the path would block the open, and every MCP command with it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        return std::unexpected(
            internal(Error::from_errno("opening the MCP profile registry", errno)));
    }
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(
            internal(Error::from_errno("reading the MCP profile registry's status", errno)));
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxRegistryBytes)
        return std::unexpected(internal(kInvalid));
    std::string text(kMaxRegistryBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                internal(Error::from_errno("reading the MCP profile registry", errno)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxRegistryBytes) return std::unexpected(internal(kInvalid));
    text.resize(got);
    if (text.empty()) return std::vector<McpServerProfile>{};
    auto registry = records::read<McpRegistry>(std::string_view(text));
    if (!registry) {
        return std::unexpected(
            internal(registry.error().context("the MCP profile registry cannot be decoded")));
    }
    if (registry->servers.size() > kMaxProfiles)
        return std::unexpected(internal("MCP profile registry exceeds the supported limit"));
    sort_profiles(registry->servers);
    return std::move(registry->servers);
}

std::string registry_text(const std::vector<McpServerProfile>& profiles) {
    McpRegistry registry{profiles};
    return nlohmann::ordered_json::parse(records::write(registry))
        .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Outcome<void> write_registry(const std::vector<McpServerProfile>& profiles) {
    if (profiles.size() > kMaxProfiles)
        return std::unexpected(validation("servers", "at most 128 MCP servers can be configured"));
    auto path = KLV_TRY(registry_path());
    std::string text;
    try {
        text = registry_text(profiles);
    } catch (const std::exception& e) {
        return std::unexpected(DomainError::internal(e));
    }
    if (text.size() > kMaxRegistryBytes)
        return std::unexpected(validation("servers", "MCP profile registry is too large"));
    files::remove_leftover_temporaries(path);
    if (auto written = files::write_file_atomically(path, text, 0600); !written)
        return std::unexpected(
            internal(written.error().context("writing the MCP profile registry")));
    return {};
}

Outcome<McpServerProfile> find_profile(std::string_view id) {
    auto profiles = KLV_TRY(read_registry());
    for (auto& p : profiles)
        if (p.id == id) return std::move(p);
    return std::unexpected(validation("id", "MCP server profile was not found"));
}

}  // namespace klv::mcp_client
