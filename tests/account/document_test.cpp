#include <sodium.h>

#include <gtest/gtest.h>

#include <ctime>

#include "account/document.hpp"
#include "fixture.hpp"
#include "store/meta.hpp"
#include "support/process.hpp"

namespace klv {
namespace {

using namespace account;
using nlohmann::json;
using test::AccountFixture;

constexpr const char* kUser = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
constexpr const char* kOrg = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
constexpr const char* kTeam = "6f1d2b9a-8c3e-4f5a-9b7d-1e2c3d4f5a6b";
constexpr const char* kGrant = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kServer = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

std::vector<unsigned char> from_hex(std::string_view hex) {
    std::vector<unsigned char> out(hex.size() / 2);
    if (hex.empty()) return out;
    sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, nullptr, nullptr);
    return out;
}

std::array<unsigned char, 32> key_of(const test::SigningKey& k) {
    return k.public_key;
}

// An envelope with the given parts as written (already encoded).
std::string envelope_of(std::string_view header, std::string_view payload,
                        std::string_view signature) {
    return "kvn1." + std::string(header) + "." + std::string(payload) + "." +
           std::string(signature);
}

std::string sign_parts(const std::string& header_json, const std::string& payload,
                       const test::SigningKey& key) {
    const std::string signed_text = test::base64url(header_json) + "." + test::base64url(payload);
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(signed_text.data()),
                         signed_text.size(), key.secret.data());
    return "kvn1." + signed_text + "." +
           test::base64url(std::string_view(reinterpret_cast<const char*>(sig.data()), 64));
}

TEST(SignedEnvelope, Rfc8032VectorsAndStrictRefusals) {
    ASSERT_GE(sodium_init(), 0);
    struct Vector {
        const char* secret;
        const char* pub;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701"
         "cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d"
         "0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7609"
         "84dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.pub);
        auto seed = from_hex(v.secret);
        unsigned char pk[32], sk[64];
        crypto_sign_seed_keypair(pk, sk, seed.data());
        EXPECT_EQ(std::vector<unsigned char>(pk, pk + 32), from_hex(v.pub));
        auto msg = from_hex(v.message);
        auto sig = from_hex(v.signature);
        EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk), 0);
        unsigned char mine[64];
        crypto_sign_detached(mine, nullptr, msg.data(), msg.size(), sk);
        EXPECT_EQ(std::vector<unsigned char>(mine, mine + 64), sig);
    }

    const std::string header = test::base64url(R"({"alg":"EdDSA","typ":"KVN-ACCT","v":1})");
    const std::string payload = test::base64url("{}");
    // A small-order key with a small-order R and S = 0 verifies under lax rules for any message.
    std::array<unsigned char, 32> identity{};
    identity[0] = 1;
    std::string forged(64, '\0');
    forged[0] = 1;
    auto small = verified_payload(envelope_of(header, payload, test::base64url(forged)), identity,
                                  kDocumentType);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message(), "the signed envelope's signature does not verify");

    // S + L names the same scalar but is not canonical.
    auto key = test::SigningKey::generate();
    const std::string good = sign_parts(R"({"alg":"EdDSA","typ":"KVN-ACCT","v":1})", "{}", key);
    ASSERT_TRUE(verified_payload(good, key_of(key), kDocumentType));
    auto sig_text = good.substr(good.rfind('.') + 1);
    std::string std_b64 = sig_text;
    for (char& c : std_b64)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    unsigned char sig[64];
    std::size_t len = 0;
    ASSERT_EQ(sodium_base642bin(sig, 64, sig_text.data(), sig_text.size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_URLSAFE_NO_PADDING),
              0);
    const auto l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = sig[32 + i] + l[i] + carry;
        sig[32 + i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
    }
    const std::string plus_l = good.substr(0, good.rfind('.') + 1) +
                               test::base64url(std::string_view(reinterpret_cast<char*>(sig), 64));
    auto non_canonical = verified_payload(plus_l, key_of(key), kDocumentType);
    ASSERT_FALSE(non_canonical);
    EXPECT_EQ(non_canonical.error().message(), "the signed envelope's signature does not verify");
}

