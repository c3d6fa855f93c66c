// The serial-port layer against socat PTY pairs (the far end plays the device) and a fake sysfs
// tree laid out as the kernel lays out its tty class.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/fake_sysfs.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "terminal/consoles/line_speed.hpp"
#include "terminal/consoles/serial_port.hpp"
#include "terminal/consoles/socat_pair.hpp"
#include "terminal/engine/engine_fixture.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using test::open_far;
using test::read_far;
using namespace std::chrono_literals;
using serial_port::ErrorKind;

constexpr std::string_view kNotFoundHint =
    "it was not found or is in use by another program; check the cable and close other terminal "
    "programs";

models::SerialSettings settings_for(const fs::path& port) {
    models::SerialSettings settings;
    settings.port = port.string();
    return settings;
}

// The thread `tid` of this process sleeps in the kernel (here: in poll, waiting for the port).
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

pid_t this_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

TEST(SerialPortOpen, RefusesWhatIsNoSerialDevice) {
    test::TempDir dir;
    test::write_file(dir / "file", "not a port\n");
    const pty::UniqueFd file_fd(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file_fd);
    const std::string fd_path = "/dev/fd/" + std::to_string(file_fd.get());
    fs::create_symlink(dir / "file", dir / "link-to-file");

    struct Case {
        std::string name;
        std::string path;
        ErrorKind kind;
        std::string text;
        std::string_view hint;
    };
    const std::vector<Case> cases = {
        {"regular file", (dir / "file").string(), ErrorKind::invalid_input, "not a serial device",
         "the port does not support these line settings"},
        {"link to a regular file", (dir / "link-to-file").string(), ErrorKind::invalid_input,
         "not a serial device", "the port does not support these line settings"},
        {"descriptor link to a regular file", fd_path, ErrorKind::invalid_input,
         "not a serial device", "the port does not support these line settings"},
        {"character device that is no terminal", "/dev/null", ErrorKind::invalid_input,
         "not a serial device", "the port does not support these line settings"},
        {"missing path", (dir / "ttyUSB9").string(), ErrorKind::not_found,
         "No such file or directory", kNotFoundHint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = serial_port::open(settings_for(c.path));
        ASSERT_FALSE(opened);
        EXPECT_EQ(serial_port::error_kind(opened.error()), c.kind);
        EXPECT_EQ(opened.error().display(), c.text);
        EXPECT_EQ(serial_console::open_error(c.path, opened.error()).display(),
                  "could not open serial port " + c.path + ": " + std::string(c.hint) + " (" +
                      c.text + ")");
    }
}

TEST(SerialPortOpen, OpenErrorHintFollowsTheKind) {
    struct Case {
        std::string name;
        Error error;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"in use",
         serial_port::layer_error(ErrorKind::no_device,
                                  "Unable to acquire exclusive lock on serial port")
             .error(),
         "could not open serial port /dev/ttyUSB0: " + std::string(kNotFoundHint) +
             " (Unable to acquire exclusive lock on serial port)"},
        {"not found", Error("No such file or directory", "errno", ENOENT),
         "could not open serial port /dev/ttyUSB0: " + std::string(kNotFoundHint) +
             " (No such file or directory)"},
        {"permission denied", Error("Permission denied", "errno", EACCES),
         "could not open serial port /dev/ttyUSB0: permission denied; add your account to the "
         "group that owns the port (usually dialout or uucp) and sign in again (Permission "
         "denied)"},
        {"settings refused",
         serial_port::layer_error(ErrorKind::invalid_input, "Settings did not apply correctly")
             .error(),
         "could not open serial port /dev/ttyUSB0: the port does not support these line settings "
         "(Settings did not apply correctly)"},
        {"anything else", Error::from_errno("could not lock the serial port", EIO),
         "could not open serial port /dev/ttyUSB0: check the cable and the port settings (could "
         "not lock the serial port: Input/output error)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serial_console::open_error("/dev/ttyUSB0", c.error).display(), c.expected);
    }
}

TEST(SerialPortOpen, LineSettingsAreReadBack) {
    struct Case {
        std::string name;
        std::uint32_t rate;
        std::uint8_t data_bits;
        models::SerialParity parity;
        std::uint8_t stop_bits;
        models::SerialFlowControl flow;
        bool applies;  // a PTY keeps 8 bits without parity whatever it is told
    };
    using P = models::SerialParity;
    using F = models::SerialFlowControl;
    const std::vector<Case> cases = {
        {"115200 8N1", 115200, 8, P::none, 1, F::none, true},
        {"250000 8N2 with XON/XOFF", 250000, 8, P::none, 2, F::software, true},
        {"9600 8N1 with RTS/CTS", 9600, 8, P::none, 1, F::hardware, true},
        {"115200 7E1", 115200, 7, P::even, 1, F::none, false},
        {"115200 8O1", 115200, 8, P::odd, 1, F::none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SocatPair pair;
        ASSERT_TRUE(pair.ready());
        auto settings = settings_for(pair.near());
        settings.baud_rate = c.rate;
        settings.data_bits = c.data_bits;
        settings.parity = c.parity;
        settings.stop_bits = c.stop_bits;
        settings.flow_control = c.flow;
        auto opened = serial_port::open(settings);
        if (!c.applies) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(serial_port::error_kind(opened.error()), ErrorKind::invalid_input);
            EXPECT_EQ(opened.error().display(), "Settings did not apply correctly");
            continue;
        }
        ASSERT_TRUE(opened) << opened.error().display();
        const auto flags = ::fcntl(opened->get(), F_GETFL);
        EXPECT_TRUE(flags & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC);
        // What another program reading the port sees: the rate in both directions, raw mode.
        EXPECT_EQ(test::line_speeds(pair.near().string()),
                  (std::pair<std::uint32_t, std::uint32_t>{c.rate, c.rate}));
        const auto shown = test::run_process({"/usr/bin/stty", "-a", "-F", pair.near().string()});
        ASSERT_EQ(shown.exit_code, 0) << shown.err;
        EXPECT_NE(shown.out.find(" -icanon"), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find(" -echo "), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find(c.stop_bits == 2 ? " cstopb" : " -cstopb"), std::string::npos);
        EXPECT_NE(shown.out.find(c.flow == F::hardware ? " crtscts" : " -crtscts"),
                  std::string::npos);
        EXPECT_NE(shown.out.find(c.flow == F::software ? " ixon" : " -ixon"), std::string::npos);
    }
}

TEST(SerialPortOpen, OnlyOneHolderAtATime) {
    test::SocatPair pair;
    ASSERT_TRUE(pair.ready());
    const auto settings = settings_for(pair.near());
    auto first = serial_port::open(settings);
    ASSERT_TRUE(first) << first.error().display();

    const auto refused = [&] {
        auto second = serial_port::open(settings);
        if (second) return false;
        EXPECT_EQ(serial_port::error_kind(second.error()), ErrorKind::no_device);
        EXPECT_EQ(second.error().display(), "Unable to acquire exclusive lock on serial port");
        EXPECT_TRUE(serial_console::open_error(settings.port, second.error())
                        .display()
                        .starts_with("could not open serial port " + settings.port + ": " +
                                     std::string(kNotFoundHint)));
        return true;
    };
    EXPECT_TRUE(refused());

    // The writer's copy keeps the port held after the reader is gone.
    auto line = serial_port::line(std::move(*first));
    ASSERT_TRUE(line);
    line->reader.reset();
    EXPECT_TRUE(refused());
    line->writer.reset();
    auto again = serial_port::open(settings);
    EXPECT_TRUE(again) << again.error().display();
}

class SerialLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pair_.ready());
        auto port = serial_port::open(settings_for(pair_.near()));
        ASSERT_TRUE(port) << port.error().display();
        auto line = serial_port::line(std::move(*port));
        ASSERT_TRUE(line) << line.error().display();
        line_ = std::move(*line);
        far_ = open_far(pair_);
        ASSERT_TRUE(far_);
    }

    test::SocatPair pair_;
    SerialLine line_;
    pty::UniqueFd far_;
};

