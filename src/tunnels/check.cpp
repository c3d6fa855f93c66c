#include "tunnels/check.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "os/shell.hpp"
#include "store/redaction/redaction.hpp"
#include "tunnels/forward.hpp"

namespace klv::tunnel_check {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            if (pos < text.size()) out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && utf8::white_space_at(text, i) > 0)
            i += utf8::white_space_at(text, i);
        std::size_t j = i;
        while (j < text.size() && utf8::white_space_at(text, j) == 0)
            ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

std::string Probe::endpoint() const {
    return fmt::format("{}:{}", tunnel_manager::forward_spec_host(host), port);
}

TunnelCheck TunnelCheck::with_error(std::optional<std::string_view> text) const {
    TunnelCheck out = *this;
    if (text)
        out.error = redaction::redact(*text);
    else
        out.error.reset();
    return out;
}

TunnelTestPlan plan(const models::Tunnel& tunnel) {
    const std::string probe_host = tunnel_manager::tunnel_probe_host(tunnel.local_host);
    std::string target_host = "127.0.0.1";
    if (tunnel.remote_host)
        if (auto host = tunnel_manager::normalize_forward_host(*tunnel.remote_host))
            target_host = std::move(*host);
    const std::uint16_t target_port = tunnel.remote_port.value_or(0);
    if (tunnel.type == "dynamic") return {{probe_host, tunnel.local_port, Side::local}, {}};
    if (tunnel.type == "remote")
        return {{probe_host, tunnel.local_port, Side::server},
                Probe{target_host, target_port, Side::local}};
    return {{probe_host, tunnel.local_port, Side::local},
            Probe{target_host, target_port, Side::server}};
}

std::string server_script(std::string_view host, std::uint16_t port) {
    return fmt::format(
        "h={0}; p={1}\n"
        "if command -v bash >/dev/null 2>&1; then\n"
        "  t=\"\"; if command -v timeout >/dev/null 2>&1; then t=\"timeout 5\"; fi\n"
        "  if $t bash -c 'exec 3<>\"/dev/tcp/$1/$2\"' klv \"$h\" \"$p\" >/dev/null 2>&1; then echo "
        "\"{2} ok bash\"; else echo \"{2} failed bash\"; fi\n"
        "elif command -v nc >/dev/null 2>&1; then\n"
        "  if nc -z -w 5 \"$h\" \"$p\" </dev/null >/dev/null 2>&1; then echo \"{2} ok nc\"; else "
        "echo \"{2} failed nc\"; fi\n"
        "else\n"
        "  echo \"{2} cannot_test\"\n"
        "fi",
        shell::quote(host), port, kProbeLabel);
}

TunnelCheck read_server_run(const Probe& probe, std::string_view stdout_text,
                            std::string_view stderr_text, bool interrupted) {
    TunnelCheck check;
    check.side = probe.side;
    check.endpoint = probe.endpoint();
    const auto out_lines = lines_of(stdout_text);
    for (auto it = out_lines.rbegin(); it != out_lines.rend(); ++it) {
        std::string_view line = utf8::trim(*it);
        if (!line.starts_with(kProbeLabel)) continue;
        const auto words = words_of(line.substr(kProbeLabel.size()));
        const std::string_view verdict = words.empty() ? std::string_view() : words[0];
        if (verdict == "ok" || verdict == "failed") {
            check.state = verdict == "ok" ? State::ok : State::failed;
            if (words.size() > 1) check.method = std::string(words[1]);
            return check;
        }
        check.state = State::cannot_test;
        return check.with_error(kNoProbeTool);
    }
    check.state = State::cannot_test;
    if (interrupted) return check.with_error("timed out");
    const auto err_lines = lines_of(stderr_text);
    for (auto it = err_lines.rbegin(); it != err_lines.rend(); ++it) {
        const std::string_view line = utf8::trim(*it);
        if (!line.empty()) return check.with_error(line);
    }
    return check;
}

}  // namespace klv::tunnel_check
