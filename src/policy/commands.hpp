#pragma once
// The policy commands of the page: `policy_status` (the effective policy with its sources and what
// this platform can do against screen capture) and `managed_preset_status` (what was taken from
// the machine policy file and what was ignored).
//
// Also the adapter that registers a typed command whose reply is an ordered JSON object: the
// table writes nlohmann::json, whose objects sort their members, while these replies (and the
// audit log's) promise their members in a fixed order.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_table.hpp"
#include "policy/managed_preset.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::policy {

// The machine policy file as the commands see it (the file read once per process by default).
using PresetSource = std::function<const managed_preset::ManagedPreset&()>;

void register_commands(dispatch::CommandTable& table,
                       PresetSource preset = managed_preset::current);

// `managed_preset_status`: the seven keys of the preset, always all present, in their order.
nlohmann::ordered_json managed_preset_status(const managed_preset::ManagedPreset& preset);

namespace ordered {

using Result = std::expected<nlohmann::ordered_json, DomainError>;

inline std::string text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

template <class F, class Params, std::size_t... I>
dispatch::Outcome invoke(F& fn, const dispatch::Invocation& in, std::index_sequence<I...>) {
    std::tuple<dispatch::detail::Slot<std::tuple_element_t<I, Params>>...> slots;
    std::optional<std::string> failure;
    static_cast<void>(((failure = std::get<I>(slots).take(in), !failure) && ...));
    if (failure) return dispatch::detail::parameter_failure(*failure);
    Result result = fn(std::get<I>(slots).pass()...);
    if (!result) return dispatch::Outcome::failure(result.error());
    return dispatch::Outcome::success(text(*result));
}

// Adds `fn` (parameters as for CommandTable::add, result an ordered JSON object or a
// DomainError); the reply keeps the object's member order.
template <class F>
void add(dispatch::CommandTable& table, std::string name, F fn) {
    using Params = typename dispatch::detail::Signature<std::decay_t<F>>::Params;
    table.add_raw(std::move(name), [fn = std::move(fn)](const dispatch::Invocation& in) mutable {
        return invoke<F, Params>(fn, in, std::make_index_sequence<std::tuple_size_v<Params>>{});
    });
}

}  // namespace ordered

}  // namespace klv::policy
