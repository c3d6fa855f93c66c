#pragma once
// Where each alert went: per alert and channel, whether its latest delivery there was taken or
// failed and why, so that a failed channel is said beside the alert and on the delivery screen
// instead of only in the log. Rows go with their alert. The caller holds the database lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"
#include "store/sqlite.hpp"

namespace klv::operations::alerts {

struct AlertDelivery {
    std::string alert_id;
    std::string channel;  // the channel's name: "desktop", "slack", "email", ...
    bool ok = false;
    std::optional<std::string> detail;  // why it failed
    std::string at;
    bool operator==(const AlertDelivery&) const = default;
};

// Notes one channel's outcome for a stored alert, replacing the channel's earlier one; an alert
// that is not stored (the delivery test's) is passed over.
Status record_delivery(sqlite::Connection& c, const AlertDelivery& delivery);
// The outcomes of the newest `limit` alerts (clamped to 1..1000), by alert and channel.
Result<std::vector<AlertDelivery>> alert_deliveries(sqlite::Connection& c, std::int64_t limit);
// Each channel's latest failure, in channel name order.
Result<std::vector<AlertDelivery>> last_failures(sqlite::Connection& c);

}  // namespace klv::operations::alerts

template <>
struct klv::records::Schema<klv::operations::alerts::AlertDelivery> {
    using R = klv::operations::alerts::AlertDelivery;
    static constexpr std::string_view name = "AlertDelivery";
    static constexpr auto fields =
        std::tuple{field("alertId", &R::alert_id, kRequired),
                   field("channel", &R::channel, kRequired), field("ok", &R::ok, kRequired),
                   field("detail", &R::detail), field("at", &R::at, kRequired)};
};
