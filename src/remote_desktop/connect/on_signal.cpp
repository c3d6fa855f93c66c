// What this device does with each well-formed message of the signalling link. It never fails:
// a message about a request or session this device does not know is ignored.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/dispatch/page_events.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "remote_desktop/connect/channel/transport.hpp"
#include "remote_desktop/connect/manager.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::remote_connect {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void deliver(const ViewerChannel& events, const nlohmann::ordered_json& event) {
    // A page that closed its channel is not an error here.
    if (events) (void)events(event.dump());
}

nlohmann::ordered_json rejected(const std::string& id, std::string_view reason) {
    return {{"type", "rejected"}, {"session_id", id}, {"reason", reason}};
}

nlohmann::ordered_json nullable(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void Inner::on_signal(const signaling::SignalIn& message) {
    std::visit(Overloaded{
                   [&](const signaling::Welcome& m) {
                       {
                           auto guard = lock();
                           state_.welcome = Welcome{.device_id = m.device_id,
                                                    .device_name = m.device_name,
                                                    .handle = m.user.handle,
                                                    .display_name = m.user.display_name};
                       }
                       online.set(true);
                       emit(status());
                   },
                   [&](const signaling::Ringing& m) {
                       Outgoing request;
                       {
                           auto guard = lock();
                           auto it = state_.outgoing.find(m.request_id);
                           if (it == state_.outgoing.end()) return;
                           request = std::move(it->second);
                           state_.outgoing.erase(it);
                           state_.viewers[m.session_id] =
                               ViewerPending{.key = request.key,
                                             .events = request.events,
                                             .frames = request.frames,
                                             .audit_target = request.audit_target};
                       }
                       // The page's channel may wait: never under the state lock. The answer
                       // comes on this same reader, so "ringing" still goes first.
                       deliver(request.events, {{"type", "ringing"},
                                                {"session_id", m.session_id},
                                                {"expires_at", m.expires_at}});
                       if (request.reply)
                           (void)request.reply->push(
                               OutgoingReply{.session_id = m.session_id, .error = std::nullopt});
                   },
                   [&](const signaling::Incoming& m) { on_incoming(m); },
                   [&](const signaling::Reveal& m) {
                       std::shared_ptr<Queue<RevealKeys>> waiter;
                       {
                           auto guard = lock();
                           auto it = state_.hosts.find(m.session_id);
                           if (it == state_.hosts.end()) return;
                           waiter = std::move(it->second.reveal);
                       }
                       if (!waiter) return;
                       (void)waiter->push(RevealKeys{m.viewer_key, m.viewer_nonce});
                       waiter->close();
                   },
                   [&](const signaling::Cancelled& m) {
                       bool existed = false;
                       {
                           auto guard = lock();
                           existed = state_.incoming.erase(m.session_id) > 0;
                       }
                       if (existed) emit(IncomingClosed{m.session_id, "cancelled"});
                   },
                   [&](const signaling::Answer& m) { on_answer(m); },
                   [&](const signaling::SessionReady& m) {
                       redaction::register_secret(m.relay.token);
                       std::shared_ptr<Queue<signaling::Relay>> waiter;
                       {
                           auto guard = lock();
                           auto it = state_.hosts.find(m.session_id);
                           if (it == state_.hosts.end()) return;
                           waiter = std::move(it->second.relay);
                       }
                       if (!waiter) return;
                       (void)waiter->push(m.relay);
                       waiter->close();
                   },
                   [&](const signaling::Hangup& m) {
                       (void)end_quietly(m.session_id, peer_end_reason(m.reason.value_or("")));
                   },
                   [&](const signaling::Error& m) {
                       const ConnectError error = ConnectError::from_server(m.code, m.message);
                       if (m.request_id) {
                           std::optional<Outgoing> request;
                           {
                               auto guard = lock();
                               if (auto it = state_.outgoing.find(*m.request_id);
                                   it != state_.outgoing.end()) {
                                   request = std::move(it->second);
                                   state_.outgoing.erase(it);
                               }
                           }
                           if (request) {
                               if (request->reply)
                                   (void)request->reply->push(
                                       OutgoingReply{.session_id = std::nullopt, .error = error});
                               return;
                           }
                       }
                       if (!m.session_id) return;
                       const std::string& id = *m.session_id;
                       startup_report::warn(
                           fmt::format("Connect: session {} error: {}", id, error.code.view()));
                       std::optional<ViewerChannel> pending;
                       bool hosted_unconnected = false;
                       {
                           auto guard = lock();
                           if (auto it = state_.viewers.find(id); it != state_.viewers.end()) {
                               if (auto* p = std::get_if<ViewerPending>(&it->second)) {
                                   pending = std::move(p->events);
                                   state_.viewers.erase(it);
                               }
                           }
                           if (!pending) {
                               auto host = state_.hosts.find(id);
                               hosted_unconnected =
                                   host != state_.hosts.end() && !host->second.path;
                           }
                       }
                       if (pending) {
                           deliver(*pending, rejected(id, m.code));
                           return;
                       }
                       if (hosted_unconnected) (void)end_quietly(id, "connection_failed");
                   },
                   [&](const signaling::Unknown&) {},
               },
               message);
}

void Inner::on_incoming(const signaling::Incoming& call) {
    bool accepting = false;
    {
        auto guard = lock();
        accepting = state_.accept_incoming;
    }
    if (!accepting) return decline(call.session_id, "declined");
    auto commitment = signaling::key_from_b64(call.viewer_commit);
    if (!commitment) return decline(call.session_id, "unsupported");
    if (!host_supported()) return decline(call.session_id, "unsupported");
    if (is_locked()) return decline(call.session_id, "locked");
    // The service's "same_account" is only its word: a call counts as from this account's own
    // devices, for answering without asking and for the dialog alike, only when the caller
    // proved that it holds the account key, over this very commitment.
    signaling::Peer from = call.from;
    from.same_account = false;
    if (call.account_proof) {
        if (auto proof = signaling::key_from_b64(*call.account_proof)) {
            if (auto own = own_account_key())
                from.same_account =
                    vault_crypto::channel::own_account_proof_holds(*own, *commitment, *proof);
        }
    }
    bool automatic = false;
    {
        auto guard = lock();
        if (!state_.hosts.empty() || state_.hosts.size() + state_.incoming.size() >= 3) {
            guard.unlock();
            return decline(call.session_id, "busy");
        }
        automatic = state_.auto_accept_own && from.same_account;
        state_.incoming[call.session_id] = Incoming{.codecs = call.codecs,
                                                    .mode = call.mode,
                                                    .peer = from,
                                                    .viewer_commit = *commitment,
                                                    .expires = rfc3339::parse(call.expires_at)};
    }
    if (automatic) {
        if (answer(call.session_id, true, false, true, "declined"))
            alert_person(from, AttentionKind::informational);
        return;
    }
    if (!starting())
        (void)dispatch::page_events::emit(
            "connect://incoming", IncomingEvent{call.session_id, call.expires_at, call.mode, from});
    alert_person(from, AttentionKind::critical);
}

void Inner::on_answer(const signaling::Answer& m) {
    const std::string& id = m.session_id;
    ViewerPending pending;
    {
        auto guard = lock();
        auto it = state_.viewers.find(id);
        if (it == state_.viewers.end()) return;
        auto* p = std::get_if<ViewerPending>(&it->second);
        if (!p) return;  // already live: left as it is
        pending = std::move(*p);
        state_.viewers.erase(it);
    }
    if (!m.accept) {
        const std::string reason = m.reason.value_or("declined");
        if (pending.audit_target) audit_declined_outgoing(*pending.audit_target, reason);
        deliver(pending.events, rejected(id, reason));
        return;
    }
    if (m.relay) redaction::register_secret(m.relay->token);
    auto fail_both = [&] {
        deliver(pending.events, rejected(id, "failed"));
        (void)send_signal(signaling::hangup(id, "failed"));
    };
    std::optional<std::array<std::uint8_t, 32>> host_key;
    if (m.host_key) host_key = signaling::key_from_b64(*m.host_key);
    if (!host_key || !pending.key) return fail_both();
    const auto viewer_public = pending.key->public_key;
    const auto viewer_nonce = pending.key->nonce;
    auto keys =
        std::move(*pending.key)
            .derive(true, *host_key, {reinterpret_cast<const std::uint8_t*>(id.data()), id.size()});
    if (!keys) return fail_both();
    (void)send_signal(
        signaling::reveal(id, signaling::key_b64(viewer_public), signaling::key_b64(viewer_nonce)));
    const std::string sas = signaling::sas_text(keys->code);
    const signaling::HostDevice host = m.host.value_or(signaling::HostDevice{});
    deliver(
        pending.events,
        {{"type", "connecting"},
         {"session_id", id},
         {"sas", sas},
         {"host",
          {{"device_name", nullable(host.device_name)}, {"platform", nullable(host.platform)}}}});
    if (m.permissions)
        deliver(pending.events, {{"type", "permissions"},
                                 {"control", m.permissions->control},
                                 {"clipboard", m.permissions->clipboard}});
    auto commands = std::make_shared<Queue<viewer::ViewerCommand>>();
    {
        auto guard = lock();
        state_.viewers[id] = ViewerLive{commands};
    }
    std::vector<std::string> candidates;
    for (const auto& text : m.candidates) {
        if (candidates.size() == 16) break;
        if (transport::parse_candidate(text)) candidates.push_back(text);
    }
    ViewerRun run{.session_id = id,
                  .keys = std::make_shared<vault_crypto::channel::ChannelKeys>(std::move(*keys)),
                  .sas = sas,
                  .candidates = std::move(candidates),
                  .relay = m.relay,
                  .events = pending.events,
                  .frames = pending.frames,
                  .commands = commands};
    start_viewer(std::move(run));
}

void Inner::start_viewer(ViewerRun run) {
    ViewerRunner runner;
    {
        std::lock_guard lock(handle_mutex_);
        runner = viewer_runner_;
    }
    auto self = shared_from_this();
    const std::string session_id = run.session_id;
    auto body = [self, runner, run = std::move(run)]() mutable {
        const std::string id = run.session_id;
        const ViewerChannel events = run.events;
        std::string reason = runner ? runner(std::move(run)) : std::string("connection_failed");
        {
            auto guard = self->lock();
            self->state_.viewers.erase(id);
        }
        if (!runner) {
            deliver(events, {{"type", "ended"}, {"session_id", id}, {"reason", reason}});
            (void)self->send_signal(signaling::hangup(id, reason));
        }
    };
    auto thread = threads::spawn("connect-viewer", std::move(body));
    if (thread) {
        thread->detach();
        return;
    }
    startup_report::warn("Connect: could not start the viewer session: " +
                         thread.error().display());
    {
        auto guard = lock();
        state_.viewers.erase(session_id);
    }
}

}  // namespace klv::remote_connect
