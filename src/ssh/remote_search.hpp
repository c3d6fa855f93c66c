#pragma once
// Remote search: the request the page sends, the result it gets back, and the reading of the
// search script's output. The script prints a marker line before anything else, so that output
// without it tells a missing shell (or a failed connection) apart from an empty search.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"
#include "ssh/remote_run.hpp"

namespace klv::remote_search {

// The line the script prints before its first result.
inline constexpr std::string_view kMarker = "KLV_SEARCH";
// Hits kept; the script lets one more line through so that more than this can be noticed.
inline constexpr std::size_t kMaxHits = 500;
// The longest matching line a content search shows of a file, in bytes.
inline constexpr std::size_t kMaxLineBytes = 240;

inline constexpr std::string_view kNoShellMessage =
    "searching needs a shell on the server, and this account has none";

struct SearchRequest {
    std::string path;
    std::string name;
    std::string content;

    bool operator==(const SearchRequest&) const = default;
};

struct SearchHit {
    std::string path;
    bool is_dir = false;
    // A content search's first matching line of the file (at most kMaxLineBytes, as text).
    std::optional<std::string> line;

    bool operator==(const SearchHit&) const = default;
};

// Why a run ended before the server was done.
enum class StopReason { cancelled, timed_out };

struct SearchResult {
    std::vector<SearchHit> hits;
    bool truncated = false;
    std::optional<StopReason> stopped;

    bool operator==(const SearchResult&) const = default;
};

// The services of the file subsystems that reading a search needs: whether ssh's error output
// names a connection or sign-in failure, and the error of a finished run under a lead text.
struct ParseHelpers {
    std::function<bool(std::string_view stderr_text)> is_connection_failure;
    std::function<Error(const ssh_manager::RemoteRun& run, std::string_view lead)> failure;
};

// Reads the search run of `path`. `stopped` is set when the runner stopped the run (cancel or
// time limit): the hits printed so far are the result then.
Result<SearchResult> parse(const ssh_manager::RemoteRun& run, std::string_view path,
                           std::optional<StopReason> stopped, const ParseHelpers& helpers);

}  // namespace klv::remote_search

template <>
struct klv::records::Enum<klv::remote_search::StopReason> {
    using E = klv::remote_search::StopReason;
    static constexpr std::string_view name = "StopReason";
    static constexpr std::array values = {std::pair{E::cancelled, std::string_view("cancelled")},
                                          std::pair{E::timed_out, std::string_view("timed_out")}};
};

template <>
struct klv::records::Schema<klv::remote_search::SearchRequest> {
    using R = klv::remote_search::SearchRequest;
    static constexpr std::string_view name = "SearchRequest";
    static constexpr auto fields =
        std::tuple{field("path", &R::path, kRequired), field("name", &R::name, kRequired),
                   field("content", &R::content, kRequired)};
};

template <>
struct klv::records::Schema<klv::remote_search::SearchHit> {
    using R = klv::remote_search::SearchHit;
    static constexpr std::string_view name = "SearchHit";
    static constexpr auto fields =
        std::tuple{field("path", &R::path, kRequired), field("is_dir", &R::is_dir, kRequired),
                   field("line", &R::line)};
};

template <>
struct klv::records::Schema<klv::remote_search::SearchResult> {
    using R = klv::remote_search::SearchResult;
    static constexpr std::string_view name = "SearchResult";
    static constexpr auto fields =
        std::tuple{field("hits", &R::hits, kRequired), field("truncated", &R::truncated, kRequired),
                   field("stopped", &R::stopped)};
};
