// The window's watch of the transfers, heard from the page's start (the status line's transfers
// item, a failure's toast) without the Files screen: the job list and the watched copies follow
// their events, and an ended job goes to the screen's state once that exists.
import type { TransferJob } from "@klv/commands";
import type { Client } from "../../bridge/client";
import { report } from "../../components/telemetry";
import { watchStore } from "./external/watches";
import { jobName, jobStore } from "./transfers";

const ended = new WeakMap<Client, (job: TransferJob) => void>();

// The Files screen's state hears of each ended job of its window.
export function onJobEnded(client: Client, fn: (job: TransferJob) => void): void {
  ended.set(client, fn);
}

// Started by the frame in every window: a failure is one toast. Returns the function that stops.
export function watchTransfers(client: Client, toast: (text: string) => void): () => void {
  const jobs = jobStore(client);
  const off = jobs.start();
  const offWatches = watchStore(client).start();
  const offEnd = jobs.onEnd((job) => {
    if (job.status === "failed") {
      toast(`${jobName(job)}: ${job.error ?? "the transfer failed"}`);
      report("transfer_failed", {});
    }
    ended.get(client)?.(job);
  });
  return () => {
    off();
    offEnd();
    offWatches();
  };
}

// Called by the frame after an unlock: the job list and the watched copies are read again.
export function transfersUnlocked(client: Client): void {
  void jobStore(client).load();
  void watchStore(client).load();
}
