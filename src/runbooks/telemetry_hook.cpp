#include "runbooks/telemetry_hook.hpp"

#include <atomic>

namespace klv::runbook_telemetry {
namespace {
std::atomic<Recorder> g_recorder{nullptr};
}  // namespace

void set_recorder(Recorder recorder) {
    g_recorder.store(recorder);
}

void run_outcome(sqlite::Connection& c, std::string_view status) {
    if (Recorder recorder = g_recorder.load()) recorder(c, status);
}

}  // namespace klv::runbook_telemetry
