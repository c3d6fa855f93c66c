#include "app/tray/tray.hpp"

namespace klv::tray {

void register_commands(dispatch::CommandTable& table) {
    // Raw: without a tray the labels are dropped, which a typed TrayState& parameter could not
    // express (it would refuse the call).
    table.add_raw(
        "tray_set_labels",
        [](const dispatch::Invocation& in) -> dispatch::Outcome {
            auto value = records::read_arg<nlohmann::json>(in.args, "labels", in.command);
            if (!value) return dispatch::detail::parameter_failure(value.error().message());
            auto received = records::read<TrayLabels>(*value);
            if (!received)
                return dispatch::Outcome::failure(
                    DomainError::validation("labels", received.error().message()));
            auto state = in.states.get<TrayState>();
            if (!state) return dispatch::Outcome::success("null");
            TrayLabels clean = received->sanitized_all();
            // The one-time notice that the app keeps running speaks the page's language too.
            background::set_notice_labels({clean.background_title, clean.background_body});
            {
                std::lock_guard lock(state->labels_mutex);
                state->labels = std::move(clean);
            }
            refresh_with(*state->handle(), true);
            return dispatch::Outcome::success("null");
        },
        [](dispatch::shapes::Declarations& d) {
            return dispatch::shapes::CommandShape{
                "{ labels: " +
                    dispatch::shapes::type_of<TrayLabels>(d, dispatch::shapes::Form::Read) + " }",
                "null"};
        });
    table.add("desktop_integration_status", [] {
        return nlohmann::json{{"tray_available", background::TRAY_AVAILABLE.load()}};
    });
}

}  // namespace klv::tray
