// The local SSH key commands: the private key files in ~/.ssh, what the agent and the PKCS#11
// libraries offer, and the save of a proxy's password into the keyring.

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "inventory/commands/commands.hpp"
#include "inventory/commands/host_scan.hpp"
#include "inventory/commands/ssh_keys.hpp"
#include "models/ssh_options.hpp"
#include "models/ssh_proxy.hpp"
#include "os/shell.hpp"
#include "store/keyring/keyring.hpp"

extern char** environ;

namespace klv::commands::ssh_keys {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::chrono::seconds kToolLimit{5};

constexpr std::array<std::string_view, 6> kPrivateKeyHeaders = {
    "-----BEGIN OPENSSH PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----",
    "-----BEGIN EC PRIVATE KEY-----",      "-----BEGIN DSA PRIVATE KEY-----",
    "-----BEGIN PRIVATE KEY-----",         "-----BEGIN ENCRYPTED PRIVATE KEY-----"};

// The first line of the file, read one byte at a time so that nothing past it (the key itself)
// is ever read; nothing when the file cannot be opened or is not a regular file by then.
std::optional<std::string> first_line(const fs::path& path) {
    std::size_t longest = 0;
    for (auto h : kPrivateKeyHeaders)
        longest = std::max(longest, h.size());
    // O_NOFOLLOW and O_NONBLOCK: a file swapped for a link or a FIFO since the listing is not
    // followed and cannot block the command.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> line;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        line.emplace();
        // A header and its "\r" fit; a longer first line is no header.
        while (line->size() <= longest) {
            char c = 0;
            const ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n') break;
            line->push_back(c);
        }
        if (!line->empty() && line->back() == '\r') line->pop_back();
    }
    ::close(fd);
    return line;
}

// The details of the first key line a successful run printed.
std::optional<KeyDetails> first_key(const Result<host_identity::Captured>& run) {
    if (!run || run->exit_code != 0) return std::nullopt;
    std::string_view out = run->out;
    while (!out.empty()) {
        const auto end = out.find('\n');
        if (auto key = parse_key_line(out.substr(0, end))) return key;
        if (end == std::string_view::npos) break;
        out.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::optional<KeyDetails> fingerprint_of(const fs::path& file) {
    return first_key(
        host_identity::run_bounded({"ssh-keygen", "-l", "-f", file.string()}, kToolLimit));
}

// This process's environment with SSH_AUTH_SOCK set to `socket`.
std::vector<std::string> environment_with_agent(const std::string& socket) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (!entry.starts_with("SSH_AUTH_SOCK=")) env.emplace_back(entry);
    }
    env.push_back("SSH_AUTH_SOCK=" + socket);
    return env;
}

// `text` with the characters glob(3) gives a meaning to taken literally.
std::string glob_literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::vector<std::string> glob_paths(const std::string& pattern) {
    glob_t found{};
    std::vector<std::string> paths;
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0)
        for (std::size_t i = 0; i < found.gl_pathc; ++i)
            paths.emplace_back(found.gl_pathv[i]);
    ::globfree(&found);
    return paths;
}

Json details_json(const KeyDetails& key) {
    Json out;
    out["type"] = key.type;
    out["bits"] = key.bits;
    out["fingerprint"] = key.fingerprint;
    out["comment"] = key.comment;
    return out;
}

std::expected<Json, DomainError> keys_list(AppState& state) {
    KLV_TRY(require_unlocked(state));
    Json out = Json::array();
    const auto home = platform::home_dir();
    if (!home || !home->is_absolute()) return out;
    auto keys = list_keys(*home);
    if (!keys) return std::unexpected(DomainError::internal(keys.error()));
    for (const auto& key : *keys) {
        Json entry;
        entry["path"] = key.path;
        entry["type"] = key.details ? Json(key.details->type) : Json(nullptr);
        entry["bits"] = key.details ? Json(key.details->bits) : Json(nullptr);
        entry["fingerprint"] = key.details ? Json(key.details->fingerprint) : Json(nullptr);
        entry["comment"] = key.details ? Json(key.details->comment) : Json(nullptr);
        entry["has_public_key"] = key.has_public_key;
        out.push_back(std::move(entry));
    }
    return out;
}

std::expected<Json, DomainError> key_sources(AppState& state) {
    KLV_TRY(require_unlocked(state));
    std::optional<std::string> socket;
    if (const char* value = std::getenv("SSH_AUTH_SOCK")) socket = value;
    const auto agent = agent_keys(socket);
    Json keys = Json::array();
    for (const auto& key : agent.keys)
        keys.push_back(details_json(key));
    Json out;
    out["agent"]["available"] = agent.available;
    out["agent"]["keys"] = std::move(keys);
    out["pkcs11_libraries"] = pkcs11_libraries();
    return out;
}

constexpr std::string_view kNoUserName = "this proxy has no user name, so it takes no password";
constexpr std::string_view kPasswordRequired = "a password is required";

std::expected<void, DomainError> proxy_password_save(AppState& state, const models::SshProxy& proxy,
                                                     const std::string& password) {
    KLV_TRY(require_unlocked(state));
    auto event = audit_log::AuditEvent(audit_log::AuditAction::kCredentialSave)
                     .with_target(proxy.describe());
    auto body = [&]() -> std::expected<void, DomainError> {
        if (auto why = proxy.validate())
            return std::unexpected(DomainError::validation("proxy", *why));
        const auto ref = proxy.secret_ref();
        if (!ref) return std::unexpected(DomainError::validation("proxy", kNoUserName));
        if (password.empty())
            return std::unexpected(DomainError::validation("password", kPasswordRequired));
        if (auto stored = vault::platform::set_secret(*ref, password); !stored)
            return std::unexpected(DomainError::internal(stored.error()));
        return {};
    };
    return audit_log::observe(std::move(event), body());
}

}  // namespace

