// A terminal in the real window under a private Xvfb: the page opens the channel, starts the
// session against the loopback sshd, decodes the frames itself, types and acknowledges, and
// sees the exit message at the end.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/startup/run.hpp"
#include "desktop_fixture.hpp"
#include "terminal_world.hpp"

namespace klv::test {
namespace {

class TerminalWindow : public TerminalCommands {
  protected:
    void SetUp() override {
        memory_channels = false;
        TerminalCommands::SetUp();
    }
};

// What the page does: its own frame decoder over the channel's byte batches (a frame may be cut
// anywhere between two batches), the output decoded as UTF-8 and acknowledged as it is read,
// and input typed as padded Base64.
constexpr const char* kPageScript = R"JS(
    const session = 'page-term-1', id = crypto.randomUUID();
    const decoder = new TextDecoder();
    let text = '', processed = 0;
    const messages = [];
    const acks = [];
    const ended = new Promise((resolve) => {
      let buffer = new Uint8Array(0);
      window.__klv.channel(id, (bytes) => {
        const joined = new Uint8Array(buffer.length + bytes.length);
        joined.set(buffer);
        joined.set(bytes, buffer.length);
        buffer = joined;
        while (buffer.length >= 5) {
          const n = ((buffer[1] << 24) >>> 0) + (buffer[2] << 16) + (buffer[3] << 8) + buffer[4];
          if (buffer.length < 5 + n) break;
          const kind = buffer[0], body = buffer.slice(5, 5 + n);
          buffer = buffer.slice(5 + n);
          if (kind === 0) {
            text += decoder.decode(body, { stream: true });
            processed += body.length;
            acks.push(window.__klv.invoke('pty_ack', { sessionId: session, processed }));
          } else {
            messages.push(JSON.parse(new TextDecoder().decode(body)));
          }
        }
      }, (error) => resolve(error ? String(error) : null));
    });
    const typed = (s) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
    const shows = async (needle) => {
      for (let i = 0; i < 600 && !text.includes(needle); ++i)
        await new Promise((r) => setTimeout(r, 50));
      return text.includes(needle);
    };
    const spawn = await window.__klv.invoke('pty_spawn',
        { sessionId: session, serverId: 'srv', cols: 80, rows: 24, output: id })
      .then((value) => ({ value }), (error) => ({ error }));
    await window.__klv.invoke('pty_write', { sessionId: session, data: typed('echo page-$((6*7)) \u20ac\n') });
    const echoed = await shows('page-42 \u20ac');
    await window.__klv.invoke('pty_write', { sessionId: session, data: typed('exit 4\n') });
    const end = await ended;
    const acked = await Promise.all(acks).then(() => 'ok', (error) => JSON.stringify(error));
    return { spawn, echoed, end, messages, acked, processedAll: processed > 0 };
)JS";

TEST_F(TerminalWindow, ThePageTypesReadsAcknowledgesAndSeesTheExit) {
    dispatch::CommandTable table;
    commands::pty::register_commands(table);
    auto dispatcher = std::make_shared<const dispatch::Dispatcher>(std::move(table), registry);
    shell::AppOptions options;
    options.on_command = startup::command_handler(dispatcher);
    run_shell(
        std::move(options),
        [&](shell::App& app) {
            registry.manage(startup::channel_opener(app));
            shell::WindowOptions w;
            w.label = "main";
            ASSERT_TRUE(app.create_window(w));
        },
        [&](shell::App& app) {
            ASSERT_TRUE(wait_for_page(app, "main", "window.__klv"));
            auto got = eval(app, "main", kPageScript);
            EXPECT_EQ(got["spawn"], nlohmann::json({{"value", nullptr}})) << got.dump();
            EXPECT_EQ(got["echoed"], true) << got.dump();
            EXPECT_EQ(got["end"], nullptr) << got.dump();
            EXPECT_EQ(got["messages"], nlohmann::json::parse(R"([{"exit":4}])")) << got.dump();
            EXPECT_EQ(got["acked"], "ok");
            EXPECT_EQ(got["processedAll"], true);
        });
    EXPECT_TRUE(wait_row_status("page-term-1", "closed"));
}

}  // namespace
}  // namespace klv::test
