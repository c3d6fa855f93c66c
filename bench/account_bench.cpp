// The signed account document read on every policy check: cached_verified_claims of a typical
// 2 KiB document and of one at the 32 KiB envelope limit, beside a bare Ed25519 verification of
// the same bytes. Targets: under 150 us and under 1 ms per call.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <ctime>

#include "account/commercial_client.hpp"
#include "store/database.hpp"
#include "store/meta.hpp"
#include "support/fake_account_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace klv;
using nlohmann::json;

// A document of about `target` bytes: an organisation with policies and grants padded out.
std::string claims_of_size(const std::string& device, std::size_t target) {
    json grants = json::array();
    json c = {
        {"issuer", "kelvantrim-control-plane"},
        {"subject", "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a"},
        {"email", "ops@example.com"},
        {"device_id", device},
        {"issued_at", static_cast<std::int64_t>(std::time(nullptr))},
        {"organization",
         {{"id", "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11"},
          {"name", "Acme"},
          {"role", "member"},
          {"team",
           {{"id", "6f1d2b9a-8c3e-4f5a-9b7d-1e2c3d4f5a6b"}, {"name", "Ops"}, {"role", "member"}}},
          {"policies", {{"servers.edit", false}, {"history.retention_days", 90}}}}}};
    // Each grant is about 230 bytes of JSON; base64url grows the payload by a third.
    while (true) {
        c["server_access"] = {{"version", "1"}, {"grants", grants}};
        if (c.dump().size() * 4 / 3 + 200 >= target) break;
        grants.push_back({{"id", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                          {"org_id", "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11"},
                          {"server_ref", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},
                          {"linux_level", "user"},
                          {"capabilities", {"terminal", "files"}},
                          {"status", "provisioned"},
                          {"expires_at", "2030-01-01T00:00:00Z"}});
    }
    grants.erase(grants.end() - 1);
    c["server_access"] = {{"version", "1"}, {"grants", grants}};
    return c.dump();
}

struct Document {
    test::TempDir dir;
    sqlite::Connection db;
    test::SigningKey key = test::SigningKey::generate();
    std::string envelope;

    explicit Document(std::size_t size) {
        account::testing::set_built_in("https://account.example.com", key.public_pem());
        db = std::move(*database::open(dir.path()));
        auto device = *account::device_id(db);
        envelope = test::mint_envelope(claims_of_size(device, size), account::kDocumentType, key);
        (void)database::commercial_value_set(db, account::kDocumentKey, envelope);
    }
};

void BM_CachedVerifiedClaims(benchmark::State& state) {
    Document doc(static_cast<std::size_t>(state.range(0)));
    if (!account::cached_verified_claims(doc.db)) {
        state.SkipWithError("the document does not verify");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(account::cached_verified_claims(doc.db));
    state.counters["envelope_bytes"] = static_cast<double>(doc.envelope.size());
}
BENCHMARK(BM_CachedVerifiedClaims)->Arg(2048)->Arg(32700)->Unit(benchmark::kMicrosecond);

void BM_BareVerify(benchmark::State& state) {
    Document doc(static_cast<std::size_t>(state.range(0)));
    const std::string& e = doc.envelope;
    const auto last = e.rfind('.');
    const std::string signed_text = e.substr(5, last - 5);
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(signed_text.data()),
                         signed_text.size(), doc.key.secret.data());
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto_sign_verify_detached(
            sig.data(), reinterpret_cast<const unsigned char*>(signed_text.data()),
            signed_text.size(), doc.key.public_key.data()));
    state.counters["envelope_bytes"] = static_cast<double>(e.size());
}
BENCHMARK(BM_BareVerify)->Arg(2048)->Arg(32700)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
