#pragma once
// The stored record of a multi-host run: the run, one result per target host, and the rows of
// `multi_host_runs` that keep it. The same JSON is what the progress event carries and what the
// runs list answers. The caller holds the database lock for every row operation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/command_output.hpp"
#include "models/record.hpp"
#include "store/database.hpp"

namespace klv::operations {

// Where a host that has not finished stands.
enum class Pending { queued, running };

struct MultiHostResult {
    std::string server_id;
    std::string server_name;
    std::string environment;
    models::CommandOutput output;
    std::optional<std::uint32_t> batch;  // 1-based, rolling runs only
    std::optional<models::CommandOutput> health;
    std::optional<Pending> pending;

    bool operator==(const MultiHostResult&) const = default;
};

struct MultiHostRun {
    std::string id;
    std::string command;
    std::string status;
    std::string started_at;
    std::string ended_at;
    std::vector<MultiHostResult> results;

    bool operator==(const MultiHostRun&) const = default;
};

// One row as stored, its results still JSON text.
struct StoredMultiHostRun {
    std::string id;
    std::string command;
    std::string status;
    std::string started_at;
    std::string ended_at;
    std::string results_json;

    bool operator==(const StoredMultiHostRun&) const = default;
};

// A host succeeded when it has finished, its command succeeded and its health check, if one
// ran, too.
bool succeeded(const MultiHostResult& result);
std::int64_t success_count(const std::vector<MultiHostResult>& results);

// The run's first state, with the results written by the record layer as `results_json`.
Status insert_multi_host_run(database::Connection& c, const MultiHostRun& run,
                             std::string_view results_json);
Status insert_multi_host_run(database::Connection& c, const MultiHostRun& run);
// Writes the run's status, end, results and counts into its row; "multi-host run {id} is not
// stored" when there is none.
Status update_multi_host_run(database::Connection& c, const MultiHostRun& run,
                             std::string_view results_json);
Status update_multi_host_run(database::Connection& c, const MultiHostRun& run);

// The newest rows first, at most `limit`.
Result<std::vector<StoredMultiHostRun>> stored_multi_host_runs(database::Connection& c,
                                                               std::int64_t limit);

}  // namespace klv::operations

template <>
struct klv::records::Enum<klv::operations::Pending> {
    using E = klv::operations::Pending;
    static constexpr std::string_view name = "MultiHostPending";
    static constexpr std::array values = {std::pair{E::queued, std::string_view("queued")},
                                          std::pair{E::running, std::string_view("running")}};
};

template <>
struct klv::records::Schema<klv::operations::MultiHostResult> {
    using R = klv::operations::MultiHostResult;
    static constexpr std::string_view name = "MultiHostResult";
    static constexpr auto fields = std::tuple{field("server_id", &R::server_id, kRequired),
                                              field("server_name", &R::server_name, kRequired),
                                              field("environment", &R::environment, kRequired),
                                              field("output", &R::output, kRequired),
                                              field("batch", &R::batch, kOmitDefault),
                                              field("health", &R::health, kOmitDefault),
                                              field("pending", &R::pending, kOmitDefault)};
};

template <>
struct klv::records::Schema<klv::operations::MultiHostRun> {
    using R = klv::operations::MultiHostRun;
    static constexpr std::string_view name = "MultiHostRun";
    static constexpr auto fields = std::tuple{field("id", &R::id, kRequired),
                                              field("command", &R::command, kRequired),
                                              field("status", &R::status, kRequired),
                                              field("started_at", &R::started_at, kRequired),
                                              field("ended_at", &R::ended_at, kRequired),
                                              field("results", &R::results, kRequired)};
};
