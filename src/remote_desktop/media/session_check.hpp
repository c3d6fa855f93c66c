#pragma once
// Whether this desktop session can share its screen, and the operating system's label for the
// host description. Neither needs an X library, so both live beside the records.

#include <filesystem>
#include <string>

namespace klv::remote_connect::media::x11 {

// From the environment alone: an X11 session with DISPLAY set. A Wayland session (by
// XDG_SESSION_TYPE, or WAYLAND_DISPLAY without a session type of x11) is refused even when an X
// server runs inside it.
bool host_supported();

// "NAME VERSION_ID", else PRETTY_NAME, else NAME, else "Linux", from an os-release file.
std::string os_release_label(const std::filesystem::path& file = "/etc/os-release");

}  // namespace klv::remote_connect::media::x11
