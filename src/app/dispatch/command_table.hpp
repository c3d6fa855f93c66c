#pragma once
// The command table: every command the page can call, by its exact name, with its handler.
//
// Adding commands (each module registers its own, at start-up)
//   A module that offers commands has one function that adds them to the table the start-up
//   sequence builds, e.g. in tunnels/commands.cpp:
//
//     void tunnels::register_commands(dispatch::CommandTable& table) {
//         table.add("tunnel_start",
//                   [](AppState& state, const dispatch::Window& window,
//                      dispatch::Arg<"tunnel_id", std::string> tunnel_id,
//                      dispatch::Arg<"options", std::optional<StartOptions>> options)
//                       -> std::expected<TunnelStatus, DomainError> {
//                       if (auto ok = require_unlocked(state); !ok) return
//                       std::unexpected(ok.error());
//                       ...
//                   });
//     }
//
//   The handler's parameters are taken from the call one after the other, in declaration order:
//   - `T&` (a non-const reference): the registered state of type T (AppState or an object
//     registered beside it) from the StateRegistry, never from the JSON;
//   - `dispatch::Window` (by value or const reference): the label of the calling window;
//   - `dispatch::Arg<"snake_name", T>`: an ordinary argument, read through the record layer from
//     the call's JSON object under the camel-case key ("tunnel_id" is read from "tunnelId"); an
//     optional T may be absent. `*arg` / `arg->` / `arg.value` give the value.
//   - `dispatch::ChannelArg<"snake_name">`: a streaming channel (app/dispatch/channel.hpp) to
//     the calling window, opened under the id that the page passed as the argument's JSON
//     string; an id of the wrong form or one already open is a validation error on that
//     argument, and a body that fails has its channel closed for it;
//   - `dispatch::OptionalChannelArg<"snake_name">`: the same, but the page may leave the
//     argument out (or send null): the body then gets no channel (`channel` is null);
//   - `dispatch::AppHandle` (by value): the application's state registry, for work that outlives
//     the call and looks its states up later (a terminal session's output at its end);
//   When one cannot be taken (state not registered, key absent, value that does not decode) the
//   call is answered with an error text naming the key (or state) and the command, and the body
//   does not run. The body returns `std::expected<R, DomainError>` or a plain R (R may be void):
//   a value becomes the success reply (written by the record layer when it is a record, a string,
//   a number, a flag or a list, optional or map of those; by nlohmann::json otherwise; void is
//   null), a DomainError its JSON object as the error reply. An exception that escapes the body
//   is answered as an internal DomainError.
//   `add_raw` takes a handler that does its own decoding from the Invocation.
//
// Choosing how a command runs (its `CommandKind`), when it is added
//   - `add_blocking`: the body may wait on anything outside the process: a server (ssh, sftp,
//     `ssh-keyscan`), a child program (`ssh -G`, `op`, `tailscale`, a VPN tool), a person (a
//     sign-in prompt, a dialog), D-Bus (the keyring, the clipboard owner, the desktop) or the
//     network (HTTP). It runs on a thread of its own (the runtime's waiting lane), so however
//     many such calls wait, and for however long, none holds up another call. When in doubt
//     (the body calls something that may, in some setting, reach one of these), it is blocking.
//   - `add`: short work that never leaves the process: the database, the CPU, the process's own
//     registries. It runs on the runtime's fixed pool, which is only as large as the cores.
//   - `add_synchronous`: runs on the thread that delivers the page's calls, before the next call
//     is taken, so that calls of one page keep their order (keystrokes into a terminal), and
//     answers whatever both lanes are doing. Such a handler must never block: no database, no
//     keyring, no program; it only flips flags, signals and queues.
//   A command that cancels, stops waiting or resumes other work must answer while every other
//   call waits: it is added with `add_synchronous` when its body only flips a flag or signals,
//   otherwise with `add_blocking`, never with `add` (tests/dispatch/command_table_test.cpp holds
//   every `_cancel` and `_resume` command to it). Every command that the lock gate lets through
//   while locked (dispatcher.hpp) runs on the waiting lane whichever way it was added, so that
//   the lock screen answers whatever the pool is doing.
//   Each command also keeps its page-side shape (command_shapes.hpp): for a typed handler, its
//   Arg parameters and result type; a raw handler may pass a `shapes::Describe` of its own. The
//   build writes the page's command types from them (tools/page_types), so a new parameter kind
//   that the page fills in needs a branch in `detail::describe_param`.
//
//   Names are unique lower-case snake case of 7 to 33 characters; a name added twice, or a name
//   of another form, is a programming error (panic at start-up). The table never changes once the
//   dispatcher has it.
//
// Module klv_dispatch (src/app/dispatch/): the command table and typed handler convention (with the
// streaming channel parameter `ChannelArg`, `OptionalChannelArg` for a channel the page may leave
// out, and its `OutputChannel`/`ChannelOpener` in `channel.hpp`: opened under the page's id before
// the body runs, closed for a body that fails; the `AppHandle` parameter for work that looks states
// up after the call), the lock gate and dispatcher (a command added with `add_synchronous` runs
// inline on the delivering thread, so calls of one page keep their order; one added with
// `add_blocking`, and every command of the lock gate's allow-list, on the runtime's waiting lane),
// the command runtime (`runtime.hpp`), the managed-state registry, `AppState` (the database and the
// app lock only; its `SharedDatabase` is the one writing connection behind its lock and up to four
// reading connections, `read()`, opened on first use with `query_only`, each held inside one read
// transaction so that a command that only reads answers from the last commit without waiting for a
// background pass; under the writer's lock `read()` reads through the writer), `require_unlocked`,
// `page_events` (the sink through which any subsystem sends events to the page: `emit` and
// `emit_to` of a `Payload`, a record-layer value, ordered JSON or a checked written text, never a
// sorted `nlohmann::json`), `desktop_notices` (the sink through which a subsystem shows a desktop
// notice: `send(title, body)` fails with no sink or when the sink fails; `set_sink`, `ScopedSink`
// for tests).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/channel.hpp"
#include "app/dispatch/command_shapes.hpp"
#include "app/dispatch/state_registry.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::dispatch {

