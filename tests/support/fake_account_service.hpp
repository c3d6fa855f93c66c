#pragma once
// A fake of the account service on loopback HTTPS, for the account, sync and team tests.
//
// It listens on 127.0.0.1 at a free port on its own named thread, with a leaf certificate of its
// own TestCa, from construction until its destructor. Replies are scripted per method and path
// (a queue each), or made by handlers that later tests register per method and path pattern;
// anything else answers 404 {"error":{"code":"not_found","message":"not found"}}. It records
// every request (method, raw target, headers, body, client port) and keeps accounts, whose
// bearer tokens are bound to device ids, for which it signs account documents with its own
// Ed25519 key and serves them at GET /v1/account/document.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_ca.hpp"

namespace klv::test {

// An Ed25519 signing key (libsodium's 64-byte secret key form) with its public half.
struct SigningKey {
    std::array<unsigned char, 64> secret{};
    std::array<unsigned char, 32> public_key{};

    static SigningKey generate();
    // The public key as a SubjectPublicKeyInfo PEM (112 characters).
    std::string public_pem() const;
};

// "kvn1.<header>.<payload>.<signature>" with the header {"alg":"EdDSA","typ":type,"v":1}.
std::string mint_envelope(std::string_view payload, std::string_view type, const SigningKey& key);
// base64url without padding.
std::string base64url(std::string_view bytes);

struct RecordedRequest {
    std::string method;
    std::string target;                                        // as sent: path and query
    std::string path;                                          // the target before "?"
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    int client_port = 0;

    std::optional<std::string> header(std::string_view lower_name) const;
};

struct ScriptedReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "application/json";
    // Waited before the head is sent.
    std::chrono::milliseconds delay{0};
    // No answer until release() or the destructor.
    bool hold = false;
    // Non-zero: sent chunked, in pieces of this many bytes.
    std::size_t chunk_size = 0;
    // Waited before each piece after the first (a reply that drips).
    std::chrono::milliseconds chunk_pause{0};
    // With chunk_size: the body is sent again and again, without end, until the client goes.
    bool endless = false;
    // A Content-Length unlike the body: when larger, the body is sent and the connection closed
    // early; with `hold_body`, nothing follows the head until release().
    std::optional<std::uint64_t> announced_length;
    bool hold_body = false;
};

struct FakeAccount {
    std::string user_id;
    std::string email;
    std::map<std::string, std::string> device_of_token;  // bearer token -> device id
    // Claims added to (or replacing) the document's own: organization, server_access, ...
    nlohmann::json extra_claims = nlohmann::json::object();
    // Served verbatim instead of a freshly signed document when set.
    std::optional<std::string> envelope;
};

class FakeAccountService {
  public:
    FakeAccountService();
    FakeAccountService(const FakeAccountService&) = delete;
    FakeAccountService& operator=(const FakeAccountService&) = delete;
    ~FakeAccountService();

    int port() const { return port_; }
    std::string origin() const;
    const TestCa& ca() const { return ca_; }
    const SigningKey& key() const { return key_; }
    static constexpr std::string_view kDocumentType = "KVN-ACCT";

    // Queues one reply for the method and exact path (query not compared).
    void script(std::string method, std::string path, ScriptedReply reply);
    using Handler = std::function<ScriptedReply(const RecordedRequest&)>;
    // Handles every request whose method matches and whose path matches the pattern whole.
    void on(std::string method, std::string path_pattern, Handler handler);
    // Lets held replies go.
    void release();
    // A layer between the service and its clients, as a hostile service or a proxy would be:
    // every reply to a request of that method whose path matches the pattern whole (scripted,
    // handled or the fake's own) goes through `edit` before it is sent, layers in the order
    // added.
    using Rewrite = std::function<void(const RecordedRequest&, ScriptedReply&)>;
    void rewrite(std::string method, std::string path_pattern, Rewrite edit);

    void add_account(FakeAccount account);
    // The claims of the document the fake would sign for an account and device now.
    nlohmann::json document_claims(const FakeAccount& account, std::string_view device_id) const;
    std::string sign_document(const nlohmann::json& claims) const;

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least `count` requests have been recorded; false on timeout.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_requests();

