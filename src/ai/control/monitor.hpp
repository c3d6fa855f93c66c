#pragma once
// The activity monitor's records: one line per finished tool call (repeated successful reads
// folded into one), the last MCP client that announced itself and the sessions agents opened.
// In memory only, for the life of the application.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"

namespace klv::ai_control::monitor {

enum class Outcome { ok, denied, blocked, failed };
enum class SessionKind { ssh, local };

struct ActivityEntry {
    std::int64_t at_ms = 0;
    std::string tool;
    std::string summary;
    std::optional<std::string> server_name;
    std::optional<std::string> session_id;
    Outcome outcome = Outcome::ok;
    std::uint32_t count = 1;
    bool operator==(const ActivityEntry&) const = default;
};

inline constexpr std::size_t kMaxLines = 200;
inline constexpr std::size_t kMaxSessions = 50;
inline constexpr std::size_t kMaxSummaryChars = 240;

class ActivityLog {
  public:
    // Redacts and cuts the summary, folds or appends; returns the line to send.
    ActivityEntry record(ActivityEntry entry);
    std::vector<ActivityEntry> newest_first() const;

  private:
    mutable std::mutex mutex_;
    std::deque<ActivityEntry> lines_;
};

// Control characters dropped, at most 64 characters kept, white space trimmed.
std::string clean_client_field(std::string_view text);

struct AiSession {
    std::string session_id;
    std::optional<std::string> server_name;
    SessionKind kind = SessionKind::local;
};

struct AiSessionInfo {
    std::string session_id;
    SessionKind kind = SessionKind::local;
    std::optional<std::string> server_name;
    bool exited = false;
    bool operator==(const AiSessionInfo&) const = default;
};

class AiSessions {
  public:
    void add(AiSession session);
    bool contains(std::string_view session_id) const;
    std::vector<AiSessionInfo> list(const std::function<bool(const std::string&)>& exited) const;

  private:
    mutable std::mutex mutex_;
    std::deque<AiSession> sessions_;
};

}  // namespace klv::ai_control::monitor

template <>
struct klv::records::Enum<klv::ai_control::monitor::Outcome> {
    using E = klv::ai_control::monitor::Outcome;
    static constexpr std::string_view name = "ActivityOutcome";
    static constexpr std::array values = {std::pair{E::ok, std::string_view("ok")},
                                          std::pair{E::denied, std::string_view("denied")},
                                          std::pair{E::blocked, std::string_view("blocked")},
                                          std::pair{E::failed, std::string_view("failed")}};
};

template <>
struct klv::records::Enum<klv::ai_control::monitor::SessionKind> {
    using E = klv::ai_control::monitor::SessionKind;
    static constexpr std::string_view name = "AiSessionKind";
    static constexpr std::array values = {std::pair{E::ssh, std::string_view("ssh")},
                                          std::pair{E::local, std::string_view("local")}};
};

template <>
struct klv::records::Schema<klv::ai_control::monitor::ActivityEntry> {
    using R = klv::ai_control::monitor::ActivityEntry;
    static constexpr std::string_view name = "ActivityEntry";
    static constexpr auto fields = std::tuple{field("at_ms", &R::at_ms),
                                              field("tool", &R::tool),
                                              field("summary", &R::summary),
                                              field("server_name", &R::server_name, kOmitDefault),
                                              field("session_id", &R::session_id, kOmitDefault),
                                              field("outcome", &R::outcome),
                                              field("count", &R::count)};
};

template <>
struct klv::records::Schema<klv::ai_control::monitor::AiSessionInfo> {
    using R = klv::ai_control::monitor::AiSessionInfo;
    static constexpr std::string_view name = "AiSessionInfo";
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id), field("kind", &R::kind),
        field("server_name", &R::server_name, kOmitDefault), field("exited", &R::exited)};
};
