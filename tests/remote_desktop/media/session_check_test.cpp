// Whether the session can share its screen, and the operating system label.
#include "remote_desktop/media/session_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace klv::remote_connect::media::x11 {
namespace {

TEST(MediaSessionCheck, OnlyAnX11SessionCanShare) {
    using V = std::optional<std::string>;
    struct Case {
        V session, wayland, display;
        bool supported;
    };
    const Case cases[] = {
        {"wayland", std::nullopt, ":0", false},   {"WayLand", std::nullopt, ":0", false},
        {std::nullopt, "wayland-0", ":0", false}, {std::nullopt, "", ":0", false},
        {"X11", "wayland-0", ":0", true},         {"x11", "wayland-0", "", false},
        {"x11", std::nullopt, "", false},         {"tty", std::nullopt, ":0", true},
        {std::nullopt, std::nullopt, ":1", true}, {std::nullopt, std::nullopt, std::nullopt, false},
        {"\xff", "wayland-0", ":0", false},  // not text: no session type
        {"\xff", std::nullopt, ":0", true},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env;
        env.set("XDG_SESSION_TYPE", c.session)
            .set("WAYLAND_DISPLAY", c.wayland)
            .set("DISPLAY", c.display);
        EXPECT_EQ(host_supported(), c.supported)
            << c.session.value_or("-") << " " << c.wayland.value_or("-") << " "
            << c.display.value_or("-");
    }
}

TEST(MediaSessionCheck, OsReleaseLabel) {
    test::TempDir dir;
    struct Case {
        const char* content;
        const char* label;
    };
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian 12\"\n",
         "Debian GNU/Linux 12"},
        {"PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
        {"NAME=\"\"\n", "Linux"},
        {"NAME=Fedora\r\nPRETTY_NAME=Fedora Linux 40\r\n", "Fedora Linux 40"},
        {"NAME=Fedora\n", "Fedora"},
        {"  NAME=Indented\nNAME_EXTRA=x\n", "Linux"},
        {"NAME=\"\"\nNAME= \"Later\" \nVERSION_ID= ' 3 ' \n", "Later 3"},
        {"VERSION_ID=3\n", "Linux"},
        {"", "Linux"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto file = dir / ("os-release-" + std::to_string(n++));
        test::write_file(file, c.content);
        EXPECT_EQ(os_release_label(file), c.label) << c.content;
    }
    EXPECT_EQ(os_release_label(dir / "missing"), "Linux");
}

}  // namespace
}  // namespace klv::remote_connect::media::x11
