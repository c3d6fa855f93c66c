#pragma once
// The hand-off of fired alerts. Every raiser (an on-demand health collection, a health check, a
// certificate check, the background monitor) stores its alerts and hands the batch here; the
// subsystems that react (runbooks started by an alert, delivery to the operator's channels) add
// their step for their stage from their own folder, so no raiser needs to know them.

#include <functional>
#include <string>
#include <vector>

#include "app/dispatch/command_table.hpp"
#include "base/staged.hpp"
#include "operations/alerts/operator_alerts.hpp"

namespace klv::fired_alerts {

// Who raised the batch: a failed delivery words its line from it.
enum class Source { collect, health_check, tls_check, monitor };

struct Batch {
    Source source = Source::collect;
    // The server's name (or the check's label) the alerts are about.
    std::string label;
    // Every alert the raiser fired; acknowledged and in-window alerts are filtered by each
    // reaction.
    std::vector<operations::alerts::OperatorAlert> alerts;
    bool desktop_notifications = false;
};

// In the order they run: linked runbooks start before delivery.
enum class Stage { runbooks, delivery };

// A reaction returns at once: long work starts a task of its own.
using Reaction = std::function<void(dispatch::AppHandle, const Batch&)>;

Staged<Stage, Reaction>& reactions();

// Which stages a hand-off runs; the monitor hands its runbooks and its delivery apart.
struct Stages {
    bool runbooks = true;
    bool delivery = true;
};

// Runs the reactions of the chosen stages on the caller's thread; the caller holds no lock. A
// reaction that throws is logged and the next one runs. An empty batch runs nothing.
void hand_off(dispatch::AppHandle app, const Batch& batch, Stages stages = {});

}  // namespace klv::fired_alerts
