// The page's start script holds the frame, the bridge, the shared components and the Dashboard;
// every other screen comes in a piece of its own, loaded the first time it is opened.
// Each piece is one module of the sources, named here twice: for its type, and as the path
// build.mjs makes an entry point of (it reads this file and refuses a `piece` whose two paths
// differ). A piece's code shared with other pieces goes to chunks that esbuild writes beside it.
import type { HubRequests } from "../components/inventory_hub";
import { handle, request } from "../components/inventory_hub";

// Where build.mjs writes the pieces, below the page's own folder.
const FOLDER = "pieces/";
// The pieces whose next load the window tests made fail, and those loaded (see installPieceHooks).
const failNext = new Set<string>();
const loadedPaths: string[] = [];

// What a screen waits for: a piece, or pieces in turn (see `after`).
export interface Loadable<M> {
  readonly loaded: M | null;
  load(): Promise<M>;
}

export class Piece<M> implements Loadable<M> {
  private module: M | null = null;
  private loading: Promise<M> | null = null;
  private attempts = 0;
  private readonly waiting = new Set<(module: M) => void>();

  constructor(private readonly path: string) {}

  // The module once it has loaded, else null.
  get loaded(): M | null {
    return this.module;
  }

  // Loads the piece once. A failed load is tried again by the next call, under another address:
  // the page's module map may keep an address whose load failed as failed for good.
  load(): Promise<M> {
    if (this.module) return Promise.resolve(this.module);
    if (!this.loading) {
      const attempt = this.attempts++;
      const url = new URL(`${FOLDER}${failNext.delete(this.path) ? "missing/" : ""}${this.path}.js`, document.baseURI);
      if (attempt > 0) url.searchParams.set("attempt", String(attempt));
      this.loading = (import(url.href) as Promise<M>).then(
        (module) => {
          this.module = module;
          loadedPaths.push(this.path);
          // Before the callers of load() hear of it: a route taken over here is in place
          // before its screen first renders.
          for (const fn of [...this.waiting]) fn(module);
          this.waiting.clear();
          return module;
        },
        (e: unknown) => {
          this.loading = null;
          throw e;
        },
      );
    }
    return this.loading;
  }

  // Calls `fn` once the piece has loaded (now, when it has); returns the function that stops it.
  whenLoaded(fn: (module: M) => void): () => void {
    if (this.module) {
      fn(this.module);
      return () => undefined;
    }
    this.waiting.add(fn);
    return () => void this.waiting.delete(fn);
  }
}

// Under WebDriver only: `window.__klvTest.pieces.failNextLoad("features/audit/audit")` makes that
// piece's next load ask for an address the page does not have, so that the window tests see a
// failed load and its Retry; `loaded()` lists the pieces loaded so far, in their order.
export function installPieceHooks(): void {
  const w = window as unknown as { __klvTest?: Record<string, unknown> };
  (w.__klvTest ??= {}).pieces = { failNextLoad: (path: string) => void failNext.add(path), loaded: () => [...loadedPaths] };
}

// A screen whose feature routes its requests from another piece (its state module): that piece
// first, so that its route has taken the waiting requests before the screen first renders.
export function after<M>(first: Loadable<unknown>, then: Loadable<M>): Loadable<M> {
  return {
    get loaded() {
      return first.loaded === null ? null : then.loaded;
    },
    load: () => first.load().then(() => then.load()),
  };
}

