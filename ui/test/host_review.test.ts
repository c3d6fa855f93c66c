import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Client } from "../src/bridge/client";
import { HostReview, NO_MATCH } from "../src/components/host_review";
import { domainError, FakeBridge } from "./fake_bridge";

const report = (host: string, status: string, prints = [`SHA256:${host}-key`]) => ({
  target: `[${host}]:22`,
  host,
  port: 22,
  keys: prints.map((fingerprint) => ({ type: "ssh-ed25519", fingerprint, trusted: status === "trusted" })),
  status,
});

// A route of bastions before the server; `status` gives each target's state by host.
function world(hops: string[], status: Record<string, string>) {
  const bridge = new FakeBridge();
  const hosts = [...hops, "server"];
  bridge.handle("server_route_get", () => ({ server_id: "srv", hops: hops.map((h) => ({ id: h, name: `${h}-name`, host: h, port: 22, username: "u" })), legacy: false, problem: null }));
  bridge.handle("ssh_route_hop_identity_inspect", (a) => report(hosts[a.hop as number]!, status[hosts[a.hop as number]!]!));
  bridge.handle("ssh_host_identity_inspect", () => report("server", status.server!));
  const trusted = (host: string) => {
    status[host] = "trusted";
    return report(host, "trusted");
  };
  bridge.handle("ssh_route_hop_identity_trust", (a) => trusted(hosts[a.hop as number]!));
  bridge.handle("ssh_host_identity_trust", () => trusted("server"));
  const review = new HostReview(new Client(bridge), "srv", "web-1");
  const names = () => bridge.calls.map((c) => `${c.name}${(c.args as { hop?: number }).hop !== undefined ? `#${(c.args as { hop: number }).hop}` : ""}`);
  return { bridge, review, names, shown: () => review.current.targets.map((t) => t.name) };
}

describe("host-key review", () => {
  test("hops are inspected in route order, then the server; the review stops at the first untrusted one", async () => {
    const w = world(["b1", "b2"], { b1: "unknown", b2: "trusted", server: "changed" });
    await w.review.load();
    assert.deepEqual(w.names(), ["server_route_get", "ssh_route_hop_identity_inspect#0"]);
    assert.deepEqual(w.shown(), ["b1-name"]);
    await w.review.trust();
    assert.deepEqual(w.names().slice(2), ["ssh_route_hop_identity_trust#0", "ssh_route_hop_identity_inspect#1", "ssh_host_identity_inspect"]);
    assert.deepEqual(w.shown(), ["web-1"], "the trusted second hop is not shown");
    assert.equal(w.review.current.phase, "review");
  });

  test("trusting goes hop first, then the server, with exactly the fingerprints shown; the last one finishes", async () => {
    const w = world(["b1"], { b1: "unknown", server: "unknown" });
    await w.review.load();
    await w.review.trust();
    assert.deepEqual(w.shown(), ["web-1"]);
    await w.review.trust();
    assert.equal(w.review.current.phase, "done");
    const trusts = w.bridge.calls.filter((c) => c.name.endsWith("_trust"));
    assert.deepEqual(trusts, [
      { name: "ssh_route_hop_identity_trust", args: { serverId: "srv", hop: 0, fingerprints: ["SHA256:b1-key"] } },
      { name: "ssh_host_identity_trust", args: { serverId: "srv", fingerprints: ["SHA256:server-key"] } },
    ]);
  });

  test("a changed key is trusted only after the host name is typed", async () => {
    const w = world([], { server: "changed" });
    await w.review.load();
    await w.review.trust("");
    await w.review.trust("serv");
    assert.equal(w.bridge.calls.filter((c) => c.name.endsWith("_trust")).length, 0);
    assert.match(w.review.current.error!.message, /Type the host name server/);
    await w.review.trust(" server ");
    assert.equal(w.review.current.phase, "done");
  });

  test("a trust that matches no current key inspects again and shows the keys the host has now", async () => {
    const w = world([], { server: "unknown" });
    let inspections = 0;
    w.bridge.handle("ssh_host_identity_inspect", () => report("server", "unknown", [`SHA256:new-${++inspections}`]));
    w.bridge.handle("ssh_host_identity_trust", () => {
      throw domainError("validation.invalid_value", NO_MATCH, { field: "fingerprints" });
    });
    await w.review.load();
    await w.review.trust();
    assert.equal(w.review.current.notice, NO_MATCH);
    assert.deepEqual(w.review.current.targets[0]!.report.keys.map((k) => k.fingerprint), ["SHA256:new-2"]);
    assert.equal(w.review.current.phase, "review");
  });

  test("refuse trusts nothing", async () => {
    const w = world(["b1"], { b1: "unknown", server: "removed" });
    await w.review.load();
    w.review.refuse();
    assert.equal(w.review.current.phase, "refused");
    assert.ok(!w.bridge.calls.some((c) => c.name.endsWith("_trust")));
  });

  test("other refusals are shown as given and the target stays", async () => {
    const w = world([], { server: "unknown" });
    w.bridge.handle("ssh_host_identity_trust", () => {
      throw domainError("app.locked", "The workspace is locked.");
    });
    await w.review.load();
    await w.review.trust();
    assert.equal(w.review.current.error?.message, "The workspace is locked.");
    assert.deepEqual(w.shown(), ["web-1"]);
  });

  test("a server whose keys are all trusted needs no review", async () => {
    const w = world(["b1"], { b1: "trusted", server: "trusted" });
    await w.review.load();
    assert.equal(w.review.current.phase, "done");
  });

  test("an inspection that fails shows its message", async () => {
    const w = world([], { server: "unknown" });
    w.bridge.handle("ssh_host_identity_inspect", () => {
      throw domainError("remote.operation_failed", "ssh-keyscan could not reach 127.0.0.1:2");
    });
    await w.review.load();
    assert.equal(w.review.current.phase, "failed");
    assert.equal(w.review.current.error?.message, "ssh-keyscan could not reach 127.0.0.1:2");
  });
});
