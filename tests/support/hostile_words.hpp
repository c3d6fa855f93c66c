#pragma once
// Words that a shell would read as something other than one plain argument if they were not
// quoted: quotes, backslashes, expansions, command substitutions that would create `marker`,
// globs, options and non-ASCII text. Tests that quote values for real shells start from these.

#include <string>
#include <vector>

namespace klv::test {

inline std::vector<std::string> hostile_shell_words(const std::string& marker) {
    return {
        " ",
        "two  spaces\tand tab",
        "it's",
        "''",
        "'\"'\"'",
        "\\",
        "a\\b",
        "\\'",
        "'\\''",
        "trailing\\",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "; touch " + marker,
        "| touch " + marker + " &",
        "$HOME ${HOME} $0 $$ $1",
        "!! !$ ^a^b",
        "* ? [a-z] ~ ~root {a,b}",
        "-n",
        "--",
        "%s %d %%",
        "\"double\" quotes",
        "#comment",
        "\\n\\t\\\\",
        "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91",
    };
}

}  // namespace klv::test
