#pragma once
// Runs a program to its end and keeps what it printed: argv without a shell, as the leader of a
// process group of its own (process_group::spawn), both outputs read at once so that neither
// pipe fills, each kept up to a byte limit, the whole run bounded by a time limit on the given
// clock and stoppable through a cancel flag. What ends the run early ends the child's whole
// group and reaps it; no reader is left behind, not even when something the child left behind
// still holds the pipes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "os/process_group.hpp"

namespace klv::process_group {

struct CaptureOptions {
    // The environment, working folder and descriptor rules of the child; its standard output
    // and error are always our pipes, its standard input /dev/null unless `spawn.stdin_fd` names
    // another.
    SpawnOptions spawn;
    // Bytes kept of each output; what comes beyond is read and dropped (and counted as cut).
    std::size_t out_limit = 4 * 1024 * 1024;
    std::size_t err_limit = 4 * 1024 * 1024;
    // Ends the run as soon as the standard output passes its limit (a reply that long is no
    // reply), instead of reading on to the program's end.
    bool stop_when_out_cut = false;
    // From the start to the child's end, on `clock`.
    clock::Mono::duration limit = std::chrono::seconds(30);
    // How long the outputs may stay open once the child has ended (a background process it
    // started may hold them); what came by then is the result. None: until `limit` runs out,
    // and then the run counts as timed out.
    std::optional<clock::Mono::duration> after_exit;
    // Ends what is left of the child's process group the moment the child ends, so that nothing
    // it left behind there keeps the pipes open.
    bool end_group_on_exit = false;
    // The clock of `limit` and `after_exit`; the system's when none.
    clock::Clock* clock = nullptr;
    // Raised: the run stops within 50 ms of the clock, on which it waits in steps that long.
    std::shared_ptr<const std::atomic<bool>> cancel;
};

struct Captured {
    enum class End {
        exited,     // the child ended by itself (`status`)
        timed_out,  // `limit` ran out first
        cancelled,  // the cancel flag was raised first
        cut,        // the output passed its limit with `stop_when_out_cut`
    };
    End end = End::exited;
    std::optional<ExitStatus> status;  // when the child ended by itself
    std::string out, err;              // at most the limits
    bool out_cut = false, err_cut = false;
    // The child ended but its outputs were still open when `after_exit` ran out.
    bool left_open = false;
    // Waiting for the child failed (it was then ended and reaped).
    std::optional<Error> wait_error;
};

// Fails only when the pipes or the child could not be made (the error of spawn, or of pipe2).
Result<Captured> run_captured(const std::vector<std::string>& argv,
                              const CaptureOptions& options = {});

}  // namespace klv::process_group
