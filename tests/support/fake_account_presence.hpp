#pragma once
// The presence route of the fake account service: PUT /v1/orgs/{org}/presence from any account's
// bearer keeps that device's sessions, each counting for 120 s after the upload, and answers
// {"presence": envelope} with a "KVN-PRES" document signed by the fake's key that lists every
// member's current entries of the organisation, issued now and expiring 90 s later. Each body is
// kept per organisation, and the next documents can be made to lie.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_account_service.hpp"

namespace klv::test {

class FakePresence {
  public:
    // Registers the route; the service must outlive this object's use.
    explicit FakePresence(FakeAccountService& service);

    enum class Reply {
        Signed,       // for the calling device
        OtherDevice,  // names another device
        Unsigned,     // the signature is broken
        Failed,       // 500
    };
    // How the organisation's next replies are made.
    void reply(const std::string& org, Reply how);
    // Another device's upload, as if made now (or at that Unix time): `sessions` as a device
    // sends them.
    void put(const std::string& org, const std::string& user_id, const std::string& email,
             const std::string& device_id, const nlohmann::json& sessions,
             std::optional<std::int64_t> at = std::nullopt);
    // The bodies the organisation received, oldest first.
    std::vector<nlohmann::json> uploads(const std::string& org) const;
    // The Unix time the route stamps with (the real clock by default).
    void set_clock(std::function<std::int64_t()> now);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace klv::test
