// The containers commands against Debian's Podman, for real, over a loopback sshd. Podman runs
// here only as the fixture sets it up: an empty tmpfs over /sys/fs/cgroup in the server's mount
// namespace (crun refuses cgroups in hybrid mode), a containers.conf without default ulimits,
// cgroups, network namespace or journal, and vfs storage in the test's folder, all sent to the
// sessions. The image is made offline from busybox-static. Stats need cgroups, so Podman's stats
// fail here: the real error path. Every container is removed through Podman at the end, so no
// conmon stays.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "operations/docker_inventory.hpp"
#include "operations/hosts/remote_world.hpp"
#include "support/process.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class PodmanCommands : public RemoteWorld {
  protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/podman") || !fs::exists("/usr/bin/busybox"))
            GTEST_SKIP() << "podman or busybox-static is not installed (scripts/deps.txt)";
        RemoteWorld::SetUp();
        const auto& d = store.path();
        fs::create_directories(d / "rootfs" / "bin");
        fs::copy_file("/usr/bin/busybox", d / "rootfs" / "bin" / "busybox");
        for (const char* tool : {"sh", "sleep", "cat", "echo", "ls"})
            fs::create_symlink("busybox", d / "rootfs" / "bin" / tool);
        ASSERT_EQ(run_process({"/bin/tar", "-C", (d / "rootfs").string(), "-cf",
                               (d / "image.tar").string(), "."})
                      .exit_code,
                  0);
        write_file(d / "containers.conf",
                   "[containers]\ndefault_ulimits = []\ncgroups = \"disabled\"\nnetns = \"none\"\n"
                   "[engine]\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n");
        write_file(d / "storage.conf", "[storage]\ndriver = \"vfs\"\nrunroot = \"" +
                                           (d / "run").string() + "\"\ngraphroot = \"" +
                                           (d / "graph").string() + "\"\n");
        const std::string tools =
            tools_only({"podman", "crun", "conmon", "sh", "cat", "cut", "grep", "sed", "tr", "sort",
                        "head", "tail", "sleep", "kill", "ps", "setsid", "timeout"});
        // sshd takes the first SetEnv line only, so the storage settings ride on the PATH's.
        sshd = &start_server("pod",
                             tools + " CONTAINERS_CONF=" + (d / "containers.conf").string() +
                                 " CONTAINERS_STORAGE_CONF=" + (d / "storage.conf").string(),
                             {.namespace_setup = "mount -t tmpfs tmpfs /sys/fs/cgroup"});
        const std::string image = (d / "image.tar").string();
        // Two imports under one tag leave the first image dangling.
        remote("podman import " + image +
               " localhost/bb:1 >/dev/null && "

               "podman import --change 'ENV X=1' " +
               image +
               " localhost/bb:1 >/dev/null && "

               "podman volume create data >/dev/null && "
               "podman create --name web -e DB_PASSWORD=hunter2 -v data:/data localhost/bb:1 sleep "
               "1000 >/dev/null && "
               "podman start web >/dev/null && "
               "podman create --name idle localhost/bb:1 sleep 1 >/dev/null");
    }
    void TearDown() override {
        if (sshd) (void)remote("podman rm -f -t 0 --all >/dev/null");
        RemoteWorld::TearDown();
    }

    std::string remote(const std::string& command) {
        auto args = sshd->ssh_args();
        args.insert(args.end(), {"-o", "BatchMode=yes", "-T", sshd->destination(), command});
        const auto r = run_process(args, {.timeout_seconds = 120});
        EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
        return r.out;
    }

    TempDir store;
    Sshd* sshd = nullptr;
};

TEST_F(PodmanCommands, InventoryInspectStatsImagesAndRemoval) {
    auto inv = call("docker_inventory", {{"serverId", "pod"}});
    ASSERT_TRUE(inv.ok) << inv.text;
    EXPECT_EQ(inv.value["engine"], "podman");
    EXPECT_EQ(inv.value["state"], "ready");
    EXPECT_EQ(inv.value["version"], "4.3.1");
    EXPECT_EQ(inv.value["engines"], json::array({"podman"}));
    EXPECT_TRUE(inv.value["passed_over"].is_null());
    std::map<std::string, std::string> states;
    for (const auto& c : inv.value["containers"])
        states[c["name"]] = c["state"];
    // Podman prints its listing as one array over many lines: every container is read.
    EXPECT_EQ(states,
              (std::map<std::string, std::string>{{"idle", "created"}, {"web", "running"}}));

    auto inspect = call("docker_action", {{"serverId", "pod"},
                                          {"action", "inspect"},
                                          {"container", "web"},
                                          {"productionConfirmed", false}});
    ASSERT_TRUE(inspect.ok) << inspect.text;
    const std::string doc = inspect.value["stdout"];
    EXPECT_EQ(doc.find("hunter2"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"DB_PASSWORD=\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
                       "\xE2\x80\xA2\""),
              std::string::npos);

    auto stats = call("docker_stats", {{"serverId", "pod"}});
    ASSERT_TRUE(stats.ok) << stats.text;
    EXPECT_TRUE(
        stats.value["error"].get<std::string>().starts_with("stats exited with status 125: "))
        << stats.value["error"];
    ASSERT_EQ(stats.value["containers"].size(), 2u);  // from the restart listing alone
    EXPECT_EQ(stats.value["containers"][0]["restart_count"], 0);

    auto volumes = call("docker_volumes", {{"serverId", "pod"}});
    ASSERT_TRUE(volumes.ok) << volumes.text;
    ASSERT_EQ(volumes.value["volumes"].size(), 1u);
    EXPECT_EQ(volumes.value["volumes"][0]["name"], "data");
    EXPECT_EQ(volumes.value["volumes"][0]["containers"], json::array({"web"}));

    auto images = call("docker_images", {{"serverId", "pod"}});
    ASSERT_TRUE(images.ok) << images.text;
    std::vector<std::string> dangling;
    std::vector<std::string> named;
    for (const auto& i : images.value["images"]) {
        if (i["dangling"].get<bool>())
            dangling.push_back(i["id"]);
        else
            named.push_back(i["repository"].get<std::string>() + ":" + i["tag"].get<std::string>());
    }
    // Podman's images are named from Names, and only the untagged one is dangling.
    EXPECT_EQ(named, std::vector<std::string>{"localhost/bb:1"});
    ASSERT_EQ(dangling.size(), 1u) << images.text;

    auto removed =
        call("docker_remove_dangling_images",
             {{"serverId", "pod"}, {"imageIds", dangling}, {"productionConfirmed", false}});
    ASSERT_TRUE(removed.ok) << removed.text;
    EXPECT_EQ(removed.value["exit_code"], 0) << removed.value["stderr"];
    EXPECT_NE(removed.value["stdout"].get<std::string>().find(dangling[0]), std::string::npos);
    auto after = call("docker_images", {{"serverId", "pod"}});
    ASSERT_EQ(after.value["images"].size(), 1u);
    EXPECT_FALSE(after.value["images"][0]["dangling"].get<bool>());

    auto updates = call("docker_update_insights", {{"serverId", "pod"}, {"refresh", true}});
    ASSERT_TRUE(updates.ok) << updates.text;
    EXPECT_EQ(updates.value["tool"], "none");
    ASSERT_EQ(updates.value["images"].size(), 1u);
    EXPECT_EQ(updates.value["images"][0]["status"], "unavailable");
    docker_inventory::forget_updates("pod");
}

}  // namespace
}  // namespace klv::test
