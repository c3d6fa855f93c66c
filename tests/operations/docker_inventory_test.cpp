#include "operations/docker_inventory.hpp"

#include <gtest/gtest.h>

#include <string>

namespace klv::docker_inventory {
namespace {

TEST(DockerInventory, ValidateContainer) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"web-1", true},
        {"a.b_c-d", true},
        {"0123456789abcdef" + std::string(48, 'f'), true},  // a 64-digit id
        {"ab", true},
        {std::string(256, 'x'), true},
        {"", false},
        {"a", false},
        {std::string(257, 'x'), false},
        {"-web", false},
        {"_web", false},
        {".web", false},
        {"web 1", false},
        {"web;rm", false},
        {"web/1", false},
        {"web$(id)", false},
        {"web\n1", false},
        {std::string("we\0b", 4), false},
        {"w\xC3\xA9"
         "b",
         false},  // é: letters are ASCII only
        {"\xC3\xA9"
         "web",
         false},
    };
    for (const auto& c : cases) {
        const auto message = validate_container(c.name);
        EXPECT_EQ(!message.has_value(), c.valid) << c.name;
        if (message) {
            EXPECT_EQ(*message,
                      "container must be a container name (letters, digits and _.-) or id");
        }
    }
}

}  // namespace
}  // namespace klv::docker_inventory
