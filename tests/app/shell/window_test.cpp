// The real window under a private Xvfb: the page from the built-in assets, the bridge, events,
// channels, navigation and window operations.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/dispatch/page_events.hpp"
#include "app/shell/shell.hpp"
#include "desktop_fixture.hpp"
#include "models/record.hpp"
#include "store/redaction/redaction.hpp"
#include "support/temp_dir.hpp"

namespace event_fixture {

// A record whose members are not in name order.
struct Probe {
    std::string zeta;
    std::uint32_t alpha = 0;
    std::vector<std::string> mid;
    std::optional<bool> beta;
    bool operator==(const Probe&) const = default;
};

}  // namespace event_fixture

template <>
struct klv::records::Schema<event_fixture::Probe> {
    using R = event_fixture::Probe;
    static constexpr std::string_view name = "Probe";
    static constexpr auto fields = std::tuple{field("zeta", &R::zeta), field("alpha", &R::alpha),
                                              field("mid", &R::mid), field("beta", &R::beta)};
};

namespace klv::shell {
namespace {

using nlohmann::json;
using test::eval;
using test::run_shell;
using test::wait_for_page;

// A file of the page as the build bundled it (the folder the asset table is packed from).
std::string read_built_page(const std::string& relative) {
    std::ifstream in(std::string(KLV_BINARY_DIR) + "/page/dist/" + relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

WindowOptions main_window(std::string page = "index.html") {
    WindowOptions o;
    o.label = "main";
    o.title = "Kelvantrim";
    o.page = std::move(page);
    o.width = 1400;
    o.height = 900;
    o.min_width = 1000;
    o.min_height = 640;
    return o;
}

// A command handler like the dispatcher's: every command runs on a thread of its own.
struct Backend {
    test::CommandThreads threads;
    std::mutex mutex;
    std::vector<std::string> calls;  // "label:name"
    std::function<void(const std::string&, json, Reply)> handle;

    CommandHandler handler() {
        return [this](std::string name, json args, std::string label, Reply reply) {
            {
                std::lock_guard lock(mutex);
                calls.push_back(label + ":" + name);
            }
            auto shared = std::make_shared<Reply>(std::move(reply));
            threads.run([this, name, args, shared]() mutable {
                handle(name, std::move(args), std::move(*shared));
            });
        };
    }
};

TEST(ShellWindow, ShowsTheBuiltInPageWithItsAnswersAndKeepsAScreenshot) {
    Backend backend;
    backend.handle = [](const std::string& name, json, Reply reply) {
        if (name == "app_lock_state") {
            reply.send(json{{"locked", false}});
        } else {
            reply.send(
                std::unexpected(DomainError::validation("command", "Unknown command: " + name)));
        }
    };
    std::mutex mutex;
    std::vector<std::string> loads;
    AppOptions options;
    options.on_command = backend.handler();
    options.on_page_load = [&](const std::string& label, PageLoad load) {
        std::lock_guard lock(mutex);
        loads.push_back(label + (load == PageLoad::Started ? ":started" : ":finished"));
    };
    run_shell(
        std::move(options), [](App& app) { ASSERT_TRUE(app.create_window(main_window())); },
        [&](App& app) {
            ASSERT_TRUE(wait_for_page(app, "main", "window.__klv"));
            ASSERT_TRUE(wait_for_page(app, "main", "document.body && document.body.dataset.ready"));
            EXPECT_EQ(
                eval(app, "main", "return document.getElementById('status-lock').textContent;"),
                "No app lock");
            // A refusal reaches the operator as the backend worded it.
            EXPECT_EQ(eval(app, "main", R"JS(
                return Array.from(document.querySelectorAll('.toast.error .toast-text'),
                                  (t) => t.textContent).includes('Unknown command: settings_get');)JS"),
                      true);
            EXPECT_EQ(eval(app, "main",
                           "return document.querySelector('.status-line .version').textContent;"),
                      "Kelvantrim 0.8.0");
            // The assets arrive whole after their round trip through the compressed table, with
            // the page's security policy.
            json served = eval(app, "main", R"JS(
                const r = await fetch('app.js');
                return { body: await r.text(), csp: r.headers.get('content-security-policy'),
                         type: r.headers.get('content-type') };)JS");
            EXPECT_EQ(served["body"], read_built_page("app.js"));
            EXPECT_EQ(served["csp"], content_security_policy());
            EXPECT_EQ(served["type"], "text/javascript; charset=utf-8");
            EXPECT_EQ(eval(app, "main", "return (await fetch('no-such.css')).status;"), 404);
            // The screenshot is kept in the build folder as the artefact of this run.
            std::string shot = std::string(KLV_BINARY_DIR) + "/shell-window.png";
            EXPECT_TRUE(test::screenshot(test::PrivateDisplay::get().name(), shot));
        });
    std::lock_guard lock(mutex);
    EXPECT_EQ(loads, (std::vector<std::string>{"main:started", "main:finished"}));
    // Reports the page sends on a timer of its own arrive or not depending on how long the run
    // took, so they are no part of what the page asks when it opens.
    std::erase(backend.calls, "main:team_presence_report");
    std::sort(backend.calls.begin(), backend.calls.end());
    // The frame asks for the lock state, the settings, the tabs handed to its window, the sign-in
    // prompts already waiting, a servers file handed over before it loaded, the servers its
    // terminals are named after, the transfer jobs its status line counts (with whether shared
    // connections are on), the files being edited outside that the dock counts and whether this
    // computer is signed in (the palette's "Sign out": the sync status with the organisation's
    // policy, and the device's name the signed-in view shows) and the AI approvals waiting for the
    // operator; the Servers screen it opens reads the inventory (the servers and the identities
    // overview), the organisations' grants of its rows (the access overview) and the colleagues on
    // shared servers (presence).
    EXPECT_EQ(
        backend.calls,
        (std::vector<std::string>{
            "main:access_overview", "main:ai_control_pending_approvals", "main:app_lock_state",
            "main:external_edits_list", "main:identities_overview", "main:license_device",
            "main:policy_status", "main:servers_file_take", "main:servers_list",
            "main:servers_list", "main:settings_get", "main:ssh_auth_prompts_pending",
            "main:sync_status", "main:team_presence_list", "main:transfer_jobs_list",
            "main:transfer_multiplexing", "main:workspace_tabs_take"}));
}

TEST(ShellWindow, BridgeResolvesRepliesAndRejectsWithDomainErrors) {
    redaction::register_secret("hunter2-bridge-secret");
    Backend backend;
    backend.handle = [](const std::string& name, json args, Reply reply) {
        if (name == "echo") {
            reply.send(args);
        } else if (name == "fail") {
            reply.send(std::unexpected(DomainError::validation("host", "Host is required.")));
        } else if (name == "leak") {
            reply.send(json{{"text", "token hunter2-bridge-secret here"}});
        } else if (name == "raw-text") {
            reply.send_error("Command raw-text not found hunter2-bridge-secret");
        } else if (name == "raw-object") {
            reply.send_error(DomainError::remote("ssh failed").to_json());
        }
        // any other command drops its reply
    };
    AppOptions options;
    options.on_command = backend.handler();
    struct Case {
        std::string call;
        json expected;
    };
    // Each call settles to {ok: value} or {err: rejection}.
    const std::vector<Case> cases = {
        {"invoke('echo', {a: 1, s: 'x\"\\u00e9'})", {{"ok", {{"a", 1}, {"s", "x\"\xc3\xa9"}}}}},
        {"invoke('echo')", {{"ok", json::object()}}},
        {"invoke('fail', {})",
         {{"err",
           {{"code", "validation.invalid_value"},
            {"message", "Host is required."},
            {"context", {{"field", "host"}}}}}}},
        {"invoke('echo', 5)",
         {{"err", {{"code", "validation.invalid_value"}, {"context", {{"field", "args"}}}}}}},
        {"invoke('', {})",
         {{"err", {{"code", "validation.invalid_value"}, {"context", {{"field", "cmd"}}}}}}},
        {"invoke('dropped', {})", {{"err", {{"code", "internal.unexpected"}}}}},
    };
    run_shell(
        std::move(options), [](App& app) { ASSERT_TRUE(app.create_window(main_window())); },
        [&](App& app) {
            ASSERT_TRUE(wait_for_page(app, "main", "window.__klv"));
            for (const auto& c : cases) {
                json got = eval(app, "main",
                                "try { return {ok: await window.__klv." + c.call +
                                    "}; } catch (e) { return {err: e}; }");
                SCOPED_TRACE(c.call + " -> " + got.dump());
                if (c.expected.contains("ok")) {
                    EXPECT_EQ(got, c.expected);
                } else {
                    ASSERT_TRUE(got.contains("err"));
                    for (auto& [key, value] : c.expected["err"].items()) {
                        EXPECT_EQ(got["err"][key], value) << key;
                    }
                    // Every rejection is a whole DomainError object.
                    for (const char* key :
                         {"code", "context", "correlation_id", "message", "retryable"}) {
                        EXPECT_TRUE(got["err"].contains(key)) << key;
                    }
                }
            }
            // Errors sent as they stand keep their form (and are still redacted).
            auto rejection = [&](const std::string& name) {
                return eval(app, "main",
                            "try { await window.__klv.invoke('" + name +
                                "', {}); return null; } catch (e) { return e; }");
            };
            json text = rejection("raw-text");
            EXPECT_EQ(text, "Command raw-text not found " + std::string(redaction::kMask));
            json object = rejection("raw-object");
            EXPECT_EQ(object["code"], "remote.operation_failed");
            EXPECT_EQ(object["retryable"], true);
            json leaked = eval(app, "main", "return await window.__klv.invoke('leak', {});");
            EXPECT_EQ(leaked["text"].get<std::string>().find("hunter2-bridge-secret"),
                      std::string::npos);
            // The page cannot replace the bridge or reopen windows.
            EXPECT_EQ(eval(app, "main", R"JS(
                try { window.__klv = 1; } catch (e) {}
                window.open = () => 'replaced';
                return [typeof window.__klv.invoke, window.open('klv://app/index.html')];)JS"),
                      json::array({"function", nullptr}));
        });
}

TEST(ShellWindow, ReplyTextsReachThePageByteForByteInTheirMemberOrder) {
    redaction::register_secret("hunter2-order-secret");
    // Texts as the dispatcher writes them: members in the record's declared order, which is not
    // alphabetical, non-ASCII text unescaped.
    struct Case {
        const char* command;
        bool ok;
        std::string text;
        std::string page_gets;
    };
    const std::string mask(redaction::kMask);
    const std::vector<Case> cases = {
        {"plain", true, R"({"ready":true,"dependencies":[{"name":"ssh","found":false}],"é":"ü"})",
         R"({"ok":{"ready":true,"dependencies":[{"name":"ssh","found":false}],"é":"ü"}})"},
        {"secret", true, R"({"zeta":"token hunter2-order-secret","alpha":12345})",
         R"({"ok":{"zeta":"token )" + mask + R"(","alpha":12345}})"},
        {"escaped", true, R"({"zeta":"q\"hunter2-order-secret\n","alpha":null})",
         R"({"ok":{"zeta":"q\")" + mask + R"(\n","alpha":null}})"},
        // Lines of a file: escaped, no secret, passed on as they were written.
        {"lines", true, R"({"content":"one\ntwo\r\n\t\"three\"\\ \u001f é","n":2})",
         R"({"ok":{"content":"one\ntwo\r\n\t\"three\"\\ \u001f é","n":2}})"},
        // A secret spelt with an escape it does not need is found all the same.
        {"spelt", true, R"({"zeta":"a \u0068unter2-order-secret\n"})",
         R"({"ok":{"zeta":"a )" + mask + R"(\n"}})"},
        {"error", false, R"({"code":"app.locked","message":"locked","retryable":false})",
         R"({"error":{"code":"app.locked","message":"locked","retryable":false}})"},
        {"tabbed", true, R"({"zeta":"a hunter2\ttabbed-secret\n"})",
         R"({"ok":{"zeta":"a )" + mask + R"(\n"}})"},
    };
    Backend backend;
    backend.handle = [&](const std::string& name, json, Reply reply) {
        // Known from the last case on: a secret with a character that a JSON string escapes,
        // which never stands in the text as it is.
        if (name == "tabbed") redaction::register_secret("hunter2\ttabbed-secret");
        for (const auto& c : cases)
            if (name == c.command) reply.send_text(c.ok, c.text);
    };
    AppOptions options;
    options.on_command = backend.handler();
    run_shell(
        std::move(options), [](App& app) { ASSERT_TRUE(app.create_window(main_window())); },
        [&](App& app) {
            ASSERT_TRUE(wait_for_page(app, "main", "window.__klv"));
            for (const auto& c : cases) {
                SCOPED_TRACE(c.command);
                // The text the bridge hands the page, before the page parses it: the text of the
                // message promise's rejection, which carries no script value of the shell's.
                json raw = eval(app, "main",
                                std::string("return await window.webkit.messageHandlers.klv"
                                            ".postMessage(JSON.stringify({cmd: '") +
                                    c.command + "', args: {}})).catch((e) => e.message);");
                ASSERT_TRUE(raw.is_string()) << raw.dump();
                EXPECT_EQ(raw.get<std::string>(), c.page_gets);
            }
            // The page's own view keeps the order too.
            EXPECT_EQ(eval(app, "main", "return Object.keys(await window.__klv.invoke('plain'));"),
                      json::array({"ready", "dependencies", "é"}));
        });
}

