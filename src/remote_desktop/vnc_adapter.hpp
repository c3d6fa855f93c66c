#pragma once
// Opening a saved server in a VNC viewer installed on this computer, and the two helpers every
// outside remote-desktop launcher uses: the host written so that a port can follow it, and the
// background wait that collects a started program's exit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"
#include "os/process_group.hpp"

namespace klv::vnc_adapter {

// The `options` of vnc_launch; unknown keys are ignored.
struct VncOptions {
    bool fullscreen = false;  // TigerVNC's "-FullScreen"; the other viewers have none
};

// The viewers tried, in order.
inline constexpr std::string_view kViewers[] = {"vncviewer", "xtigervncviewer", "vinagre",
                                                "remmina", "gvncviewer"};

inline constexpr std::string_view kNoViewerMessage =
    "No VNC viewer found. Install one (e.g. `pacman -S tigervnc` / `apt install "
    "tigervnc-viewer`).";

// How long a probe ("--help", "--version") may run before its process group is killed; a probe
// that started counts as found whatever happens to it.
inline constexpr std::chrono::milliseconds kProbeLimit{10000};

// "[" + host + "]" for an IPv6 literal not yet in brackets, else the host unchanged.
std::string url_host(std::string_view host);

// Waits for the child's exit on a detached thread ("launch-reaper"), so that it leaves no zombie.
// When the thread cannot start, a warning names `program` and the child is left to run.
void reap_in_background(process_group::Child child, std::string_view program);

// The first of `programs` that can be started at all with the single argument `probe`, each
// waited for up to the probe limit without input; nothing when none can be started.
std::optional<std::string> first_runnable(std::span<const std::string_view> programs,
                                          std::string_view probe);

// The viewer's target argument for `host` (already through url_host) and `port`, or the refusal
// of a port the viewer cannot write.
std::expected<std::string, std::string> target(std::string_view viewer, std::string_view host,
                                               std::uint16_t port);

// The viewer's arguments after its name: "-FullScreen" for TigerVNC when asked, then the target.
std::vector<std::string> arguments(std::string_view viewer, const std::string& target,
                                   const VncOptions& options);

namespace testing {
// Replaces the probe limit (nothing: back to kProbeLimit).
void set_probe_limit(std::optional<std::chrono::milliseconds> limit);
}  // namespace testing

}  // namespace klv::vnc_adapter

template <>
struct klv::records::Schema<klv::vnc_adapter::VncOptions> {
    using R = klv::vnc_adapter::VncOptions;
    static constexpr std::string_view name = "VncOptions";
    static constexpr auto fields = std::tuple{field("fullscreen", &R::fullscreen)};
};
