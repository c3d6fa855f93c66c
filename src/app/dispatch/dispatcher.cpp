#include "app/dispatch/dispatcher.hpp"

#include <exception>
#include <utility>

#include "app/dispatch/app_state.hpp"

namespace klv::dispatch {

bool is_locked_allowed(std::string_view name) {
    for (std::string_view allowed : LOCKED_ALLOWED_COMMANDS)
        if (allowed == name) return true;
    return false;
}

Dispatcher::Dispatcher(CommandTable table, StateRegistry& states, Runtime* runtime)
    : table_(std::move(table)), states_(states), runtime_(runtime) {}

namespace {

Outcome run_handler(const Handler& handler, const Invocation& in) {
    // A body that throws still answers its call, and the cause reaches the log (redacted) under
    // the error's correlation id.
    try {
        return handler(in);
    } catch (const std::exception& e) {
        return Outcome::failure(DomainError::internal(e));
    } catch (...) {
        return Outcome::failure(DomainError::internal(std::string_view("unknown exception")));
    }
}

void send(const Reply& reply, Outcome outcome) {
    if (!reply) return;
    try {
        reply(std::move(outcome));
    } catch (...) {
        // The shell's reply path failing must not take the runtime thread with it.
    }
}

}  // namespace

CommandKind Dispatcher::kind_of(std::string_view name) const {
    const CommandKind kind = table_.kind(name);
    // The lock screen's commands answer whatever the pool is doing.
    if (kind == CommandKind::pool && is_locked_allowed(name)) return CommandKind::blocking;
    return kind;
}

bool Dispatcher::operator()(Call call) const {
    const Handler* handler = table_.find(call.name);
    if (handler == nullptr) return false;
    const CommandKind kind = kind_of(call.name);
    if (kind == CommandKind::synchronous) {
        // Answered before the next call is delivered, so calls of one page keep their order.
        Invocation in{call.name, call.args, call.window, states_};
        send(call.reply, run_handler(*handler, in));
        return true;
    }
    Runtime& runtime = runtime_ != nullptr ? *runtime_ : Runtime::shared();
    // The handler lives in the table, which outlives every task: the dispatcher is kept by the
    // shell for the life of the event loop, and the runtime drains its tasks before it ends.
    Runtime::Task task = [handler, &states = states_, call = std::move(call)]() mutable {
        Invocation in{call.name, call.args, call.window, states};
        Outcome outcome = run_handler(*handler, in);
        send(call.reply, std::move(outcome));
    };
    if (kind == CommandKind::blocking)
        runtime.post_waiting(std::move(task));
    else
        runtime.post(std::move(task));
    return true;
}

CallHandler locked_gate(std::shared_ptr<const Dispatcher> dispatcher) {
    return [dispatcher = std::move(dispatcher)](Call call) -> bool {
        if (!is_locked_allowed(call.name)) {
            auto state = dispatcher->states().get<AppState>();
            if (!state || state->app_lock.is_locked()) {
                send(call.reply, Outcome::failure(DomainError::app_locked(std::move(call.name))));
                return true;
            }
        }
        return (*dispatcher)(std::move(call));
    };
}

}  // namespace klv::dispatch