// The one reply of a call: the success value or the error value, as JSON text.
struct Outcome {
    bool ok = false;
    std::string json;

    static Outcome success(std::string json) { return {true, std::move(json)}; }
    static Outcome failure(std::string json) { return {false, std::move(json)}; }
    // Text that is not valid UTF-8 (a command name, a message) is written with U+FFFD in place
    // of the bad bytes rather than failing the reply.
    static Outcome failure(const DomainError& error) { return {false, json_text(error.to_json())}; }
    static std::string json_text(const nlohmann::json& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // Replies whose members keep their order (nlohmann::json sorts object members).
    static std::string json_text(const nlohmann::ordered_json& value) {
        return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
};

// Receives exactly one Outcome for every call that was handled; may be called on any thread.
using Reply = std::function<void(Outcome)>;

// One call from the page.
struct Call {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    std::string window;  // the calling window's label
    Reply reply;
};

// The text the shell answers a call with when the table has no command of that name.
std::string not_found_message(std::string_view name);

// What a handler sees of its call, on a runtime thread.
struct Invocation {
    std::string_view command;
    const nlohmann::json& args;
    std::string_view window;
    const StateRegistry& states;
};

using Handler = std::function<Outcome(const Invocation&)>;

// ---- parameter kinds of typed handlers ------------------------------------------------------

struct Window {
    std::string label;
};

// The registry every state is looked up in; it lives as long as the application.
struct AppHandle {
    const StateRegistry* states = nullptr;
};

template <std::size_t N>
struct ArgName {
    char text[N]{};
    consteval ArgName(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit
};

// "server_id" -> "serverId": each underscore is dropped and the letter after it raised.
template <ArgName Name>
struct CamelKey {
    static constexpr auto buffer = [] {
        std::array<char, sizeof(Name.text)> out{};
        std::size_t n = 0;
        bool raise = false;
        for (std::size_t i = 0; i + 1 < sizeof(Name.text); ++i) {
            char c = Name.text[i];
            if (c == '_' && n > 0) {
                raise = true;
                continue;
            }
            if (raise && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            raise = false;
            out[n++] = c;
        }
        return std::pair{out, n};
    }();
    static constexpr std::string_view value{buffer.first.data(), buffer.second};
};

template <ArgName Name, class T>
struct Arg {
    using type = T;
    static constexpr std::string_view key = CamelKey<Name>::value;
    T value;

    T& operator*() { return value; }
    const T& operator*() const { return value; }
    T* operator->() { return &value; }
    const T* operator->() const { return &value; }
};

// A streaming channel parameter: the channel the dispatcher opened for the call.
template <ArgName Name>
struct ChannelArg {
    static constexpr std::string_view key = CamelKey<Name>::value;
    std::shared_ptr<OutputChannel> channel;

    OutputChannel& operator*() const { return *channel; }
    OutputChannel* operator->() const { return channel.get(); }
};

// A streaming channel parameter the page may leave out: null when it did.
template <ArgName Name>
struct OptionalChannelArg {
    static constexpr std::string_view key = CamelKey<Name>::value;
    std::shared_ptr<OutputChannel> channel;

    explicit operator bool() const { return channel != nullptr; }
    OutputChannel* operator->() const { return channel.get(); }
};

namespace detail {

template <class T>
struct IsArg : std::false_type {};
template <ArgName N, class T>
struct IsArg<Arg<N, T>> : std::true_type {};

template <class T>
struct IsChannel : std::false_type {};
template <ArgName N>
struct IsChannel<ChannelArg<N>> : std::true_type {};
template <ArgName N>
struct IsChannel<OptionalChannelArg<N>> : std::true_type {};

template <class T>
struct IsOptionalChannel : std::false_type {};
template <ArgName N>
struct IsOptionalChannel<OptionalChannelArg<N>> : std::true_type {};

// Whether the call left the argument `key` out or sent null.
bool arg_absent(const Invocation& in, std::string_view key);

// Opens the call's channel under the id given as `key`; the error reply when it cannot.
std::expected<std::shared_ptr<OutputChannel>, Outcome> open_call_channel(const Invocation& in,
                                                                         std::string_view key);

template <class T>
struct IsExpected : std::false_type {};
template <class T>
struct IsExpected<std::expected<T, DomainError>> : std::true_type {};

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using Result = R;
    using Params = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) noexcept> : Signature<R (*)(A...)> {};

template <class T>
std::string_view state_name() {
    if constexpr (requires { T::kStateName; })
        return T::kStateName;
    else
        return "state";
}

std::string state_missing_text(std::string_view state, std::string_view command);

// The error reply of a parameter that could not be taken: the text as a JSON string, redacted
// because it can quote what the caller sent.
Outcome parameter_failure(std::string_view text);

// A parameter as taken from the call, kept until the body has run.
template <class D>
struct Slot {
    using P = std::remove_cvref_t<D>;
    static constexpr bool is_channel = IsChannel<P>::value;
    static constexpr bool is_plain = std::is_same_v<P, Window> || std::is_same_v<P, AppHandle>;
    static constexpr bool is_state = !IsArg<P>::value && !is_channel && !is_plain &&
                                     std::is_lvalue_reference_v<D> &&
                                     !std::is_const_v<std::remove_reference_t<D>>;
    static_assert(IsArg<P>::value || is_channel || is_plain || is_state,
                  "a command parameter is a registered state (T&), dispatch::Window, "
                  "dispatch::AppHandle, dispatch::Arg<\"name\", T> or "
                  "dispatch::ChannelArg<\"name\">");
    using Held = std::conditional_t<is_state, std::shared_ptr<P>, P>;
    std::optional<Held> held;
    // Set once the body has succeeded: a channel is then the body's to close.
    bool keep = false;

    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
        // A body that failed (or threw) leaves its channel to us: the page must see its end.
        if constexpr (is_channel) {
            if (held && held->channel && !keep) held->channel->close();
        }
    }

    // Takes the parameter; nothing on success, else the error reply.
    std::optional<Outcome> take(const Invocation& in) {
        if constexpr (is_state) {
            auto state = in.states.get<P>();
            if (!state) return parameter_failure(state_missing_text(state_name<P>(), in.command));
            held.emplace(std::move(state));
        } else if constexpr (std::is_same_v<P, Window>) {
            held.emplace(Window{std::string(in.window)});
        } else if constexpr (std::is_same_v<P, AppHandle>) {
            held.emplace(AppHandle{&in.states});
        } else if constexpr (is_channel) {
            if constexpr (IsOptionalChannel<P>::value) {
                if (arg_absent(in, P::key)) {
                    held.emplace(P{});
                    return std::nullopt;
                }
            }
            auto channel = open_call_channel(in, P::key);
            if (!channel) return std::move(channel.error());
            held.emplace(P{std::move(*channel)});
        } else {
            auto value = records::read_arg<typename P::type>(in.args, P::key, in.command);
            if (!value) return parameter_failure(value.error().message());
            held.emplace(P{std::move(*value)});
        }
        return std::nullopt;
    }

    decltype(auto) pass() {
        if constexpr (is_state)
            return static_cast<P&>(**held);
        else if constexpr (is_channel)
            return P(*held);  // a copy: the slot keeps its own to close after a failure
        else
            return static_cast<P&&>(*held);
    }
};

// std::tuple<A...> -> std::tuple<std::remove_reference_t<A>*...>, to walk parameter types
// without making values of them.
template <class T>
struct PointerTuple;
template <class... A>
struct PointerTuple<std::tuple<A...>> {
    using type = std::tuple<std::remove_reference_t<A>*...>;
};

template <class T>
constexpr bool record_writable() {
    using records::Enumeration;
    using records::Record;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                  std::is_integral_v<T> || Record<T> || Enumeration<T> || records::Tagged<T> ||
                  std::is_same_v<T, nlohmann::json>)
        return true;
    else if constexpr (records::IsOptional<T>::value || records::IsVector<T>::value)
        return record_writable<typename T::value_type>();
    else if constexpr (records::IsMap<T>::value)
        return record_writable<typename T::mapped_type>();
    else
        return false;
}

template <class T>
std::string value_json(const T& value) {
    if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>)
        return Outcome::json_text(value);
    else if constexpr (record_writable<T>())
        return records::write(value);
    else
        return Outcome::json_text(nlohmann::json(value));
}

template <class R>
Outcome result_outcome(R&& result) {
    using T = std::remove_cvref_t<R>;
    if constexpr (IsExpected<T>::value) {
        if (!result) return Outcome::failure(result.error());
        if constexpr (std::is_void_v<typename T::value_type>)
            return Outcome::success("null");
        else
            return Outcome::success(value_json(*result));
    } else {
        return Outcome::success(value_json(result));
    }
}

// g++ 12 reports `failure` as maybe used uninitialized in the move out of it, which runs only
// once a parameter has set it (GCC bug 80635, a false positive of std::optional once inlined).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class F, class Params, std::size_t... I>
Outcome invoke_typed(F& fn, const Invocation& in, std::index_sequence<I...>) {
    std::tuple<Slot<std::tuple_element_t<I, Params>>...> slots;
    std::optional<Outcome> failure;
    // In declaration order; the first parameter that cannot be taken ends the call.
    static_cast<void>(((failure = std::get<I>(slots).take(in), !failure) && ...));
    if (failure) return std::move(*failure);
    using R = std::invoke_result_t<F&, decltype(std::get<I>(slots).pass())...>;
    Outcome outcome;
    if constexpr (std::is_void_v<R>) {
        fn(std::get<I>(slots).pass()...);
        outcome = Outcome::success("null");
    } else {
        outcome = result_outcome(fn(std::get<I>(slots).pass()...));
    }
    if (outcome.ok) (static_cast<void>(std::get<I>(slots).keep = true), ...);
    return outcome;
}
#pragma GCC diagnostic pop

// The page-side shape of a typed handler (see command_shapes.hpp).
template <class D>
void describe_param(shapes::Declarations& d, std::string& out) {
    using P = std::remove_cvref_t<D>;
    if constexpr (IsArg<P>::value) {
        using T = typename P::type;
        bool optional = records::IsOptional<T>::value;
        out += " " + shapes::detail::property(P::key) + (optional ? "?: " : ": ") +
               shapes::type_of<T>(d, shapes::Form::Read) + ";";
    } else if constexpr (IsChannel<P>::value) {
        // The page passes the id of the channel it chose and pulls from.
        out += " " + shapes::detail::property(P::key) +
               (IsOptionalChannel<P>::value ? "?: string | null;" : ": string;");
    }
}

template <class F>
shapes::CommandShape describe_typed(shapes::Declarations& d) {
    using Sig = Signature<std::decay_t<F>>;
    shapes::CommandShape shape;
    std::string args = "{";
    std::apply(
        [&](auto*... p) { (describe_param<std::remove_pointer_t<decltype(p)>>(d, args), ...); },
        typename PointerTuple<typename Sig::Params>::type{});
    shape.args = args == "{" ? "Record<string, never>" : args + " }";
    using R = typename Sig::Result;
    if constexpr (IsExpected<R>::value) {
        if constexpr (std::is_void_v<typename R::value_type>)
            shape.result = "null";
        else
            shape.result = shapes::type_of<typename R::value_type>(d, shapes::Form::Written);
    } else if constexpr (std::is_void_v<R>) {
        shape.result = "null";
    } else {
        shape.result = shapes::type_of<std::remove_cvref_t<R>>(d, shapes::Form::Written);
    }
    return shape;
}

}  // namespace detail

