// The desktop clipboard through the window shell's clipboard, beside xclip.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.hpp"
#include "remote_desktop/media/x11/input.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::remote_connect::media::x11 {
namespace {

TEST(HostClipboard, TextBothWaysThroughTheShell) {
    testing::reset_clipboard();
    SystemDesktop desktop;
    auto none = desktop.clipboard_text();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "open clipboard: the desktop clipboard is not available in this process");

    shell::AppOptions options;
    test::run_shell(
        options, [](shell::App&) {},
        [&](shell::App& app) {
            install_clipboard_layer(shell_clipboard(app));
            auto written = desktop.set_clipboard_text("h\xc3\xa9llo from the viewer");
            ASSERT_TRUE(written) << written.error().display();
            auto out = test::run_process({"/usr/bin/xclip", "-o", "-selection", "clipboard"});
            EXPECT_EQ(out.exit_code, 0) << out.err;
            EXPECT_EQ(out.out, "h\xc3\xa9llo from the viewer");

            test::TempDir dir;
            test::write_file(dir / "offer.txt", "offered by xclip");
            // In the foreground until one client has pasted.
            const int xclip =
                test::spawn_in_group({"/usr/bin/xclip", "-i", "-selection", "clipboard", "-quiet",
                                      "-loops", "1", (dir / "offer.txt").string()},
                                     {});
            ASSERT_GT(xclip, 0);
            std::string read;
            EXPECT_TRUE(test::eventually([&] {
                auto text = desktop.clipboard_text();
                read = text ? *text : text.error().display();
                return read == "offered by xclip";
            }));
            EXPECT_EQ(read, "offered by xclip");
            ::kill(-xclip, SIGTERM);
            ::waitpid(xclip, nullptr, 0);

            // Two threads at once: each call runs whole, one after the other.
            std::vector<std::string> seen(2);
            std::thread a([&] { seen[0] = desktop.set_clipboard_text("first") ? "ok" : "failed"; });
            std::thread b([&] {
                auto t = desktop.clipboard_text();
                seen[1] = t ? *t : t.error().display();
            });
            a.join();
            b.join();
            EXPECT_EQ(seen[0], "ok");
            EXPECT_TRUE(seen[1] == "first" || seen[1] == "offered by xclip" || seen[1] == "")
                << seen[1];
            auto last = desktop.clipboard_text();
            ASSERT_TRUE(last) << last.error().display();
            EXPECT_EQ(*last, "first");
        });
}

}  // namespace
}  // namespace klv::remote_connect::media::x11
