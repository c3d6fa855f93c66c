#include "remote_desktop/connect/start.hpp"

#include <memory>
#include <utility>

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "vault_crypto/channel.hpp"

namespace klv::remote_connect {

std::vector<std::string> supported_codecs(const std::vector<std::string>& offered) {
    std::vector<std::string> kept;
    for (const auto& c : offered)
        if (c == "h264" || c == "jpeg") kept.push_back(c);
    return kept;
}

std::expected<std::string, ConnectError> start_call(ConnectManager& manager, StartRequest request,
                                                    StartLimits limits) {
    auto inner = manager.inner();
    if (request.mode != "control" && request.mode != "view")
        return std::unexpected(ConnectError{"connect.invalid", "mode must be control or view"});
    auto codecs = supported_codecs(request.codecs);
    if (codecs.empty())
        return std::unexpected(ConnectError{"connect.invalid", "no supported video codec"});
    if (auto available = inner->check_available(); !available)
        return std::unexpected(available.error());
    manager.touch_viewer();

    if (!inner->online.get()) {
        inner->ensure_signaling();
        if (!manager.wait_online(limits.online)) {
            std::optional<std::string> last;
            {
                auto guard = inner->lock();
                last = inner->state().error;
            }
            if (last && *last == "Signed out of Kelvantrim.")
                return std::unexpected(
                    ConnectError{"connect.signed_out", "Sign in to Kelvantrim to use Connect."});
            if (last) return std::unexpected(ConnectError{"connect.offline", *last});
            return std::unexpected(
                ConnectError{"connect.offline", "The Connect service cannot be reached."});
        }
    }

    auto key = vault_crypto::channel::EphemeralKey::generate();
    if (!key)
        return std::unexpected(ConnectError{"connect.invalid", "could not create session keys"});
    const auto commitment = vault_crypto::channel::commit(key->public_key, key->nonce);
    // A device of the callee's own account may answer this without asking, but only on a proof
    // the account service cannot make: one from the account key, which only its devices hold.
    // To another account's device it is 32 bytes it can neither check nor use.
    std::optional<std::string> proof;
    if (auto own = inner->own_account_key())
        proof = signaling::key_b64(vault_crypto::channel::own_account_proof(*own, commitment));
    const std::string request_id = uuid_v4();
    const std::string user(utf8::trim(request.user));
    auto reply = std::make_shared<Queue<OutgoingReply>>();
    {
        auto guard = inner->lock();
        inner->state().outgoing[request_id] =
            Outgoing{std::move(request.events), std::move(request.frames),
                     std::make_shared<vault_crypto::channel::EphemeralKey>(std::move(*key)), reply,
                     user + " (" + request.device_id + ")"};
    }
    auto forget = [&] {
        auto guard = inner->lock();
        inner->state().outgoing.erase(request_id);
    };
    if (!inner->send_signal(signaling::connect(request_id, user, request.device_id,
                                               signaling::key_b64(commitment), codecs, request.mode,
                                               proof))) {
        forget();
        return std::unexpected(ConnectError{"connect.offline", "Connect is offline."});
    }
    auto answer = reply->pop(std::chrono::steady_clock::now() + limits.reply);
    forget();
    if (!answer || (!answer->session_id && !answer->error))
        return std::unexpected(
            ConnectError{"connect.offline", "The Connect service did not answer."});
    if (answer->error) return std::unexpected(*answer->error);
    return *answer->session_id;
}

}  // namespace klv::remote_connect
