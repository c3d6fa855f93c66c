// The run-time environment rules, observed in fresh processes: the probe program runs the named
// steps under a chosen environment and prints what they left behind.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/preflight/runtime_preflight.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kTouched[] = {"WEBKIT_DISABLE_DMABUF_RENDERER",
                                    "PATH",
                                    "PYTHONHOME",
                                    "PYTHONPATH",
                                    "GST_PLUGIN_PATH_1_0",
                                    "GST_PLUGIN_SCANNER_1_0",
                                    "GST_PLUGIN_SCANNER"};

// A folder with one of each kind of PATH entry.
class Folders : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::canonical(dir_.path()).string();
        fs::create_directory(root_ + "/good");
        fs::permissions(root_ + "/good", fs::perms(0755));
        fs::create_directory(root_ + "/shared");  // like /tmp: world-writable with the sticky bit
        ASSERT_EQ(::chmod((root_ + "/shared").c_str(), 01777), 0);
        fs::create_directory(root_ + "/open");
        ASSERT_EQ(::chmod((root_ + "/open").c_str(), 0777), 0);
        write_file(root_ + "/file", "not a folder\n");
        fs::create_directory_symlink("/usr/bin", root_ + "/usr_link");
        fs::create_directory_symlink(root_ + "/good", root_ + "/good_link");
        fs::create_directory(root_ + "/odd:name");
        fs::permissions(root_ + "/odd:name", fs::perms(0755));
        fs::create_directory_symlink(root_ + "/odd:name", root_ + "/odd_link");
    }

    // "{dir}" stands for the canonical fixture folder, "{usr_bin}" for /usr/bin resolved.
    std::string expand(std::string text) const {
        const std::pair<std::string, std::string> marks[] = {
            {"{dir}", root_}, {"{usr_bin}", fs::canonical("/usr/bin").string()}};
        for (const auto& [mark, value] : marks)
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
                text.replace(at, mark.size(), value);
        return text;
    }

    // Runs the probe with every touched variable unset unless `env` gives it.
    Env run_steps(const std::vector<std::string>& steps, const Env& env) const {
        ProcessOptions options;
        for (const char* name : kTouched)
            options.env[name] = std::nullopt;
        options.env["APPDIR"] = std::nullopt;
        for (const auto& [name, value] : env)
            options.env[name] = value ? std::optional(expand(*value)) : std::nullopt;
        std::vector<std::string> argv{KLV_ENV_PROBE};
        argv.insert(argv.end(), steps.begin(), steps.end());
        const auto result = run_process(argv, options);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        Env seen;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.ends_with(" unset"))
                seen[line.substr(0, line.size() - 6)] = std::nullopt;
            else if (const auto eq = line.find('='); eq != std::string::npos)
                seen[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return seen;
    }

    struct Case {
        const char* name;
        std::vector<std::string> steps;
        Env env;
        Env expected;  // only these variables are compared
    };

    void check(const std::vector<Case>& cases) const {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto seen = run_steps(c.steps, c.env);
            for (const auto& [name, value] : c.expected) {
                ASSERT_TRUE(seen.contains(name)) << name;
                EXPECT_EQ(seen.at(name), value ? std::optional(expand(*value)) : std::nullopt)
                    << name;
            }
        }
    }

    TempDir dir_;
    std::string root_;
};

TEST_F(Folders, WebkitCompositingIsDisabledOnlyWhenTheUserSaidNothing) {
    check({
        {"unset", {"webkit"}, {}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
        {"zero kept",
         {"webkit"},
         {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}},
         {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}},
        {"empty kept",
         {"webkit"},
         {{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}},
         {{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}}},
    });
}

