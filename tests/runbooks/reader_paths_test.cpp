// The fast document reader (libfyaml) beside the full one (yaml-cpp): whatever the fast reader
// vouches for, the full reader reads to the same spec; it vouches for the documents runbooks are
// written as, and leaves every refusal and every doubtful construct to the full reader.
#include "runbooks/reader_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../bench/large_runbook.hpp"

namespace klv::runbook_runner {
namespace {

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string show(const models::RunbookSpec& spec) {
    return records::to_value(spec).dump();
}

// Every reader on one text: a fast one's answer (whole or by steps), when it gives one, is the
// full one's, and parse_spec gives the full reader's answer either way, refusals included.
// Returns whether the whole-document fast reader answered; `by_steps`, when given, is set to
// whether the reader by steps did.
bool agree(const std::string& text, bool* by_steps = nullptr) {
    const auto full = read_full(text);
    const auto fast = read_clean(text);
    const auto apart = read_by_steps(text);
    const auto spec = parse_spec(text);
    if (by_steps) *by_steps = apart.has_value();
    if (apart) {
        EXPECT_TRUE(full) << "the full reader refuses what the reader by steps read: "
                          << full.error().message;
        if (full) {
            EXPECT_TRUE(*apart == *full) << show(*apart) << "\n" << show(*full);
        }
    }
    if (full) {
        EXPECT_TRUE(spec);
        if (spec) {
            EXPECT_TRUE(*spec == *full) << show(*spec) << "\n" << show(*full);
        }
    } else {
        EXPECT_FALSE(spec);
        if (!spec) {
            EXPECT_EQ(spec.error().message, full.error().message);
            EXPECT_EQ(spec.error().line, full.error().line);
        }
    }
    if (!fast) return false;
    EXPECT_TRUE(full) << "the full reader refuses what the fast one read: " << full.error().message;
    if (full) {
        EXPECT_TRUE(*fast == *full) << show(*fast) << "\n" << show(*full);
    }
    return true;
}

std::string doc(const std::string& steps_and_more) {
    return "name: t\nsteps:\n  - name: a\n    command: b\n" + steps_and_more;
}

TEST(RunbookReaderPaths, FastReaderAgreesOrLeavesTheDocumentToTheFullReader) {
    struct Case {
        std::string text;
        bool fast;
    };
    const Case cases[] = {
        // What runbooks are written as: the fast reader reads them.
        {doc(""), true},
        {"---\nname: t\nsteps: []\n...\n", true},
        {"\"name\": quoted key\n'steps': []\n", true},
        {"name: caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\nsteps: []\n", true},
        {doc("description: null\ntarget_os: ~\n"), true},
        {doc("description: \"\"\ntarget_os: ''\n"), true},
        {doc("on_failure: \"stop\"\nauto_safe: True\n"), true},
        {doc("on_failure: ~\nauto_safe: FALSE\n"), true},
        {"name: t\nsteps:\n  - {name: a, command: 'b c', timeout_seconds: 0x10}\n"
         "  - {name: a, command: \"x\", timeout_seconds: 0o17, continue_on_error: true}\n"
         "  - {name: a, command: x, timeout_seconds: -0, requires_confirmation: false}\n",
         true},
        {"name: t\nsteps:\n  - name: a\n    command: b\n    rollback:\n    when: null\n"
         "    id: ~\n    success_pattern: Null\n    failure_pattern: NULL\n",
         true},
        {"name: t\nsteps:\n- name: a\n  command: b\n  other: {deep: [1, {x: y}]}\n  ~: z\n"
         "  \"\": e\n",
         true},
        {"name: t # the name\n# a comment\nsteps: # none yet\n  - name: a#b\n    command: c # d\n",
         true},
        {"name: t\nsteps: []\nauthor: {a: [1, {b: c}]}\n~: x\nnull: [y]\nextra: |\n  text\n", true},
        // An unknown plain key whose text the parser makes apart from the input (it holds a
        // tab): the key is done with before its event goes.
        {"na\tme: x\nname: t\nsteps: []\n", true},
        // Scalar styles.
        {doc("description: |\n  one\n    two\n\n  three\n"), true},
        {doc("description: |-\n  one\n  two\n\n\n"), true},
        {doc("description: >\n  folded\n  line\n\n  next\n    more\n  last\n"), true},
        {doc("description: >-\n  a\n  b\n"), true},
        {doc("description: |2\n    indented\n   less\n"), true},
        {doc("description: \"t\\tab \\x41 \\xe9 \\u00e9 \\U0001F600 \\\\ \\\" \\/ \\e \\r\\n\"\n"),
         true},
        {doc("description: \"one\n  two\n\n  three \\\n  four\"\n"), true},
        {doc("description: 'it''s\n  folded\n\n  here'\n"), true},
        // libfyaml loses memory over a single-quoted scalar with several escaped quotes (the
        // leak checker of the sanitizer build sees it): left to the full reader.
        {doc("description: 'a''b''c'\n"), false},
        {doc("description: '" + std::string(20, '\'') + "'\n"), false},
        {doc("description: plain\n  continued\n\n  after a blank\n"), true},
        {doc("description: a\tb  c  \n"), true},
        {doc("description: -x ?y :z\n"), true},
        {doc("description: 'a: b # c'\n"), true},
        // Plain scalars on one line, taken as they stand in the text: where they end before
        // blanks, comments, flow punctuation and the colon of a key.
        {"name   : t\t# c\nsteps:\n  - {name: a  b , command: c\td\t}\n  - [x, y ]\n", false},
        {"name   : t\t# c\nsteps:\n  - {name: a  b , command: c\td\t, id: s1}\n", true},
        {doc("description: a:b c#d e # f\ntarget_os: caf\xc3\xa9  \n"), true},
        {doc("description: x\n  \n  y\ntarget_os: [a]b\n"), false},
        // Variables.
        {"name: t\nsteps: []\nvariables:\n  port: 0080\n  ratio: 1.50\n  on: true\n  off: ~\n"
         "  nul: null\n  q: \"1 hour\"\n  b: |\n    text\n",
         true},
        {"name: t\nsteps: []\nvariables:\n  x: plain\n  x: {type: secret}\n  y: {type: boolean}\n"
         "  y: again\n",
         true},
        {"name: null\nsteps:\n  - name: ~\n    command: NULL\n"
         "variables:\n  v:\n    type: enum\n    options:\n      - ~\n      - null\n      - x\n",
         true},
        {"name: t\nsteps: []\nvariables:\n  v: {type: integer, min: -9223372036854775808, "
         "max: 9223372036854775807, default: '3'}\n  w: {type: string, max_length: "
         "18446744073709551615, pattern: ~, options: ~}\n  e: {type: 'enum', options: [a, 'b c', "
         "\"d\", ~]}\n  f: {type: enum, options: []}\n",
         true},
        // Left to the full reader: refusals.
        {"", false},
        {"name: x\n", false},
        {"name: x\nsteps: []\nsteps: []\n", false},
        {"name: x\nsteps: []\n---\nname: y\nsteps: []\n", false},
        {"name: x\nsteps: []\n--- [\n", false},
        {"name: x\nsteps: [5]\n", false},
        {"name: x\nsteps: ~\n", false},
        {"name: x\nsteps: []\nvariables: null\n", false},
        {"name: x\nsteps: []\nauto_safe: yes\n", false},
        {"name: [x\n", false},
        {"- name: x\n", false},
        {doc("    name: again\n"), false},
        {doc("    timeout_seconds: -5\n"), false},
        {doc("    timeout_seconds: 18446744073709551616\n"), false},
        {doc("    timeout_seconds: '5'\n"), false},
        {doc("    requires_confirmation: yes\n"), false},
        {doc("on_failure: continue\n"), false},
        {doc("on_failure: [stop]\n"), false},
        {"name: t\nsteps: []\nvariables:\n  v: {type: string, choices: [a]}\n", false},
        {"name: t\nsteps: []\nvariables:\n  v: {default: a}\n", false},
        {"name: t\nsteps: []\nvariables:\n  v: [a]\n", false},
        {"name: t\nsteps: []\nvariables:\n  v: {type: integer, min: 9223372036854775808}\n", false},
        {"name: t: u\nsteps: []\n", false},
        {"name: t\n steps: []\n", false},
        // Left to the full reader: what depends on where yaml-cpp marks an empty value.
        {doc("description:\n"), false},
        {"name: t\nsteps:\n", false},
        {"name: t\nsteps: []\nvariables:\n", false},
        {"name: t\nsteps: []\nvariables:\n  empty:\n", false},
        {"name: t\nsteps: []\nvariables: {empty: , x: y}\n", false},
        // Left to the full reader: where the two libraries differ.
        {doc("description: >+\n  a\n\n"), false},
        {doc("description: |+\n  one\n  two\n\n\ntarget_os: x\n"), false},
        {doc("description: |2+\n  a\n\n"), false},
        {doc("description: |+\n  a\n"), true},
        {doc("description: |-\n  a\n\n"), true},
        {doc("description: |\n  a\n\n\n"), true},
        {doc("description: |+\n  a"), false},
        {doc("description: |\n\ntarget_os: x\n"), true},
        {doc("description: |\n  a"), false},
        {doc("description: >\n  a\n  b"), false},
        // A block scalar's lines not indented past the collection it stands in: libfyaml takes
        // them as its text.
        {"name: t\nsteps:\n  - name: a\n    command: |\n    e  nable ->\n      i\n    other: [j,\n"
         "      k]\n  -\n    name: l\n    command: m\non_failure: stop\n",
         false},
        {"name: t\nsteps:\n  - name: a\n    command: >\n    x y\n", false},
        {"name: t\nsteps: []\nvariables:\n  v: |\n  x\n", false},
        {"name: t\nsteps:\n  - name: a\n    command: |\n\n     x\n", true},
        {doc("description: \"\\N \\_ \\L \\P\"\n"), false},
        {doc("description: \"\\ud800\"\n"), false},
        {"name: t\nsteps: []\nvariables:\n  ~: named null\n", false},
        // Left to the full reader: anchors, aliases, tags, directives and unusual text.
        {"name: t\nsteps: []\nvariables:\n  a: &p 0080\n  b: *p\n", false},
        {"name: t\nsteps: []\nvariables:\n  a: !!str 0x10\n", false},
        {"%YAML 1.2\n---\nname: t\nsteps: []\n", false},
        {"name: t\r\nsteps: []\r\n", false},
        {"\xef\xbb\xbfname: t\nsteps: []\n", false},
        {"name: t\xc2\x85x\nsteps: []\n", false},
        {"name: t\xff\nsteps: []\n", false},
        {std::string("name: t\0x\nsteps: []\n", 20), false},
        {"name: t\nsteps: []\n[a, b]: c\n", false},
        // A tab where a line's indentation or its block indicators stand: libfyaml and yaml-cpp
        // place what follows at different columns.
        {"name: t\nsteps:\n  - name: a\n    command: b\n  -\tname: c\n    command: d\n", false},
        {"name: t\nsteps:\n  - name: a\n    command: b\n  - \tname: c\n    command: d\n", false},
        {"name: t\nsteps:\n  -\t- a\n", false},
        {"name: t\nsteps: []\nvariables:\n  ?\tk\n  :\tv\n", false},
        {"name: t\nsteps: []\nvariables:\n \tv: x\n", false},
        {"name: t\nsteps:\n  - name:\ta\n    command: b\t# c\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(agree(c.text), c.fast);
    }
}

// Text the two libraries might read apart is left to the full reader wherever it stands on a line
// (the fast readers look at plain ASCII eight bytes at a time).
TEST(RunbookReaderPaths, UnusualTextAnywhereOnALineIsLeftToTheFullReader) {
    for (const std::string& bad :
         {std::string("\x01"), std::string("\x1f"), std::string("\x7f"), std::string("\r"),
          std::string(1, '\0'), std::string("\xff"), std::string("\xc3"), std::string("\xc2\x85"),
          std::string("\xe2\x80\xa8"), std::string("\xef\xbb\xbf"), std::string("\xed\xa0\x80"),
          std::string("\xc2\x9f")}) {
        for (std::size_t at = 0; at < 18; ++at) {
            const std::string text =
                "name: t\nsteps:\n  - name: a\n    command: " + std::string(at, 'x') + bad +
                std::string(9, 'y') + "\n";
            SCOPED_TRACE(testing::PrintToString(text));
            bool by_steps = true;
            EXPECT_FALSE(agree(text, &by_steps));
            EXPECT_FALSE(by_steps);
        }
    }
    // Tabs and text beyond ASCII that both read alike are read anywhere.
    for (std::size_t at = 0; at < 18; ++at) {
        const std::string text =
            "name: t\nsteps:\n  - name: a\n    command: " + std::string(at, 'x') +
            "\t\xc3\xa9\xe2\x9c\x93" + std::string(9, 'y') + "\n";
        SCOPED_TRACE(text);
        bool by_steps = false;
        EXPECT_TRUE(agree(text, &by_steps));
        EXPECT_TRUE(by_steps);
    }
}

std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// The reader by steps takes the steps' lines apart only where each piece reads alone as in place,
// and leaves every other document to the whole-document readers; whichever answers, the answer is
// the full reader's.
TEST(RunbookReaderPaths, ReaderByStepsTakesApartOnlyWhatReadsTheSameApart) {
    struct Case {
        std::string text;
        bool by_steps;
    };
    const std::string two = "  - name: a\n    command: b\n  - name: c\n    command: d\n";
    const Case cases[] = {
        // Steps as runbooks are written: read a piece at a time.
        {"name: t\nsteps:\n" + two, true},
        {"name: t\nvariables:\n  v: 1\nsteps:\n" + two + "on_failure: rollback\nauto_safe: true\n",
         true},
        {"---\nname: t\nsteps:\n" + two + "...\n", true},
        {"name: t\nsteps:\n  - {name: a,\n     command: 'b\n       c'}\n  -\n    name: e\n"
         "    command: \"f\\tg\"\n",
         true},
        {"name: t\nsteps:\n  - name: a\n    command: |\n      one\n\n      two\n\n"
         "  - name: c # a comment\n    # another\n    command: >-\n      d\n      e\n",
         true},
        {"name: t\nsteps:\n  - name: a\n    command: b\tc  \n    other:\n      - [x, {y: z}]\n"
         "      - w\n  - name: c\n    command: d\n    timeout_seconds: 0x10\n    when: \"x\"\n",
         true},
        {"name: t\nsteps:\n    - name: a\n      command: b\n    - name: c\n      command: d\n",
         true},
        // Collections at the edge of the nesting bound, counted as the whole document counts.
        {"name: t\nsteps:\n  - name: a\n    command: b\n    other: " + nested(124) + "\n", true},
        {"name: t\nsteps:\n  - name: a\n    command: b\n    other: " + nested(125) + "\n", false},
        // Steps laid out otherwise, or a text whose pieces might read otherwise apart: the
        // whole document is read.
        {"name: t\nsteps:\n- name: a\n  command: b\n", false},
        {"name: t\nsteps: # the steps\n" + two, false},
        {"name: t\nsteps:\n\n" + two, false},
        {"name: t\nsteps:\n" + two.substr(0, two.size() - 1), false},
        {"name: t\nsteps:\n  - name: a\n    command: b\n  # between\n  - name: c\n    command: d\n",
         false},
        {"name: t\nsteps:\n    - name: a\n      command: b\n  - name: c\n    command: d\n", false},
        {"name: t\nsteps:\n  - name: a\n    command: b\n \t\n  - name: c\n    command: d\n", false},
        {"name: t\nsteps:\n  - name: a\n    command: b\n  -\tname: c\n", false},
        {"name: t\nsteps:\n  - name: \"a\n  - b\"\n    command: c\n", false},
        {"name: t\nsteps:\n  - {name: a,\n  - command: b}\n", false},
        {"name: t\nsteps:\n  - name: 'a\n\n  - b'\n    command: c\n", false},
        {"name: t\nsteps:\n  - name: a\n    command: b\n# c\n  - name: c\n    command: d\n", false},
        {"name: t\nsteps:\n  - name: a\n    command: \"b\nc\"\n", false},
        {"name: t\nsteps:\n  - &s {name: a, command: b}\n  - *s\n", false},
        {"name: t\nsteps:\n  - name: a\n    command: !!str b\n", false},
        {"name: t\nsteps:\n  - name: a\n    command: |+\n      b\n\n  - name: c\n    command: d\n",
         false},
        {"name: t\nsteps:\n" + two + "steps:\n" + two, false},
        {"name: t\nsteps: []\nsteps:\n" + two, false},
        {"name: \"t\nsteps:\n" + two + "\"\nsteps:\n" + two, false},
        {"name: t\ndescription: 'x\nsteps:\n" + two + "'\n", false},
        {"name: \"t\nsteps:\n" + two + "\"\nsteps: []\n", false},
        {"{name: t, x: \"\nsteps:\n" + two + "\", steps: []}\n", false},
        {"{name: t,\nsteps:\n" + two + "}\n", false},
        {"{name: t,\nsteps:\n  [{name: a, command: b}]}\n", false},
        {"name: t\ndescription: 'x\nsteps:\n" + two + "'\nsteps: [{name: e, command: f}]\n", false},
        {"name: t\nsteps:\n" + two + "  name: again\n", false},
        {"name: t\nsteps:\n" + two + "    name: again\n", false},
        {"name: t\nsteps:\n  - name: a\n", false},
        {"name: t\nsteps:\n  - [a, b]\n", false},
        {"steps:\n" + two, false},
        {"name: t\nsteps:\n" + two + "---\nname: u\nsteps: []\n", false},
        {"name: t\nsteps:\n" + two + "on_failure: continue\n", false},
        {"name: t\r\nsteps:\n" + two, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        bool by_steps = false;
        agree(c.text, &by_steps);
        EXPECT_EQ(by_steps, c.by_steps);
    }
}

// A step is kept by its exact lines: the same lines read again give the same step, and any other
// lines, even a changed space or line break, are read afresh.
TEST(RunbookReaderPaths, ReaderByStepsReadsEveryChangedStepAfresh) {
    const std::string before =
        "name: t\nsteps:\n  - name: a\n    command: b\n  - name: c\n    command: |\n      d\n";
    ASSERT_TRUE(read_by_steps(before));
    for (const std::string& after : {
             std::string("name: u\nsteps:\n  - name: a\n    command: b\n  - name: c\n    command: "
                         "|\n      d\n"),
             std::string("name: t\nsteps:\n  - name: a\n    command: b\n  - name: c\n    command: "
                         "|\n      d\n\n"),
             std::string("name: t\nsteps:\n  - name: a\n    command: b \n  - name: c\n    "
                         "command: |\n      d\n"),
             std::string("name: t\nsteps:\n  - name: c\n    command: |\n      d\n  - name: a\n    "
                         "command: b\n"),
             std::string("name: t\nsteps:\n  - name: a\n    command: b\n  - name: c\n    command: "
                         ">\n      d\n"),
             std::string("name: t\nsteps:\n  - name: a\n    command: b\n  - name: c\n    command: "
                         "|\n      d\n  - name: a\n    command: b\n"),
         }) {
        SCOPED_TRACE(after);
        bool by_steps = false;
        agree(after, &by_steps);
        EXPECT_TRUE(by_steps);
    }
    // The large runbook read twice, the second time with its first step changed.
    std::string large = klv::bench::large_runbook();
    const auto first = read_by_steps(large);
    ASSERT_TRUE(first);
    large.replace(large.find("Step 0 checks"), 13, "Step 0 looks at");
    const auto second = read_by_steps(large);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->steps.front().name, "Step 0 looks at the service and its logs");
    EXPECT_EQ(first->steps.front().name, "Step 0 checks the service and its logs");
    EXPECT_TRUE(std::equal(first->steps.begin() + 1, first->steps.end(), second->steps.begin() + 1,
                           second->steps.end()));
    EXPECT_TRUE(*second == *read_full(large));
}

TEST(RunbookReaderPaths, FastReaderReadsTheBuiltinAndLargeRunbooks) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(KLV_BUILTIN_RUNBOOKS_DATA))
        if (entry.path().extension() == ".yaml") files.push_back(entry.path());
    ASSERT_GE(files.size(), 10u);
    files.push_back(std::filesystem::path(KLV_RUNBOOK_DOCUMENTS_DATA) / "full.yaml");
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        bool by_steps = false;
        EXPECT_TRUE(agree(file_text(path), &by_steps));
        EXPECT_TRUE(by_steps);
    }
    const std::string& large = klv::bench::large_runbook();
    bool by_steps = false;
    EXPECT_TRUE(agree(large, &by_steps));
    EXPECT_TRUE(by_steps);
    ASSERT_TRUE(read_clean(large));
    EXPECT_GT(read_clean(large)->steps.size(), 500u);
}