// The script contexts of this process that have ended. WebKit keeps one for the values of the
// page's messages and of evaluations, and releases it once the page has been quiet for a while;
// its finalizer is counted by wrapping the class's own (installed once, on the event loop).
std::atomic<int> g_contexts_ended{0};
void (*g_context_finalize)(GObject*) = nullptr;

void count_context_ends() {
    auto* klass = G_OBJECT_CLASS(g_type_class_ref(JSC_TYPE_CONTEXT));
    if (g_context_finalize != nullptr) return;
    g_context_finalize = klass->finalize;
    klass->finalize = [](GObject* object) {
        g_contexts_ended.fetch_add(1);
        g_context_finalize(object);
    };
}

TEST(ShellWindow, AReplyAfterWebKitReleasedTheMessagesContextReachesThePageAndTheWindowLives) {
    // A command whose reply comes after the page has been quiet long enough for WebKit to let go
    // of the context the message came in: the reply must not own that context's last reference.
    std::promise<Reply> held;
    int ended_at_message = -1;
    AppOptions options;
    options.on_command = [&](std::string name, json args, std::string, Reply reply) {
        if (name == "late") {
            ended_at_message = g_contexts_ended.load();  // the message's context is alive here
            held.set_value(std::move(reply));
            return;
        }
        reply.send(std::move(args));
    };
    run_shell(
        std::move(options),
        [](App& app) {
            count_context_ends();
            ASSERT_TRUE(app.create_window(main_window()));
        },
        [&](App& app) {
            ASSERT_TRUE(wait_for_page(app, "main", "window.__klv"));
            ASSERT_EQ(eval(app, "main", R"JS(
                window.__late = null;
                window.__klv.invoke('late', {}).then(v => { window.__late = {ok: v}; },
                                                     e => { window.__late = {err: e}; });
                return true;)JS"),
                      json(true));
            auto future = held.get_future();
            ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            Reply reply = future.get();
            // No evaluation meanwhile: it would give WebKit's context new work.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (g_contexts_ended.load() == ended_at_message &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_GT(g_contexts_ended.load(), ended_at_message)
                << "WebKit kept the message's context";
            reply.send(json{{"answer", "late"}});
            ASSERT_TRUE(wait_for_page(app, "main", "window.__late !== null"));
            EXPECT_EQ(eval(app, "main", "return window.__late;"),
                      json({{"ok", {{"answer", "late"}}}}));
            // The window goes on answering, through its bridge and its evaluations.
            EXPECT_EQ(eval(app, "main", "return await window.__klv.invoke('echo', {n: 2});"),
                      json({{"n", 2}}));
        });
}

