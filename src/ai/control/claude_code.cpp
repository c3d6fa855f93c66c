#include "ai/control/claude_code.hpp"

#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/control/claude_discovery.hpp"
#include "ai/control/config.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/utf8.hpp"
#include "store/redaction/redaction.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::ai_control::claude_code {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kPrefix = "ai-control-claude-headers-";
constexpr std::string_view kSuffix = ".json";
// The name of the one file that came before the port was part of it.
constexpr std::string_view kOldName = "ai-control-claude-headers.json";
constexpr std::size_t kDetailChars = 300;

// "+", then one or more digits, at most 65535 (leading zeros allowed).
bool port_text(std::string_view middle) {
    if (!middle.empty() && middle.front() == '+') middle.remove_prefix(1);
    if (middle.empty() || middle.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    std::uint64_t n = 0;
    for (char c : middle) {
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > 65535) return false;
    }
    return true;
}

bool headers_name(std::string_view name) {
    if (name == kOldName) return true;
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) ||
        name.size() < kPrefix.size() + kSuffix.size())
        return false;
    return port_text(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(b, e - b + 1));
}

std::string failure_text(const ProgramRun& ran, std::optional<std::string_view> secret) {
    const std::string err = utf8::to_lossy(ran.err);
    std::string text = trim(err).empty() ? utf8::to_lossy(ran.out) : err;
    if (secret && !secret->empty()) {
        for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 7))
            text.replace(at, secret->size(), "<token>");
    }
    text = redaction::redact(text);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string line = trim(*it);
        if (line.empty()) continue;
        std::size_t chars = 0, cut = line.size();
        for (std::size_t i = 0; i < line.size(); ++chars) {
            if (chars == kDetailChars) {
                cut = i;
                break;
            }
            std::size_t len = 0;
            (void)utf8::decode_at(line, i, len);
            i += len == 0 ? 1 : len;
        }
        if (cut < line.size()) return line.substr(0, cut) + "\u2026";
        return line;
    }
    return "`claude` exited with " + ran.status;
}

}  // namespace

std::string headers_file_name(std::uint16_t port) {
    return std::string(kPrefix) + std::to_string(port) + std::string(kSuffix);
}

std::size_t remove_headers_files_except(const fs::path& folder, std::optional<std::uint16_t> keep) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    const std::string kept = keep ? headers_file_name(*keep) : std::string();
    std::size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = utf8::to_lossy(it->path().filename().string());
        if (!headers_name(name) || name == kept) continue;
        std::error_code gone;
        if (fs::remove(it->path(), gone)) {
            ++removed;
        } else if (gone && gone != std::errc::no_such_file_or_directory) {
            startup_report::warn(
                fmt::format("AI Control: could not delete the Claude Code headers file {}: {}",
                            name, gone.message()));
        }
    }
    return removed;
}

std::expected<fs::path, std::string> write_headers_file(const fs::path& folder, std::uint16_t port,
                                                        std::string_view token) {
    const std::string content =
        nlohmann::json{{"Authorization", "Bearer " + std::string(token)}}.dump();
    const std::string name = headers_file_name(port);
    if (auto written = config::write_private(folder, name, content); !written)
        return std::unexpected("could not write the Claude Code headers file: " +
                               written.error().message());
    remove_headers_files_except(folder, port);
    return folder / name;
}

std::optional<std::string> helper_command(const fs::path& headers_file) {
    const std::string path = headers_file.string();
    if (utf8::to_lossy(path) != path) return std::nullopt;
    if (path.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) return std::nullopt;
    std::string out = "cat '";
    for (char c : path) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string endpoint_url(std::uint16_t port) {
    return fmt::format("http://127.0.0.1:{}/mcp", port);
}

std::string server_entry(std::uint16_t port, std::string_view helper) {
    return nlohmann::json{
        {"headersHelper", std::string(helper)}, {"type", "http"}, {"url", endpoint_url(port)}}
        .dump();
}

bool shows_registration(std::string_view output, std::uint16_t port, std::string_view helper) {
    return output.find(endpoint_url(port)) != std::string_view::npos &&
           output.find(helper) != std::string_view::npos;
}

std::vector<std::string> add_args(std::string_view entry) {
    return {"mcp", "add-json", "--scope", "user", "kelvantrim", std::string(entry)};
}

std::expected<std::string, std::string> run(const fs::path& program,
                                            const std::vector<std::string>& args,
                                            std::optional<std::string_view> secret,
                                            clock::Clock& clock) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = run_program_checked(argv, clock);
    if (!ran) {
        switch (ran.error().kind) {
            case RunFailure::start:
                return std::unexpected(
                    fmt::format("could not run {}: {}", program.string(), ran.error().text));
            case RunFailure::timeout:
                return std::unexpected(std::string("`claude` did not finish within 30 seconds"));
            case RunFailure::wait:
                return std::unexpected("`claude` failed: " + ran.error().text);
        }
    }
    if (ran->exit_code == 0) return utf8::to_lossy(ran->out);
    return std::unexpected(failure_text(*ran, secret));
}

ClaudeCodeStatus register_entry(const fs::path& folder, std::uint16_t port, std::string_view token,
                                const Finder& find, clock::Clock& clock) {
    auto file = write_headers_file(folder, port, token);
    if (!file) return {"failed", file.error()};
    const auto helper = helper_command(*file);
    if (!helper)
        return {"failed", "the app data directory's path cannot be used in a shell command"};
    const auto claude = find();
    if (!claude) return {"not_found", std::nullopt};
    if (auto shown = run(*claude, kGetArgs, std::nullopt, clock);
        shown && shows_registration(*shown, port, *helper))
        return {"registered", std::nullopt};
    (void)run(*claude, kRemoveArgs, std::nullopt, clock);
    if (auto added = run(*claude, add_args(server_entry(port, *helper)), token, clock); !added)
        return {"failed", added.error()};
    return {"registered", std::nullopt};
}

void unregister(const fs::path& folder, const Finder& find, clock::Clock& clock) {
    remove_headers_files_except(folder, std::nullopt);
    const auto claude = find();
    if (!claude) return;
    (void)run(*claude, kRemoveArgs, std::nullopt, clock);
}

void pass(AiControl& control, std::uint64_t generation, const Finder& find) {
    std::lock_guard held(control.registration_lock());
    if (control.registration_generation() != generation) return;  // a newer pass follows
    const AiConfig cfg = control.config();
    if (!cfg.enabled) {
        unregister(control.data_folder(), find, control.clock());
        return;
    }
    if (control.listening_port() != std::optional<std::uint16_t>(cfg.port)) {
        remove_headers_files_except(control.data_folder(), std::nullopt);
        return;
    }
    ClaudeCodeStatus outcome{"failed", "the AI Control access token is unavailable"};
    std::optional<std::string> token;
    const vault_crypto::WipeOnExit wipe(token);
    try {
        if (auto t = control.token(); t && *t) token = **t;
    } catch (...) {
    }
    if (token)
        outcome = register_entry(control.data_folder(), cfg.port, *token, find, control.clock());
    if (control.registration_generation() != generation) return;
    if (outcome.detail) startup_report::warn("AI Control: Claude Code: " + *outcome.detail);
    control.publish_registration(generation, std::move(outcome));
}

}  // namespace klv::ai_control::claude_code