    // The device sign-in routes: POST /v1/auth/device/start (a 48-character device code, a
    // 9-character user code, verification_uri_complete on this https origin), /v1/auth/device/token
    // (428 until approved, then 200 with a fresh token bound to the approving account and the
    // start's device id; 410 once expired; a refusal set with refuse_tokens), /v1/auth/logout
    // (revokes its bearer) and GET /v1/sync/account-key (404, or the record given).
    struct DeviceFlow;
    void enable_device_flow(std::uint64_t expires_in = 600, std::uint64_t interval = 1);
    // The start replies that follow use these values.
    void set_device_flow_times(std::uint64_t expires_in, std::uint64_t interval);
    // Approves the challenge of the user code for an account added before.
    void approve(const std::string& user_code, const std::string& user_id);
    // The challenge of the user code answers 410 from now on.
    void expire(const std::string& user_code);
    // Every token poll answers this status and error code from now on (0: normal again).
    void refuse_tokens(int status, std::string code = "");
    // The bearer stops being accepted anywhere.
    void revoke(const std::string& token);
    // Every token issued so far stops being accepted.
    void revoke_all();
    // The user codes of the starts, oldest first, and the tokens issued.
    std::vector<std::string> user_codes() const;
    std::vector<std::string> issued_tokens() const;
    // Every bearer an account holds now, with its account and the device it was issued to (the
    // device's name as its sign-in start gave it, else its id).
    struct TokenHolder {
        std::string token, user_id, email, device_id, device_name;
    };
    std::vector<TokenHolder> token_holders() const;
    // The bearers the logout route received.
    std::vector<std::string> logouts() const;
    // What GET /v1/sync/account-key answers: none is 404.
    void set_account_key(std::optional<nlohmann::json> record);

    // The personal sync routes, stateful and in memory; every one needs the bearer token of an
    // added account or of one the device flow issued (else 401):
    // - GET/PUT /v1/sync/account-key: 404 until a key is written; a PUT whose key_version is not
    //   the stored one (0 when none) is 409 "key_version_conflict" with current_key_version,
    //   else the key is stored with key_version + 1 and answered.
    // - GET/POST /v1/sync/vaults: the personal vault (key epoch 1, sealed by the account's user)
    //   and any team vaults added; POST creates the personal vault unless one exists.
    // - GET /v1/sync/vaults/{id}/changes?since=S&limit=L: the items above change position S,
    //   in position order, at most L.
    // - POST /v1/sync/vaults/{id}/items/batch: per item, "key_epoch_conflict" for another key
    //   epoch, "revision_conflict" for a base revision other than the stored one (0 for a new
    //   item), else stored with revision + 1 at a new change position, "ok". A batch that would
    //   pass the quota answers 413 "quota_exceeded" whole.
    // - POST /v1/sync/reset: with the stored key's key_version and public key, deletes the key,
    //   the personal vault and its items; 409 on a mismatch, 404 without a key.
    // - GET /v1/sync/capabilities: the answer set, else the account and one device per token
    //   (named as it signed in) with "sync.identities" and "sync.routes".
    // Ciphertexts are kept and served as they came: the service never opens an item.
    void enable_sync();
    struct SyncItem {
        std::string item_id;
        std::uint64_t revision = 0;
        std::uint32_t key_epoch = 0;
        bool deleted = false;
        std::string ciphertext;  // base64, as pushed
        std::uint64_t position = 0;
    };
    // The items of the user's personal vault, in change position order.
    std::vector<SyncItem> sync_items(const std::string& user_id) const;
    // What GET /v1/sync/capabilities answers from now on (none: the default answer).
    void set_capabilities(std::optional<nlohmann::json> answer);
    // Limits of every vault: items held and ciphertext bytes held (0: none).
    void set_quota(std::uint64_t max_items, std::uint64_t max_bytes);
    // Replaces the user's account key as another device's reset and set-up would.
    void replace_account_key(const std::string& user_id, nlohmann::json key);
    // Adds a vault record to the user's vault list.
    void add_team_vault(const std::string& user_id, nlohmann::json vault);
    // How the change feed of every vault misbehaves from now on:
    // - Endless: each reply claims has_more, its next one past since when it carries nothing
    //   (the items are those the vault holds after since, none once they ran out);
    // - Repeating: each reply claims has_more with next one past since and carries the vault's
    //   latest item again.
    enum class FeedFault { None, Endless, Repeating };
    void set_feed_fault(FeedFault fault);
    // The next `lists` replies of GET /v1/sync/vaults leave the vault out.
    void omit_vault(const std::string& vault_id, std::size_t lists = 1);
    // One JSON value: per user the key's key_version and public key, the vaults, and each
    // vault's items with revision, deleted flag and ciphertext size.
    nlohmann::json sync_state() const;

