// Serial and telnet consoles through the real dispatcher: a socat PTY pair as the serial line
// (its far end plays the device, killing socat pulls the cable) and BusyBox telnetd running a
// real shell, with the recording registry, the audit log and the history of the terminal world.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "recording/registry.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/fake_programs.hpp"
#include "support/fake_sysfs.hpp"
#include "support/scoped_log.hpp"
#include "terminal/commands/stream.hpp"
#include "terminal/consoles/serial_port.hpp"
#include "terminal/consoles/socat_pair.hpp"
#include "terminal/engine/pty.hpp"
#include "terminal_world.hpp"

namespace klv::test {
namespace {

using json = nlohmann::json;

// The exit message exactly as the channel carried it.
std::optional<std::string> exit_frame(const MemoryChannel& page) {
    for (const auto& [kind, body] : page.frames())
        if (kind == dispatch::FrameKind::json && body.find("\"exit\"") != std::string::npos)
            return body;
    return std::nullopt;
}

// BusyBox telnetd on a free loopback port serving a real shell, in a process group of its own.
class BusyBoxTelnetd {
  public:
    BusyBoxTelnetd() : port_(free_port()) {
        pid_ = spawn_in_group({"/usr/bin/busybox", "telnetd", "-F", "-p", std::to_string(port_),
                               "-b", "127.0.0.1", "-l", "/bin/sh"},
                              {});
        listening_ = pid_ > 0 && eventually([this] { return accepts(); }, 20000ms);
    }
    ~BusyBoxTelnetd() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    BusyBoxTelnetd(const BusyBoxTelnetd&) = delete;
    BusyBoxTelnetd& operator=(const BusyBoxTelnetd&) = delete;

    bool listening() const { return listening_; }
    std::uint16_t port() const { return port_; }

  private:
    bool accepts() const {
        pty::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    std::uint16_t port_;
    int pid_ = -1;
    bool listening_ = false;
};

namespace fs = std::filesystem;

class ConsoleCommands : public TerminalCommands {
  protected:
    // A profile of this machine with the given protocols and console options.
    void add_console_server(const std::string& id, const json& protocols, const json& console,
                            const std::string& host = "127.0.0.1") {
        add_server(id, sshd.port());
        auto db = state->db.lock();
        auto st = db->prepare(
            "UPDATE servers SET protocols_json = ?2, console_options_json = ?3, host = ?4, "
            "environment = 'staging' WHERE id = ?1");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, std::string_view(id)));
        const std::string listed = protocols.dump();
        const std::string options = console.dump();
        ASSERT_TRUE(st->bind(2, std::string_view(listed)));
        ASSERT_TRUE(st->bind(3, std::string_view(options)));
        ASSERT_TRUE(st->bind(4, std::string_view(host)));
        ASSERT_TRUE(st->run());
    }
    static json serial_options(const std::string& port, json extra = json::object()) {
        json serial = {{"port", port}, {"baud_rate", 115200}};
        serial.update(extra);
        return {{"serial", serial}};
    }
    // Nothing is left of a refused opening: no session, sink or recording entry, and the page
    // saw only its channel's end.
    void expect_nothing_left(const std::string& session, const std::string& channel) {
        EXPECT_FALSE(pty->is_running(session));
        EXPECT_FALSE(recordings->is_attached(session));
        EXPECT_FALSE(commands::pty::find_sink(session));
        auto page = channels.get(channel);
        ASSERT_TRUE(page);
        EXPECT_TRUE(page->closed());
        EXPECT_TRUE(page->frames().empty());
    }

