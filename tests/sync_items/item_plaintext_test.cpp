// The reader of opened item plaintexts: the closed envelope with its refusals in order, the
// SSH key record, and the key reference form.

#include "sync/items/item_plaintext.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace klv::test {
namespace {

using sync_items::ItemPlaintext;
using sync_items::KeyRef;
using sync_store::ItemKind;

TEST(ItemPlaintext, EnvelopeRefusalsComeInOrder) {
    struct Case {
        const char* text;
        const char* error;  // the outer message, or nullptr when it reads
        std::optional<ItemKind> kind = std::nullopt;
        bool tombstone = false;
    };
    const std::vector<Case> cases = {
        {R"({"type":"runbook","v":2,"data":{"name":"x"}})", nullptr, ItemKind::Runbook},
        {R"({"type":"server","v":2,"data":{}})", "unsupported item format 2"},
        {R"({"type":"server","v":0,"data":{}})", "unsupported item format 0"},
        {R"({"type":"server","v":3,"data":{}})", "unsupported item format 3"},
        {R"({"type":"printer","v":7,"data":{}})", "unsupported item format 7"},
        {R"({"type":"printer","v":1,"data":{}})", "unknown item type"},
        {R"({"type":"Server","v":1,"data":{}})", "unknown item type"},
        {R"({"type":"snippet","v":1,"data":null,"deleted":true})", nullptr, ItemKind::Snippet,
         true},
        {R"({"type":"snippet","v":1,"data":null})", "item must carry data or be a tombstone"},
        {R"({"type":"snippet","v":1})", "item must carry data or be a tombstone"},
        {R"({"type":"snippet","v":1,"data":{},"deleted":true})",
         "item must carry data or be a tombstone"},
        {R"({"type":"snippet","v":1,"data":{"label":"a"},"deleted":false})", nullptr,
         ItemKind::Snippet},
        {R"({"type":"snippet","v":1,"data":{},"deleted":null})", "item is not valid JSON"},
        {R"({"type":"server","v":256,"data":{}})", "item is not valid JSON"},
        {R"({"type":"server","v":-1,"data":{}})", "item is not valid JSON"},
        {R"({"type":"server","v":1.0,"data":{}})", "item is not valid JSON"},
        {R"({"type":"server","v":"1","data":{}})", "item is not valid JSON"},
        {R"({"type":"server","v":1,"data":{},"id":"x"})", "item is not valid JSON"},
        {R"({"type":"server","v":1,"v":1,"data":{}})", "item is not valid JSON"},
        {R"({"type":"server","v":1,"data":{"a":1,"a":2}})", nullptr, ItemKind::Server},
        {R"({"type":"server","v":1,"data":{}} x)", "item is not valid JSON"},
        {" {\"v\":1,\"deleted\":true,\"type\":\"server\"}\n", nullptr, ItemKind::Server, true},
        {R"({"v":1,"data":{}})", "item is not valid JSON"},
        {"[", "item is not valid JSON"},
    };
    for (const auto& c : cases) {
        auto item = ItemPlaintext::from_json(c.text);
        if (!c.error) {
            ASSERT_TRUE(item) << c.text << ": " << item.error().display();
            EXPECT_EQ(item->kind, c.kind) << c.text;
            EXPECT_EQ(item->tombstone(), c.tombstone) << c.text;
        } else {
            ASSERT_FALSE(item) << c.text;
            EXPECT_EQ(item.error().message(), c.error) << c.text;
            if (std::string_view(c.error) == "item is not valid JSON") {
                EXPECT_GE(item.error().chain().size(), 2u) << c.text;  // the reader's cause
            }
        }
    }
}

TEST(ItemPlaintext, SshKeyRecord) {
    auto key = ItemPlaintext::from_json(
        R"({"type":"ssh_key","v":1,"data":{"label":"id_ed25519","private_key":"-----BEGIN OPENSSH PRIVATE KEY-----\nAAA\n","public_key":null,"later":{"x":[1]}}})");
    ASSERT_TRUE(key) << key.error().display();
    ASSERT_NE(key->ssh_key(), nullptr);
    EXPECT_EQ(*key->ssh_key(),
              (sync_items::SshKeyData{"id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAA\n",
                                      std::nullopt}));
    auto missing = ItemPlaintext::from_json(R"({"type":"ssh_key","v":1,"data":{"label":"k"}})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `private_key`");
    auto wrong = ItemPlaintext::from_json(
        R"({"type":"ssh_key","v":1,"data":{"label":"k","private_key":1}})");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message().find("invalid type"), std::string::npos);
}

TEST(ItemPlaintext, KeyReferences) {
    using J = nlohmann::json;
    struct Case {
        J value;
        std::optional<KeyRef> expected;
    };
    const std::vector<Case> cases = {
        {J::parse(R"({"ssh_key":"i1"})"), KeyRef{KeyRef::Form::SshKey, "i1"}},
        {J::parse(R"({"path":"/home/u/.ssh/id"})"), KeyRef{KeyRef::Form::Path, "/home/u/.ssh/id"}},
        {J::parse(R"({"ssh_key":"i1","path":"/p"})"), std::nullopt},
        {J::parse(R"("ssh_key")"), std::nullopt},
        {J::parse(R"({})"), std::nullopt},
        {J::parse(R"({"file":"/p"})"), std::nullopt},
        {J::parse(R"({"path":1})"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto ref = KeyRef::from_json(c.value);
        EXPECT_EQ(ref.has_value(), c.expected.has_value()) << c.value.dump();
        if (ref && c.expected) {
            EXPECT_EQ(*ref, *c.expected);
            EXPECT_EQ(KeyRef::from_json(J::parse(ref->to_json())).value(), *ref);
        }
    }
    EXPECT_NE(KeyRef::from_json(J::parse(R"({"file":"/p"})"))
                  .error()
                  .message()
                  .find("`ssh_key` or `path`"),
              std::string::npos);
}

}  // namespace
}  // namespace klv::test