TEST(ShellWindow, EventsReachTheNamedWindowOrEveryWindow) {
    AppOptions options;
    options.on_command = [](std::string, json, std::string, Reply reply) {
        reply.send(json(nullptr));
    };
    run_shell(
        std::move(options),
        [](App& app) {
            ASSERT_TRUE(app.create_window(main_window()));
            WindowOptions other = main_window();
            other.label = "workspace-1";
            ASSERT_TRUE(app.create_window(other));
        },
        [&](App& app) {
            const std::string listen = R"JS(
                window.got = [];
                window.__klv.listen('servers-file://opened', (p, n) => window.got.push([n, p]));
                return true;)JS";
            for (const char* label : {"main", "workspace-1"}) {
                ASSERT_TRUE(wait_for_page(app, label, "window.__klv"));
                eval(app, label, listen);
            }
            ASSERT_TRUE(app.emit("servers-file://opened", R"({"n":1})", "main"));
            ASSERT_TRUE(app.emit("servers-file://opened", R"("to all")"));
            ASSERT_TRUE(app.emit("other-event", "3"));
            EXPECT_FALSE(app.emit("servers-file://opened", "1", "no-such-window"));
            ASSERT_TRUE(wait_for_page(app, "main", "window.got.length === 2"));
            ASSERT_TRUE(wait_for_page(app, "workspace-1", "window.got.length === 1"));
            EXPECT_EQ(
                eval(app, "main", "return window.got;"),
                json::parse(
                    R"([["servers-file://opened",{"n":1}],["servers-file://opened","to all"]])"));
            EXPECT_EQ(eval(app, "workspace-1", "return window.got;"),
                      json::parse(R"([["servers-file://opened","to all"]])"));
        });
}

// The page's events through the one path subsystems use: the payload's text reaches the page as
// it was written (records in field order, ordered JSON in insertion order, a written text as it
// is), redacted where a known secret stands, also behind an escape.
TEST(ShellWindow, EventsReachThePageByteForByteInTheirMemberOrder) {
    using dispatch::page_events::Payload;
    using event_fixture::Probe;
    redaction::register_secret("hunter2-event-secret");
    const std::string mask(redaction::kMask);
    struct Case {
        const char* what;
        Payload payload;
        std::string page_gets;  // JSON.stringify of what the listener got
    };
    const std::vector<Case> cases = {
        {"record", Probe{"é ü", 7, {"b", "a"}, std::nullopt},
         R"({"zeta":"é ü","alpha":7,"mid":["b","a"],"beta":null})"},
        {"secret", Probe{"token hunter2-event-secret", 1, {}, true},
         R"({"zeta":"token )" + mask + R"(","alpha":1,"mid":[],"beta":true})"},
        {"escaped", Probe{"q\"hunter2-event-secret\n", 2, {"\\"}, false},
         R"({"zeta":"q\")" + mask + R"(\n","alpha":2,"mid":["\\"],"beta":false})"},
        {"ordered", nlohmann::ordered_json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}},
         R"({"z":1,"a":{"y":true,"b":null}})"},
        {"written",
         Payload::written(R"( {"yes": 1, "no": [2.5, "hunter2-event-secret"]} )").value(),
         R"({"yes":1,"no":[2.5,")" + mask + R"("]})"},
        {"text", std::string("line\u2028end </script>"), "\"line\u2028end </script>\""},
        {"null", nullptr, "null"},
    };
    // What is not one JSON value never becomes a payload.
    for (const char* text : {"", "{\"a\":1} x", "1); alert(2", "{\"a\":1", "'x'"})
        EXPECT_FALSE(Payload::written(text)) << text;
    AppOptions options;
    options.on_command = [](std::string, json, std::string, Reply reply) {
        reply.send(json(nullptr));
    };
    run_shell(
        std::move(options), [](App& app) { ASSERT_TRUE(app.create_window(main_window())); },
        [&](App& app) {
            ASSERT_TRUE(wait_for_page(app, "main", "window.__klv"));
            eval(app, "main",
                 "window.got = []; window.__klv.listen('probe', (p) => "
                 "window.got.push(JSON.stringify(p))); return true;");
            dispatch::page_events::ScopedSink sink(test::page_sink(app));
            for (const auto& c : cases)
                ASSERT_TRUE(dispatch::page_events::emit("probe", c.payload)) << c.what;
            EXPECT_FALSE(dispatch::page_events::emit_to("no-such-window", "probe"));
            ASSERT_TRUE(wait_for_page(app, "main",
                                      "window.got.length === " + std::to_string(cases.size())));
            json got = eval(app, "main", "return window.got;");
            ASSERT_EQ(got.size(), cases.size());
            for (std::size_t i = 0; i < cases.size(); ++i)
                EXPECT_EQ(got[i].get<std::string>(), cases[i].page_gets) << cases[i].what;
        });
}

