// The Health snapshot's listening sockets read from `ss` lines as a server prints them: the
// header dropped, wildcards in words, IPv6 and zones, programs with their pids, and a line that is
// no socket kept whole rather than cut into wrong columns.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { listeningRows } from "../src/features/health/ports";

describe("listening sockets from ss", () => {
  test("each form of local address and process column", () => {
    const lines = [
      "Netid State  Recv-Q Send-Q Local Address:Port  Peer Address:PortProcess",
      'tcp   LISTEN 0      128          0.0.0.0:22         0.0.0.0:*    users:(("sshd",pid=812,fd=3)) ino:1 sk:1 cgroup:/system.slice/ssh.service <->',
      'tcp   LISTEN 0      128             [::]:22            [::]:*    users:(("sshd",pid=812,fd=4),("sshd",pid=812,fd=5)) ino:2 v6only:1',
      "udp   UNCONN 0      0      127.0.0.53%lo:53         0.0.0.0:*    uid:101 ino:3",
      "udp   UNCONN 0      0                *:68               *:*",
      'tcp   LISTEN 0      511    [fe80::1]%eth0:8080        [::]:*    users:(("nginx",pid=40,fd=6),("nginx",pid=41,fd=6))',
      'tcp   LISTEN 0      5        10.0.0.5:5432        0.0.0.0:*    users:(("postgres",pid=77,fd=5),("pgbouncer",pid=78,fd=9))',
      "",
    ];
    assert.deepEqual(listeningRows(lines), [
      { socket: { protocol: "tcp", address: "all addresses", port: "22", program: "sshd (pid 812)" } },
      { socket: { protocol: "tcp", address: "all addresses", port: "22", program: "sshd (pid 812)" } },
      { socket: { protocol: "udp", address: "127.0.0.53%lo", port: "53", program: "" } },
      { socket: { protocol: "udp", address: "all addresses", port: "68", program: "" } },
      { socket: { protocol: "tcp", address: "fe80::1%eth0", port: "8080", program: "nginx (pid 40, 41)" } },
      { socket: { protocol: "tcp", address: "10.0.0.5", port: "5432", program: "postgres (pid 77), pgbouncer (pid 78)" } },
    ]);
  });

  test("a line that is not a socket stays whole", () => {
    for (const line of ["ss: command not found", "tcp LISTEN x y 0.0.0.0:22 0.0.0.0:*", "tcp LISTEN 0 128 no-port 0.0.0.0:*", "tcp LISTEN 0 128 host:http 0.0.0.0:*"]) {
      assert.deepEqual(listeningRows([line]), [{ raw: line }], line);
    }
  });
});
