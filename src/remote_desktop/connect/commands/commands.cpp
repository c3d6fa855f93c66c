#include "remote_desktop/connect/commands/commands.hpp"

#include "app/dispatch/app_state.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "remote_desktop/connect/api.hpp"
#include "remote_desktop/connect/manager.hpp"
#include "remote_desktop/connect/start.hpp"

namespace klv::commands::remote_connect {

namespace rc = klv::remote_connect;
using dispatch::Arg;
using dispatch::ChannelArg;

namespace {

std::expected<rc::ConnectStatus, DomainError> fresh_status(rc::ConnectManager& connect) {
    auto inner = connect.inner();
    inner->emit(inner->status());
    return inner->status();
}

std::expected<void, DomainError> to_command(std::expected<void, rc::ConnectError> r) {
    if (!r) return std::unexpected(r.error().to_domain_error());
    return {};
}

std::expected<void, DomainError> viewer_command(rc::ConnectManager& connect,
                                                const std::string& session_id,
                                                rc::viewer::ViewerCommand command) {
    return to_command(connect.viewer_command(session_id, std::move(command)));
}

constexpr std::size_t kMaxClipboard = 1'048'576;

}  // namespace

std::expected<void, DomainError> check_input(const std::vector<rc::media::InputEvent>& events) {
    bool fits = events.size() <= rc::protocol::kMaxInputEvents;
    for (const auto& e : events)
        if (const auto* t = std::get_if<rc::media::Text>(&e);
            t && t->text.size() > rc::protocol::kMaxTextEvent)
            fits = false;
    if (!fits)
        return std::unexpected(
            DomainError::validation("events", "too many input events, or text that is too long"));
    return {};
}

std::expected<void, DomainError> host_permissions(rc::ConnectManager& connect,
                                                  const std::string& session_id,
                                                  const rc::HostPermissions& p) {
    const rc::ConnectError gone{"connect.no_session", "This Connect session has ended."};
    auto inner = connect.inner();
    auto guard = inner->lock();
    auto it = inner->state().hosts.find(session_id);
    if (it == inner->state().hosts.end()) return std::unexpected(gone.to_domain_error());
    auto& entry = it->second;
    if (!entry.commands || !entry.commands->push(rc::HostCommand{
                               rc::HostCommand::SetPermissions{p.control, p.clipboard}}))
        return std::unexpected(gone.to_domain_error());
    // What the page shows until the session reports what it applied.
    entry.control = p.control && !entry.view_only;
    entry.clipboard = p.clipboard;
    return {};
}

void register_session_commands(dispatch::CommandTable& table) {
    table.add(
        "connect_open_privacy_settings",
        [](AppState& state, Arg<"kind", std::string> kind) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            if (*kind != "accessibility" && *kind != "screen")
                return std::unexpected(DomainError::validation("kind", "unknown privacy setting"));
            return std::unexpected(
                DomainError::remote("privacy settings for \"" + *kind + "\" only exist on macOS"));
        });
    table.add_synchronous(
        "connect_host_permissions",
        [](AppState& state, rc::ConnectManager& connect, Arg<"session_id", std::string> session_id,
           Arg<"permissions", rc::HostPermissions> permissions)
            -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            return host_permissions(connect, *session_id, *permissions);
        });
    // Writes the answer's audit row: it may wait on the database.
    table.add_blocking(
        "connect_answer",
        [](AppState& state, rc::ConnectManager& connect, Arg<"session_id", std::string> session_id,
           Arg<"accept", bool> accept, Arg<"permissions", rc::HostPermissions> permissions)
            -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            return to_command(connect.inner()->answer(*session_id, permissions->control,
                                                      permissions->clipboard, *accept, "declined"));
        });
    table.add_synchronous(
        "connect_clipboard",
        [](AppState& state, rc::ConnectManager& connect, Arg<"session_id", std::string> session_id,
           Arg<"text", std::string> text) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            if (text->size() > kMaxClipboard)
                return std::unexpected(
                    DomainError::validation("text", "clipboard text is too large"));
            return viewer_command(connect, *session_id, rc::viewer::Clipboard{std::move(*text)});
        });
    table.add_synchronous(
        "connect_control",
        [](AppState& state, rc::ConnectManager& connect, Arg<"session_id", std::string> session_id,
           Arg<"control", rc::protocol::Control> control) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            return viewer_command(connect, *session_id, rc::viewer::ControlCommand{*control});
        });
    table.add_synchronous(
        "connect_frame_ack",
        [](AppState& state, rc::ConnectManager& connect, Arg<"session_id", std::string> session_id,
           Arg<"frame_id", std::uint32_t> frame_id,
           Arg<"decode_ms", std::uint32_t> decode_ms) -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            return viewer_command(connect, *session_id,
                                  rc::viewer::FrameAck{*frame_id, *decode_ms});
        });
    table.add_synchronous(
        "connect_input",
        [](AppState& state, rc::ConnectManager& connect, Arg<"session_id", std::string> session_id,
           Arg<"events", std::vector<rc::media::InputEvent>> events)
            -> std::expected<void, DomainError> {
            KLV_TRY(require_unlocked(state));
            KLV_TRY(check_input(*events));
            return viewer_command(connect, *session_id, rc::viewer::Input{std::move(*events)});
        });
    for (const char* name : {"connect_cancel", "connect_end"}) {
        table.add_synchronous(
            name,
            [](AppState& state, rc::ConnectManager& connect,
               Arg<"session_id", std::string> session_id) -> std::expected<void, DomainError> {
                KLV_TRY(require_unlocked(state));
                return to_command(connect.end(*session_id));
            });
    }
    table.add_blocking(
        "connect_start",
        [](AppState& state, rc::ConnectManager& connect, Arg<"user", std::string> user,
           Arg<"device_id", std::string> device_id, Arg<"mode", std::string> mode,
           Arg<"codecs", std::vector<std::string>> codecs, ChannelArg<"events"> events,
           ChannelArg<"frames"> frames) -> std::expected<nlohmann::json, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = audit_log::AuditEvent(audit_log::AuditAction::kRemoteConnectOutgoing)
                             .with_target(std::string(utf8::trim(*user)) + " (" + *device_id + ")")
                             .with_detail(*mode);
            rc::StartRequest request;
            request.user = *user;
            request.device_id = *device_id;
            request.mode = *mode;
            request.codecs = *codecs;
            request.events = [ch = events.channel](std::string json) -> Status {
                return ch->send_frame(dispatch::FrameKind::json, json);
            };
            // Video never waits for the page: a frame it cannot take now is dropped.
            request.frames = [ch = frames.channel](std::vector<std::uint8_t> frame) -> Status {
                return ch->try_send_frame(
                    dispatch::FrameKind::binary,
                    std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
            };
            auto started = rc::start_call(connect, std::move(request));
            std::expected<nlohmann::json, DomainError> result =
                started ? std::expected<nlohmann::json, DomainError>(
                              nlohmann::json{{"session_id", *started}})
                        : std::unexpected(started.error().to_domain_error());
            return audit_log::observe(std::move(event), std::move(result));
        });
}