// FNV-1a over the bytes, the same in C++ and in the page.
std::uint32_t fnv1a(std::string_view bytes) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

TEST(ShellWindow, ChannelStreamsTenMebibytesIntactWithAcknowledgement) {
    std::string data(10u << 20, '\0');
    std::uint32_t x = 0x12345678;
    for (auto& c : data) {  // every byte value, zeros included
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    test::CommandThreads producers;
    App* app_ptr = nullptr;
    std::atomic<int> send_failures{0};
    AppOptions options;
    options.on_command = [&](std::string name, json, std::string label, Reply reply) {
        if (name != "stream") return reply.send(json(nullptr));  // the page's own start-up calls
        auto channel = app_ptr->open_channel(label);
        ASSERT_TRUE(channel);
        reply.send(json{{"channel", channel->id()}});
        producers.run([&, channel = *channel] mutable {
            // Uneven writes, so batches cut across them.
            std::size_t at = 0, step = 1;
            while (at < data.size()) {
                std::size_t n = std::min(data.size() - at, step);
                if (!channel.send(std::string_view(data).substr(at, n))) ++send_failures;
                at += n;
                step = step * 3 % 700001 + 1;
            }
            channel.close();
        });
    };
    run_shell(
        std::move(options),
        [&](App& app) {
            app_ptr = &app;
            ASSERT_TRUE(app.create_window(main_window()));
        },
        [&](App& app) {
            ASSERT_TRUE(wait_for_page(app, "main", "window.__klv"));
            json got = eval(app, "main", R"JS(
                const { channel } = await window.__klv.invoke('stream', {});
                return await new Promise((resolve, reject) => {
                  let h = 2166136261 >>> 0, length = 0, batches = 0;
                  window.__klv.channel(channel, (bytes) => {
                    batches++;
                    length += bytes.length;
                    for (let i = 0; i < bytes.length; i++) {
                      h ^= bytes[i];
                      h = Math.imul(h, 16777619) >>> 0;
                    }
                  }, (error) => error ? reject(String(error)) : resolve({ h, length, batches }));
                });)JS");
            EXPECT_EQ(got["length"], data.size());
            EXPECT_EQ(got["h"], fnv1a(data));
            EXPECT_GE(got["batches"].get<std::size_t>(), data.size() / Channel::batch_bytes());
            producers.join();
            EXPECT_EQ(send_failures, 0);
        });
}

// The page chooses the id and pulls before the backend opens it; frames of two senders arrive
// whole and in each sender's order; try_send fails at once on a full window, and an id in use
// is refused.
TEST(ShellWindow, ChannelUnderThePagesIdCarriesWholeFramesOfConcurrentSenders) {
    test::CommandThreads producers;
    App* app_ptr = nullptr;
    std::atomic<int> send_failures{0};
    std::string in_use_error;
    AppOptions options;
    options.on_command = [&](std::string name, json args, std::string label, Reply reply) {
        if (name != "stream") return reply.send(json(nullptr));  // the page's own start-up calls
        auto channel = app_ptr->open_channel(label, args["id"].get<std::string>());
        ASSERT_TRUE(channel) << channel.error().display();
        auto again = app_ptr->open_channel(label, channel->id());
        ASSERT_FALSE(again);
        ASSERT_NE(again.error().find("errno"), nullptr);
        EXPECT_EQ(again.error().find("errno")->code, EEXIST);
        reply.send(json(true));
        producers.run([&, channel = *channel] mutable {
            std::vector<std::jthread> senders;
            for (int t = 0; t < 2; ++t) {
                senders.emplace_back([&, t] {
                    for (int n = 0; n < 300; ++n) {
                        json message{{"t", t}, {"n", n}, {"pad", std::string(n * 97 % 5000, 'p')}};
                        if (!channel.send_frame(1, message.dump())) ++send_failures;
                    }
                });
            }
            senders.clear();
            if (!channel.send_frame(0, std::string("\0\1\2", 3))) ++send_failures;
            channel.close();
        });
    };
    run_shell(
        std::move(options),
        [&](App& app) {
            app_ptr = &app;
            ASSERT_TRUE(app.create_window(main_window()));
        },
        [&](App& app) {
            ASSERT_TRUE(wait_for_page(app, "main", "window.__klv"));
            json got = eval(app, "main", R"JS(
                const id = crypto.randomUUID();
                const done = new Promise((resolve, reject) => {
                  let buffer = new Uint8Array(0), frames = 0, last = [-1, -1], bad = 0, binary = [];
                  window.__klv.channel(id, (bytes) => {
                    const joined = new Uint8Array(buffer.length + bytes.length);
                    joined.set(buffer); joined.set(bytes, buffer.length); buffer = joined;
                    while (buffer.length >= 5) {
                      const n = ((buffer[1] << 24) >>> 0) + (buffer[2] << 16) + (buffer[3] << 8) + buffer[4];
                      if (buffer.length < 5 + n) break;
                      const kind = buffer[0], body = buffer.slice(5, 5 + n);
                      buffer = buffer.slice(5 + n);
                      frames++;
                      if (kind === 0) { binary = Array.from(body); continue; }
                      try {
                        const m = JSON.parse(new TextDecoder().decode(body));
                        if (m.n !== last[m.t] + 1) bad++;
                        last[m.t] = m.n;
                      } catch (e) { bad++; }
                    }
                  }, (error) => error ? reject(String(error))
                                      : resolve({ frames, bad, binary, left: buffer.length }));
                });
                // Pulled first: the command opens the channel afterwards.
                await window.__klv.invoke('stream', { id });
                return await done;)JS");
            EXPECT_EQ(got["frames"], 601);
            EXPECT_EQ(got["bad"], 0);
            EXPECT_EQ(got["left"], 0);
            EXPECT_EQ(got["binary"], json::array({0, 1, 2}));
            producers.join();
            EXPECT_EQ(send_failures, 0);

            // Nobody pulls this one: the first frame fills the window, the next fails at once.
            auto idle = app.open_channel("main", "idle-1");
            ASSERT_TRUE(idle);
            EXPECT_TRUE(idle->try_send(std::string(Channel::window_bytes(), 'x')));
            EXPECT_FALSE(idle->try_send_frame(1, "{}"));
            EXPECT_FALSE(idle->try_send("y"));
            idle->close();
            EXPECT_FALSE(app.open_channel("main", "bad id"));
            EXPECT_FALSE(app.open_channel("main", std::string(65, 'a')));
        });
}

// A pull for an id that never opens ends with "not found" once its wait is over; an id of the
// wrong form is refused at once.
TEST(ShellWindow, APullForAChannelThatNeverOpensEndsAfterItsWait) {
    AppOptions options;
    options.on_command = [](std::string, json, std::string, Reply reply) {
        reply.send(json(nullptr));
    };
    run_shell(
        std::move(options), [&](App& app) { ASSERT_TRUE(app.create_window(main_window())); },
        [&](App& app) {
            ASSERT_TRUE(wait_for_page(app, "main", "window.__klv"));
            json got = eval(app, "main", R"JS(
                const end = (id) => new Promise((resolve) =>
                  window.__klv.channel(id, () => {}, (error) => resolve(String(error))));
                const [never, malformed] = await Promise.all([end("never-opened"), end("bad_id")]);
                return { never, malformed };)JS");
            EXPECT_EQ(got["never"], "Error: channel never-opened: HTTP 404");
            EXPECT_EQ(got["malformed"], "Error: channel bad_id: HTTP 404");
        });
}

TEST(ShellFrames, KindThenBigEndianLengthThenBody) {
    EXPECT_EQ(frame(1, "{}"), std::string("\x01\x00\x00\x00\x02{}", 7));
    const std::string body(0x010203, 'b');
    const std::string framed = frame(0, body);
    EXPECT_EQ(framed.substr(0, 5), std::string("\x00\x00\x01\x02\x03", 5));
    EXPECT_EQ(framed.size(), 5 + body.size());
}

TEST(ShellWindow, ChannelSendFailsOnceThePageOrTheWindowCloses) {
    test::CommandThreads producers;
    App* app_ptr = nullptr;
    std::mutex mutex;
    std::map<std::string, std::string> outcome;  // label -> how the producer ended
    AppOptions options;
    options.on_command = [&](std::string name, json, std::string label, Reply reply) {
        if (name != "stream") return reply.send(json(nullptr));  // the page's own start-up calls
        auto channel = app_ptr->open_channel(label);
        ASSERT_TRUE(channel);
        reply.send(json{{"channel", channel->id()}});
        producers.run([&, label, channel = *channel] mutable {
            std::string chunk(256u << 10, 'x');
            for (int i = 0; i < 100000; ++i) {
                if (auto sent = channel.send(chunk); !sent) {
                    std::lock_guard lock(mutex);
                    outcome[label] = sent.error().display();
                    return;
                }
            }
            std::lock_guard lock(mutex);
            outcome[label] = "never stopped";
        });
    };
    run_shell(
        std::move(options),
        [&](App& app) {
            app_ptr = &app;
            ASSERT_TRUE(app.create_window(main_window()));
            WindowOptions other = main_window();
            other.label = "workspace-2";
            ASSERT_TRUE(app.create_window(other));
            other.label = "workspace-3";
            ASSERT_TRUE(app.create_window(other));
        },
        [&](App& app) {
            const std::string start = R"JS(
                const { channel } = await window.__klv.invoke('stream', {});
                window.received = 0;
                window.handle = window.__klv.channel(channel, (b) => { window.received += b.length; });
                return true;)JS";
            for (const char* label : {"main", "workspace-2", "workspace-3"}) {
                ASSERT_TRUE(wait_for_page(app, label, "window.__klv"));
                eval(app, label, start);
                ASSERT_TRUE(wait_for_page(app, label, "window.received > 0"));
            }
            // The page closes its end; the window goes; the page is replaced by a reload.
            eval(app, "main", "await window.handle.close(); return true;");
            ASSERT_TRUE(app.destroy("workspace-2"));
            eval(app, "workspace-3", "setTimeout(() => location.reload(), 0); return true;");
            producers.join();
            std::lock_guard lock(mutex);
            EXPECT_NE(outcome["main"].find("closed"), std::string::npos) << outcome["main"];
            EXPECT_NE(outcome["workspace-2"].find("closed"), std::string::npos)
                << outcome["workspace-2"];
            EXPECT_NE(outcome["workspace-3"].find("closed"), std::string::npos)
                << outcome["workspace-3"];
        });
}