TEST_F(SerialLineTest, CarriesEveryByteValueBothWays) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));

    ASSERT_TRUE(line_.writer->write_all(all));
    EXPECT_EQ(read_far(far_.get(), all.size()), all);

    ASSERT_EQ(::write(far_.get(), all.data(), all.size()), 256);
    std::string got;
    while (got.size() < all.size()) {
        char buffer[512];
        auto n = line_.reader->read(buffer);
        ASSERT_TRUE(n) << n.error().display();
        ASSERT_GT(*n, 0u);
        got.append(buffer, *n);
    }
    EXPECT_EQ(got, all);
    EXPECT_TRUE(line_.control->resize(80, 24));
}

TEST_F(SerialLineTest, CloseWakesABlockedReadAndWrite) {
    std::atomic<pid_t> reader_tid{0};
    auto read = std::async(std::launch::async, [&] {
        reader_tid = this_thread_id();
        char buffer[64];
        return line_.reader->read(buffer);
    });
    // The far end never reads, so 64 MiB cannot all fit into the PTYs and socat.
    std::atomic<pid_t> writer_tid{0};
    auto write = std::async(std::launch::async, [&] {
        writer_tid = this_thread_id();
        return line_.writer->write_all(std::string(64u << 20, 'x'));
    });
    ASSERT_TRUE(test::eventually(
        [&] {
            return reader_tid != 0 && writer_tid != 0 && sleeping(reader_tid) &&
                   sleeping(writer_tid);
        },
        20s, 5ms));
    EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(write.wait_for(0s), std::future_status::timeout);

    line_.control->shutdown();
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
    const auto read_result = read.get();
    ASSERT_TRUE(read_result) << read_result.error().display();
    EXPECT_EQ(*read_result, 0u);
    const auto write_result = write.get();
    ASSERT_FALSE(write_result);
    EXPECT_EQ(write_result.error().display(), "broken pipe");

    // Closed stays closed, even with bytes waiting on the line.
    ASSERT_EQ(::write(far_.get(), "late", 4), 4);
    char buffer[16];
    EXPECT_EQ(line_.reader->read(buffer).value_or(99), 0u);
    const auto later = line_.writer->write_all("a");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().display(), "broken pipe");
    EXPECT_FALSE(line_.writer->write_all(""));
}