    const std::string base = "/dev/ttyKLV" + std::to_string(::getpid());
};

TEST_F(ConsoleCommands, ASerialLineCarriesBothWaysUntilTheCableIsPulled) {
    SocatPair pair(base + "a", base + "b");
    ASSERT_TRUE(pair.ready());
    add_console_server("line", {"ssh", "serial"}, serial_options(pair.near().string()));
    auto far = open_far(pair);
    ASSERT_TRUE(far);

    auto opened = call("pty_spawn_serial", spawn_args("ser-1", "c1", "line"));
    ASSERT_TRUE(opened.ok) << opened.value;
    EXPECT_TRUE(opened.value.is_null());
    auto page = channels.get("c1");
    ASSERT_TRUE(page);
    // The recording knows the console and its server; the console has no screen entry.
    auto entry = recordings->entry("ser-1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->meta.kind, "serial");
    EXPECT_EQ(entry->meta.server_id, "line");
    EXPECT_EQ(entry->meta.server_name, "loopback line");
    EXPECT_EQ(entry->meta.environment, "staging");
    EXPECT_FALSE(terminal::screen::get("ser-1"));

    ASSERT_EQ(::write(far.get(), "login: ", 7), 7);
    ASSERT_TRUE(wait_shown(*page, "login: "));
    // A stored login prompt is never answered: only what is typed reaches the device.
    ASSERT_TRUE(type("ser-1", "abc\r").ok);
    EXPECT_EQ(read_far(far.get(), 4), "abc\r");
    ASSERT_TRUE(
        call("pty_resize", {{"sessionId", "ser-1"}, {"cols", 100}, {"rows", 30}, {"seq", 1}}).ok);
    auto row = session_row("ser-1");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["protocol"], "serial");

    // The port is held: a second console on it is refused with the in-use hint.
    auto second = call("pty_spawn_serial", spawn_args("ser-2", "c2", "line"));
    ASSERT_FALSE(second.ok);
    EXPECT_EQ(second.value["code"], "remote.operation_failed");
    EXPECT_EQ(second.value["message"],
              "could not open serial port " + pair.near().string() +
                  ": it was not found or is in use by another program; check the cable and "
                  "close other terminal programs (Unable to acquire exclusive lock on serial "
                  "port)");
    expect_nothing_left("ser-2", "c2");

    // Closing releases the port at once; the end is a plain exit message.
    ASSERT_TRUE(call("pty_close", {{"sessionId", "ser-1"}}).ok);
    ASSERT_TRUE(page->wait_frames([](const auto&, bool closed) { return closed; }, 20s));
    auto ended = exit_frame(*page);
    if (ended) {
        EXPECT_EQ(ended->find("error"), std::string::npos) << *ended;
    }

    auto again = call("pty_spawn_serial", spawn_args("ser-3", "c3", "line"));
    ASSERT_TRUE(again.ok) << again.value;
    auto third = channels.get("c3");
    ASSERT_TRUE(third);
    ASSERT_EQ(::write(far.get(), "again", 5), 5);
    ASSERT_TRUE(wait_shown(*third, "again"));

    // The pulled cable ends the console with why.
    far = pty::UniqueFd();
    pair.stop();
    ASSERT_TRUE(wait_exit(*third));
    EXPECT_EQ(exit_frame(*third), R"({"exit":null,"error":"the serial device was disconnected"})");
    EXPECT_TRUE(wait_row_status("ser-3", "closed"));
    EXPECT_TRUE(eventually([&] { return !recordings->is_attached("ser-3"); }, 20000ms));

    // The two openings merge into one entry of the audit log.
    auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (AuditRow{"terminal.open", "ok", "serial", 2}));
    EXPECT_EQ(rows[1], (AuditRow{"terminal.open", "failed", "serial · remote.operation_failed"}));
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(asked.begin(), asked.end(), "protocols.serial terminal"), asked.end());
}

// The page may reopen a console as soon as it hears of the end: by then every descriptor of the
// device is closed, so the lock never refuses it.
TEST_F(ConsoleCommands, AClosedSerialConsoleCanBeReopenedAtOnce) {
    SocatPair pair(base + "a", base + "b");
    ASSERT_TRUE(pair.ready());
    add_console_server("line", {"ssh", "serial"}, serial_options(pair.near().string()));
    auto far = open_far(pair);
    ASSERT_TRUE(far);
    for (int round = 0; round < 25; ++round) {
        const std::string session = "ser-" + std::to_string(round);
        const std::string channel = "c" + std::to_string(round);
        auto opened = call("pty_spawn_serial", spawn_args(session, channel, "line"));
        ASSERT_TRUE(opened.ok) << "round " << round << ": " << opened.value;
        auto page = channels.get(channel);
        ASSERT_TRUE(page);
        // Typing keeps the input thread busy up to the close.
        ASSERT_TRUE(type(session, "x").ok);
        ASSERT_TRUE(call("pty_close", {{"sessionId", session}}).ok);
        ASSERT_TRUE(page->wait_frames([](const auto&, bool closed) { return closed; }, 20s));
    }
}

