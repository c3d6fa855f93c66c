#pragma once
// An alert said in words, the one text every channel shows of it: the Alerts screen and the
// Dashboard, desktop notices, e-mail, the webhook texts, the incident it opens and the timeline.
// "CPU above 80 % (now 99.6 %) on web-1". The webhook's JSON keeps the machine fields beside it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::alert_words {

// What a firing is about, as the raiser knows it. `subject` names the thing measured when the
// metric alone does not (a mount, a check's name, a certificate's host and port); `detail` is the
// reason a check or a probe gave, said after the server.
struct Firing {
    std::string_view metric;
    std::string_view comparison;
    double threshold = 0;
    double value = 0;
    std::string_view server;
    std::string_view subject;
    std::string_view detail;
    // For a disk forecast: how sure it is ("low", "medium", "high").
    std::string_view confidence;
    // For a recovery: the failed checks of the outage that ended.
    std::uint32_t failed_checks = 0;
};

// The firing in words.
std::string say(const Firing& firing);

// An alert stored before alerts were said in words ("cpu_percent gt 80 (current 99.62)", "host
// unreachable for 3 checks in a row: …") said as `say` says a new one, from the stored fields and
// what its old text holds; none for a message that is in words already or does not read as one
// of the old forms of its metric.
std::optional<std::string> said_again(std::string_view metric, double value, double threshold,
                                      std::string_view message, std::string_view server);

// "1 failed check", "2 failed checks": the noun in the form the count takes; `many` when the
// plural is not the noun with an "s".
std::string count(std::uint64_t n, std::string_view one, std::string_view many = {});

// The server's name as an alert says it: its saved name, or its id when it has none.
Result<std::string> server_name(sqlite::Connection& c, std::string_view server_id);

}  // namespace klv::alert_words
