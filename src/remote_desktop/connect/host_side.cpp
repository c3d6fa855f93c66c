// The sharing computer's side of an incoming call, from its answer until the hosted session
// ends: the answer itself, the direct listener, and the host task ("connect-host") that waits
// for the viewer's reveal, checks it against the call's commitment, agrees the keys and runs the
// host runner.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/writer.hpp"
#include "base/threads.hpp"
#include "base/unique_fd.hpp"
#include "remote_desktop/connect/channel/transport.hpp"
#include "remote_desktop/connect/manager.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::remote_connect {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using audit_log::AuditOutcome;

using namespace std::chrono;

std::string peer_end_reason(std::string_view received) {
    static constexpr std::array kept = {
        std::string_view("failed"), std::string_view("capture_failed"),
        std::string_view("connection_lost"), std::string_view("connection_failed"),
        std::string_view("verification_failed")};
    if (received == "app_locked") return "peer_locked";
    for (auto k : kept)
        if (received == k) return std::string(k);
    return "peer_ended";
}

std::optional<std::string> choose_codec(const std::vector<std::string>& offered) {
    auto has = [&](std::string_view c) {
        return std::find(offered.begin(), offered.end(), c) != offered.end();
    };
    if (has("h264")) return "h264";
    if (has("jpeg")) return "jpeg";
    return std::nullopt;
}

// A decline is the operator's decision, not a failure: it is recorded as denied, with what was
// decided as the detail.
void audit_incoming(const signaling::Peer& peer, bool accepted, std::string_view detail) {
    std::string who = peer.email ? *peer.email : peer.handle ? *peer.handle : "unknown";
    auto event = AuditEvent(AuditAction::kRemoteConnectIncoming)
                     .with_target(fmt::format("{} ({})", who, peer.device_name.value_or("")))
                     .with_detail(detail);
    event.outcome = accepted ? AuditOutcome::ok : AuditOutcome::denied;
    audit_log::writer::emit(std::move(event));
}

void audit_declined_outgoing(const std::string& target, std::string_view reason) {
    auto event =
        AuditEvent(AuditAction::kRemoteConnectOutgoing).with_target(target).with_detail(reason);
    event.outcome = AuditOutcome::denied;
    audit_log::writer::emit(std::move(event));
}

namespace {

struct Listener {
    UniqueFd fd;
    std::vector<std::string> candidates;
};

// Any failure leaves no listener and no candidates: the relay can still carry the call.
Listener open_listener() {
    Listener out;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return out;
    const int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    socklen_t len = sizeof any;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
        ::close(fd);
        return out;
    }
    out.candidates = transport::host_candidates(ntohs(any.sin_port));
    out.fd.reset(fd);
    return out;
}

const ConnectError kNoSession{"connect.no_session", "This Connect session has ended."};

}  // namespace

// Everything the host task owns.
struct Inner::HostTask {
    std::shared_ptr<Inner> inner;
    std::string session_id;
    std::optional<vault_crypto::channel::EphemeralKey> key;
    std::array<std::uint8_t, 32> commitment{};
    std::string codec;
    bool view_only = false;
    HostPermissions permissions;
    std::shared_ptr<Queue<RevealKeys>> reveal;
    std::shared_ptr<Queue<signaling::Relay>> relay;
    std::shared_ptr<Queue<HostCommand>> commands;
    Listener listener;
};

std::expected<void, ConnectError> Inner::answer(std::string_view session_id, bool control,
                                                bool clipboard, bool accept,
                                                std::string_view decline_reason) {
    const std::string id(session_id);
    auto reveal = std::make_shared<Queue<RevealKeys>>();
    auto relay = std::make_shared<Queue<signaling::Relay>>();
    auto commands = std::make_shared<Queue<HostCommand>>();
    Incoming call;
    bool view_only = false;
    bool granted_control = false;
    {
        auto guard = lock();
        auto it = state_.incoming.find(id);
        if (it == state_.incoming.end()) return std::unexpected(kNoSession);
        call = std::move(it->second);
        state_.incoming.erase(it);
        view_only = call.mode != "control";
        granted_control = control && !view_only;
        // A call that rang out is over for both sides: an Accept that comes after it connects
        // nothing, and the caller is told it went unanswered.
        if (accept && call.expires &&
            std::chrono::system_clock::now() > *call.expires + kRingGrace) {
            guard.unlock();
            decline(id, "expired");
            emit(IncomingClosed{id, "expired"});
            audit_incoming(call.peer, false, "not answered in time");
            return std::unexpected(
                ConnectError{"connect.expired", "This call was not answered in time."});
        }
        if (accept && !state_.hosts.empty()) {
            guard.unlock();
            decline(id, "busy");
            emit(IncomingClosed{id, "busy"});
            return std::unexpected(
                ConnectError{"connect.busy", "This computer is already shared with someone."});
        }
        if (accept)
            state_.hosts[id] = HostEntry{.reveal = reveal,
                                         .relay = relay,
                                         .sas = {},
                                         .peer = call.peer,
                                         .commands = commands,
                                         .control = granted_control,
                                         .clipboard = clipboard,
                                         .view_only = view_only,
                                         .path = std::nullopt};
    }
    emit(IncomingClosed{id, accept ? "accepted" : "declined"});
    if (!accept) {
        decline(id, decline_reason);
        audit_incoming(call.peer, false, "declined");
        return {};
    }
    auto forget = [&] {
        auto guard = lock();
        state_.hosts.erase(id);
    };
    auto codec = choose_codec(call.codecs);
    if (!codec) {
        forget();
        decline(id, "unsupported");
        return std::unexpected(
            ConnectError{"connect.host_unsupported",
                         "This computer cannot encode a video format the viewer can show."});
    }
    auto key = vault_crypto::channel::EphemeralKey::generate();
    if (!key) {
        forget();
        decline(id, "unsupported");
        return std::unexpected(ConnectError{"connect.invalid", "could not create session keys"});
    }
    auto task = std::make_shared<HostTask>();
    task->listener = open_listener();
    const std::string answer_text = signaling::answer_accept(
        id, signaling::key_b64(key->public_key), *codec,
        protocol::Permissions{granted_control, clipboard}, task->listener.candidates);
    if (!send_signal(answer_text)) {
        forget();
        return std::unexpected(ConnectError{"connect.offline", "Connect went offline."});
    }
    audit_incoming(call.peer, true, view_only ? "view" : "control");
    emit_host(id, "connecting");
    task->inner = shared_from_this();
    task->session_id = id;
    task->key = std::move(*key);
    task->commitment = call.viewer_commit;
    task->codec = *codec;
    task->view_only = view_only;
    task->permissions = {granted_control, clipboard};
    task->reveal = reveal;
    task->relay = relay;
    task->commands = commands;
    auto thread = threads::spawn("connect-host", [task] { host_task(task); });
    if (!thread) {
        startup_report::warn("Connect: could not start the host task: " + thread.error().display());
        emit_host(id, "ended", "failed");
        (void)send_signal(signaling::hangup(id, "failed"));
        forget();
        return {};
    }
    thread->detach();
    return {};
}