    // The organisation's runbook approval routes, stateful and in memory; every one needs the
    // bearer token of an account (else 401), and the members of organisation O are the accounts
    // whose "organization" claim has the id O, each with the account public key set for it:
    // - GET /v1/orgs/{org}/runbook-approvals/approvers[?team=T]: the other members (of team T
    //   when given), each {user_id, email, public_key (null without one)}.
    // - POST /v1/orgs/{org}/runbook-approvals: the body kept as it came (see requests()); the
    //   approver is the one user its "sealed_payloads" names (400 otherwise); the request is
    //   "pending" (or "approved" at once, see approve_at_once) with expires_at a day ahead of
    //   now (or as set), answered without sealed_payload.
    // - GET /v1/orgs/{org}/runbook-approvals: the requests the caller sent or is asked to decide.
    // - GET /v1/orgs/{org}/runbook-approvals/{id}: one of those; the approver's view carries its
    //   sealed copy.
    // - POST /v1/orgs/{org}/runbook-approvals/{id}/decision: only the approver (else 403
    //   "not_approver"), only while pending (else 409); sets the status, decided_by with the
    //   approver's key now and decision_signature.
    // A requester is always shown with the key set for them now, so a key changed after the
    // request is what the approver sees. HTTP faults of these routes are scripted with script().
    void enable_approvals();
    // The account public key (standard Base64) the service lists for a user; none: null.
    void set_public_key(const std::string& user_id, std::optional<std::string> key);
    // The expires_at of the requests created from now on (none: a day ahead of now).
    void set_approval_expiry(std::optional<std::string> expires_at);
    // Requests created from now on stand "approved" by their approver at once, with no decision.
    void approve_at_once(bool on);
    // The service's own say over a request, as a compromised one could; false for an unknown id.
    bool patch_approval(const std::string& id, const nlohmann::json& patch);
    // A request as stored (null for an unknown id), and every request's id, oldest first.
    nlohmann::json approval(const std::string& id) const;
    std::vector<std::string> approval_ids() const;
    // Makes the request "approved" by a user the service invents, with a key of that user's own
    // that seals a well-formed decision to the requester; answers the invented user id.
    std::string forge_decision(const std::string& id);

