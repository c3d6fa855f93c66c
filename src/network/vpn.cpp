#include "network/vpn.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/utf8.hpp"
#include "os/process_group.hpp"
#include "os/run_captured.hpp"
#include "os/shell.hpp"

namespace klv::vpn {
namespace {

using namespace std::chrono_literals;

std::string path_text(const std::filesystem::path& p) {
    return utf8::to_lossy(p.native());
}

bool is_white(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_white(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_white(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string os_error_text(const Error& error) {
    const auto& chain = error.chain();
    return chain.size() > 1 ? chain.back().message : error.message();
}

}  // namespace

std::vector<std::string> interface_names() {
    std::vector<std::string> names;
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return names;
    for (auto* i = list; i->if_index != 0 && i->if_name != nullptr; ++i)
        names.emplace_back(i->if_name);
    ::if_freenameindex(list);
    return names;
}

std::vector<std::string> up_argv(std::string_view profile, const std::string& wg_quick) {
    std::vector<std::string> argv;
    if (auto sudo = platform::find_in_path("sudo")) {
        argv.push_back(path_text(*sudo));
        argv.emplace_back("-n");
    }
    argv.push_back(wg_quick);
    argv.emplace_back("up");
    argv.emplace_back(profile);
    return argv;
}

std::string shown(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        const std::string text = utf8::to_lossy(a);
        if (text.find(' ') != std::string::npos)
            out += "\"" + text + "\"";
        else
            out += text;
    }
    return out;
}

std::string first_lines(std::string_view text) {
    std::string out;
    int taken = 0;
    std::size_t pos = 0;
    while (pos <= text.size() && taken < 3) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view line = trim_ascii(text.substr(pos, nl - pos));
        if (!line.empty()) {
            if (taken > 0) out += ' ';
            out.append(line);
            ++taken;
        }
        pos = nl + 1;
    }
    if (out.empty()) return "no error output";
    // Characters, not bytes: cut at the 400th scalar value.
    std::size_t i = 0;
    std::size_t count = 0;
    while (i < out.size() && count < 400) {
        std::size_t len = 0;
        (void)utf8::decode_at(out, i, len);
        i += len;
        ++count;
    }
    if (i < out.size()) {
        out.resize(i);
        out += "…";
    }
    return out;
}

VpnStatus status(std::string_view profile) {
    VpnStatus st;
    st.profile = std::string(profile);
    const auto client = platform::find_in_path("wg-quick");
    const auto names = interface_names();
    const bool up = std::find(names.begin(), names.end(), profile) != names.end();
    st.state = up ? "up" : "down";
    if (client) {
        st.client = path_text(*client);
        if (!up) st.up_command = shown(up_argv(profile, *st.client));
    }
    return st;
}

Result<RunOutput> run(const std::vector<std::string>& argv, std::chrono::seconds limit,
                      clock::Clock& clock) {
    if (argv.empty()) return fail("no command to run");
    const std::string name = path_text(std::filesystem::path(argv.front()).filename());
    process_group::CaptureOptions options;
    // Each output is kept to its cap and read on past it, so that a program printing more never
    // blocks on a full pipe; after the program ends, its outputs get 2 s to close.
    options.out_limit = options.err_limit = kReadCap;
    options.limit = limit;
    options.after_exit = 2s;
    options.clock = &clock;
    auto ran = process_group::run_captured(argv, options);
    if (!ran) return fail(fmt::format("could not run {}: {}", name, os_error_text(ran.error())));
    if (ran->wait_error)
        return fail(
            fmt::format("could not wait for {}: {}", name, os_error_text(*ran->wait_error)));
    if (ran->end == process_group::Captured::End::timed_out)
        return fail(fmt::format("{} did not finish within {} seconds", name, limit.count()));
    RunOutput result;
    result.stdout_text = utf8::to_lossy(ran->out);
    result.stderr_text = utf8::to_lossy(ran->err);
    result.success = ran->status && ran->status->term_signal == 0 && ran->status->exit_code == 0;
    return result;
}

Result<void> bring_up(std::string_view profile, clock::Clock& clock) {
    if (status(profile).state == "up") return {};
    const auto client = platform::find_in_path("wg-quick");
    if (!client) return fail(std::string(kNoClientMessage));
    const auto argv = up_argv(profile, path_text(*client));
    auto ran = run(argv, kUpLimit, clock);
    if (!ran) return std::unexpected(ran.error());
    if (ran->success) {
        const auto ended = clock.now();
        for (;;) {
            if (status(profile).state == "up") return {};
            if (clock.now() - ended >= 3s) break;
            clock.sleep_for(250ms);
        }
        return fail(fmt::format(
            "the WireGuard client finished, but no network interface for {} is up", profile));
    }
    std::string by_hand = shown(argv);
    for (std::size_t at = by_hand.find("sudo -n "); at != std::string::npos;
         at = by_hand.find("sudo -n ", at + 5))
        by_hand.replace(at, 8, "sudo ");
    return fail(fmt::format(
        "the WireGuard client could not bring {} up: {}. If it needs administrator rights, run "
        "`{}` in a terminal yourself or use the WireGuard app.",
        profile, first_lines(ran->stderr_text), by_hand));
}

Result<std::string> tailscale_status_json(clock::Clock& clock) {
    const auto tailscale = platform::find_in_path("tailscale");
    if (!tailscale)
        return fail(
            "the tailscale command was not found: install Tailscale, sign in, and try again");
    auto ran = run({path_text(*tailscale), "status", "--json"}, kTailscaleLimit, clock);
    if (!ran) return std::unexpected(ran.error());
    if (!ran->success)
        return fail(fmt::format("tailscale status failed: {}", first_lines(ran->stderr_text)));
    if (ran->stdout_text.size() > kStatusLimit)
        return fail("tailscale status printed more than 4 MiB");
    return std::move(ran->stdout_text);
}

}  // namespace klv::vpn