TEST_F(SerialLineTest, PulledCableEndsTheReadWithDisconnect) {
    std::atomic<pid_t> reader_tid{0};
    auto read = std::async(std::launch::async, [&] {
        reader_tid = this_thread_id();
        char buffer[64];
        return line_.reader->read(buffer);
    });
    ASSERT_TRUE(
        test::eventually([&] { return reader_tid != 0 && sleeping(reader_tid); }, 20s, 5ms));
    far_ = pty::UniqueFd();
    pair_.stop();
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    const auto result = read.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "the serial device was disconnected");
}

// The line as the engine runs it: output to the sink, input to the device; closing the session
// releases the port, and a pulled cable ends the session as a failed read.
TEST(SerialSession, RunsOnTheEngineAndReleasesThePort) {
    // Named as a port under /dev would be, which the profile's name check asks for.
    const std::string base = "/dev/ttyKLV" + std::to_string(::getpid());
    test::SocatPair pair(base + "a", base + "b");
    ASSERT_TRUE(pair.ready());
    const auto settings = settings_for(pair.near());
    PtyManager engine;
    const auto start = [&](const std::string& id) {
        auto capture = std::make_shared<test::Capture>();
        auto port = serial_port::open(settings);
        EXPECT_TRUE(port) << port.error().display();
        if (!port) return capture;
        auto line = serial_port::line(std::move(*port));
        EXPECT_TRUE(line);
        SessionParts parts;
        parts.reader = std::move(line->reader);
        parts.writer = std::move(line->writer);
        parts.backend = std::shared_ptr<StreamControl>(std::move(line->control));
        const auto generation = engine.next_generation();
        auto reservation = engine.reserve(id, generation);
        EXPECT_TRUE(reservation);
        auto started = engine.run_session(id, generation, std::move(*reservation), std::move(parts),
                                          test::output_to(capture));
        EXPECT_TRUE(started) << started.error().display();
        return capture;
    };

    auto far = open_far(pair);
    ASSERT_TRUE(far);
    auto first = start("serial-1");
    ASSERT_EQ(::write(far.get(), "login: ", 7), 7);
    ASSERT_TRUE(first->wait_for_text("login: "));
    ASSERT_TRUE(engine.write("serial-1", "abc\r"));
    EXPECT_EQ(read_far(far.get(), 4), "abc\r");
    ASSERT_TRUE(engine.resize("serial-1", 100, 30));

    engine.close("serial-1");
    ASSERT_TRUE(first->wait_for_exit());
    ASSERT_TRUE(test::eventually([&] { return serial_port::open(settings).has_value(); }, 20s));

    auto second = start("serial-2");
    ASSERT_EQ(::write(far.get(), "again", 5), 5);
    ASSERT_TRUE(second->wait_for_text("again"));
    far = pty::UniqueFd();
    pair.stop();
    ASSERT_TRUE(second->wait_for_exit());
    EXPECT_FALSE(fs::exists(fs::symlink_status(base + "a")));
    std::lock_guard lock(second->mutex);
    EXPECT_EQ(*second->exit, std::nullopt);
    EXPECT_EQ(second->on_exit_calls, 1);
}

