// terminal_command_notify through the dispatcher with a recording notice sink: the texts a notice
// shows (controls removed, secrets masked before the cut), and every road that shows nothing.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_world.hpp"
#include "app/dispatch/desktop_notices.hpp"
#include "base/utf8.hpp"
#include "store/redaction/redaction.hpp"
#include "store/settings/settings_store.hpp"
#include "terminal/commands/command_notice.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using Shown = std::vector<std::pair<std::string, std::string>>;

// The first `n` characters (Unicode scalar values) of valid text.
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size() && chars < n; ++chars)
        (void)utf8::next_scalar(text, end);
    return text.substr(0, end);
}

class CommandNotice : public DispatchTest {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        open_state();
        dispatch::CommandTable table;
        commands::pty::register_command_notice(table);
        serve(std::move(table));
    }
    void TearDown() override { redaction::testing::reset(); }

    Answer notify(const std::string& title, const std::string& body) {
        return call("terminal_command_notify", {{"title", title}, {"body", body}});
    }
    void set_notices(bool enabled) {
        auto db = state->db.lock();
        auto settings = database::load_settings(*db);
        ASSERT_TRUE(settings);
        settings->desktop_notifications_enabled = enabled;
        ASSERT_TRUE(database::save_settings(*db, *settings));
    }

    std::mutex mutex;
    Shown shown;
    dispatch::desktop_notices::Sink recording = [this](std::string_view title,
                                                       std::string_view body) -> Status {
        std::lock_guard lock(mutex);
        shown.emplace_back(title, body);
        return {};
    };
};

TEST_F(CommandNotice, ShowsTheTextsWithoutControlsWithSecretsMaskedAndCut) {
    const std::string secret = "hunter2-notice-secret";
    redaction::register_secret(secret);
    const std::string masked = redaction::redact(secret);
    ASSERT_NE(masked, secret);
    dispatch::desktop_notices::ScopedSink sink(recording);

    // 300 characters with a line break in them; "é" is one character of two bytes.
    std::string long_text = std::string(150, 'a') + "\n" + std::string(149, 'b');
    std::string accented;
    for (int i = 0; i < 201; ++i)
        accented += "\xC3\xA9";
    struct Case {
        std::string name, title, body;
        std::string shown_title, shown_body;
    };
    const Case cases[] = {
        {"plain", "web-1 \xC2\xB7 ssh", "make: done", "web-1 \xC2\xB7 ssh", "make: done"},
        {"controls", "t\x1b]0;x\x07itle\x7f",
         "a\tb\r\nc\xC2\x9B"
         "d",
         "t]0;xitle", "abcd"},
        {"cut after the line break goes", "x", long_text, "x",
         std::string(150, 'a') + std::string(50, 'b')},
        {"characters, not bytes", accented, "", accented.substr(0, 400), ""},
        // The secret begins at character 190: a cut first would show its first ten characters.
        {"a secret across the cut", "t", std::string(190, 'c') + secret + " tail", "t",
         first_chars(std::string(190, 'c') + masked + " tail", 200)},
        {"a secret in the title", "db " + secret, "ok", "db " + masked, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            shown.clear();
        }
        auto answer = notify(c.title, c.body);
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.value, true);
        std::lock_guard lock(mutex);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].first, c.shown_title);
        EXPECT_EQ(shown[0].second, c.shown_body);
        EXPECT_EQ(shown[0].second.find(secret.substr(0, 6)), std::string::npos);
    }
}

TEST_F(CommandNotice, ANoticeThatIsNotShownAnswersFalse) {
    // No notification service.
    auto unserved = notify("web-1", "done");
    ASSERT_TRUE(unserved.ok) << unserved.text;
    EXPECT_EQ(unserved.value, false);

    // One that refuses.
    {
        dispatch::desktop_notices::ScopedSink refusing(
            [](std::string_view, std::string_view) -> Status { return fail("bus is gone"); });
        auto refused = notify("web-1", "done");
        ASSERT_TRUE(refused.ok) << refused.text;
        EXPECT_EQ(refused.value, false);
    }

    // Switched off in the settings: the service is not asked.
    dispatch::desktop_notices::ScopedSink sink(recording);
    set_notices(false);
    auto off = notify("web-1", "done");
    ASSERT_TRUE(off.ok) << off.text;
    EXPECT_EQ(off.value, false);
    set_notices(true);
    auto on = notify("web-1", "done");
    ASSERT_TRUE(on.ok) << on.text;
    EXPECT_EQ(on.value, true);
    std::lock_guard lock(mutex);
    EXPECT_EQ(shown, (Shown{{"web-1", "done"}}));
}

TEST_F(CommandNotice, IsRefusedWhileTheAppIsLocked) {
    dispatch::desktop_notices::ScopedSink sink(recording);
    set_locked(*state, true);
    auto answer = notify("web-1", "secret output");
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.code(), "app.locked");
    std::lock_guard lock(mutex);
    EXPECT_TRUE(shown.empty());
}

}  // namespace
}  // namespace klv::test
