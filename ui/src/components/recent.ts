// The servers an operator opened last, first: the order of the session history (newest first, as
// `sessions_list` gives it), then every other server in the order it came. The palette and the
// "Connect to…" list share it.
export interface Opened {
  server_id: string;
}

export function splitRecent<T extends { id: string }>(servers: readonly T[], history: readonly Opened[]): { recent: T[]; rest: T[] } {
  const rank = new Map<string, number>();
  for (const session of history) if (!rank.has(session.server_id)) rank.set(session.server_id, rank.size);
  const recent: T[] = [];
  const rest: T[] = [];
  for (const server of servers) (rank.has(server.id) ? recent : rest).push(server);
  recent.sort((a, b) => rank.get(a.id)! - rank.get(b.id)!);
  return { recent, rest };
}

export function recentFirst<T extends { id: string }>(servers: readonly T[], history: readonly Opened[]): T[] {
  const { recent, rest } = splitRecent(servers, history);
  return [...recent, ...rest];
}
