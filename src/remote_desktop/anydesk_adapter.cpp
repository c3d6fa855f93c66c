#include "remote_desktop/anydesk_adapter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "os/shell.hpp"
#include "remote_desktop/vnc_adapter.hpp"
#include "store/settings/checks.hpp"

namespace klv::anydesk_adapter {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kBlank = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string system_text(const Error& error) {
    if (const auto* link = error.find("errno")) return link->message;
    return error.display();
}

}  // namespace

ClientStatus detect(const std::optional<std::string>& custom_path) {
    ClientStatus status;
    status.method = "cli";
    const std::string_view custom = custom_path ? trimmed(*custom_path) : std::string_view();
    if (!custom.empty()) {
        status.custom_path = true;
        status.path = std::string(custom);
        if (auto problem = custom_path_problem(custom)) {
            status.problem = std::string(problem->message);
            status.problem_code = std::string(problem->code);
        } else if (regular_file(fs::path(custom))) {
            status.installed = true;
        } else {
            status.problem = std::string(kCustomPathMissingMessage);
            status.problem_code = std::string(kCustomPathMissingCode);
        }
        return status;
    }
    std::vector<fs::path> candidates;
    if (auto found = platform::find_in_path("anydesk")) candidates.push_back(*found);
    for (const char* fixed : {"/usr/bin/anydesk", "/usr/local/bin/anydesk", "/opt/anydesk/anydesk"})
        candidates.emplace_back(fixed);
    for (const auto& candidate : candidates) {
        if (!regular_file(candidate)) continue;
        status.installed = true;
        status.path = utf8::to_lossy(candidate.native());
        return status;
    }
    status.problem = std::string(kNotInstalledMessage);
    status.problem_code = std::string(kNotInstalledCode);
    return status;
}

std::expected<Watch, std::string> observe(process_group::Child& child, clock::Clock& clock) {
    const auto started = clock.now();
    while (true) {
        auto ended = child.try_wait();
        if (!ended)
            return std::unexpected("could not watch the AnyDesk process: " +
                                   system_text(ended.error()));
        if (*ended) {
            const auto& status = **ended;
            if (status.term_signal == 0 && status.exit_code == 0) return Watch::handed_off;
            const std::string how = status.term_signal == 0
                                        ? fmt::format("status {}", status.exit_code)
                                        : std::string("terminated by a signal");
            return std::unexpected(fmt::format(
                "AnyDesk exited immediately ({}); check the ID or alias and the AnyDesk "
                "installation",
                how));
        }
        if (clock.now() - started >= kWatchPeriod) return Watch::running;
        clock.sleep_for(kWatchPoll);
    }
}

std::expected<LaunchOutcome, std::string> launch(std::string_view target, bool file_transfer,
                                                 bool fullscreen,
                                                 const std::optional<std::string>& custom_path,
                                                 clock::Clock& clock) {
    if (auto refused = validate_target(target)) return std::unexpected(std::move(*refused));
    const ClientStatus status = detect(custom_path);
    if (!status.installed || !status.path)
        return std::unexpected(status.problem.value_or(std::string(kNotInstalledMessage)));
    const std::string& program = *status.path;

    std::vector<std::string> argv{program, std::string(target)};
    if (file_transfer) argv.emplace_back("--file-transfer");
    if (fullscreen) argv.emplace_back("--fullscreen");

    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        return std::unexpected(fmt::format("could not start AnyDesk ({}): {}", program,
                                           std::system_category().message(errno)));
    process_group::SpawnOptions options;
    options.stdin_fd = options.stdout_fd = options.stderr_fd = null_fd;
    auto child = process_group::spawn(argv, options);
    ::close(null_fd);
    if (!child)
        return std::unexpected(
            fmt::format("could not start AnyDesk ({}): {}", program, system_text(child.error())));

    auto watched = observe(*child, clock);
    if (!watched) {
        // A client that failed to be watched may still run; it is not ours to kill.
        if (!child->reaped()) vnc_adapter::reap_in_background(std::move(*child), program);
        return std::unexpected(std::move(watched.error()));
    }
    LaunchOutcome outcome;
    outcome.path = program;
    if (*watched == Watch::running) {
        outcome.state = "client_running";
        vnc_adapter::reap_in_background(std::move(*child), program);
    } else {
        outcome.state = "handed_off";
    }
    return outcome;
}

}  // namespace klv::anydesk_adapter