// The file dialogs the page asks for outside the command table. Under automation no dialog can be
// answered, so a save goes to the test's folder under the proposed name's last part; every other
// message shape is refused.
TEST(ShellWindow, FileDialogMessagesUnderAutomation) {
    test::TempDir saved;
    test::ScopedEnv env;
    env.set(kAutomationSaveDirEnv, saved.path().string());
    AppOptions options;
    options.automation = true;
    options.extra_assets["blank.html"] = "<!doctype html><title>blank</title>";
    struct Case {
        const char* name;
        std::string call;  // an expression giving a promise
        json want;         // the resolved value, or {"error": the rejection's message}
    };
    const std::string refused =
        "A file dialog needs a kind (open or save), a title and a name as text.";
    const std::string post = "window.webkit.messageHandlers.klv.postMessage";
    const std::vector<Case> cases = {
        {"a save with filters",
         "__klv.saveFile({title: 'Export', suggestedName: 'audit.csv', filters: [{name: 'CSV', "
         "patterns: ['*.csv']}]})",
         (saved.path() / "audit.csv").string()},
        {"a proposed name with folders",
         "__klv.saveFile({title: 'x', suggestedName: '../../etc/passwd'})",
         (saved.path() / "passwd").string()},
        {"no proposed name", "__klv.saveFile({title: 'x'})", nullptr},
        {"an open", "__klv.openFile({title: 'Open', suggestedName: 'a.json'})", nullptr},
        {"another kind",
         post +
             "(JSON.stringify({dialog: 'delete', title: 'x'})).catch((e) => JSON.parse(e.message))",
         json{{"error", refused}}},
        {"a title that is no text",
         post + "(JSON.stringify({dialog: 'save', title: 5})).catch((e) => JSON.parse(e.message))",
         json{{"error", refused}}},
        {"filters that are no list",
         post + "(JSON.stringify({dialog: 'save', title: 't', filters: {name: "
                "'x'}})).catch((e) => JSON.parse(e.message))",
         json{{"error", refused}}},
        {"a pattern that is no text",
         post + "(JSON.stringify({dialog: 'save', title: 't', filters: [{name: 'x', patterns: "
                "[1]}]})).catch((e) => JSON.parse(e.message))",
         json{{"error", refused}}},
    };
    run_shell(
        std::move(options),
        [](App& app) { ASSERT_TRUE(app.create_window(main_window("blank.html"))); },
        [&](App& app) {
            ASSERT_TRUE(wait_for_page(app, "main", "window.__klv"));
            for (const auto& c : cases) {
                // The raw messages answer with the envelope as the text of their rejection; the
                // bridge calls resolve with the value or reject with the error.
                json got = eval(app, "main",
                                "try { const r = await " + c.call +
                                    "; return r && r.error ? {error: r.error.message} : "
                                    "(r && typeof r === 'object' && 'ok' in r ? r.ok : r); } catch "
                                    "(e) { return {error: "
                                    "e.message}; }");
                EXPECT_EQ(got, c.want) << c.name;
            }
        });
    // Nothing was written: the page only learns a path.
    EXPECT_TRUE(std::filesystem::is_empty(saved.path()));
}