TEST_F(ConsoleCommands, ATelnetConsoleRunsAShellAndEndsCleanly) {
    BusyBoxTelnetd daemon;
    ASSERT_TRUE(daemon.listening());
    add_console_server("gear", {"telnet"}, {{"telnet_port", daemon.port()}});

    auto opened = call("pty_spawn_telnet", spawn_args("tel-1", "t1", "gear"));
    ASSERT_TRUE(opened.ok) << opened.value;
    auto page = channels.get("t1");
    ASSERT_TRUE(page);
    EXPECT_EQ(recordings->entry("tel-1")->meta.kind, "telnet");
    // The server asks for the window size before it starts the shell, so once the shell's prompt
    // is shown the size is on its way ahead of anything typed; typed earlier, a loaded machine can
    // put the line before the size and the shell would see no size yet.
    ASSERT_TRUE(wait_shown(*page, ::geteuid() == 0 ? "# " : "$ "));
    ASSERT_TRUE(type("tel-1", "echo size-$(stty size)-$((6*7))\r").ok);
    ASSERT_TRUE(wait_shown(*page, "size-24 80-42"));
    ASSERT_TRUE(
        call("pty_resize", {{"sessionId", "tel-1"}, {"cols", 132}, {"rows", 43}, {"seq", 1}}).ok);
    ASSERT_TRUE(type("tel-1", "echo size-$(stty size)-$((6*7))\r").ok);
    ASSERT_TRUE(wait_shown(*page, "size-43 132-42"));

    // A second opening under the live id is refused and the first goes on.
    auto twice = call("pty_spawn_telnet", spawn_args("tel-1", "t2", "gear"));
    ASSERT_FALSE(twice.ok);
    EXPECT_EQ(twice.value["message"], "terminal session id is already active");
    ASSERT_TRUE(type("tel-1", "echo still-$((6*7))\r").ok);
    ASSERT_TRUE(wait_shown(*page, "still-42"));
    auto row = session_row("tel-1");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["protocol"], "telnet");

    // The shell's end closes the connection: a clean end keeps its plain exit message.
    ASSERT_TRUE(type("tel-1", "exit\r").ok);
    ASSERT_TRUE(wait_exit(*page));
    EXPECT_EQ(exit_frame(*page), R"({"exit":0})");
    EXPECT_TRUE(wait_row_status("tel-1", "closed"));
}

// The stored password is masked in what the line shows and never typed into it, even at a
// password prompt.
TEST_F(ConsoleCommands, AStoredPasswordIsMaskedAndNeverTyped) {
    SocatPair pair(base + "a", base + "b");
    ASSERT_TRUE(pair.ready());
    add_console_server("line", {"serial"}, serial_options(pair.near().string()));
    {
        auto db = state->db.lock();
        auto st = db->prepare("UPDATE servers SET auth_type = 'password' WHERE id = 'line'");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->run());
    }
    vault::platform::ScopedMemoryKeyring keyring;
    const std::string password = "Sw0rdf1sh-serial";
    ASSERT_TRUE(vault::platform::set_secret("server::line", password));
    auto far = open_far(pair);
    ASSERT_TRUE(far);

    auto opened = call("pty_spawn_serial", spawn_args("ser-1", "c1", "line"));
    ASSERT_TRUE(opened.ok) << opened.value;
    auto page = channels.get("c1");
    const std::string said = "login: root\r\nPassword: \r\necho " + password + " done\r\n";
    ASSERT_EQ(::write(far.get(), said.data(), said.size()), static_cast<ssize_t>(said.size()));
    ASSERT_TRUE(wait_shown(*page, " done"));
    const auto text = shown(page->frames());
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    EXPECT_NE(text.find("echo " + std::string(redaction::kMask) + " done"), std::string::npos)
        << text;
    // The first bytes the device receives are the ones typed.
    ASSERT_TRUE(type("ser-1", "k").ok);
    EXPECT_EQ(read_far(far.get(), 1), "k");
}