void Inner::host_task(std::shared_ptr<HostTask> task) {
    Inner& inner = *task->inner;
    const std::string& id = task->session_id;
    const auto deadline = steady_clock::now() + inner.timings().reveal;
    std::optional<std::string> end_reason;
    std::optional<RevealKeys> keys;
    // The reveal, an end command or the deadline, whichever comes first; permission changes on
    // the way become the session's starting permissions.
    while (!keys && !end_reason) {
        while (auto command = task->commands->pop(steady_clock::now())) {
            if (auto* end = std::get_if<HostCommand::End>(&command->value)) {
                end_reason = end->reason;
                break;
            }
            const auto& set = std::get<HostCommand::SetPermissions>(command->value);
            task->permissions = {set.control && !task->view_only, set.clipboard};
        }
        if (end_reason) break;
        const auto now = steady_clock::now();
        if (now >= deadline) {
            end_reason = "verification_failed";
            break;
        }
        keys = task->reveal->pop(std::min(deadline, now + milliseconds(20)));
        if (!keys && task->reveal->closed()) end_reason = "verification_failed";
    }
    std::shared_ptr<vault_crypto::channel::ChannelKeys> session_keys;
    if (!end_reason) {
        auto viewer_key = signaling::key_from_b64(keys->viewer_key);
        auto viewer_nonce = signaling::key_from_b64(keys->viewer_nonce);
        if (!viewer_key || !viewer_nonce ||
            vault_crypto::channel::commit(*viewer_key, *viewer_nonce) != task->commitment) {
            end_reason = "verification_failed";
        } else {
            auto derived =
                std::move(*task->key)
                    .derive(false, *viewer_key,
                            {reinterpret_cast<const std::uint8_t*>(id.data()), id.size()});
            if (!derived)
                end_reason = "verification_failed";
            else
                session_keys =
                    std::make_shared<vault_crypto::channel::ChannelKeys>(std::move(*derived));
        }
    }
    task->key.reset();
    if (!end_reason) {
        {
            auto guard = inner.lock();
            if (auto it = inner.state_.hosts.find(id); it != inner.state_.hosts.end())
                it->second.sas = signaling::sas_text(session_keys->code);
        }
        inner.emit_host(id, "connecting");
        HostRunner runner = inner.host_runner();
        std::weak_ptr<Inner> weak = task->inner;
        // The runner owns the listener from here on; the task closes it only when none ran.
        HostRun run{.session_id = id,
                    .listener = runner ? task->listener.fd.release() : -1,
                    .candidates = task->listener.candidates,
                    .commands = task->commands,
                    .sealer = std::move(session_keys->sealer),
                    .opener = std::move(session_keys->opener),
                    .relay = task->relay,
                    .permissions = task->permissions,
                    .codec = task->codec == "h264" ? media::Codec::h264 : media::Codec::jpeg,
                    .view_only = task->view_only,
                    .on_update = [weak, id](const HostRunUpdate& update) {
                        auto self = weak.lock();
                        if (!self) return;
                        {
                            auto guard = self->lock();
                            auto it = self->state_.hosts.find(id);
                            if (it == self->state_.hosts.end()) return;
                            if (update.path) it->second.path = update.path;
                            if (update.permissions) {
                                it->second.control = update.permissions->control;
                                it->second.clipboard = update.permissions->clipboard;
                            }
                        }
                        self->emit_host(id, "active");
                    }};
        // Without a runner this desktop never accepts a call; one answered anyway fails.
        end_reason = runner ? runner(std::move(run)) : std::string("failed");
    }
    inner.emit_host(id, "ended", *end_reason);
    (void)inner.send_signal(signaling::hangup(id, *end_reason));
    {
        auto guard = inner.lock();
        inner.state_.hosts.erase(id);
    }
}

}  // namespace klv::remote_connect