// `path` is the module's path from ui/src/frame/, without its extension, as in the type.
function piece<M>(path: string): Piece<M> {
  return new Piece<M>(path.replace(/^\.\.\//, ""));
}

export const PIECES = {
  access: piece<typeof import("../features/access/access")>("../features/access/access"),
  account: piece<typeof import("../features/account/account_screen")>("../features/account/account_screen"),
  sync: piece<typeof import("../features/sync/sync_screen")>("../features/sync/sync_screen"),
  connect: piece<typeof import("../features/connect/connect_screen")>("../features/connect/connect_screen"),
  remoteView: piece<typeof import("../features/connect/remote_view")>("../features/connect/remote_view"),
  backup: piece<typeof import("../features/backup/backup_screen")>("../features/backup/backup_screen"),
  updates: piece<typeof import("../features/updates/updates_screen")>("../features/updates/updates_screen"),
  alertRules: piece<typeof import("../features/alerts/alert_rules_screen")>("../features/alerts/alert_rules_screen"),
  alerts: piece<typeof import("../features/alerts/alerts_screen")>("../features/alerts/alerts_screen"),
  alertDelivery: piece<typeof import("../features/alerts/delivery_screen")>("../features/alerts/delivery_screen"),
  appLock: piece<typeof import("../features/app_lock/app_lock")>("../features/app_lock/app_lock"),
  audit: piece<typeof import("../features/audit/audit")>("../features/audit/audit"),
  checks: piece<typeof import("../features/checks/checks_screen")>("../features/checks/checks_screen"),
  containers: piece<typeof import("../features/containers/containers_screen")>("../features/containers/containers_screen"),
  diagnostics: piece<typeof import("../features/diagnostics/diagnostics_screen")>("../features/diagnostics/diagnostics_screen"),
  incidents: piece<typeof import("../features/incidents/incidents_screen")>("../features/incidents/incidents_screen"),
  editor: piece<typeof import("../features/editor/editor_screen")>("../features/editor/editor_screen"),
  files: piece<typeof import("../features/files/files_screen")>("../features/files/files_screen"),
  filesState: piece<typeof import("../features/files/files")>("../features/files/files"),
  health: piece<typeof import("../features/health/health_screen")>("../features/health/health_screen"),
  hostCompare: piece<typeof import("../features/host_compare/host_compare_screen")>("../features/host_compare/host_compare_screen"),
  hostCompareState: piece<typeof import("../features/host_compare/host_compare")>("../features/host_compare/host_compare"),
  import: piece<typeof import("../features/import/import")>("../features/import/import"),
  importWizard: piece<typeof import("../features/import/wizard")>("../features/import/wizard"),
  maintenance: piece<typeof import("../features/alerts/maintenance_screen")>("../features/alerts/maintenance_screen"),
  mcp: piece<typeof import("../features/mcp/mcp_servers_screen")>("../features/mcp/mcp_servers_screen"),
  aiControl: piece<typeof import("../features/ai_control/control_screen")>("../features/ai_control/control_screen"),
  multiHost: piece<typeof import("../features/multi_host/multi_host_screen")>("../features/multi_host/multi_host_screen"),
  multiHostState: piece<typeof import("../features/multi_host/multi_host")>("../features/multi_host/multi_host"),
  networkTools: piece<typeof import("../features/network_tools/network_tools_screen")>("../features/network_tools/network_tools_screen"),
  organization: piece<typeof import("../features/organization/organization_screen")>("../features/organization/organization_screen"),
  networkToolsState: piece<typeof import("../features/network_tools/network_tools")>("../features/network_tools/network_tools"),
  player: piece<typeof import("../features/recordings/player/player_screen")>("../features/recordings/player/player_screen"),
  playerHooks: piece<typeof import("../features/recordings/player/player_session")>("../features/recordings/player/player_session"),
  policy: piece<typeof import("../features/policy/policy")>("../features/policy/policy"),
  preflight: piece<typeof import("../features/preflight/preflight")>("../features/preflight/preflight"),
  recordings: piece<typeof import("../features/recordings/recordings_screen")>("../features/recordings/recordings_screen"),
  runbooks: piece<typeof import("../features/runbooks/runbooks_screen")>("../features/runbooks/runbooks_screen"),
  runbookRuns: piece<typeof import("../features/runbooks/runs_screen")>("../features/runbooks/runs_screen"),
  schedules: piece<typeof import("../features/runbooks/schedules_screen")>("../features/runbooks/schedules_screen"),
  approvals: piece<typeof import("../features/runbooks/approvals_screen")>("../features/runbooks/approvals_screen"),
  snippets: piece<typeof import("../features/snippets/snippets_screen")>("../features/snippets/snippets_screen"),
  servers: piece<typeof import("../features/servers/servers")>("../features/servers/servers"),
  serverEditor: piece<typeof import("../features/servers/server_editor")>("../features/servers/server_editor"),
  serverTools: piece<typeof import("../features/server_tools/server_tools_screen")>("../features/server_tools/server_tools_screen"),
  settings: piece<typeof import("../features/settings/settings")>("../features/settings/settings"),
  sshConfig: piece<typeof import("../features/import/ssh_config_screen")>("../features/import/ssh_config_screen"),
  terminals: piece<typeof import("../features/terminals/terminals_screen")>("../features/terminals/terminals_screen"),
  tunnels: piece<typeof import("../features/tunnels/tunnels_screen")>("../features/tunnels/tunnels_screen"),
};

// A request of one lazily loaded feature, heard from the start: it is kept, the feature's
// screen opens (and with it the load), and once the piece is there its own route takes over the
// requests, the kept ones first, in their order. A piece that fails to load keeps them for the
// screen's Retry.
export interface Road<R> {
  listen(fn: (request: R) => void): () => void;
  send(request: R): void;
}

export function hubRoad<K extends keyof HubRequests>(kind: K): Road<HubRequests[K]> {
  return { listen: (fn) => handle(kind, fn), send: (r) => request(kind, r) };
}

export function routeLazily<R, M>(road: Road<R>, piece: Piece<M>, open: () => void, route: (module: M) => () => void): () => void {
  const kept: R[] = [];
  let listening: (() => void) | null = road.listen((r) => {
    kept.push(r);
    open();
    void piece.load().catch(() => undefined);
  });
  let routed: (() => void) | null = null;
  const stopWaiting = piece.whenLoaded((module) => {
    listening?.();
    listening = null;
    routed = route(module);
    for (const r of kept.splice(0)) road.send(r);
  });
  return () => {
    listening?.();
    stopWaiting();
    routed?.();
  };
}