// A password that an outside secret manager keeps is not masked in what the line shows: opening
// the console never asks the manager, and the keyring's copy under the server's name (which the
// masking of a stored password would use) is not taken in its place.
TEST_F(ConsoleCommands, AnOutsideManagersPasswordIsNeitherFetchedNorMasked) {
    SocatPair pair(base + "a", base + "b");
    ASSERT_TRUE(pair.ready());
    add_console_server("line", {"serial"}, serial_options(pair.near().string()));
    const std::string password = "Sw0rdf1sh-outside";
    {
        auto db = state->db.lock();
        auto st = db->prepare(
            "UPDATE servers SET auth_type = 'password', ssh_options_json = ?1 WHERE id = 'line'");
        ASSERT_TRUE(st);
        const std::string options =
            R"({"external_password":{"manager":"1password","reference":"op://Ops/line/password"}})";
        ASSERT_TRUE(st->bind(1, std::string_view(options)));
        ASSERT_TRUE(st->run());
    }
    FakePrograms fakes;
    fakes.add("op", {.out = password + "\n"});
    ScopedEnv env;
    env.set("PATH", fakes.path_value());
    vault::platform::ScopedMemoryKeyring keyring;
    ASSERT_TRUE(vault::platform::set_secret("server::line", password));
    auto far = open_far(pair);
    ASSERT_TRUE(far);

    auto opened = call("pty_spawn_serial", spawn_args("ser-1", "c1", "line"));
    ASSERT_TRUE(opened.ok) << opened.value;
    auto page = channels.get("c1");
    ASSERT_TRUE(page);
    const std::string said = "Password: \r\necho " + password + " done\r\n";
    ASSERT_EQ(::write(far.get(), said.data(), said.size()), static_cast<ssize_t>(said.size()));
    ASSERT_TRUE(wait_shown(*page, " done"));
    const auto text = shown(page->frames());
    EXPECT_NE(text.find("echo " + password + " done"), std::string::npos) << text;
    EXPECT_EQ(text.find(redaction::kMask), std::string::npos) << text;
    EXPECT_TRUE(fakes.calls("op").empty());
    // Nothing was typed into the line by itself.
    ASSERT_TRUE(type("ser-1", "k").ok);
    EXPECT_EQ(read_far(far.get(), 1), "k");
}

// The engine runs a session under the id that the console commands did not start: the
// reservation fails after the recording entry and the sink were made, and both go again, so the
// id opens once the engine's session is gone.
TEST_F(ConsoleCommands, AFailedReservationLeavesNothingBehind) {
    BusyBoxTelnetd daemon;
    ASSERT_TRUE(daemon.listening());
    add_console_server("gear", {"telnet"}, {{"telnet_port", daemon.port()}});
    SpawnSpec held;
    held.program = "/bin/sleep";
    held.args = {"60"};
    ASSERT_TRUE(pty->spawn_command("held", held, PtyOutput{[](PtyEvent) {}, nullptr}));

    auto refused = call("pty_spawn_telnet", spawn_args("held", "t1", "gear"));
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "remote.operation_failed");
    EXPECT_EQ(refused.value["message"], "PTY session id is already active");
    EXPECT_FALSE(recordings->is_attached("held"));
    EXPECT_FALSE(commands::pty::find_sink("held"));
    EXPECT_TRUE(pty->is_running("held"));

    pty->close("held");
    auto opened = call("pty_spawn_telnet", spawn_args("held", "t2", "gear"));
    ASSERT_TRUE(opened.ok) << opened.value;
    auto page = channels.get("t2");
    ASSERT_TRUE(type("held", "echo back-$((6*7))\r").ok);
    ASSERT_TRUE(wait_shown(*page, "back-42"));
}

