#include "inventory/commands/tailscale_status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "models/text_rules.hpp"
#include "os/process_group.hpp"
#include "os/shell.hpp"
#include "ssh/capture.hpp"

namespace klv::vpn {

namespace {

constexpr std::size_t kExcerptLines = 3;
constexpr std::size_t kExcerptChars = 400;

std::string os_text(const Error& e) {
    if (const auto* link = e.find("errno")) return link->message;
    return e.display();
}

}  // namespace

std::string first_lines(std::string_view raw) {
    const std::string text = utf8::to_lossy(raw);
    std::string joined;
    std::size_t taken = 0;
    std::size_t start = 0;
    while (start <= text.size() && taken < kExcerptLines) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line =
            models::text::trim(std::string_view(text).substr(start, end - start));
        if (!line.empty()) {
            if (!joined.empty()) joined += ' ';
            joined += line;
            ++taken;
        }
        start = end + 1;
    }
    if (joined.empty()) return "no error output";
    // Cut at a character boundary after 400 characters (not bytes).
    std::size_t chars = 0;
    for (std::size_t i = 0; i < joined.size();) {
        if (chars == kExcerptChars) return joined.substr(0, i) + "\u2026";
        std::size_t length = 1;
        (void)utf8::decode_at(joined, i, length);
        i += length;
        ++chars;
    }
    return joined;
}

std::expected<std::string, std::string> tailscale_status_json() {
    auto message = [](std::string text) { return std::unexpected(std::move(text)); };
    const auto program = platform::find_in_path("tailscale");
    if (!program)
        return message(
            "the tailscale command was not found: install Tailscale, sign in, and try again");

    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0)
        return message(fmt::format("could not run tailscale: {}", std::strerror(errno)));
    ssh_manager::Fd input(null_in);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return message(fmt::format("could not run tailscale: {}", std::strerror(errno)));
    ssh_manager::Fd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0)
        return message(fmt::format("could not run tailscale: {}", std::strerror(errno)));
    ssh_manager::Fd err_r(err[0]), err_w(err[1]);

    process_group::SpawnOptions options;
    options.stdin_fd = input.get();
    options.stdout_fd = out_w.get();
    options.stderr_fd = err_w.get();
    auto child = process_group::spawn({program->string(), "status", "--json"}, options);
    if (!child) return message(fmt::format("could not run tailscale: {}", os_text(child.error())));
    // Only the child keeps the write ends, so the readers see the end of each stream.
    input.reset();
    out_w.reset();
    err_w.reset();

    ssh_manager::PipedChild piped{std::move(*child), ssh_manager::Fd(), std::move(out_r),
                                  std::move(err_r)};
    auto run = ssh_manager::run_child_bounded(std::move(piped), std::nullopt,
                                              std::chrono::milliseconds(kTailscaleLimit), nullptr);
    if (!run) return message(fmt::format("could not run tailscale: {}", os_text(run.error())));
    if (run->note == ssh_manager::StopNote::timed_out)
        return message(
            fmt::format("tailscale did not finish within {} seconds", kTailscaleLimit.count()));
    if (run->status.exit_code != 0 || run->status.term_signal != 0)
        return message("tailscale status failed: " + first_lines(run->err.bytes));
    if (run->out.cut) return message("tailscale status printed more than 4 MiB");
    return std::move(run->out.bytes);
}

}  // namespace klv::vpn
