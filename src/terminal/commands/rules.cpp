#include "os/shell.hpp"
#include "terminal/commands/commands.hpp"

namespace klv::commands::pty {

namespace {

// The script run on the server for a container shell; each {0} is the quoted container name, {1}
// the engines asked and {2} the same in words. Without a chosen engine, the first on the path
// (Docker, then Podman) that knows the container, so a Podman container opens while Docker's daemon
// is down; when none does, the first one's answer.
constexpr std::string_view kContainerScript =
    R"(e=; m=; for c in {1}; do command -v "$c" >/dev/null 2>&1 || continue; if s=$("$c" inspect --type container --format '{{.State.Status}}' -- {0} 2>&1); then e=$c; break; fi; [ -n "$m" ] || m=$s; done; [ -n "$e" ] || { printf '%s\n' "${m:-no {2} on this server}" >&2; exit 1; }; [ "$s" = running ] || { printf 'Container %s is %s, not running: start it, then reconnect.\n' {0} "$s" >&2; exit 1; }; exec "$e" exec -it -- {0} sh -c 'command -v bash >/dev/null && exec bash || exec sh')";

}  // namespace

std::expected<void, DomainError> check_session_id(std::string_view id) {
    bool ok = !id.empty() && id.size() <= kMaxSessionIdBytes;
    for (std::size_t i = 0; ok && i < id.size(); ++i) {
        const auto b = static_cast<unsigned char>(id[i]);
        // C0 controls and DEL, and the C1 controls U+0080..U+009F (C2 80..C2 9F in UTF-8).
        if (b < 0x20 || b == 0x7F) ok = false;
        if (b == 0xC2 && i + 1 < id.size()) {
            const auto next = static_cast<unsigned char>(id[i + 1]);
            if (next >= 0x80 && next <= 0x9F) ok = false;
        }
    }
    if (!ok) return std::unexpected(DomainError::validation("sessionId", kSessionIdMessage));
    return {};
}

std::string container_shell_command(std::string_view container,
                                    std::optional<std::string_view> engine) {
    const std::string quoted = shell::quote(container);
    const std::string engines = engine ? shell::quote(*engine) : std::string("docker podman");
    std::string script;
    for (std::size_t i = 0; i < kContainerScript.size();) {
        if (kContainerScript.substr(i, 3) == "{0}") {
            script += quoted;
            i += 3;
        } else if (kContainerScript.substr(i, 3) == "{1}") {
            script += engines;
            i += 3;
        } else if (kContainerScript.substr(i, 3) == "{2}") {
            script += engine ? *engine : std::string_view("docker or podman");
            i += 3;
        } else {
            script += kContainerScript[i++];
        }
    }
    return "sh -c " + shell::quote_for_any_shell(script);
}

}  // namespace klv::commands::pty
