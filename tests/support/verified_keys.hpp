// The Verify step as the team tests take it: another person's account key pinned as the service
// lists it and verified, as a user of the device who compared its fingerprint with that person
// does through access_key_verify. A device seals vault keys only to, and opens them only from,
// people so verified.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "base/base64.hpp"
#include "team/store/pins.hpp"

namespace klv::test {

inline void verify_key(sqlite::Connection& c, const std::string& user_id,
                       const std::string& public_key) {
    ASSERT_TRUE(team_store::trust_key(c, user_id, public_key)) << "the key of " << user_id;
    auto verified = team_store::verify_pin(c, user_id, public_key);
    ASSERT_TRUE(verified) << verified.error().display();
}

inline void verify_key(sqlite::Connection& c, const std::string& user_id,
                       std::span<const std::uint8_t> public_key) {
    verify_key(c, user_id, base64::encode(public_key.data(), public_key.size(), true));
}

}  // namespace klv::test