void register_commands(dispatch::CommandTable& table) {
    register_session_commands(table);
    table.add_blocking(
        "connect_status",
        [](AppState& state,
           rc::ConnectManager& connect) -> std::expected<rc::ConnectStatus, DomainError> {
            KLV_TRY(require_unlocked(state));
            return connect.inner()->status();
        });
    table.add_blocking(
        "connect_set_auto_accept_own",
        [](AppState& state, rc::ConnectManager& connect,
           Arg<"enabled", bool> enabled) -> std::expected<rc::ConnectStatus, DomainError> {
            KLV_TRY(require_unlocked(state));
            if (auto stored = connect.persist(rc::kAutoAcceptOwnKey, *enabled); !stored)
                return std::unexpected(stored.error().to_domain_error());
            {
                auto guard = connect.inner()->lock();
                connect.inner()->state().auto_accept_own = *enabled;
            }
            return fresh_status(connect);
        });
    table.add_blocking(
        "connect_set_accept_incoming",
        [](AppState& state, rc::ConnectManager& connect,
           Arg<"enabled", bool> enabled) -> std::expected<rc::ConnectStatus, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto inner = connect.inner();
            // Turning calls off is always allowed; on needs a desktop that can share its screen.
            if (*enabled && !inner->host_supported())
                return std::unexpected(rc::ConnectError{"connect.host_unsupported",
                                                        "This computer cannot share its screen."}
                                           .to_domain_error());
            if (auto stored = connect.persist(rc::kAcceptIncomingKey, *enabled); !stored)
                return std::unexpected(stored.error().to_domain_error());
            {
                auto guard = inner->lock();
                inner->state().accept_incoming = *enabled;
            }
            (void)inner->send_signal(rc::signaling::presence(*enabled));
            inner->ensure_signaling();
            return fresh_status(connect);
        });

    table.add_blocking(
        "connect_lookup",
        [](AppState& state, rc::ConnectManager& connect,
           Arg<"user", std::string> user) -> std::expected<rc::api::LookupResult, DomainError> {
            KLV_TRY(require_unlocked(state));
            // Looking someone up is viewer activity, whatever the text turns out.
            connect.touch_viewer();
            connect.ensure_signaling();
            auto found = rc::api::lookup(connect.inner()->account(), *user);
            if (!found) return std::unexpected(found.error().to_domain_error());
            return std::move(*found);
        });
    table.add_blocking(
        "connect_set_profile",
        [](AppState& state, rc::ConnectManager& connect, Arg<"handle", std::string> handle,
           Arg<"display_name", std::optional<std::string>> display_name)
            -> std::expected<rc::api::ConnectProfile, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto inner = connect.inner();
            auto saved = rc::api::set_profile(inner->account(), *handle, *display_name);
            if (!saved) return std::unexpected(saved.error().to_domain_error());
            {
                auto guard = inner->lock();
                if (auto& welcome = inner->state().welcome) {
                    welcome->handle = saved->handle;
                    welcome->display_name = saved->display_name;
                }
            }
            inner->emit(inner->status());
            return std::move(*saved);
        });
    table.add_blocking(
        "connect_get_profile",
        [](AppState& state,
           rc::ConnectManager& connect) -> std::expected<rc::api::ConnectProfile, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto profile = rc::api::get_profile(connect.inner()->account());
            if (!profile) return std::unexpected(profile.error().to_domain_error());
            connect.touch_viewer();
            connect.ensure_signaling();
            return std::move(*profile);
        });
}

}  // namespace klv::commands::remote_connect