    // Organisations, in memory; the routes answer from the first add_org on, each only to the
    // bearer of an added or signed-in account (else 401):
    // - GET /v1/orgs: the bearer's memberships {id, name, role, active} in the order added.
    // - POST /v1/orgs/{org}/vaults from an owner or admin: 201 {"vault": ...}, the sealed key
    //   kept as the creator's at key epoch 1 with role "writer"; 409 "vault_exists" naming the
    //   vault when one of that purpose and subject exists; 403 "forbidden" otherwise.
    // - GET /v1/orgs/{org}/account-keys for a member: {"account_keys": [{user_id, email, role,
    //   public_key}]}, the key from the member's sync account-key record or publish_account_key.
    // - POST /v1/orgs/{org}/access/member-keys/{user}/verify from an owner or admin: 200 {}
    //   (the request is recorded like every other), 403 "forbidden" otherwise.
    // It never holds anything it could decrypt.
    void add_org(std::string id, std::string name);
    void set_member(const std::string& org, const std::string& user, std::string email,
                    std::string role, bool active = true);
    // Replaces the account public key (standard Base64) the organisations list for the user.
    void publish_account_key(const std::string& user, std::string base64);
    // The vaults created in an organisation, as stored.
    std::vector<nlohmann::json> org_vaults(const std::string& org) const;
    // The organisation's team-vault membership routes, from this call on:
    // - GET /v1/orgs/{org}/vaults from an owner or admin: every vault with its pending_members
    //   ({user_id, has_account_key}: who should hold it and holds no sealed key), else 403.
    //   Who should hold a vault: a shared one every active member; an inventory one the owners
    //   and admins; an access one the owners, admins and its subject.
    // - POST .../vaults/{vault}/rekey/start {members: [{user_id, wrapped_vault_key}], new_epoch}:
    //   409 "rekey_members_mismatch" with member_ids unless the members are exactly those who
    //   should hold the vault and hold its key; else the epoch moves on, the keys are kept as the
    //   next ones and rekey_from_epoch is set. .../rekey/finish moves the next keys in (409 when
    //   no rotation runs).
    // - PUT /v1/orgs/{org}/vaults/{vault}/members/{user} from an owner or admin: stores the
    //   sealed key for its key_epoch; 409 "sealed_key_exists" when the member holds one for that
    //   epoch, 404 for an unknown vault, 403 otherwise.
    void enable_team_vaults();
    // The organisation administration routes of the Administration tab, in memory, from this
    // call on (owners and admins change, members read; a stranger gets 403):
    // - GET/PATCH /v1/orgs/{org} {"org": {id, name}} ({"name"}; an empty one 422);
    // - GET .../members {"members": [{user_id, email, role, active}]}, PATCH .../members/{user}
    //   {"role": "admin"|"member"} (409 for an owner);
    // - GET/POST .../invitations {"invitations": [{id, email, role, expires_at}]} ({email, role};
    //   409 "That address is invited already." for a second open one), DELETE .../invitations/
    //   {id}; POST /v1/invitations/{id}/accept (makes the caller a member) and /decline;
    //   invite(org, email, role) makes one for a test;
    // - GET/POST .../teams {"teams": [{id, name}]} ({name}), PATCH and DELETE .../teams/{team};
    // - GET .../audit?actor=&before=&limit= {"events": [...], "next_before"}, newest first over
    //   60 seeded events of two actors;
    // - PUT /v1/session/context {"org_id"} and POST .../leave (the caller leaves; 409 for the
    //   last owner).
    void enable_org_admin();
    std::string invite(const std::string& org, const std::string& email, const std::string& role);
    // The organisation's policies, resource permissions, team members and vault resets, in
    // memory, from this call on (owners and admins change, members read; a stranger gets 403):
    // - GET .../policies and .../teams/{team}/policies {"policies": [{key, value}]}, PUT
    //   .../policies/{key} and .../teams/{team}/policies/{key} {"value"} (422 without one),
    //   DELETE a team's; GET .../effective-policy?team= {"policies": [{key, value, source}]}
    //   ("team" or "organization"). The values set reach the signed "organization" claim of
    //   each member whose document names the organisation (a team's for the members of the
    //   team the document names).
    // - GET/PUT .../resource-permissions/{vault|runbook}/{id} {"default": [levels], "teams":
    //   {team: [levels]}, "users": {user: [levels]}}: each member's signed "resource_access"
    //   claim gets an entry for an organisation with permissions set, its levels those of the
    //   member's own entry, else of the member's teams, else the default (a vault without
    //   permissions set: "manage" for owners and admins, "use" for others).
    // - GET .../teams/{team}/members {"members": [{user_id, email, role}]}, PUT and DELETE
    //   .../teams/{team}/members/{user} (404 for a stranger to the organisation).
    // - POST .../vaults/{vault}/reset from an owner or admin: every item of the vault gone and
    //   rekey_required set, so that its holders' next pass makes a new key.
    void enable_org_policies();
    // Sets one member's levels on a resource ("vault" or "runbook") as an administrator's PUT
    // would, keeping its default and teams.
    void set_member_levels(const std::string& org, const std::string& rtype, const std::string& id,
                           const std::string& user, nlohmann::json levels);
    // Takes the member out of the organisation: every vault whose sealed key it held needs a new
    // key (rekey_required).
    void remove_member(const std::string& org, const std::string& user);
    // The members holding a sealed key of the vault, with its epoch and sealer.
    struct SealedKey {
        std::string wrapped;
        std::uint32_t epoch = 0;
        std::string sealed_by;
    };
    std::map<std::string, SealedKey> sealed_keys(const std::string& org,
                                                 const std::string& vault) const;
    // Controls for a service that lies, each on a vault of any organisation:
    // - the member's sealed key replaced by these bytes (standard Base64) under the named sealer;
    // - the item's previous ciphertext served again as a new revision at a new change position
    //   (false when the item was pushed once only);
    // - the user listed among the vault's pending members (with an account key) from now on;
    // - the next rekey/start of the vault answered "rekey_members_mismatch" naming these ids.
    void replace_sealed_key(const std::string& vault, const std::string& user, std::string wrapped,
                            std::string sealer);
    bool replay(const std::string& vault, const std::string& item);
    void extra_pending(const std::string& vault, const std::string& user);
    void mismatch_with(const std::string& vault, std::vector<std::string> ids);
    // Per-bearer faults, for tests that drive several devices of one account at once:
    // - while a bearer is paused, every request bearing it answers 503 "unavailable" with
    //   Retry-After 3600 (as an overloaded service would to that device alone);
    // - hold_feed(n, bearer) holds the n-th feed reply from now on (GET .../changes; of that
    //   bearer only when given) until release(), which it re-arms; held_feeds() counts the
    //   replies held so far.
    void pause_bearer(const std::string& token);
    // Every request of that method and exact path answers `reply` from now on, whoever sends it
    // (none: the route answers as before again).
    void fail_route(const std::string& method, const std::string& path,
                    std::optional<ScriptedReply> reply);
    void resume_bearer(const std::string& token);
    void hold_feed(std::size_t nth, std::optional<std::string> token = std::nullopt);
    std::size_t held_feeds() const;
    // The server access routes of organisations added before, stateful and in memory:
    // - GET /v1/orgs/{org}/access/grants?status=S from an owner or admin: {"grants": [...]} of
    //   that status, each with its version, lease ({this_device, expires_at} or null), jit,
    //   expires_at, member_key_fingerprint and the member's announced key as
    //   published_key_fingerprint; 403 "forbidden" otherwise.
    // - POST .../grants/{grant}/lease {op, version}: 409 "grant_version" for another version,
    //   "grant_leased" while another device holds it, "member_key_missing" for a provision whose
    //   member announced no key; else the version moves on and the caller's device holds it.
    // - POST .../grants/{grant}/result {version, op, outcome, installed_key_fingerprint |
    //   error_code}: a provision "ok" makes the grant "provisioned", a revoke "ok" "revoked", a
    //   failure keeps its status with error_code and failed_op; the lease ends. {"grant": ...}.
    // - PUT /v1/orgs/{org}/access/my-key {fingerprint}: the member's announced key; another
    //   fingerprint than before puts the member's provisioned grants there back to "pending".
    // Every body is recorded (requests()).
    void enable_server_access();
    // Registers a grant as saving one would: {id, user_id, server_ref, linux_level,
    // account_mode, capabilities, revoke_mode, member_key_fingerprint, jit, expires_at}; its
    // status "pending" at version 1 unless the record says otherwise.
    void add_grant(const std::string& org, nlohmann::json grant);
    // Asks for the grant's revocation: status "revoking" with that revoke mode.
    void revoke_grant(const std::string& id, const std::string& mode);
    // The service's own say over one field of a grant, as a faulty or lying one could.
    void set_grant_field(const std::string& id, const std::string& key, nlohmann::json value);
    // The grant as stored (null for an unknown id), and a member's announced fingerprint.
    nlohmann::json grant(const std::string& id) const;
    std::optional<std::string> announced_key(const std::string& org, const std::string& user) const;
    // The grant lifecycle routes beside those of enable_server_access (which this calls):
    // - POST /v1/orgs/{org}/access/grants from an owner or admin: registers the body's grant
    //   "pending" at version 1 with the member's announced fingerprint and jit as sent; 201
    //   {"grant": ...}; 409 "grant_exists" for a known id, 404 "member_not_found".
    // - PATCH .../access/grants/{grant} {capabilities}; POST .../grants/{grant}/retry (a failed
    //   grant back to pending, or to revoking when its revocation failed; else 409
    //   "grant_not_failed"); POST .../grants/{grant}/revoke {mode, version} (409 "grant_version"
    //   for another version): the version moves on, {"grant": ...}.
    // - POST .../access/grants/revoke-all: every grant not revoked "revoking" with mode lock;
    //   DELETE /v1/orgs/{org}/members/{user}?revoke_mode=lock|delete: the member's grants
    //   "revoking" with that mode and the member out of the organisation. Both {"revoked": n}.
    // - GET /v1/orgs/{org}/members and .../access/member-keys for a member: {"members":
    //   [{user_id, email, role, active}]}, {"member_keys": [{user_id, email, fingerprint,
    //   published_at}]} of the members who announced a key.
    // - POST .../access/requests {duration_minutes, grant_id, id} from the grant's member: 201
    //   {"request": {id, grant_id, status "pending", duration_minutes}}, or the refusal set by
    //   refuse_next_request; GET .../access/requests from an owner or admin: {"requests": [{id,
    //   grant_id, user_id, status, duration_minutes, requested_at}]}.
    // - POST .../requests/{request}/decide {decision}: "deny" answers {"request"}; "approve"
    //   gives the grant an expires_at that far ahead and status "pending", answering {"request",
    //   "grant"}; 409 "request_decided" for a request decided before.
    void enable_access_grants();
    // The next access request is answered with this status and error (with max_hours when set).
    void refuse_next_request(int status, std::string code,
                             std::optional<std::uint32_t> max_hours = std::nullopt);
    // The organisation's access requests as registered.
    std::vector<nlohmann::json> access_requests(const std::string& org) const;