TEST_F(Folders, SearchPathKeepsOnlySafeCanonicalFoldersOnce) {
    check({
        {"relative, empty, world-writable and missing entries dropped",
         {"path"},
         {{"PATH", "/usr/bin:/usr/bin:relative::/tmp:/nonexistent"}},
         {{"PATH", "{usr_bin}"}}},
        {"a link is replaced by its target and a later duplicate dropped",
         {"path"},
         {{"PATH", "{dir}/usr_link:/usr/bin:{dir}/good"}},
         {{"PATH", "{usr_bin}:{dir}/good"}}},
        {"order of first appearance",
         {"path"},
         {{"PATH", "{dir}/good:/usr/bin:{dir}/good_link:{dir}/good/"}},
         {{"PATH", "{dir}/good:{usr_bin}"}}},
        {"sticky and plain world-writable folders and files dropped",
         {"path"},
         {{"PATH", "{dir}/shared:{dir}/open:{dir}/file:{dir}/good"}},
         {{"PATH", "{dir}/good"}}},
        {"unset stays absent", {"path"}, {}, {{"PATH", std::nullopt}}},
        {"no usable entry removes it",
         {"path"},
         {{"PATH", "relative:/nonexistent::{dir}/shared"}},
         {{"PATH", std::nullopt}}},
        {"empty removes it", {"path"}, {{"PATH", ""}}, {{"PATH", std::nullopt}}},
        {"a canonical path holding ':' cannot be written: unchanged",
         {"path"},
         {{"PATH", "{dir}/odd_link:relative"}},
         {{"PATH", "{dir}/odd_link:relative"}}},
    });
}

TEST_F(Folders, AppImagePythonVariablesAreDroppedOnlyInsideTheMount) {
    check({
        {"inside entry dropped",
         {"gst"},
         {{"APPDIR", "/tmp/.mount_x"}, {"PYTHONPATH", "/tmp/.mount_x/usr/lib/python3:/opt/py"}},
         {{"PYTHONPATH", "/opt/py"}}},
        {"only inside entries: removed",
         {"gst"},
         {{"APPDIR", "/tmp/.mount_x"}, {"PYTHONPATH", "/tmp/.mount_x/usr/lib/python3"}},
         {{"PYTHONPATH", std::nullopt}}},
        {"empty entries go with a dropped one",
         {"gst"},
         {{"APPDIR", "/tmp/.mount_x"}, {"PYTHONPATH", "/opt/a::/tmp/.mount_x/lib:/opt/b"}},
         {{"PYTHONPATH", "/opt/a:/opt/b"}}},
        {"nothing inside: unchanged",
         {"gst"},
         {{"APPDIR", "/tmp/.mount_x"}, {"PYTHONPATH", "/opt/a:/tmp/.mount_xy/lib"}},
         {{"PYTHONPATH", "/opt/a:/tmp/.mount_xy/lib"}}},
        {"home inside (compared by component) removed",
         {"gst"},
         {{"APPDIR", "/tmp/.mount_x/"}, {"PYTHONHOME", "/tmp//.mount_x/./usr"}},
         {{"PYTHONHOME", std::nullopt}}},
        {"home equal to the mount removed",
         {"gst"},
         {{"APPDIR", "/tmp/.mount_x"}, {"PYTHONHOME", "/tmp/.mount_x"}},
         {{"PYTHONHOME", std::nullopt}}},
        {"home with the mount as a text prefix only kept",
         {"gst"},
         {{"APPDIR", "/tmp/.mount_x"}, {"PYTHONHOME", "/tmp/.mount_xy/usr"}},
         {{"PYTHONHOME", "/tmp/.mount_xy/usr"}}},
        {"without APPDIR both untouched",
         {"gst"},
         {{"PYTHONHOME", "/tmp/.mount_x/usr"}, {"PYTHONPATH", "/tmp/.mount_x/usr/lib/python3"}},
         {{"PYTHONHOME", "/tmp/.mount_x/usr"}, {"PYTHONPATH", "/tmp/.mount_x/usr/lib/python3"}}},
        {"an empty APPDIR names no mount",
         {"gst"},
         {{"APPDIR", ""}, {"PYTHONHOME", "/usr"}, {"PYTHONPATH", "/opt/py"}},
         {{"PYTHONHOME", "/usr"}, {"PYTHONPATH", "/opt/py"}}},
    });
}

