#pragma once
// The client of the account service's sync and organisation routes. One client is made per use
// from the account-service origin and the signed-in bearer token; its requests share one
// connection pool across threads. It fixes how a request is built and sent, how large a reply may
// be, how an HTTP failure becomes a SyncError, and how byte fields travel inside JSON (padded
// standard base64). The routes and their records are in sync/client/routes.hpp.
//
// Module klv_sync_client (src/sync/client/): `SyncClient` (pooled, the identifying headers
// `sync_capabilities::default_headers` read once, `request_raw`/`request` with size and UTF-8
// limits for every status, `parse`), `SyncError`/`OrgError` with their texts (`Slow` for a service
// that was reached but did not answer within `sync_client::kTotalTimeout`, from
// `http::Failure::too_slow`; `sync_client::testing::set_total_timeout`), `sync_client::error_for`,
// `retry_after`, `decode`/`encode` (padded standard base64), the sync routes and wire records
// (`wire.hpp`), the organisation routes `org_request` with `is_organization_route`, and
// `team_sync::TeamApi`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/http/http.hpp"
#include "base/error.hpp"
#include "models/record.hpp"
#include "sync/client/sync_error.hpp"
#include "sync/client/wire.hpp"

namespace klv::team_sync {

// The organisation API through which team sync, presence and team access reach the account
// service; any implementation of it can drive them.
class TeamApi {
  public:
    virtual ~TeamApi() = default;
    // `path` lies under "/v1/orgs"; the reply is a JSON value (null for an empty body).
    virtual std::expected<nlohmann::json, OrgError> org(
        std::string_view method, std::string_view path,
        const std::optional<nlohmann::json>& body) const = 0;
};

}  // namespace klv::team_sync

namespace klv::sync_capabilities {

inline constexpr std::string_view kCapabilitiesHeader = "x-kelvantrim-capabilities";
inline constexpr std::string_view kAuditHeadHeader = "x-kelvantrim-audit-head";
inline constexpr std::string_view kCapabilities = "sync.identities,sync.routes";

// The two identifying headers of every account and sync request, evaluated now: the capability
// tokens, and the published audit chain head when there is one that is a valid header value.
http::Headers default_headers();

}  // namespace klv::sync_capabilities

namespace klv::sync_client {

inline constexpr std::size_t kDefaultLimit = 1048576;
inline constexpr std::size_t kChangesLimit = 25165824;

// The status, Retry-After delay and text of one exchange.
struct RawReply {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> retry_after;
    std::string text;
};

// Standard base64 with padding, decoded strictly.
std::expected<std::vector<std::uint8_t>, SyncError> decode(std::string_view text);
std::string encode(std::span<const std::uint8_t> bytes);
// The Retry-After delay of a reply, at most an hour; none when absent or not plain seconds.
std::optional<std::uint64_t> retry_after(const http::Head& head);
std::optional<std::uint64_t> retry_after_value(std::string_view value);
// The SyncError of a non-2xx reply.
SyncError error_for(std::uint16_t status, std::optional<std::uint64_t> retry_after,
                    std::string_view text);
// Whether a path may go to the organisation routes: under "/v1/orgs", with no segment that reads
// as "." or ".." or smuggles a separator once decoded, and only visible ASCII throughout.
bool is_organization_route(std::string_view path);

// How long one exchange may take from the request to the reply's last byte.
inline constexpr std::chrono::seconds kTotalTimeout{60};

namespace testing {
// The total time limit of clients made from now on in place of kTotalTimeout; none restores it.
void set_total_timeout(std::optional<std::chrono::milliseconds> limit);
}  // namespace testing

}  // namespace klv::sync_client

namespace klv {

class SyncClient : public team_sync::TeamApi {
  public:
    // Builds the pooled HTTP client, reading the default headers once; trims every trailing "/"
    // from the origin. Fails only when the HTTP layer cannot start.
    static Result<SyncClient> make(std::string_view origin, std::string token);

    const std::string& origin() const { return origin_; }
    // Every request from now on ends at once, as failed, when this flag is raised.
    void set_cancel(std::shared_ptr<const std::atomic<bool>> cancel) {
        cancel_ = std::move(cancel);
    }

    // One exchange: origin + path, the method, the token, "Accept: application/json" and the
    // body (compact JSON) with its Content-Type. Size and UTF-8 are checked for every status.
    std::expected<sync_client::RawReply, SyncError> request_raw(
        std::string_view method, std::string_view path, const std::optional<std::string>& body,
        std::size_t limit) const;
    // request_raw, then the text of a 2xx reply or error_for of any other.
    std::expected<std::string, SyncError> request(std::string_view method, std::string_view path,
                                                  const std::optional<std::string>& body,
                                                  std::size_t limit) const;

    // The whole text as the JSON of a wire record; any failure is "malformed response".
    template <class T>
    static std::expected<T, SyncError> parse(std::string_view text) {
        auto value = records::read<T>(text);
        if (!value) return std::unexpected(SyncError::unexpected("malformed response"));
        return std::move(*value);
    }

    // The organisation routes: the reply as JSON (null when blank), or OrgError.
    std::expected<nlohmann::json, OrgError> org_request(
        std::string_view method, std::string_view path,
        const std::optional<nlohmann::json>& body) const;
    std::expected<nlohmann::json, OrgError> org(
        std::string_view method, std::string_view path,
        const std::optional<nlohmann::json>& body) const override {
        return org_request(method, path, body);
    }

    // The sync routes.
    // The account key; none when the account has none yet (404).
    std::expected<std::optional<sync_client::AccountKeyRecord>, SyncError> get_account_key() const;
    std::expected<sync_client::AccountKeyRecord, SyncError> put_account_key(
        const sync_client::AccountKeyWrite& write) const;
    // The vaults in reply order; one vault that fails fails the list.
    std::expected<std::vector<sync_client::VaultRecord>, SyncError> list_vaults() const;
    // The vault as the service now holds it, and whether this request created it.
    std::expected<std::pair<sync_client::VaultRecord, bool>, SyncError> create_personal_vault(
        std::string_view vault_id, std::span<const std::uint8_t> sealed_vault_key) const;
    // One page (50 changes) of the change feed after `since`.
    std::expected<sync_client::ChangesPage, SyncError> changes(std::string_view vault_id,
                                                               std::uint64_t since) const;
    // One batch (see sync_client::batches); the outcomes in item order.
    std::expected<std::vector<sync_client::ItemOutcome>, SyncError> push_batch(
        std::string_view vault_id, const std::vector<sync_client::PushItem>& batch) const;
    std::expected<sync_client::SyncReset, SyncError> reset_sync(
        std::span<const std::uint8_t> public_key, std::uint64_t key_version) const;
    std::expected<sync_capabilities::AccountCapabilities, SyncError> capabilities() const;

  private:
    SyncClient(std::string origin, std::string token, http::Client client)
        : origin_(std::move(origin)), token_(std::move(token)), client_(std::move(client)) {}
    std::string origin_;
    std::string token_;
    http::Client client_;
    std::shared_ptr<const std::atomic<bool>> cancel_;
};

}  // namespace klv