using test::FakeSysfs;

std::string describe(const serial_port::PortInfo& port) {
    const auto text = [](const std::optional<std::string>& value) {
        return value ? "\"" + *value + "\"" : std::string("null");
    };
    const auto id = [](const std::optional<std::uint16_t>& value) {
        return value ? std::to_string(*value) : std::string("null");
    };
    return port.name + " " + std::string(serial_port::kind_name(port.kind)) +
           " product=" + text(port.product) + " manufacturer=" + text(port.manufacturer) +
           " serial=" + text(port.serial_number) + " vid=" + id(port.vid) + " pid=" + id(port.pid);
}

TEST(SerialPortList, ReadsKindsAndUsbDetailsFromSysfs) {
    FakeSysfs sys;
    sys.device("pci0000:00/0000:00:14.0", "bus/pci");
    // An FTDI adapter: the tty hangs below the usb-serial port, below the interface, below the
    // USB device that has the ids and texts.
    const auto ftdi = sys.device("pci0000:00/0000:00:14.0/usb1/1-1", "bus/usb");
    sys.attribute(ftdi, "idVendor", "0403\n");
    sys.attribute(ftdi, "idProduct", "6001\n");
    sys.attribute(ftdi, "manufacturer", "   \n");
    sys.attribute(ftdi, "product", "  FT232R USB UART \n");
    sys.attribute(ftdi, "serial", "A10K7QZ\n");
    sys.device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", "bus/usb");
    const auto usb_serial =
        sys.device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0", "bus/usb-serial");
    sys.tty("ttyUSB0", usb_serial);
    // A CDC ACM board: the tty hangs straight below the interface; no texts but the maker.
    const auto acm = sys.device("pci0000:00/0000:00:14.0/usb1/1-2", "bus/usb");
    sys.attribute(acm, "idVendor", "2341\n");
    sys.attribute(acm, "idProduct", "0043\n");
    sys.attribute(acm, "manufacturer", "Arduino <b>(www.arduino.cc)</b>\n");
    sys.tty("ttyACM0", sys.device("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "bus/usb"));
    // A PCI serial card.
    sys.tty("ttyS4", sys.device("pci0000:00/0000:00:16.3", "bus/pci"));
    // The platform's 8250 ports: one present, one a placeholder.
    const auto platform = sys.device("platform/serial8250", "bus/platform");
    sys.attribute(sys.tty("ttyS1", platform), "type", "4\n");
    sys.attribute(sys.tty("ttyS0", platform), "type", "0\n");
    // Bluetooth RFCOMM below its adapter.
    sys.tty("rfcomm0", sys.device("pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/bluetooth/hci0",
                                  "class/bluetooth"));
    // A virtual console has no device.
    sys.tty("tty1", std::nullopt);

    auto ports = serial_port::list_ports();
    ASSERT_TRUE(ports) << ports.error().display();
    std::vector<std::string> seen;
    for (const auto& port : *ports)
        seen.push_back(describe(port));
    std::sort(seen.begin(), seen.end());
    const std::vector<std::string> expected = {
        "/dev/rfcomm0 bluetooth product=null manufacturer=null serial=null vid=null pid=null",
        "/dev/ttyACM0 usb product=null manufacturer=\"Arduino <b>(www.arduino.cc)</b>\" "
        "serial=null vid=9025 pid=67",
        "/dev/ttyS1 unknown product=null manufacturer=null serial=null vid=null pid=null",
        "/dev/ttyS4 pci product=null manufacturer=null serial=null vid=null pid=null",
        "/dev/ttyUSB0 usb product=\"FT232R USB UART\" manufacturer=null serial=\"A10K7QZ\" "
        "vid=1027 pid=24577",
    };
    EXPECT_EQ(seen, expected);
}

TEST(SerialPortList, MissingClassIsEmptyAndUnreadableFails) {
    FakeSysfs sys;
    auto none = serial_port::list_ports();
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_TRUE(none->empty());

    fs::create_directories(sys.root() / "class");
    test::write_file(sys.root() / "class/tty", "");
    auto broken = serial_port::list_ports();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().display(),
              "could not read " + (sys.root() / "class/tty").string() + ": Not a directory");
}

}  // namespace
}  // namespace klv