TEST(SignedEnvelope, ShapeRules) {
    auto key = test::SigningKey::generate();
    const std::string ok_header = R"({"alg":"EdDSA","typ":"KVN-ACCT","v":1})";
    const std::string good = sign_parts(ok_header, "{}", key);
    ASSERT_EQ(verified_payload(good, key_of(key), kDocumentType), "{}");

    // The size limit counts the whole text.
    const std::string base = sign_parts(ok_header, R"({"p":""})", key);
    const std::size_t room = kEnvelopeLimit - base.size();
    // Each 3 payload bytes add 4 envelope characters; find a payload that lands exactly.
    std::string exact;
    for (std::size_t pad = room * 3 / 4 - 8; pad < room; ++pad) {
        auto e = sign_parts(ok_header, R"({"p":")" + std::string(pad, 'x') + R"("})", key);
        if (e.size() == kEnvelopeLimit) {
            exact = e;
            break;
        }
        if (e.size() > kEnvelopeLimit) break;
    }
    ASSERT_EQ(exact.size(), kEnvelopeLimit);
    EXPECT_TRUE(verified_payload(exact, key_of(key), kDocumentType));
    EXPECT_EQ(verified_payload(exact + "A", key_of(key), kDocumentType).error().message(),
              "the signed envelope is malformed");

    const std::string h = test::base64url(ok_header);
    const std::string p = test::base64url("{}");
    const std::string s = good.substr(good.rfind('.') + 1);
    struct Case {
        const char* name;
        std::string envelope;
        const char* error;
    };
    const Case cases[] = {
        {"three parts", "kvn1." + h + "." + p, "the signed envelope is malformed"},
        {"five parts", good + ".x", "the signed envelope is malformed"},
        {"other prefix", "kvn2." + h + "." + p + "." + s, "the signed envelope is malformed"},
        {"too short", "kvn1", "the signed envelope is malformed"},
        {"padded header", envelope_of(h + "=", p, s),
         "the signed envelope's header is badly encoded"},
        {"standard alphabet", envelope_of(h, p, std::string(s).replace(0, 1, "+")),
         "the signed envelope's signature is badly encoded"},
        {"non-zero trailing bits", envelope_of(h, "e31", s),
         "the signed envelope's payload is badly encoded"},
        {"63-byte signature", envelope_of(h, p, test::base64url(std::string(63, 'x'))),
         "the signed envelope's signature has the wrong length"},
        {"other key's signature", sign_parts(ok_header, "{}", test::SigningKey::generate()),
         "the signed envelope's signature does not verify"},
        {"header v 2", sign_parts(R"({"alg":"EdDSA","typ":"KVN-ACCT","v":2})", "{}", key),
         "the signed envelope's header is not supported"},
        {"header v 1.0", sign_parts(R"({"alg":"EdDSA","typ":"KVN-ACCT","v":1.0})", "{}", key),
         "the signed envelope's header is not supported"},
        {"header v \"1\"", sign_parts(R"({"alg":"EdDSA","typ":"KVN-ACCT","v":"1"})", "{}", key),
         "the signed envelope's header is not supported"},
        {"presence type", sign_parts(R"({"alg":"EdDSA","typ":"KVN-PRES","v":1})", "{}", key),
         "the signed envelope's header is not supported"},
        {"header not JSON", sign_parts("{alg", "{}", key),
         "the signed envelope's header is unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = verified_payload(c.envelope, key_of(key), kDocumentType);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
    }
}

TEST(SignedEnvelope, EnvelopesSignedByOpenSslVerify) {
    const json request = {{"typ", "KVN-ACCT"},
                          {"payloads", {R"({"a":1})", "{}", "\xc3\xa9t\xc3\xa9"}}};
    test::ProcessOptions options;
    options.stdin_data = request.dump();
    const auto run =
        test::run_process({"/usr/bin/python3", KLV_TEST_SOURCE_DIR "/mint_ed25519.py"}, options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto out = json::parse(run.out);
    auto key = parse_verifying_key(out["public_key_pem"].get<std::string>());
    ASSERT_TRUE(key);
    for (std::size_t i = 0; i < request["payloads"].size(); ++i) {
        auto got = verified_payload(out["envelopes"][i].get<std::string>(), *key, kDocumentType);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, request["payloads"][i].get<std::string>());
    }
}

class AccountDocument : public AccountFixture {
  protected:
    json claims(json extra = json::object()) {
        auto device = device_id(db);
        EXPECT_TRUE(device);
        json c = {{"issuer", "kelvantrim-control-plane"},
                  {"subject", kUser},
                  {"email", "ops@example.com"},
                  {"device_id", *device},
                  {"issued_at", now}};
        for (const auto& [k, v] : extra.items())
            c[k] = v;
        return c;
    }
    std::string store_text(const std::string& payload) {
        const std::string envelope = test::mint_envelope(payload, kDocumentType, fake.key());
        EXPECT_TRUE(database::commercial_value_set(db, kDocumentKey, envelope));
        return envelope;
    }
    std::string store(const json& c) { return store_text(c.dump()); }
    // Every reader answers none, and the stored text stays.
    void expect_refused(const std::string& stored) {
        EXPECT_FALSE(cached_verified_claims(db));
        EXPECT_FALSE(sync_account(db));
        EXPECT_FALSE(account_email(db));
        EXPECT_FALSE(enforced_organization(db));
        EXPECT_FALSE(granting_organization(db));
        EXPECT_FALSE(verified_server_access(db));
        EXPECT_FALSE(verified_resource_access(db));
        EXPECT_EQ(database::commercial_value_get(db, kDocumentKey).value(), stored);
    }
    static json organization(json more = json::object()) {
        json o = {{"id", kOrg},
                  {"name", "Acme"},
                  {"role", "admin"},
                  {"team", {{"id", kTeam}, {"name", "Ops"}, {"role", "team_admin"}}},
                  {"policies", {{"servers.edit", false}}},
                  {"policy_version", "v1"}};
        for (const auto& [k, v] : more.items())
            o[k] = v;
        return o;
    }
    static json grant(json more = json::object()) {
        json g = {{"id", kGrant},
                  {"org_id", kOrg},
                  {"server_ref", kServer},
                  {"linux_level", "sudo"},
                  {"capabilities", {"terminal", "files"}},
                  {"status", "provisioned"}};
        for (const auto& [k, v] : more.items())
            g[k] = v;
        return g;
    }

    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
};

TEST_F(AccountDocument, ReadersOfAValidDocument) {
    store(claims(
        {{"subject", "{5D4C3B2A-1F0E-4D9C-8B7A-6F5E4D3C2B1A}"},
         {"email", " ops@example.com "},
         {"organization", organization()},
         {"server_access", {{"version", "3"}, {"grants", {grant()}}}},
         {"resource_access",
          {{"version", "1"},
           {"orgs",
            {{{"org_id", kOrg}, {"runbooks", {{{"id", kServer}, {"permissions", {"run"}}}}}}}}}}}));
    auto c = cached_verified_claims(db);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->subject, kUser);
    auto account = sync_account(db);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->origin, fake.origin());
    EXPECT_EQ(account->user_id, kUser);
    EXPECT_EQ(account_email(db), " ops@example.com ");
    auto org = enforced_organization(db);
    ASSERT_TRUE(org);
    EXPECT_EQ(org->team->role, "team_admin");
    EXPECT_EQ(granting_organization(db), org);
    auto access = verified_server_access(db);
    ASSERT_TRUE(access);
    EXPECT_EQ(access->version, "3");
    ASSERT_TRUE(access->grant(kGrant));
    EXPECT_FALSE(access->grant("1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F"));
    EXPECT_EQ(
        records::write(*access->grant(kGrant)),
        std::string(R"({"id":")") + kGrant + R"(","org_id":")" + kOrg + R"(","server_ref":")" +
            kServer +
            R"(","linux_level":"sudo","capabilities":["terminal","files"],"status":"provisioned","expires_at":null})");
    auto resources = verified_resource_access(db);
    ASSERT_TRUE(resources);
    ASSERT_EQ(resources->orgs.size(), 1u);
    EXPECT_EQ(resources->orgs[0].runbooks[0].id, kServer);
}

