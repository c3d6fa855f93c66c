#include "remote_desktop/vnc_adapter.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "ssh/capture.hpp"

namespace klv::vnc_adapter {

namespace {

std::atomic<std::int64_t> probe_limit_ms{kProbeLimit.count()};

}  // namespace

std::string url_host(std::string_view host) {
    if (host.find(':') != std::string_view::npos && !host.starts_with('['))
        return "[" + std::string(host) + "]";
    return std::string(host);
}

void reap_in_background(process_group::Child child, std::string_view program) {
    auto owned = std::make_shared<process_group::Child>(std::move(child));
    auto thread = threads::spawn("launch-reaper", [owned] { (void)owned->wait(); });
    if (!thread) {
        startup_report::warn(
            fmt::format("could not start the reaper of {}: {}", program, thread.error().display()));
        return;
    }
    thread->detach();
}

std::optional<std::string> first_runnable(std::span<const std::string_view> programs,
                                          std::string_view probe) {
    const std::chrono::milliseconds limit{probe_limit_ms.load()};
    for (auto program : programs) {
        auto child = ssh_manager::spawn_piped({std::string(program), std::string(probe)});
        if (!child) continue;
        // A probe that hangs is killed at the limit; it started, so the program is there.
        (void)ssh_manager::run_child_bounded(std::move(*child), std::nullopt, limit,
                                             child_cancel::make_flag());
        return std::string(program);
    }
    return std::nullopt;
}

std::expected<std::string, std::string> target(std::string_view viewer, std::string_view host,
                                               std::uint16_t port) {
    if (viewer == "vncviewer" || viewer == "xtigervncviewer")
        return fmt::format("{}::{}", host, port);
    if (viewer == "gvncviewer") {
        if (port < 5900)
            return std::unexpected(fmt::format(
                "gvncviewer cannot represent VNC TCP port {}; install TigerVNC, Remmina, or "
                "Vinagre",
                port));
        return fmt::format("{}:{}", host, port - 5900);
    }
    return fmt::format("vnc://{}:{}", host, port);
}

std::vector<std::string> arguments(std::string_view viewer, const std::string& target,
                                   const VncOptions& options) {
    std::vector<std::string> args;
    if (options.fullscreen && (viewer == "vncviewer" || viewer == "xtigervncviewer"))
        args.emplace_back("-FullScreen");
    args.push_back(target);
    return args;
}

void testing::set_probe_limit(std::optional<std::chrono::milliseconds> limit) {
    probe_limit_ms = limit.value_or(kProbeLimit).count();
}

}  // namespace klv::vnc_adapter
