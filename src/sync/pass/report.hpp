#pragma once
// What one personal pass did, for the status, the log and the worker's follow-up work.

#include <cstdint>
#include <string>
#include <vector>

namespace klv::sync_engine {

struct SyncReport {
    std::vector<std::string> notes;
    std::uint64_t received = 0;
    std::uint64_t applied = 0;
    std::uint64_t local_rows = 0;
    std::uint64_t pushed = 0;
    std::uint64_t conflicts = 0;
    std::uint64_t failed = 0;
    std::uint64_t stale = 0;
    std::uint64_t conflict_copies = 0;
    std::vector<std::string> tunnels_to_stop;
    std::vector<std::string> deleted_servers;
};

}  // namespace klv::sync_engine