// Every prefix and every one-line deletion of the documents: broken indentation, cut scalars and
// flow collections, lost keys. Wherever the fast reader answers, the full one answers the same.
TEST(RunbookReaderPaths, CutAndDamagedDocumentsAgree) {
    std::vector<std::string> texts;
    for (const char* name : {"full.yaml", "aliases.yaml", "refused.yaml"})
        texts.push_back(file_text(std::filesystem::path(KLV_RUNBOOK_DOCUMENTS_DATA) / name));
    texts.push_back(
        doc("description: |\n  one\n    two\n\n  three\nauto_safe: true\n"
            "target_os: \"li\\tnux\n  x\"\nvariables: {a: 'b''c', d: [e]}\n"));
    // Steps whose scalars and collections go over lines, for the reader by steps.
    texts.push_back(
        "name: t\nsteps:\n  - name: \"a\n    b\"\n    command: |\n      one\n\n      two\n\n"
        "  - {name: c,\n     command: 'd\n       e'}\n  - name: f\n    command: g\n      h\n"
        "    rollback: >-\n      i\n    other: [j,\n      k]\n  -\n    name: l\n    command: m\n"
        "on_failure: stop\n");
    std::size_t fast = 0;
    std::size_t by_steps = 0;
    auto check = [&](const std::string& text) {
        SCOPED_TRACE(text);
        bool apart = false;
        fast += agree(text, &apart) ? 1 : 0;
        by_steps += apart ? 1 : 0;
    };
    for (const std::string& text : texts) {
        for (std::size_t n = 0; n <= text.size(); ++n)
            check(text.substr(0, n));
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line + "\n");
        // Each line left out, moved a space in or out, or joined to the next.
        for (std::size_t at = 0; at < lines.size(); ++at) {
            auto with = [&](const std::string& changed) {
                std::string damaged;
                for (std::size_t i = 0; i < lines.size(); ++i)
                    damaged += i == at ? changed : lines[i];
                check(damaged);
            };
            with("");
            with(" " + lines[at]);
            if (lines[at].starts_with(' ')) with(lines[at].substr(1));
            with(lines[at].substr(0, lines[at].size() - 1));
        }
    }
    EXPECT_GT(fast, 50u);
    EXPECT_GT(by_steps, 30u);
}

}  // namespace
}  // namespace klv::runbook_runner
