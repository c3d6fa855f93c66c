// The placeholder stand-in fails closed: only a template without a snippet placeholder renders.
#include <gtest/gtest.h>

#include "runbooks/snippet_template.hpp"

namespace klv::commands::experience {
namespace {

TEST(SnippetTemplateStandIn, RefusesSnippetPlaceholdersAndPassesPlainTemplates) {
    struct Case {
        const char* templ;
        bool snippet_form;
        bool refused;
    };
    const Case cases[] = {
        {"uptime", true, false},
        {"echo '{{not a placeholder'", true, false},
        {"systemctl restart {{?unit}}", true, true},
        {"tail -n {{?lines:100}} /var/log/syslog", true, true},
        {"echo {{name}}", false, true},
        {"df -h", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ);
        auto rendered = substitute_with(c.templ, {}, c.snippet_form);
        ASSERT_EQ(!rendered.has_value(), c.refused);
        if (rendered) {
            EXPECT_EQ(rendered->command, c.templ);
            EXPECT_TRUE(rendered->unresolved.empty());
        } else {
            EXPECT_EQ(rendered.error().message(), kNoEngineMessage);
            EXPECT_EQ(rendered.error().code(), "validation.invalid_value");
        }
        if (c.snippet_form) {
            EXPECT_EQ(validate_snippet_template(c.templ).has_value(), c.refused);
        }
    }
}

}  // namespace
}  // namespace klv::commands::experience