    // Installs this service's CA as the HTTP client's trust roots while it lives.
    using Trust = TrustedRoots;
    [[nodiscard]] std::unique_ptr<Trust> trust() const;

    // The trust roots, and this service as the build's account origin and signing key, while
    // it lives.
    class Use {
      public:
        explicit Use(const FakeAccountService& service);
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use();

      private:
        Trust trust_;
    };
    [[nodiscard]] std::unique_ptr<Use> use() const;

  private:
    struct Impl;
    ScriptedReply answer(const RecordedRequest& request);
    ScriptedReply document_reply(const RecordedRequest& request);

    TestCa ca_;
    SigningKey key_;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool released_ = false;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, std::vector<ScriptedReply>> scripts_;
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
    struct Layer {
        std::string method;
        std::regex pattern;
        Rewrite edit;
    };
    std::vector<Layer> layers_;
    ScriptedReply unedited(const RecordedRequest& request);
    std::vector<FakeAccount> accounts_;
    std::vector<RecordedRequest> requests_;
    std::shared_ptr<DeviceFlow> flow_;
    struct SyncStore;
    std::shared_ptr<SyncStore> sync_;
    struct ApprovalStore;
    std::shared_ptr<ApprovalStore> approvals_;
    struct OrgStore;
    std::shared_ptr<OrgStore> orgs_;
    struct AccessStore;
    std::shared_ptr<AccessStore> access_;
    // Whether the user is an owner or admin of the organisation; under the mutex.
    bool org_admin(const std::string& org, const std::string& user) const;
    // The user's grants as the signed document's server_access claim; none without the access
    // routes. Takes the mutex.
    std::optional<nlohmann::json> access_grant_claims(const std::string& user) const;
    // Whether the user belongs to the organisation, its members as {user_id, email, role, active}
    // rows, and taking one out (as remove_member does); all under the mutex.
    bool org_has_member(const std::string& org, const std::string& user) const;
    nlohmann::json org_member_rows(const std::string& org) const;
    void remove_member_locked(const std::string& org, const std::string& user);
    // The organisation vaults the user holds a sealed key for, as the sync vault list gives
    // them (none until enable_team_vaults), and of one of them its key epoch and whether the user
    // may write into it. Both run under the mutex.
    std::vector<nlohmann::json> held_team_vaults(const std::string& user) const;
    std::optional<std::pair<std::uint32_t, bool>> team_vault_access(const std::string& user,
                                                                    const std::string& vault) const;
    struct PolicyStore;
    std::shared_ptr<PolicyStore> policies_;
    // What the policy routes add to a member's claims; takes the mutex.
    void add_policy_claims(const std::string& user, nlohmann::json& claims) const;
    // Empties a vault as the reset route does; under the mutex, false for an unknown vault.
    bool reset_vault_locked(const std::string& org, const std::string& vault);
    struct BearerHooks;
    std::shared_ptr<BearerHooks> hooks_;
    // The pause's answer for a paused bearer, and the reply as the hold rules leave it; both
    // take the mutex.
    std::optional<ScriptedReply> paused_reply(const RecordedRequest& request) const;
    ScriptedReply held_if_due(const RecordedRequest& request, ScriptedReply reply);
    // The user id and device name of a bearer token; none for an unknown token.
    std::optional<std::pair<std::string, std::string>> holder_of(const RecordedRequest& r) const;
};

}  // namespace klv::test