TEST_F(AccountDocument, ClaimRulesRefuseTheWholeDocument) {
    struct Case {
        const char* name;
        json extra;
        bool accepted;
    };
    const Case cases[] = {
        {"valid_from at issued_at + 300", {{"valid_from", now + 300}}, true},
        {"valid_from at issued_at + 301", {{"valid_from", now + 301}}, false},
        {"issued_at 0", {{"issued_at", 0}}, false},
        {"expires_at equal to issued_at",
         {{"issued_at", now - 10}, {"expires_at", now - 10}},
         true},
        {"expires_at a second earlier", {{"expires_at", now - 1}}, false},
        {"another device", {{"device_id", "11111111-2222-4333-8444-555555555555"}}, false},
        {"blank e-mail", {{"email", "   "}}, false},
        {"issuer in other case", {{"issuer", "Kelvantrim-Control-Plane"}}, false},
        {"subject not a UUID", {{"subject", "alice"}}, false},
        {"subject as URN", {{"subject", std::string("urn:uuid:") + kUser}}, true},
        {"organisation role unknown", {{"organization", organization({{"role", "boss"}})}}, false},
        {"team role unknown",
         {{"organization",
           organization({{"team", {{"id", kTeam}, {"name", "Ops"}, {"role", "lead"}}}})}},
         false},
        {"organisation failing its check",
         {{"organization", organization({{"policies", {{"history.retention_days", 0}}}})}},
         false},
        {"organisation id not a UUID", {{"organization", organization({{"id", "acme"}})}}, false},
        {"issued_at as text", {{"issued_at", "1700000000"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stored = store(claims(c.extra));
        if (c.accepted) {
            EXPECT_TRUE(cached_verified_claims(db));
        } else {
            expect_refused(stored);
        }
    }
    // A member given twice is refused, although a plain JSON parser would keep the last one.
    auto text = claims().dump();
    text.insert(text.size() - 1, R"(,"email":"other@example.com")");
    expect_refused(store_text(text));
    // Another key's signature.
    const auto other =
        test::mint_envelope(claims().dump(), kDocumentType, test::SigningKey::generate());
    ASSERT_TRUE(database::commercial_value_set(db, kDocumentKey, other));
    expect_refused(other);
}

TEST_F(AccountDocument, GrantAndResourceChecksRefuseTheWholeClaim) {
    auto grants_of = [&](std::vector<json> grants) {
        return json{{"server_access", {{"version", "1"}, {"grants", grants}}}};
    };
    struct Case {
        const char* name;
        json extra;
        bool accepted;
    };
    const Case grant_cases[] = {
        {"status active", grants_of({grant(), grant({{"status", "active"}})}), false},
        {"unknown linux level", grants_of({grant({{"linux_level", "admin"}})}), false},
        {"unknown capability", grants_of({grant({{"capabilities", {"shell"}}})}), false},
        {"expiry without a time of day", grants_of({grant({{"expires_at", "2030-01-01"}})}), false},
        {"expiry as RFC 3339", grants_of({grant({{"expires_at", "2030-01-01T00:00:00Z"}})}), true},
        {"server_ref not a UUID", grants_of({grant({{"server_ref", "web-1"}})}), false},
        {"version as a number",
         {{"server_access", {{"version", 1}, {"grants", json::array()}}}},
         false},
    };
    for (const auto& c : grant_cases) {
        SCOPED_TRACE(c.name);
        store(claims(c.extra));
        EXPECT_EQ(verified_server_access(db).has_value(), c.accepted);
        EXPECT_TRUE(cached_verified_claims(db));
    }

    // The per-member limit: more grants than fit in one envelope, so checked on the claim.
    const json thousand = {{"version", "1"}, {"grants", std::vector<json>(1000, grant())}};
    const json thousand_and_one = {{"version", "1"}, {"grants", std::vector<json>(1001, grant())}};
    EXPECT_TRUE(check_server_access(thousand));
    EXPECT_FALSE(check_server_access(thousand_and_one));
    EXPECT_TRUE(check_server_access(json::array({"2", json::array({grant()})}))) << "array form";

    auto orgs_of = [](std::vector<json> orgs) {
        return json{{"resource_access", {{"version", "1"}, {"orgs", orgs}}}};
    };
    std::vector<json> runbooks(201, json{{"id", kServer}});
    const Case resource_cases[] = {
        {"org ids differing in case",
         orgs_of({{{"org_id", kOrg}}, {{"org_id", "0B7C3C1E-51A4-4A4B-9D0E-2F0A6B1C9D11"}}}),
         false},
        {"org id not a UUID", orgs_of({{{"org_id", "acme"}}}), false},
        {"201 runbooks", orgs_of({{{"org_id", kOrg}, {"runbooks", runbooks}}}), false},
        {"runbook id not a UUID", orgs_of({{{"org_id", kOrg}, {"runbooks", {{{"id", "x"}}}}}}),
         false},
        {"101 organisations", orgs_of(std::vector<json>(101, json{{"org_id", kOrg}})), false},
        {"no orgs", json{{"resource_access", {{"version", "1"}}}}, true},
    };
    for (const auto& c : resource_cases) {
        SCOPED_TRACE(c.name);
        store(claims(c.extra));
        EXPECT_EQ(verified_resource_access(db).has_value(), c.accepted);
    }
}

TEST_F(AccountDocument, ExpiredDocumentGrantsNothingButKeepsItsRestrictions) {
    struct Case {
        const char* name;
        json times;
        bool grants;
    };
    const Case cases[] = {
        {"no expiry", json::object(), true},
        {"no expiry, issued 23 hours ago", {{"issued_at", now - 23 * 3600}}, true},
        {"no expiry, issued a day and 301 s ago", {{"issued_at", now - 86400 - 301}}, false},
        {"expired 299 s ago", {{"issued_at", now - 1000}, {"expires_at", now - 299}}, true},
        {"expired 301 s ago", {{"issued_at", now - 1000}, {"expires_at", now - 301}}, false},
        {"issued 290 s ahead", {{"issued_at", now + 290}}, true},
        {"valid from 400 s ahead", {{"issued_at", now + 200}, {"valid_from", now + 400}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json extra = {{"organization", organization()},
                      {"server_access", {{"version", "1"}, {"grants", {grant()}}}},
                      {"resource_access", {{"version", "1"}}}};
        for (const auto& [k, v] : c.times.items())
            extra[k] = v;
        store(claims(extra));
        EXPECT_EQ(verified_server_access(db).has_value(), c.grants);
        EXPECT_EQ(verified_resource_access(db).has_value(), c.grants);
        EXPECT_EQ(granting_organization(db).has_value(), c.grants);
        EXPECT_TRUE(enforced_organization(db));
        EXPECT_TRUE(account_email(db));
        EXPECT_TRUE(sync_account(db));
    }
}

TEST_F(AccountDocument, PresencePayloads) {
    const auto presence = test::mint_envelope(R"({"online":true})", kPresenceType, fake.key());
    auto no_device = verified_presence_payload(db, presence);
    ASSERT_FALSE(no_device);
    EXPECT_EQ(no_device.error().message(), "this device has no id yet");
    auto id = device_id(db);
    ASSERT_TRUE(id);
    auto got = verified_presence_payload(db, presence);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->payload, R"({"online":true})");
    EXPECT_EQ(got->device_id, *id);
    auto wrong_type =
        verified_presence_payload(db, test::mint_envelope("{}", kDocumentType, fake.key()));
    ASSERT_FALSE(wrong_type);
    EXPECT_EQ(wrong_type.error().message(), "the signed envelope's header is not supported");
    account::testing::set_built_in(fake.origin(), "");
    auto unconfigured = verified_presence_payload(db, presence);
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error().message(), "no control plane is configured");
}

}  // namespace
}  // namespace klv