TEST_F(ConsoleCommands, EveryRefusedConsoleIsExplainedAndAudited) {
    SocatPair pair(base + "a", base + "b");
    ASSERT_TRUE(pair.ready());
    const std::string near = pair.near().string();
    const auto closed_port = free_port();
    const std::string bad_rate_text = [] {
        models::SerialSettings settings;
        settings.port = "/dev/ttyS0";
        settings.baud_rate = 0;
        return settings.validate().value_or("(valid)");
    }();

    struct Case {
        const char* what;
        std::string command;
        // The case's own profile (none: an unknown server), so that the audit log keeps every
        // attempt apart.
        std::optional<json> protocols;
        json console;
        std::string host;
        bool routed;
        std::string session;
        std::string code;
        std::string field;
        std::string message;  // empty: only its beginning, `prefix`, is fixed
        std::string prefix;
        std::string audit;
    };
    const json serial = {"serial"};
    const json telnet = {"telnet"};
    const std::string local = "127.0.0.1";
    const std::vector<Case> cases = {
        {"bad session id", "pty_spawn_serial", serial, serial_options(near), local, false, "a\nb",
         "validation.invalid_value", "sessionId", std::string(commands::pty::kSessionIdMessage), "",
         "serial · validation.invalid_value (sessionId)"},
        {"a 129-byte session id", "pty_spawn_telnet", telnet, json::object(), local, false,
         std::string(129, 'x'), "validation.invalid_value", "sessionId",
         std::string(commands::pty::kSessionIdMessage), "",
         "telnet · validation.invalid_value (sessionId)"},
        {"unknown server", "pty_spawn_serial", std::nullopt, json::object(), local, false, "s",
         "internal.unexpected", "", "An unexpected internal error occurred.", "",
         "serial · internal.unexpected"},
        {"serial not in the profile", "pty_spawn_serial", json{"ssh", "telnet"},
         serial_options(near), local, false, "s", "validation.invalid_value", "server",
         "The serial console is not enabled for this server profile; enable it in the profile "
         "first",
         "", "serial · validation.invalid_value (server)"},
        {"telnet not in the profile", "pty_spawn_telnet", json{"ssh", "serial"}, json::object(),
         local, false, "s", "validation.invalid_value", "server",
         "Telnet is not enabled for this server profile; enable it in the profile first", "",
         "telnet · validation.invalid_value (server)"},
        {"no serial port set", "pty_spawn_serial", serial, json::object(), local, false, "s",
         "validation.invalid_value", "serial",
         "no serial port is set for this server profile; choose one in the profile", "",
         "serial · validation.invalid_value (serial)"},
        {"settings that do not validate", "pty_spawn_serial", serial,
         serial_options(near, {{"baud_rate", 0}}), local, false, "s", "remote.operation_failed", "",
         bad_rate_text, "", "serial · remote.operation_failed"},
        {"7E1 on a PTY, which keeps 8N1", "pty_spawn_serial", serial,
         serial_options(near, {{"data_bits", 7}, {"parity", "even"}}), local, false, "s",
         "remote.operation_failed", "",
         "could not open serial port " + near +
             ": the port does not support these line settings (Settings did not apply correctly)",
         "", "serial · remote.operation_failed"},
        {"not a serial device", "pty_spawn_serial", serial, serial_options("/dev/null"), local,
         false, "s", "remote.operation_failed", "",
         "could not open serial port /dev/null: the port does not support these line settings "
         "(not a serial device)",
         "", "serial · remote.operation_failed"},
        {"a bastion route", "pty_spawn_telnet", telnet, json::object(), local, true, "s",
         "validation.invalid_value", "server", std::string(commands::pty::kTelnetRouteMessage), "",
         "telnet · validation.invalid_value (server)"},
        {"a name that does not resolve", "pty_spawn_telnet", telnet, json::object(),
         "klv-no-such-host.invalid", false, "s", "remote.operation_failed", "",
         "could not resolve klv-no-such-host.invalid", "", "telnet · remote.operation_failed"},
        {"nothing listens",
         "pty_spawn_telnet",
         telnet,
         {{"telnet_port", closed_port}},
         local,
         false,
         "s",
         "remote.operation_failed",
         "",
         "",
         fmt::format("could not connect to 127.0.0.1:{} over Telnet: ", closed_port),
         "telnet · remote.operation_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string index = std::to_string(&c - cases.data());
        const std::string server = c.protocols ? "case-" + index : "no-such-server";
        if (c.protocols) add_console_server(server, *c.protocols, c.console, c.host);
        if (c.routed) {
            auto db = state->db.lock();
            auto st = db->prepare(
                "INSERT INTO server_route_hops (server_id, position, hop_server_id, updated_at) "
                "VALUES (?1, 0, 'srv', 'x')");
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->bind(1, std::string_view(server)));
            ASSERT_TRUE(st->run());
        }
        const std::string channel = "chan-" + index;
        auto refused = call(c.command, spawn_args(c.session, channel, server));
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.value["code"], c.code);
        if (!c.field.empty()) {
            EXPECT_EQ(refused.value["context"]["field"], c.field);
        }
        const auto message = refused.value["message"].get<std::string>();
        if (c.message.empty()) {
            EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        expect_nothing_left(c.session, channel);
        auto rows = audit_rows(*state);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back(), (AuditRow{"terminal.open", "failed", c.audit}));
    }
    EXPECT_EQ(audit_rows(*state).size(), cases.size());
    EXPECT_FALSE(session_row("s"));
    // None of the refusals kept the port.
    models::SerialSettings settings;
    settings.port = near;
    EXPECT_TRUE(serial_port::open(settings));
}