// What this machine offers, worked out independently of the code under test.
std::optional<std::string> machine_plugin_path() {
    std::string out;
    std::vector<std::string> seen;
    for (const auto folder : runtime_preflight::kGstPluginFolders) {
        struct stat st {};
        if (::stat(std::string(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            (st.st_mode & S_IWOTH) != 0)
            continue;
        const auto real = fs::canonical(folder).string();
        if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
        seen.push_back(real);
        out += (out.empty() ? "" : ":") + real;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> machine_scanner() {
    for (const auto candidate : runtime_preflight::kGstPluginScanners) {
        const fs::path path(candidate);
        struct stat parent {};
        if (fs::is_regular_file(path) && ::stat(path.parent_path().c_str(), &parent) == 0 &&
            (parent.st_mode & S_IWOTH) == 0)
            return std::string(candidate);
    }
    return std::nullopt;
}

TEST_F(Folders, GstreamerLocationsAreFilledInOnlyWhenUnset) {
    const auto plugins = machine_plugin_path();
    const auto scanner = machine_scanner();
    check({
        {"set plugin path kept even when it names missing folders",
         {"gst"},
         {{"GST_PLUGIN_PATH_1_0", "/nonexistent/plugins"}},
         {{"GST_PLUGIN_PATH_1_0", "/nonexistent/plugins"}}},
        {"set empty plugin path kept",
         {"gst"},
         {{"GST_PLUGIN_PATH_1_0", ""}},
         {{"GST_PLUGIN_PATH_1_0", ""}}},
        {"unset plugin path from this machine's folders",
         {"gst"},
         {},
         {{"GST_PLUGIN_PATH_1_0", plugins}}},
        {"one scanner variable set: neither changed",
         {"gst"},
         {{"GST_PLUGIN_SCANNER", "/opt/scanner"}},
         {{"GST_PLUGIN_SCANNER", "/opt/scanner"}, {"GST_PLUGIN_SCANNER_1_0", std::nullopt}}},
        {"the other scanner variable set: neither changed",
         {"gst"},
         {{"GST_PLUGIN_SCANNER_1_0", "/opt/scanner"}},
         {{"GST_PLUGIN_SCANNER_1_0", "/opt/scanner"}, {"GST_PLUGIN_SCANNER", std::nullopt}}},
        {"both unset: both from the first usable candidate",
         {"gst"},
         {},
         {{"GST_PLUGIN_SCANNER_1_0", scanner}, {"GST_PLUGIN_SCANNER", scanner}}},
    });
}

TEST_F(Folders, TheDesktopOrderAppliesAllThreeTogether) {
    check({{"all steps",
            {"webkit", "path", "gst"},
            {{"PATH", "{dir}/shared:/usr/bin"},
             {"APPDIR", "{dir}"},
             {"PYTHONHOME", "{dir}/usr"},
             {"GST_PLUGIN_PATH_1_0", "/opt/gst"}},
            {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
             {"PATH", "{usr_bin}"},
             {"PYTHONHOME", std::nullopt},
             {"GST_PLUGIN_PATH_1_0", "/opt/gst"}}}});
}

TEST_F(Folders, NormalizeAndWorldWritableAnswerForEachKindOfEntry) {
    const std::vector<std::string> entries = {"",
                                              "relative",
                                              expand("{dir}/good"),
                                              expand("{dir}/shared"),
                                              expand("{dir}/missing"),
                                              expand("{dir}/good_link"),
                                              expand("{dir}/usr_link"),
                                              "/usr/bin",
                                              expand("{dir}/file")};
    EXPECT_EQ(runtime_preflight::normalize_path_entries(entries),
              (std::vector<std::string>{expand("{dir}/good"), expand("{usr_bin}")}));
    const std::pair<std::string, bool> writable[] = {
        {expand("{dir}/good"), false}, {expand("{dir}/shared"), true},
        {expand("{dir}/open"), true},  {expand("{dir}/missing"), true},
        {"/usr/bin", false},           {expand("{dir}/usr_link"), false},
    };
    for (const auto& [path, expected] : writable)
        EXPECT_EQ(runtime_preflight::world_writable_directory(path), expected) << path;
}

TEST_F(Folders, DesktopRoleStartsWithoutASearchPath) {
    // The real executable cleans its environment before the window shell; an absent PATH must
    // not trip it. (No X server listens on this display, so the start then ends with a failure
    // of its own.)
    ProcessOptions options;
    options.clear_env = true;
    options.env = {{"DISPLAY", ":1999"},
                   {"HOME", root_},
                   {"XDG_DATA_HOME", root_ + "/data"},
                   {"XDG_STATE_HOME", root_ + "/state"},
                   {"TMPDIR", root_}};
    const auto result = run_process({KLV_EXE}, options);
    EXPECT_EQ(result.term_signal, 0) << result.err;
    EXPECT_EQ(result.exit_code, 1) << result.err;
    for (const char* report : {"Sanitizer", "runtime error", "PANIC"})
        EXPECT_EQ(result.err.find(report), std::string::npos) << result.err;
}

}  // namespace
}  // namespace klv::test