// Where a command's body runs (see "Choosing how a command runs" at the top of this file).
enum class CommandKind : std::uint8_t {
    pool,         // `add`: the runtime's fixed pool
    blocking,     // `add_blocking`: a thread of its own (the runtime's waiting lane)
    synchronous,  // `add_synchronous`: inline on the thread that delivers the calls
};

class CommandTable {
  public:
    // Adds a handler that decodes its own call; `describe` gives its page-side shape (without
    // one the page sees free arguments and an `unknown` reply).
    void add_raw(std::string name, Handler handler, shapes::Describe describe = nullptr,
                 CommandKind kind = CommandKind::pool);

    // Adds a typed handler of short work, run on the pool (see the top of this file).
    template <class F>
    void add(std::string name, F fn) {
        add_typed(std::move(name), std::move(fn), CommandKind::pool);
    }

    // Adds a typed handler that may wait on something outside the process; it runs on a thread
    // of its own (see the top of this file).
    template <class F>
    void add_blocking(std::string name, F fn) {
        add_typed(std::move(name), std::move(fn), CommandKind::blocking);
    }

    // Adds a typed handler that runs inline on the delivering thread (see the top of this file).
    template <class F>
    void add_synchronous(std::string name, F fn) {
        add_typed(std::move(name), std::move(fn), CommandKind::synchronous);
    }