TEST(ShellWindow, ForeignNavigationIsRefusedAndHandedToTheOpener) {
    std::mutex mutex;
    std::vector<std::string> opened;
    AppOptions options;
    options.opener = [&](const std::string& uri) {
        std::lock_guard lock(mutex);
        opened.push_back(uri);
    };
    struct Case {
        std::string script;
        std::string handed;
    };
    const std::vector<Case> cases = {
        {"location.href = 'https://example.org/a';", "https://example.org/a"},
        {"const a = document.createElement('a'); a.href = 'https://example.org/b'; a.target = "
         "'_blank';"
         "document.body.appendChild(a); a.click();",
         "https://example.org/b"},
        {"location.href = 'klv://elsewhere/index.html';", "klv://elsewhere/index.html"},
        {"location.href = 'klv://app@evil/index.html';", "klv://app@evil/index.html"},
    };
    run_shell(
        std::move(options), [](App& app) { ASSERT_TRUE(app.create_window(main_window())); },
        [&](App& app) {
            ASSERT_TRUE(wait_for_page(app, "main", "window.__klv"));
            eval(app, "main", "window.marker = 42; return true;");
            for (std::size_t i = 0; i < cases.size(); ++i) {
                SCOPED_TRACE(cases[i].script);
                eval(app, "main", cases[i].script + " return true;");
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (std::chrono::steady_clock::now() < deadline) {
                    {
                        std::lock_guard lock(mutex);
                        if (opened.size() > i) break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                std::lock_guard lock(mutex);
                ASSERT_EQ(opened.size(), i + 1);
                EXPECT_EQ(opened[i], cases[i].handed);
            }
            // The page itself never left: same document, same origin.
            EXPECT_EQ(eval(app, "main", "return [window.marker, location.href];"),
                      json::array({42, "klv://app/index.html"}));
        });
}

TEST(ShellWindow, WindowOperationsAndEvents) {
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<bool> keep_open{true};
    AppOptions options;
    options.on_window_event = [&](WindowEvent& event) {
        std::lock_guard lock(mutex);
        if (event.kind == WindowEventKind::CloseRequested) {
            events.push_back("close-requested:" + event.label);
            event.cancel_close = keep_open;
        } else if (event.kind == WindowEventKind::Destroyed) {
            events.push_back("destroyed:" + event.label);
        }
    };
    run_shell(
        std::move(options),
        [](App& app) {
            WindowOptions o = main_window();
            o.hidden = true;
            ASSERT_TRUE(app.create_window(o));
            EXPECT_FALSE(app.create_window(o)) << "a second window with the same label";
        },
        [&](App& app) {
            EXPECT_FALSE(app.is_visible("main"));
            ASSERT_TRUE(app.show("main"));
            EXPECT_TRUE(app.is_visible("main"));
            ASSERT_TRUE(app.set_bounds("main", {40, 30, 1100, 700}));
            Bounds b{};
            for (int i = 0; i < 100; ++i) {
                b = app.bounds("main").value_or(Bounds{});
                if (b == Bounds{40, 30, 1100, 700}) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_EQ(b, (Bounds{40, 30, 1100, 700}));
            // The minimum size holds.
            ASSERT_TRUE(app.set_bounds("main", {0, 0, 300, 200}));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            auto small = app.bounds("main");
            ASSERT_TRUE(small);
            EXPECT_GE(small->width, 1000);
            EXPECT_GE(small->height, 640);
            auto monitors = app.monitors();
            ASSERT_EQ(monitors.size(), 1u);
            EXPECT_EQ(monitors[0].geometry, (Bounds{0, 0, 1400, 900}));
            ASSERT_TRUE(app.hide("main"));
            EXPECT_FALSE(app.is_visible("main"));
            EXPECT_FALSE(app.show("no-such-window"));

            ASSERT_TRUE(app.close("main"));  // cancelled by the handler
            EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
            keep_open = false;
            ASSERT_TRUE(app.close("main"));
            for (int i = 0; i < 100 && !app.window_labels().empty(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_TRUE(app.window_labels().empty());
        });
    EXPECT_EQ(events, (std::vector<std::string>{"close-requested:main", "close-requested:main",
                                                "destroyed:main"}));
}

// A page's window.close() (a detached window whose last tab has moved away) asks as the close
// button does: the handler may keep the window, and otherwise it goes. No automation is needed.
TEST(ShellWindow, APagesOwnCloseIsTheUsersClose) {
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<bool> keep_open{true};
    AppOptions options;
    options.on_window_event = [&](WindowEvent& event) {
        std::lock_guard lock(mutex);
        if (event.kind == WindowEventKind::CloseRequested) {
            events.push_back("close-requested:" + event.label);
            event.cancel_close = keep_open;
        } else if (event.kind == WindowEventKind::Destroyed) {
            events.push_back("destroyed:" + event.label);
        }
    };
    auto requested = [&] {
        std::lock_guard lock(mutex);
        return std::count(events.begin(), events.end(), "close-requested:detached-one");
    };
    run_shell(
        std::move(options),
        [](App& app) {
            ASSERT_TRUE(app.create_window(main_window()));
            WindowOptions detached = main_window();
            detached.label = "detached-one";
            ASSERT_TRUE(app.create_window(detached));
        },
        [&](App& app) {
            ASSERT_TRUE(wait_for_page(app, "detached-one", "window.__klv"));
            eval(app, "detached-one", "setTimeout(() => window.close(), 0); return true;");
            for (int i = 0; i < 500 && requested() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(requested(), 1) << "the page's close did not reach the handler";
            EXPECT_EQ(app.window_labels().size(), 2u) << "a kept window went";
            keep_open = false;
            eval(app, "detached-one", "setTimeout(() => window.close(), 0); return true;");
            for (int i = 0; i < 500 && app.window_labels().size() > 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
            ASSERT_TRUE(app.destroy("main"));
        });
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"close-requested:detached-one",
                                                "close-requested:detached-one",
                                                "destroyed:detached-one", "destroyed:main"}));
}

}  // namespace
}  // namespace klv::shell