// The reply text as the page receives it.
std::string reply_text(const dispatch::CallHandler& gate, const std::string& name) {
    Sent sent;
    EXPECT_TRUE(gate(make_call(name, json::object(), sent)));
    auto outcome = sent.wait(30s);
    EXPECT_TRUE(outcome);
    return outcome ? outcome->json : std::string();
}

TEST_F(ConsoleCommands, ThePortListIsSortedByNameAndNumber) {
    FakeSysfs sys;
    sys.device("pci0000:00/0000:00:14.0", "bus/pci");
    const auto usb = sys.device("pci0000:00/0000:00:14.0/usb1/1-1", "bus/usb");
    write_file(usb / "idVendor", "0403\n");
    write_file(usb / "idProduct", "6001\n");
    write_file(usb / "manufacturer", "   \n");
    write_file(usb / "product", "FT232R <b>UART</b>\n");
    write_file(usb / "serial", "A10K7QZ\n");
    sys.tty("ttyUSB0", sys.device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", "bus/usb"));
    const auto acm = sys.device("pci0000:00/0000:00:14.0/usb1/1-2", "bus/usb");
    write_file(acm / "idVendor", "2341\n");
    write_file(acm / "idProduct", "0043\n");
    sys.tty("ttyACM0", sys.device("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "bus/usb"));
    sys.tty("ttyS10", sys.device("pci0000:00/0000:00:16.3", "bus/pci"));
    const auto platform = sys.device("platform/serial8250", "bus/platform");
    write_file(sys.tty("ttyS2", platform) / "type", "4\n");
    write_file(sys.tty("ttyS0", platform) / "type", "0\n");
    sys.tty("tty1", std::nullopt);

    EXPECT_EQ(reply_text(gate, "serial_ports_list"),
              R"([{"name":"/dev/ttyACM0","kind":"usb","product":null,"manufacturer":null,)"
              R"("serial_number":null,"vid":9025,"pid":67},)"
              R"({"name":"/dev/ttyS2","kind":"unknown","product":null,"manufacturer":null,)"
              R"("serial_number":null,"vid":null,"pid":null},)"
              R"({"name":"/dev/ttyS10","kind":"pci","product":null,"manufacturer":null,)"
              R"("serial_number":null,"vid":null,"pid":null},)"
              R"({"name":"/dev/ttyUSB0","kind":"usb","product":"FT232R <b>UART</b>",)"
              R"("manufacturer":null,"serial_number":"A10K7QZ","vid":1027,"pid":24577}])");
}

TEST_F(ConsoleCommands, ThePortListOfAMachineWithoutTtysIsEmptyAndAnUnreadableOneFails) {
    FakeSysfs sys;
    EXPECT_EQ(reply_text(gate, "serial_ports_list"), "[]");
    fs::create_directories(sys.root() / "class");
    write_file(sys.root() / "class/tty", "");
    ScopedLog log;
    auto failed = call("serial_ports_list", json::object());
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.value["code"], "internal.unexpected");
    EXPECT_EQ(failed.value["message"], "An unexpected internal error occurred.");
    EXPECT_EQ(log.count("could not list serial ports: could not read " +
                        (sys.root() / "class/tty").string() + ": Not a directory"),
              1u)
        << log.text();
}

TEST_F(ConsoleCommands, WhileLockedNoConsoleCommandRuns) {
    set_locked(*state, true);
    const std::vector<std::pair<std::string, json>> calls = {
        {"pty_spawn_serial", spawn_args("s", "c1", "srv")},
        {"pty_spawn_telnet", spawn_args("s", "c2", "srv")},
        {"serial_ports_list", json::object()},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        auto refused = call(name, args);
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.value["code"], "app.locked");
    }
    set_locked(*state, false);
    EXPECT_TRUE(audit_rows(*state).empty());
}

}  // namespace
}  // namespace klv::test
