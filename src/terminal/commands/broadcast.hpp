#pragma once
// `pty_broadcast_join`: whether the page may send typed input to several SSH terminals at once.
// The check is advisory: input still reaches each terminal through `pty_write`, and the page sends
// to a group only after "joined". It gives the organisation policy's decision, asks for an
// explicit confirmation where production servers (or the organisation) call for one, and writes
// the decision to the audit log.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::pty {

inline constexpr std::size_t kMaxBroadcastTerminals = 32;
inline constexpr std::string_view kBroadcastSizeMessage =
    "a broadcast group holds 1 to 32 terminals";

enum class BroadcastStatus { joined, confirm };

// The answer of `pty_broadcast_join`: "joined", or "confirm" with the names of the production
// servers of the group (possibly none), each once, in the order their ids first appear.
struct BroadcastJoin {
    BroadcastStatus status = BroadcastStatus::joined;
    std::optional<std::vector<std::string>> production;
};

// The audit detail of a group: its size and every id as given (repeats included), with
// " · confirmed" when the user confirmed.
std::string broadcast_detail(const std::vector<std::string>& server_ids, bool confirmed);

// The decision for a group once the lock was checked. A refusal (size, an unknown server, the
// policy, a grant) and a join are audited; a request for confirmation is not, as the page asks the
// user and calls again.
std::expected<BroadcastJoin, DomainError> join_broadcast(AppState& state,
                                                         const std::vector<std::string>& server_ids,
                                                         bool confirmed);

void register_broadcast(dispatch::CommandTable& table);

}  // namespace klv::commands::pty

template <>
struct klv::records::Enum<klv::commands::pty::BroadcastStatus> {
    using K = klv::commands::pty::BroadcastStatus;
    static constexpr std::string_view name = "BroadcastStatus";
    static constexpr std::array values = {std::pair{K::joined, std::string_view("joined")},
                                          std::pair{K::confirm, std::string_view("confirm")}};
};

template <>
struct klv::records::Schema<klv::commands::pty::BroadcastJoin> {
    using R = klv::commands::pty::BroadcastJoin;
    static constexpr std::string_view name = "BroadcastJoin";
    static constexpr auto fields =
        std::tuple{field("status", &R::status), field("production", &R::production, kOmitDefault)};
};