std::optional<KeyDetails> parse_key_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto bits_end = line.find(' ');
    if (bits_end == std::string_view::npos || bits_end == 0) return std::nullopt;
    KeyDetails key;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + bits_end, key.bits);
    if (ec != std::errc() || end != line.data() + bits_end) return std::nullopt;
    line.remove_prefix(bits_end + 1);
    const auto print_end = line.find(' ');
    if (print_end == std::string_view::npos || print_end == 0) return std::nullopt;
    key.fingerprint = utf8::to_lossy(line.substr(0, print_end));
    line.remove_prefix(print_end + 1);
    // The type is the last parenthesised word; a comment may hold spaces and parentheses.
    const auto open = line.rfind('(');
    if (!line.ends_with(')') || open == std::string_view::npos || open + 2 >= line.size())
        return std::nullopt;
    if (open > 0 && line[open - 1] != ' ') return std::nullopt;
    key.type = utf8::to_lossy(line.substr(open + 1, line.size() - open - 2));
    if (key.type.find(' ') != std::string::npos) return std::nullopt;
    key.comment = utf8::to_lossy(line.substr(0, open == 0 ? 0 : open - 1));
    return key;
}

bool is_private_key_header(std::string_view line) {
    return std::find(kPrivateKeyHeaders.begin(), kPrivateKeyHeaders.end(), line) !=
           kPrivateKeyHeaders.end();
}

Result<std::vector<LocalKey>> list_keys(const fs::path& home) {
    const fs::path folder = home / ".ssh";
    std::error_code ec;
    std::vector<LocalKey> keys;
    fs::directory_iterator it(folder, ec);
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return keys;
    if (ec)
        return std::unexpected(Error(
            fmt::format("cannot list {}: {}", utf8::to_lossy(folder.string()), ec.message())));
    const bool can_fingerprint = platform::find_in_path("ssh-keygen").has_value();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& file = it->path();
        // A name that is not text could not be saved in a profile either.
        if (!utf8::is_valid(file.native())) continue;
        std::error_code ignored;
        if (!fs::is_regular_file(fs::symlink_status(file, ignored))) continue;
        const auto line = first_line(file);
        if (!line || !is_private_key_header(*line)) continue;
        LocalKey key;
        key.path = file.string();
        fs::path pub = file;
        pub += ".pub";
        key.has_public_key = fs::is_regular_file(fs::symlink_status(pub, ignored));
        if (can_fingerprint) key.details = fingerprint_of(key.has_public_key ? pub : file);
        keys.push_back(std::move(key));
    }
    if (ec)
        return std::unexpected(Error(
            fmt::format("cannot list {}: {}", utf8::to_lossy(folder.string()), ec.message())));
    std::sort(keys.begin(), keys.end(),
              [](const LocalKey& a, const LocalKey& b) { return a.path < b.path; });
    return keys;
}

AgentKeys agent_keys(const std::optional<std::string>& socket) {
    AgentKeys agent;
    if (!socket || socket->empty() || !platform::find_in_path("ssh-add")) return agent;
    auto run =
        host_identity::run_bounded({"ssh-add", "-l"}, kToolLimit, environment_with_agent(*socket));
    // 1 is an agent without keys ("The agent has no identities."); 2 is no agent to talk to.
    if (!run || (run->exit_code != 0 && run->exit_code != 1)) return agent;
    agent.available = true;
    if (run->exit_code == 1) return agent;
    std::string_view out = run->out;
    while (!out.empty()) {
        const auto end = out.find('\n');
        if (auto key = parse_key_line(out.substr(0, end))) agent.keys.push_back(std::move(*key));
        if (end == std::string_view::npos) break;
        out.remove_prefix(end + 1);
    }
    return agent;
}

std::vector<std::string> pkcs11_libraries(const fs::path& root) {
    const std::string base = glob_literal(root.string() == "/" ? "" : root.string());
    const std::array<std::string, 4> patterns = {
        base + "/usr/lib/x86_64-linux-gnu/pkcs11/*.so",
        base + "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
        base + "/usr/lib/x86_64-linux-gnu/libykcs11.so*",
        base + "/usr/lib/*/p11-kit-proxy.so",
    };
    std::vector<std::string> found;
    std::set<std::string> seen;
    for (const auto& pattern : patterns)
        for (auto& path : glob_paths(pattern)) {
            std::error_code ec;
            if (!utf8::is_valid(path) || !fs::is_regular_file(path, ec)) continue;
            // The rule a server's own PKCS#11 library setting must pass, so that every library
            // offered here can be saved as one.
            models::SshOptions options;
            options.pkcs11_provider = path;
            if (options.validate()) continue;
            if (seen.insert(path).second) found.push_back(std::move(path));
        }
    return found;
}

void register_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add_blocking("ssh_keys_list", [](AppState& state) { return keys_list(state); });
    table.add_blocking("ssh_key_sources", [](AppState& state) { return key_sources(state); });
    table.add_blocking("ssh_proxy_password_save",
                       [](AppState& state, Arg<"proxy", models::SshProxy> proxy,
                          Arg<"password", std::string> password) {
                           return proxy_password_save(state, *proxy, *password);
                       });
}

}  // namespace klv::commands::ssh_keys
