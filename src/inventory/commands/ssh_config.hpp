#pragma once
// The host aliases of the user's own OpenSSH client configuration: the patterns of its Host
// lines, read through Include directives and ~/.ssh/config.d the way the client reads them, and
// what the installed client makes of one alias (`ssh -G`). Nothing is stored.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/domain_error/domain_error.hpp"

namespace klv::commands::servers {

// The reply of both commands.
struct SshConfigOutput {
    std::optional<int> code;  // none when a signal ended the client
    std::string stdout_text;
    std::string stderr_text;

    bool operator==(const SshConfigOutput&) const = default;
};

// The reply's JSON form, its members in the order code, stdout, stderr.
nlohmann::ordered_json to_json(const SshConfigOutput& output);

// Every Host pattern of ~/.ssh/config, its includes and ~/.ssh/config.d/*, one per line.
std::expected<SshConfigOutput, DomainError> ssh_config_list();
// `ssh -G -F <the listed config> -- alias`, bounded in time (the user's configuration may run
// `Match exec` commands): after the limit the client's whole process group is killed and the
// command fails. The file is named because the client would otherwise read the configuration of
// the password database's home, not of $HOME, which the listing reads.
std::expected<SshConfigOutput, DomainError> ssh_config_resolve(std::string_view alias);

namespace ssh_aliases {

inline constexpr int kMaxDepth = 16;  // top-level files are depth 0
inline constexpr std::size_t kMaxFiles = 1024;
inline constexpr std::uintmax_t kMaxFileSize = 1024 * 1024;
inline constexpr std::chrono::seconds kResolveLimit{10};

struct Entry {
    enum class Keyword { host, include };
    Keyword keyword;
    std::string word;

    bool operator==(const Entry&) const = default;
};

// The Host and Include words of one file's text, in order; every other directive is skipped.
std::vector<Entry> entries(std::string_view text);

// Whether a file name matches one wildcard path component ("*", "?", "[...]" sets); a hidden
// name matches only a pattern that starts with ".".
bool matches(std::string_view pattern, std::string_view name);

// The paths a pattern names, component by component; wildcard components take the matching
// directory entries in byte order. Paths that do not exist may remain.
std::vector<std::filesystem::path> expand(std::string_view pattern);

// One listing: the files read so far and the patterns collected.
class Walker {
  public:
    Walker(std::filesystem::path ssh_dir, std::filesystem::path home)
        : ssh_dir_(std::move(ssh_dir)), home_(std::move(home)) {}

    // Reads one file and, depth first, everything it includes. Missing, oversized, non-regular
    // and already read files, and those past the depth or file-count limit, are skipped.
    void walk(const std::filesystem::path& path, int depth);

    const std::vector<std::string>& patterns() const { return patterns_; }

  private:
    std::filesystem::path include_path(std::string_view word) const;

    std::filesystem::path ssh_dir_;
    std::filesystem::path home_;
    std::vector<std::string> patterns_;
    std::set<std::string> seen_;
};

// The file `ssh -G` resolves against: the listed ~/.ssh/config of `home`, or "none" (no file)
// when there is none.
std::string resolve_config(const std::filesystem::path& home);

namespace testing {
// The time `ssh -G` may take; none restores kResolveLimit.
void set_resolve_limit(std::optional<std::chrono::seconds> limit);
}  // namespace testing

}  // namespace ssh_aliases
}  // namespace klv::commands::servers
