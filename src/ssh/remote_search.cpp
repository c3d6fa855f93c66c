#include "ssh/remote_search.hpp"

#include <algorithm>
#include <string>

#include "base/utf8.hpp"

namespace klv::remote_search {
namespace {

// The offset just after the marker line, or npos when stdout has none. A marker printed as the
// very last bytes without its line feed still counts: a shell ran.
std::size_t after_marker(std::string_view out) {
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        const auto line = out.substr(start, end == std::string_view::npos ? out.npos : end - start);
        if (line == kMarker) return end == std::string_view::npos ? out.size() : end + 1;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::string_view::npos;
}

}  // namespace

Result<SearchResult> parse(const ssh_manager::RemoteRun& run, std::string_view path,
                           std::optional<StopReason> stopped, const ParseHelpers& helpers) {
    const std::string_view out = run.stdout_text;
    const auto body = after_marker(out);
    if (body == std::string_view::npos) {
        if (stopped) return SearchResult{{}, false, stopped};
        if (run.exit_code == 255 || helpers.is_connection_failure(run.stderr_text))
            return std::unexpected(helpers.failure(run, "cannot search"));
        return fail(std::string(kNoShellMessage));
    }
    if (!stopped && !run.success)
        return std::unexpected(helpers.failure(run, "cannot search " + std::string(path)));

    std::string_view base = path;
    while (base.ends_with('/'))
        base.remove_suffix(1);
    const std::string itself = base.empty() ? std::string("/") : std::string(base);

    SearchResult result;
    result.stopped = stopped;
    std::size_t start = body;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        if (end == std::string_view::npos) break;  // a line still being written when the run ended
        const auto line = out.substr(start, end - start);
        start = end + 1;
        // "m " follows a file of a content search with its first matching line.
        if (line.starts_with("m ") && !result.hits.empty() && !result.hits.back().is_dir &&
            !result.hits.back().line) {
            const auto text = line.substr(2, std::min(line.size() - 2, kMaxLineBytes));
            result.hits.back().line = utf8::to_lossy(text);
            continue;
        }
        if (line.size() < 3 || (line[0] != 'd' && line[0] != 'f') || line[1] != ' ') continue;
        const auto entry = line.substr(2);
        std::string hit_path;
        if (entry == ".")
            hit_path = itself;
        else if (entry.starts_with("./"))
            hit_path = std::string(base) + "/" + std::string(entry.substr(2));
        else
            continue;
        if (result.hits.size() == kMaxHits) {
            result.truncated = true;
            break;
        }
        result.hits.push_back(SearchHit{std::move(hit_path), line[0] == 'd'});
    }
    return result;
}

}  // namespace klv::remote_search
