#include "ai/control/claude_discovery.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/utf8.hpp"
#include "os/process_group.hpp"
#include "os/run_captured.hpp"
#include "os/shell.hpp"

namespace klv::ai_control::claude_code {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kName = "claude";

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);  // follows links
}

std::optional<std::string> env_of(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::uint64_t piece_number(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

std::vector<std::uint64_t> version_key(std::string name) {
    std::size_t start = 0;
    while (start < name.size() && name[start] == 'v')
        ++start;
    std::vector<std::uint64_t> key;
    std::string_view rest = std::string_view(name).substr(start);
    while (true) {
        const auto dot = rest.find('.');
        key.push_back(piece_number(rest.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return key;
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

SearchPaths SearchPaths::from_environment() {
    SearchPaths p;
    p.home = platform::home_dir();
    p.path = env_of("PATH");
    std::optional<fs::path> nvm;
    if (auto dir = env_of("NVM_DIR"); dir && !dir->empty())
        nvm = fs::path(*dir);
    else if (p.home)
        nvm = *p.home / ".nvm";
    if (nvm) p.nvm_bins = claude_code::nvm_bins(*nvm);
    return p;
}

std::vector<fs::path> nvm_bins(const fs::path& nvm_folder) {
    std::vector<std::pair<std::vector<std::uint64_t>, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator it(nvm_folder / "versions" / "node", ec);
    if (ec) return {};
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path entry = it->path();
        found.emplace_back(version_key(utf8::to_lossy(entry.filename().string())), entry / "bin");
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    for (auto& [key, bin] : found)
        out.push_back(std::move(bin));
    return out;
}

std::vector<fs::path> candidates(const SearchPaths& paths) {
    std::vector<fs::path> folders;
    if (paths.path) {
        std::string_view rest = *paths.path;
        while (true) {
            const auto colon = rest.find(':');
            folders.emplace_back(std::string(rest.substr(0, colon)));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    const auto& h = paths.home;
    if (h) {
        folders.push_back(*h / ".local" / "bin");
        folders.push_back(*h / ".claude" / "local");
        folders.push_back(*h / ".npm-global" / "bin");
    }
    folders.emplace_back("/usr/local/bin");
    folders.emplace_back("/opt/homebrew/bin");
    for (const auto& bin : paths.nvm_bins)
        folders.push_back(bin);
    if (h) {
        folders.push_back(*h / ".volta" / "bin");
        folders.push_back(*h / ".local" / "share" / "fnm" / "aliases" / "default" / "bin");
        folders.push_back(*h / ".fnm" / "aliases" / "default" / "bin");
        folders.push_back(*h / "Library" / "Application Support" / "fnm" / "aliases" / "default" /
                          "bin");
        folders.push_back(*h / ".local" / "share" / "pnpm");
        folders.push_back(*h / "Library" / "pnpm");
        folders.push_back(*h / ".bun" / "bin");
    }
    std::vector<fs::path> out;
    for (auto& f : folders)
        if (!f.empty()) out.push_back(f / kName);
    return out;
}

std::optional<ProgramRun> run_program(const std::vector<std::string>& argv, clock::Clock& clock,
                                      clock::Mono::duration limit,
                                      std::optional<std::vector<std::string>> env) {
    auto ran = run_program_checked(argv, clock, limit, std::move(env));
    if (!ran) return std::nullopt;
    return std::move(*ran);
}

std::expected<ProgramRun, RunFailure> run_program_checked(
    const std::vector<std::string>& argv, clock::Clock& clock, clock::Mono::duration limit,
    std::optional<std::vector<std::string>> env) {
    process_group::CaptureOptions options;
    options.spawn.env = std::move(env);
    options.spawn.close_other_fds = true;
    // Both outputs are kept whole, as they always were.
    options.out_limit = options.err_limit = std::numeric_limits<std::size_t>::max();
    options.limit = limit;
    options.clock = &clock;
    auto ran = process_group::run_captured(argv, options);
    if (!ran) return std::unexpected(RunFailure{RunFailure::start, ran.error().message()});
    if (ran->end == process_group::Captured::End::timed_out)
        return std::unexpected(RunFailure{RunFailure::timeout, {}});
    if (ran->wait_error)
        return std::unexpected(RunFailure{RunFailure::wait, ran->wait_error->message()});
    ProgramRun run;
    run.out = std::move(ran->out);
    run.err = std::move(ran->err);
    run.status = process_group::status_text(*ran->status);
    if (ran->status->term_signal == 0) run.exit_code = ran->status->exit_code;
    return run;
}

std::optional<fs::path> login_shell_lookup(const std::string& shell, clock::Clock& clock) {
    auto run = run_program({shell, "-l", "-c", "command -v claude"}, clock);
    if (!run || run->exit_code != 0) return std::nullopt;
    const std::string text = utf8::to_lossy(run->out);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // From the last line backwards, the first one that is not blank decides: what a profile
    // prints before the answer does not matter.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string line = trim(*it);
        if (line.empty()) continue;
        if (line.front() == '/' && regular_file(line)) return fs::path(line);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<fs::path> vscode_lookup(const fs::path& home) {
    std::error_code ec;
    fs::directory_iterator it(home / ".vscode" / "extensions", ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> best;
    std::optional<fs::file_time_type> best_time;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!utf8::to_lossy(it->path().filename().string()).starts_with("anthropic.claude-code-"))
            continue;
        const fs::path exe = it->path() / "resources" / "native-binary" / std::string(kName);
        if (!regular_file(exe)) continue;
        std::error_code tec;
        const auto t = fs::last_write_time(exe, tec);
        const std::optional<fs::file_time_type> time =
            tec ? std::nullopt : std::optional<fs::file_time_type>(t);
        // Later in the listing wins among equals; an unreadable time is older than any other.
        if (!best || (time && (!best_time || *time >= *best_time)) || (!time && !best_time)) {
            best = exe;
            best_time = time;
        }
    }
    return best;
}

std::optional<fs::path> find_claude(const SearchPaths& paths, const std::string& shell,
                                    clock::Clock& clock) {
    for (const auto& c : candidates(paths))
        if (regular_file(c)) return c;
    if (auto found = login_shell_lookup(shell, clock)) return found;
    if (paths.home)
        if (auto found = vscode_lookup(*paths.home)) return found;
    return std::nullopt;
}

std::optional<fs::path> find_claude(clock::Clock& clock) {
    auto shell = env_of("SHELL");
    return find_claude(SearchPaths::from_environment(),
                       shell && !shell->empty() ? *shell : std::string("/bin/sh"), clock);
}

}  // namespace klv::ai_control::claude_code