    // How the command of exactly this name was added; pool for an unknown name.
    CommandKind kind(std::string_view name) const {
        auto it = kinds_.find(name);
        return it == kinds_.end() ? CommandKind::pool : it->second;
    }
    // Whether the command of exactly this name runs inline.
    bool synchronous(std::string_view name) const { return kind(name) == CommandKind::synchronous; }

    // The page-side shape of a command; nothing for an unknown name.
    std::optional<shapes::CommandShape> shape(std::string_view name,
                                              shapes::Declarations& declarations) const;

    // The handler of exactly this name (no trimming, no case folding, no prefix match).
    const Handler* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    std::vector<std::string> names() const;  // sorted
    std::size_t size() const { return handlers_.size(); }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    template <class F>
    void add_typed(std::string name, F fn, CommandKind kind) {
        using Params = typename detail::Signature<std::decay_t<F>>::Params;
        add_raw(
            std::move(name),
            [fn = std::move(fn)](const Invocation& in) mutable {
                return detail::invoke_typed<F, Params>(
                    fn, in, std::make_index_sequence<std::tuple_size_v<Params>>{});
            },
            &detail::describe_typed<F>, kind);
    }

    std::unordered_map<std::string, Handler, Hash, std::equal_to<>> handlers_;
    std::unordered_map<std::string, shapes::Describe, Hash, std::equal_to<>> shapes_;
    // Only the commands that do not run on the pool.
    std::unordered_map<std::string, CommandKind, Hash, std::equal_to<>> kinds_;
};

// Whether `name` has the form of a command name: lower-case snake case, 7 to 33 characters.
bool valid_command_name(std::string_view name);

}  // namespace klv::dispatch
