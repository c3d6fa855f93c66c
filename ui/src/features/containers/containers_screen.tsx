// The Containers screen: the container engine of a saved SSH server, one tab per server that
// keeps its state while another is shown. The engine header, the containers grouped by compose
// project (start, stop, restart, inspect, logs, shell), stats sampled while shown, images with the
// removal of dangling ones, volumes, compose projects and image updates. Every name, label, log
// line, file text and message from the server is shown as text.
import type { CommandOutput, Container, DockerImages, DockerInventory, DockerUpdates, DockerVolumes, Server, ServiceStatus } from "@klv/commands";
import { useEffect, useMemo, useState } from "preact/hooks";
import { decodeError, type CommandError } from "../../bridge/errors";
import { useScreenActions, useShell, type Shell } from "../../components/context";
import { ErrorLine } from "../../components/error_line";
import { handle } from "../../components/inventory_hub";
import { Time } from "../../components/time";
import { WindowedList } from "../../components/windowed";
import {
  actionRefusal,
  ageText,
  bytesText,
  canConfirm,
  confirmation,
  DanglingSelection,
  droppedText,
  engineArg,
  engineChoices,
  groupByProject,
  LOG_TAIL_DEFAULT,
  LOG_TAIL_MAX,
  LogPanel,
  passedOverText,
  shortId,
  shownName,
  StatsSampler,
  updatesAgeText,
  type Change,
  type ComposeAction,
  type Confirmation,
  type ContainerAction,
} from "./containers";

type Section = "containers" | "stats" | "images" | "volumes" | "compose" | "updates";
const SECTIONS: { id: Section; label: string }[] = [
  { id: "containers", label: "Containers" },
  { id: "stats", label: "Stats" },
  { id: "images", label: "Images" },
  { id: "volumes", label: "Volumes" },
  { id: "compose", label: "Compose" },
  { id: "updates", label: "Updates" },
];

interface Loaded<T> {
  value: T | null;
  error: CommandError | null;
  loading: boolean;
}
const empty = <T,>(): Loaded<T> => ({ value: null, error: null, loading: false });

interface Asking {
  change: Change;
  confirmation: Confirmation;
  run: (productionConfirmed: boolean) => Promise<void>;
}

// One server's tab: everything it shows, kept while the screen or the tab is away.
class ServerTab {
  section: Section = "containers";
  inventory: Loaded<DockerInventory> = empty();
  // The engine the operator chose where both answer; null lets the backend pick.
  preferred: string | null = null;
  filter = "";
  selected = 0;
  drawer: Container | null = null;
  inspect: { name: string; text: string } | null = null;
  output: { title: string; output: CommandOutput } | null = null;
  fieldError: CommandError | null = null;
  asking: Asking | null = null;
  typed = "";
  logs: LogPanel | null = null;
  logTail = String(LOG_TAIL_DEFAULT);
  logSince = "";
  logFollow = true;
  stats: StatsSampler;
  images: Loaded<DockerImages> = empty();
  danglingOnly = false;
  selection = new DanglingSelection();
  volumes: Loaded<DockerVolumes> = empty();
  composeFile: { path: string; text: string } | null = null;
  serviceStatus: { project: string; service: string; status: ServiceStatus } | null = null;
  composeService: Record<string, string> = {};
  updates: Loaded<DockerUpdates> = empty();
  private readonly listeners = new Set<() => void>();

  constructor(
    readonly shell: Shell,
    readonly server: Server,
  ) {
    this.stats = new StatsSampler(shell.client, server.id);
    this.stats.subscribe(() => this.changed());
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  changed(): void {
    for (const fn of this.listeners) fn();
  }
  set(change: Partial<ServerTab>): void {
    Object.assign(this, change);
    this.changed();
  }

  async load<K extends "inventory" | "images" | "volumes" | "updates">(key: K, work: () => Promise<NonNullable<ServerTab[K]["value"]>>, label: string): Promise<void> {
    const slot = this[key] as Loaded<unknown>;
    slot.loading = true;
    slot.error = null;
    this.changed();
    try {
      slot.value = await this.shell.track(label, work());
    } catch (e) {
      slot.error = decodeError(e);
    } finally {
      slot.loading = false;
      if (key === "images" && this.images.value) this.selection.update(this.images.value.images);
      if (key === "inventory") this.stats.engine = this.engine() ?? null;
      this.changed();
    }
  }

  // The engine of the list shown; every command after the inventory goes to it.
  engine(): string | undefined {
    return this.inventory.value?.engine ?? undefined;
  }
  refreshInventory(): Promise<void> {
    return this.load("inventory", () => this.shell.client.call("docker_inventory", { serverId: this.server.id, ...engineArg(this.preferred) }), "Reading containers");
  }
  // Another engine's containers, images and volumes: what was read of the other is dropped.
  async chooseEngine(engine: string): Promise<void> {
    this.closeLogs();
    this.set({ preferred: engine, images: empty(), volumes: empty(), updates: empty(), drawer: null, inspect: null, serviceStatus: null });
    this.stats.last = null;
    await this.refreshInventory();
    if (this.section !== "containers" && this.section !== "compose") this.refresh();
  }
  refreshImages(): Promise<void> {
    return this.load("images", () => this.shell.client.call("docker_images", { serverId: this.server.id, ...engineArg(this.engine()) }), "Listing images");
  }
  refreshVolumes(): Promise<void> {
    return this.load("volumes", () => this.shell.client.call("docker_volumes", { serverId: this.server.id, ...engineArg(this.engine()) }), "Listing volumes");
  }
  refreshUpdates(refresh: boolean): Promise<void> {
    return this.load("updates", () => this.shell.client.call("docker_update_insights", { serverId: this.server.id, refresh, ...engineArg(this.engine()) }), "Checking image updates");
  }
  refresh(): void {
    if (this.section === "stats") void this.stats.sample();
    else if (this.section === "images") void this.refreshImages();
    else if (this.section === "volumes") void this.refreshVolumes();
    else if (this.section === "updates") void this.refreshUpdates(false);
    else void this.refreshInventory();
  }

  // Runs a change once it has been confirmed where it asks.
  ask(change: Change, run: (productionConfirmed: boolean) => Promise<void>): void {
    const c = confirmation(change, this.server);
    this.fieldError = null;
    if (c.question === null) {
      void run(false);
      return;
    }
    this.set({ asking: { change, confirmation: c, run }, typed: "" });
  }
  async confirm(): Promise<void> {
    const a = this.asking;
    if (!a || !canConfirm(a.confirmation, this.typed)) return;
    this.set({ asking: null, typed: "" });
    await a.run(a.confirmation.productionConfirmed);
  }

  async containerAction(c: Container, action: ContainerAction): Promise<void> {
    this.ask({ kind: "container", action, name: c.name }, async (productionConfirmed) => {
      try {
        const out = await this.shell.track(`${action} ${c.name}`, this.shell.client.call("docker_action", { serverId: this.server.id, action, container: c.name, productionConfirmed, ...engineArg(this.engine()) }));
        if (action === "inspect") {
          this.set({ inspect: { name: c.name, text: out.stdout } });
          if (out.exit_code !== 0) this.shell.toast("error", out.stderr.trim() || `inspect exited with status ${out.exit_code}`);
          return;
        }
        this.set({ output: { title: `${action} ${c.name}`, output: out } });
        if (out.exit_code !== 0) this.shell.toast("error", out.stderr.trim() || `${action} exited with status ${out.exit_code}`);
        await this.refreshInventory();
      } catch (e) {
        this.set({ fieldError: decodeError(e) });
      }
    });
  }

  openLogs(c: Container): void {
    this.logs?.close();
    const panel = new LogPanel(this.shell.client, this.server.id, c.name);
    panel.engine = this.engine() ?? null;
    panel.subscribe(() => this.changed());
    this.set({ logs: panel });
    this.startLogs();
  }
  startLogs(): void {
    const tail = Math.min(LOG_TAIL_MAX, Math.max(0, Number.parseInt(this.logTail, 10) || 0));
    void this.logs?.start({ tail, since: this.logSince, follow: this.logFollow });
  }
  closeLogs(): void {
    this.logs?.close();
    this.set({ logs: null });
  }

  removeDangling(): void {
    const ids = this.selection.ids();
    if (ids.length === 0) return;
    this.ask({ kind: "remove_dangling", count: ids.length }, async (productionConfirmed) => {
      try {
        const out = await this.shell.track("Removing dangling images", this.shell.client.call("docker_remove_dangling_images", { serverId: this.server.id, imageIds: ids, productionConfirmed, ...engineArg(this.engine()) }));
        this.set({ output: { title: "Remove dangling images", output: out } });
        if (out.exit_code !== 0) this.shell.toast("error", out.stderr.trim() || `the removal exited with status ${out.exit_code}`);
        this.selection.clear();
        await this.refreshImages();
      } catch (e) {
        this.set({ fieldError: decodeError(e) });
      }
    });
  }

  composeAction(project: DockerInventory["compose_projects"][number], action: ComposeAction): void {
    const service = this.composeService[project.name] || undefined;
    this.ask({ kind: "compose", action, name: service ? `${project.name}/${service}` : project.name }, async (productionConfirmed) => {
      try {
        const out = await this.shell.track(
          `compose ${action} ${project.name}`,
          this.shell.client.call("docker_compose_action", {
            serverId: this.server.id,
            action,
            project: project.name,
            configFiles: project.config_files,
            ...(project.working_dir ? { workingDir: project.working_dir } : {}),
            productionConfirmed,
            ...(service ? { service } : {}),
            ...engineArg(this.engine()),
          }),
        );
        this.set({ output: { title: `compose ${action} ${project.name}${service ? ` ${service}` : ""}`, output: out } });
        if (out.exit_code !== 0) this.shell.toast("error", out.stderr.trim() || `compose exited with status ${out.exit_code}`);
        await this.refreshInventory();
      } catch (e) {
        this.set({ fieldError: decodeError(e) });
      }
    });
  }
  async viewFile(path: string): Promise<void> {
    try {
      const out = await this.shell.track("Reading the compose file", this.shell.client.call("docker_compose_file", { serverId: this.server.id, path }));
      this.set({ composeFile: { path, text: out.exit_code === 0 ? out.stdout : out.stderr } });
    } catch (e) {
      this.set({ fieldError: decodeError(e) });
    }
  }
  async serviceStatusOf(project: string, service: string): Promise<void> {
    try {
      const status = await this.shell.track("Reading the service", this.shell.client.call("docker_compose_service_status", { serverId: this.server.id, project, service, ...engineArg(this.engine()) }));
      this.set({ serviceStatus: { project, service, status } });
    } catch (e) {
      this.set({ fieldError: decodeError(e) });
    }
  }

  dispose(): void {
    this.logs?.close();
    this.stats.dispose();
    this.listeners.clear();
  }
}

// The tabs of the servers opened, in the order opened; they outlive the screen.
const tabs = new Map<string, ServerTab>();
let shownId = "";
let asked: string | null = null;

export function routeContainers(openScreen: (id: "containers") => void): () => void {
  return handle("openContainers", (request) => {
    asked = request.serverId;
    openScreen("containers");
  });
}

const hooks: Record<string, unknown> = {};

function useTab(tab: ServerTab | null): void {
  const [, setTick] = useState(0);
  useEffect(() => tab?.subscribe(() => setTick((n) => n + 1)), [tab]);
}

export function ContainersScreen() {
  const shell = useShell();
  const [servers, setServers] = useState<Server[]>([]);
  const [currentId, setCurrentId] = useState(asked ?? shownId);
  const [, setOpened] = useState(0);
  const open = (id: string) => {
    shownId = id;
    setCurrentId(id);
    setOpened((n) => n + 1);
  };
  useEffect(() => {
    shell.client
      .call("servers_list")
      .then((list) => setServers(list.filter((s) => s.protocols.includes("ssh"))))
      .catch((e) => shell.fail(e));
    const off = handle("openContainers", (r) => open(r.serverId));
    asked = null;
    if (typeof navigator !== "undefined" && navigator.webdriver) {
      const w = window as unknown as { __klvTest?: Record<string, unknown> };
      (w.__klvTest ??= {}).containers = hooks;
    }
    return () => {
      off();
      // The stats stop sampling while the screen is away.
      for (const t of tabs.values()) t.stats.set({ shown: false });
    };
  }, []);
  const server = servers.find((s) => s.id === currentId) ?? null;
  let tab: ServerTab | null = null;
  if (server) {
    tab = tabs.get(server.id) ?? null;
    if (!tab) {
      tab = new ServerTab(shell, server);
      tabs.set(server.id, tab);
      void tab.refreshInventory();
    }
  }
  hooks.tab = tab;
  useTab(tab);
  const locked = shell.lock?.locked ?? false;
  useEffect(() => {
    for (const t of tabs.values()) t.stats.set({ shown: t === tab && t.section === "stats", locked });
  });
  useScreenActions([{ id: "containers-refresh", title: "Refresh containers", group: "Containers", shortcut: "F5", run: () => tab?.refresh() }]);
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "F5") {
        e.preventDefault();
        tab?.refresh();
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [tab]);
  const closeTab = (id: string) => {
    tabs.get(id)?.dispose();
    tabs.delete(id);
    if (currentId === id) open([...tabs.keys()][0] ?? "");
    else setOpened((n) => n + 1);
  };
  return (
    <section class="screen containers-screen" aria-label="Containers">
      <header class="screen-head">
        <h2>Containers</h2>
        <label>
          SSH server{" "}
          <select id="ct-server" value={currentId} onChange={(e) => open(e.currentTarget.value)}>
            <option value="">Choose…</option>
            {servers.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name}
              </option>
            ))}
          </select>
        </label>
        <button type="button" id="ct-refresh" disabled={!tab} onClick={() => tab?.refresh()} title="F5">
          Refresh
        </button>
      </header>
      <div class="ct-server-tabs" role="tablist" aria-label="Servers">
        {[...tabs.values()].map((t) => (
          <span key={t.server.id} class={`ct-server-tab${t === tab ? " selected" : ""}`}>
            <button type="button" role="tab" id={`ct-tab-${t.server.id}`} aria-selected={t === tab} onClick={() => open(t.server.id)}>
              {t.server.name}
            </button>
            <button type="button" class="close" aria-label={`Close ${t.server.name}`} onClick={() => closeTab(t.server.id)}>
              ×
            </button>
          </span>
        ))}
      </div>
      {!tab ? (
        <p class="muted" id="ct-empty">
          Choose an SSH server to see its containers.
        </p>
      ) : (
        <ServerView tab={tab} />
      )}
    </section>
  );
}

function EngineHeader({ tab }: { tab: ServerTab }) {
  const inv = tab.inventory;
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, []);
  if (inv.error) return <ErrorLine error={inv.error} />;
  const v = inv.value;
  if (!v) return <p class="muted">{inv.loading ? "Reading the engine…" : ""}</p>;
  const choices = engineChoices(v);
  const passed = passedOverText(v);
  if (v.state === "not_installed")
    return (
      <p class="ct-engine warning" id="ct-engine">
        Neither docker nor podman is on this server's path
      </p>
    );
  return (
    <div class="ct-engine" id="ct-engine" data-state={v.state}>
      <span class="mono" id="ct-engine-name">
        {v.engine}
      </span>{" "}
      {v.version && <span id="ct-engine-version">{v.version}</span>} <span class={`badge ${v.state}`}>{v.state.replace(/_/g, " ")}</span>{" "}
      <span class="muted" id="ct-collected">
        collected {ageText(v.collected_at_ms, now)}
      </span>
      {choices.length > 0 && (
        <label>
          {" "}
          Engine{" "}
          <select id="ct-engine-choice" value={v.engine ?? ""} disabled={inv.loading} onChange={(e) => void tab.chooseEngine(e.currentTarget.value)}>
            {choices.map((e) => (
              <option key={e} value={e}>
                {e}
              </option>
            ))}
          </select>
        </label>
      )}
      {passed && (
        <p class="muted" id="ct-engine-passed">
          {passed}
          {v.passed_over_detail && (
            <>
              {" "}
              <span class="mono">{v.passed_over_detail}</span>
            </>
          )}
        </p>
      )}
      {v.detail && (
        <p class="warning mono" id="ct-engine-detail">
          {v.detail}
        </p>
      )}
    </div>
  );
}

function ConfirmBox({ tab }: { tab: ServerTab }) {
  const a = tab.asking;
  if (!a) return null;
  return (
    <div class="ct-confirm" id="ct-confirm" role="alertdialog">
      <p id="ct-question">{a.confirmation.question}</p>
      {a.confirmation.typeName !== null && (
        <label>
          {tab.server.name} is a production server. Type its name to confirm:{" "}
          <input id="ct-type-name" value={tab.typed} onInput={(e) => tab.set({ typed: e.currentTarget.value })} autoFocus />
        </label>
      )}
      <button type="button" class="danger" id="ct-confirm-run" disabled={!canConfirm(a.confirmation, tab.typed)} onClick={() => void tab.confirm()}>
        Confirm
      </button>
      <button type="button" data-safe onClick={() => tab.set({ asking: null })}>
        Cancel
      </button>
    </div>
  );
}

function OutputPanel({ tab }: { tab: ServerTab }) {
  const o = tab.output;
  if (!o) return null;
  return (
    <div class="ct-output" id="ct-output">
      <h3>
        {o.title} · exit status <span id="ct-output-status">{o.output.exit_code}</span>
      </h3>
      <pre class="mono" id="ct-output-stdout">
        {o.output.stdout}
      </pre>
      {o.output.stderr !== "" && (
        <pre class="mono stderr" id="ct-output-stderr">
          {o.output.stderr}
        </pre>
      )}
      <button type="button" onClick={() => tab.set({ output: null })}>
        Close
      </button>
    </div>
  );
}

function ServerView({ tab }: { tab: ServerTab }) {
  return (
    <div class="ct-body">
      <EngineHeader tab={tab} />
      <div class="inspect-tabs" role="tablist">
        {SECTIONS.map((s) => (
          <button
            type="button"
            role="tab"
            key={s.id}
            id={`ct-section-${s.id}`}
            aria-selected={tab.section === s.id}
            class={tab.section === s.id ? "selected" : ""}
            onClick={() => {
              tab.set({ section: s.id });
              if (s.id === "images" && !tab.images.value) void tab.refreshImages();
              if (s.id === "volumes" && !tab.volumes.value) void tab.refreshVolumes();
              if (s.id === "updates") void tab.refreshUpdates(false);
            }}
          >
            {s.label}
          </button>
        ))}
      </div>
      {tab.fieldError && (
        <p class="field-error" id="ct-field-error" role="alert" data-field={tab.fieldError.context.field ?? ""}>
          {tab.fieldError.message}
        </p>
      )}
      <ConfirmBox tab={tab} />
      <OutputPanel tab={tab} />
      {tab.section === "containers" && <Containers tab={tab} />}
      {tab.section === "stats" && <Stats tab={tab} />}
      {tab.section === "images" && <Images tab={tab} />}
      {tab.section === "volumes" && <Volumes tab={tab} />}
      {tab.section === "compose" && <Compose tab={tab} />}
      {tab.section === "updates" && <Updates tab={tab} />}
    </div>
  );
}

type Row = { kind: "group"; project: string | null; count: number } | { kind: "container"; container: Container };

function ContainerActions({ tab, c }: { tab: ServerTab; c: Container }) {
  const refusal = actionRefusal(c.name);
  const off = refusal !== null;
  const title = refusal ?? undefined;
  return (
    <span class="ct-actions" title={title}>
      <button type="button" class="small" data-action="start" disabled={off} title={title} onClick={() => void tab.containerAction(c, "start")}>
        Start
      </button>
      <button type="button" class="small" data-action="stop" disabled={off} title={title} onClick={() => void tab.containerAction(c, "stop")}>
        Stop
      </button>
      <button type="button" class="small" data-action="restart" disabled={off} title={title} onClick={() => void tab.containerAction(c, "restart")}>
        Restart
      </button>
      <button type="button" class="small" data-action="inspect" disabled={off} title={title} onClick={() => void tab.containerAction(c, "inspect")}>
        Inspect
      </button>
      <button type="button" class="small" data-action="logs" disabled={off} title={title} onClick={() => tab.openLogs(c)}>
        Logs
      </button>
      <button type="button" class="small" data-action="shell" disabled={off} title={title} onClick={() => (tab.shell.terminals.open(tab.server, { container: c.name, ...engineArg(tab.engine()) }), tab.shell.openScreen("terminals"))}>
        Open shell
      </button>
      {refusal && <span class="muted ct-refusal">{refusal}</span>}
    </span>
  );
}

function Containers({ tab }: { tab: ServerTab }) {
  const inv = tab.inventory.value;
  const rows = useMemo(() => {
    const out: Row[] = [];
    for (const g of groupByProject(inv?.containers ?? [], tab.filter)) {
      out.push({ kind: "group", project: g.project, count: g.containers.length });
      for (const c of g.containers) out.push({ kind: "container", container: c });
    }
    return out;
  }, [inv, tab.filter]);
  const containerRows = rows.filter((r): r is Extract<Row, { kind: "container" }> => r.kind === "container");
  hooks.rows = containerRows.length;
  const selectedRow = Math.min(tab.selected, Math.max(0, containerRows.length - 1));
  const onKey = (e: KeyboardEvent) => {
    const current = containerRows[selectedRow]?.container;
    if (e.key === "ArrowDown") tab.set({ selected: Math.min(containerRows.length - 1, selectedRow + 1) });
    else if (e.key === "ArrowUp") tab.set({ selected: Math.max(0, selectedRow - 1) });
    else if (e.key === "Enter" && current) tab.set({ drawer: current });
    else if (e.key === "l" && current) tab.openLogs(current);
    else return;
    e.preventDefault();
  };
  return (
    <div class="ct-containers">
      {inv?.list_error && (
        <p class="banner warning mono" id="ct-list-error">
          {inv.list_error}
        </p>
      )}
      {inv && inv.dropped_rows > 0 && (
        <p class="banner warning" id="ct-dropped-rows">
          {droppedText(inv.dropped_rows)}
        </p>
      )}
      <input type="search" id="ct-filter" placeholder="Filter by name, image or project" value={tab.filter} onInput={(e) => tab.set({ filter: e.currentTarget.value, selected: 0 })} />
      <div class="ct-head" aria-hidden="true">
        <span>Name</span>
        <span>Image</span>
        <span>State</span>
        <span>Health</span>
        <span>Status</span>
        <span>Ports</span>
        <span>Created</span>
        <span />
      </div>
      <WindowedList
        id="ct-rows"
        role="grid"
        label="Containers"
        scrollTo={null}
        rows={rows}
        onKeyDown={onKey}
        render={(row, i) => {
          if (row.kind === "group")
            return (
              <div class="ct-group" key={`g-${row.project ?? ""}-${i}`} data-project={row.project ?? ""}>
                {row.project === null ? "No compose project" : row.project} ({row.count})
              </div>
            );
          const c = row.container;
          const selected = containerRows[selectedRow]?.container === c;
          return (
            <div class={`ct-row${selected ? " selected" : ""}`} key={c.id} data-name={c.name} role="row" onClick={() => tab.set({ selected: containerRows.indexOf(row) })} onDblClick={() => tab.set({ drawer: c })}>
              <span class="mono">{shownName(c.name)}</span>
              <span class="mono ct-image">{c.image}</span>
              <span class="ct-state" data-state={c.state}>
                {c.state}
              </span>
              <span>{c.health && <span class={`badge health-${c.health}`}>{c.health}</span>}</span>
              <span>{c.status}</span>
              <span class="mono">{c.ports}</span>
              <span>{c.created}</span>
              <ContainerActions tab={tab} c={c} />
            </div>
          );
        }}
      />
      {tab.drawer && (
        <aside class="ct-drawer" id="ct-drawer">
          <h3 class="mono">{shownName(tab.drawer.name)}</h3>
          <dl>
            <dt>Id</dt>
            <dd class="mono">{tab.drawer.id}</dd>
            <dt>Image</dt>
            <dd class="mono">{tab.drawer.image}</dd>
            <dt>Status</dt>
            <dd>{tab.drawer.status}</dd>
            <dt>Compose</dt>
            <dd>{[tab.drawer.compose_project, tab.drawer.compose_service].filter((x) => x).join(" / ") || "–"}</dd>
          </dl>
          <ContainerActions tab={tab} c={tab.drawer} />
          <button type="button" onClick={() => tab.set({ drawer: null })}>
            Close
          </button>
        </aside>
      )}
      {tab.inspect && (
        <div class="ct-inspect" id="ct-inspect">
          <h3>Inspect {tab.inspect.name}</h3>
          <pre class="mono json-view" id="ct-inspect-text">
            {tab.inspect.text}
          </pre>
          <button
            type="button"
            id="ct-inspect-copy"
            onClick={() =>
              void tab.shell.client
                .call("clipboard_write_text", { text: tab.inspect!.text })
                .then(() => tab.shell.toast("info", "The document was copied."))
                .catch((e) => tab.shell.fail(e))
            }
          >
            Copy
          </button>
          <button type="button" onClick={() => tab.set({ inspect: null })}>
            Close
          </button>
        </div>
      )}
      {tab.logs && <Logs tab={tab} panel={tab.logs} />}
    </div>
  );
}

function Logs({ tab, panel }: { tab: ServerTab; panel: LogPanel }) {
  const shown = panel.shown();
  const s = panel.summary;
  return (
    <div class="ct-logs" id="ct-logs">
      <h3>Logs of {panel.container}</h3>
      <div class="ct-log-options">
        <label>
          Tail lines <input id="ct-log-tail" type="number" min={0} max={LOG_TAIL_MAX} value={tab.logTail} onInput={(e) => tab.set({ logTail: e.currentTarget.value })} />
        </label>
        <label>
          Since <input id="ct-log-since" value={tab.logSince} placeholder="10m, 1h30m or Unix seconds" onInput={(e) => tab.set({ logSince: e.currentTarget.value })} />
        </label>
        <label>
          <input type="checkbox" id="ct-log-follow" checked={tab.logFollow} onChange={(e) => tab.set({ logFollow: e.currentTarget.checked })} /> Follow
        </label>
        <button type="button" id="ct-log-start" onClick={() => tab.startLogs()}>
          {panel.running ? "Restart" : "Start"}
        </button>
        <button type="button" id="ct-log-stop" disabled={!panel.running} onClick={() => void panel.stop()}>
          Stop
        </button>
        <button type="button" id="ct-log-pause" aria-pressed={panel.paused} onClick={() => panel.setPaused(!panel.paused)}>
          {panel.paused ? "Resume scrolling" : "Pause"}
        </button>
        <button type="button" id="ct-log-clear" onClick={() => panel.clear()}>
          Clear
        </button>
        <input type="search" id="ct-log-search" placeholder="Search" value={panel.search} onInput={(e) => panel.setSearch(e.currentTarget.value)} />
        <button type="button" id="ct-log-close" onClick={() => tab.closeLogs()}>
          Close
        </button>
      </div>
      {panel.error && (
        <p class="field-error" id="ct-log-error" role="alert" data-field={panel.error.context.field ?? ""}>
          {panel.error.message}
        </p>
      )}
      <WindowedList
        id="ct-log-lines"
        role="listbox"
        label="Log lines"
        rows={shown}
        scrollTo={panel.paused ? null : shown.length - 1}
        render={(line, i) => (
          <div class={`ct-log-line mono${line.stderr ? " stderr" : ""}`} key={i}>
            {line.text}
          </div>
        )}
      />
      {s && (
        <p class="muted" id="ct-log-summary">
          Ended: exit code {s.exit_code ?? "none"}
          {s.cancelled ? " · stopped" : ""}
          {s.timed_out ? " · timed out" : ""}
          {s.stdout_truncated || s.stderr_truncated ? " · cut at the stream limit" : ""}
        </p>
      )}
    </div>
  );
}

function Stats({ tab }: { tab: ServerTab }) {
  const st = tab.stats;
  const last = st.last;
  return (
    <div class="ct-stats">
      <div class="ct-stats-head">
        <button type="button" id="ct-stats-pause" aria-pressed={st.paused} onClick={() => st.set({ paused: !st.paused })}>
          {st.paused ? "Resume" : "Pause"}
        </button>
        {last && (
          <span class="muted" id="ct-stats-time">
            sampled <Time value={last.collected_at_ms} />
          </span>
        )}
      </div>
      <ErrorLine error={st.error} />
      {last?.error && (
        <p class="banner warning mono" id="ct-stats-error">
          {last.error}
        </p>
      )}
      {last && last.dropped_rows > 0 && (
        <p class="banner warning" id="ct-stats-dropped">
          {droppedText(last.dropped_rows, "stats")}
        </p>
      )}
      <table class="entries" id="ct-stats-table">
        <thead>
          <tr>
            <th>Name</th>
            <th>CPU %</th>
            <th>Memory</th>
            <th>Network in / out</th>
            <th>Block read / write</th>
            <th>Restarts</th>
            <th>OOM</th>
          </tr>
        </thead>
        <tbody>
          {(last?.containers ?? []).map((c) => {
            const share = c.mem_used_bytes !== null && c.mem_limit_bytes ? Math.min(1, c.mem_used_bytes / c.mem_limit_bytes) : 0;
            return (
              <tr key={c.name} data-name={c.name}>
                <td class="mono">{shownName(c.name)}</td>
                <td>{c.cpu_percent === null ? "–" : c.cpu_percent.toFixed(2)}</td>
                <td>
                  <span class="bar" style={`--share:${share}`} aria-hidden="true" /> {bytesText(c.mem_used_bytes)} of {bytesText(c.mem_limit_bytes)}
                </td>
                <td>
                  {bytesText(c.net_rx_bytes)} / {bytesText(c.net_tx_bytes)}
                </td>
                <td>
                  {bytesText(c.block_read_bytes)} / {bytesText(c.block_write_bytes)}
                </td>
                <td>{c.restart_count ?? "–"}</td>
                <td>{c.oom_killed ? <span class="badge danger">OOM</span> : ""}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

function Images({ tab }: { tab: ServerTab }) {
  const imgs = tab.images;
  const list = (imgs.value?.images ?? []).filter((i) => !tab.danglingOnly || i.dangling);
  const chosen = tab.selection.shortIds();
  return (
    <div class="ct-images">
      <ErrorLine error={imgs.error} />
      {imgs.value?.error && (
        <p class="banner warning mono" id="ct-images-error">
          {imgs.value.error}
        </p>
      )}
      {imgs.value && imgs.value.dropped_rows > 0 && (
        <p class="banner warning" id="ct-images-dropped">
          {droppedText(imgs.value.dropped_rows, "image list")}
        </p>
      )}
      <div class="ct-images-head">
        <label>
          <input type="checkbox" id="ct-dangling-only" checked={tab.danglingOnly} onChange={(e) => tab.set({ danglingOnly: e.currentTarget.checked })} /> Dangling only
        </label>
        {tab.danglingOnly && (
          <button type="button" id="ct-select-dangling" onClick={() => (tab.selection.selectAll(), tab.changed())}>
            Select all dangling
          </button>
        )}
        <button type="button" id="ct-remove-dangling" disabled={chosen.length === 0} onClick={() => tab.removeDangling()}>
          Remove dangling images…
        </button>
        {chosen.length > 0 && (
          <span class="mono" id="ct-chosen">
            {chosen.length}: {chosen.join(" ")}
          </span>
        )}
      </div>
      <table class="entries" id="ct-images-table">
        <thead>
          <tr>
            <th />
            <th>Repository:tag</th>
            <th>Id</th>
            <th>Size</th>
            <th>Created</th>
            <th>Dangling</th>
            <th>Used by</th>
          </tr>
        </thead>
        <tbody>
          {list.map((i) => (
            <tr key={i.id} data-id={i.id}>
              <td>{i.dangling && <input type="checkbox" class="ct-choose" checked={tab.selection.has(i.id)} onChange={() => (tab.selection.toggle(i.id), tab.changed())} />}</td>
              <td class="mono">
                {i.repository}:{i.tag}
              </td>
              <td class="mono">{shortId(i.id)}</td>
              <td>{bytesText(i.size_bytes)}</td>
              <td>{i.created}</td>
              <td>{i.dangling ? "yes" : ""}</td>
              <td class="mono">{i.containers.map(shownName).join(", ")}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function Volumes({ tab }: { tab: ServerTab }) {
  const v = tab.volumes;
  return (
    <div class="ct-volumes">
      <ErrorLine error={v.error} />
      {v.value?.error && <p class="banner warning mono">{v.value.error}</p>}
      {v.value && v.value.dropped_rows > 0 && (
        <p class="banner warning" id="ct-volumes-dropped">
          {droppedText(v.value.dropped_rows, "volume list")}
        </p>
      )}
      {v.value?.sizes_error && (
        <p class="muted" id="ct-sizes-error">
          {v.value.sizes_error}
        </p>
      )}
      <table class="entries" id="ct-volumes-table">
        <thead>
          <tr>
            <th>Name</th>
            <th>Driver</th>
            <th>Compose project</th>
            <th>Size</th>
            <th>Used by</th>
            <th>Mount point</th>
          </tr>
        </thead>
        <tbody>
          {(v.value?.volumes ?? []).map((vol) => (
            <tr key={vol.name}>
              <td class="mono">{vol.name}</td>
              <td>{vol.driver}</td>
              <td>{vol.compose_project ?? ""}</td>
              <td>{bytesText(vol.size_bytes)}</td>
              <td class="mono">{vol.containers.length === 0 ? "unused" : vol.containers.map(shownName).join(", ")}</td>
              <td class="mono">{vol.mountpoint}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function Compose({ tab }: { tab: ServerTab }) {
  const projects = tab.inventory.value?.compose_projects ?? [];
  const actions: { id: ComposeAction; label: string }[] = [
    { id: "up", label: "Up" },
    { id: "stop", label: "Stop" },
    { id: "restart", label: "Restart" },
    { id: "pull", label: "Pull" },
  ];
  return (
    <div class="ct-compose">
      {projects.length === 0 && <p class="muted">No compose projects on this server.</p>}
      {projects.map((p) => (
        <div class="ct-project" key={p.name} data-project={p.name}>
          <h3 class="mono">
            {p.name} <span class="muted">{p.status ?? ""}</span>
          </h3>
          <p class="muted mono">{p.working_dir ?? ""}</p>
          <div>
            <label>
              Service{" "}
              <select class="ct-service" value={tab.composeService[p.name] ?? ""} onChange={(e) => tab.set({ composeService: { ...tab.composeService, [p.name]: e.currentTarget.value } })}>
                <option value="">The whole project</option>
                {p.services.map((s) => (
                  <option key={s} value={s}>
                    {s}
                  </option>
                ))}
              </select>
            </label>
            {actions.map((a) => (
              <button type="button" class="small" key={a.id} data-compose={a.id} disabled={p.config_files.length === 0} onClick={() => tab.composeAction(p, a.id)}>
                {a.label}
              </button>
            ))}
            {tab.composeService[p.name] && (
              <button type="button" class="small" data-compose="status" onClick={() => void tab.serviceStatusOf(p.name, tab.composeService[p.name]!)}>
                Service status
              </button>
            )}
          </div>
          <ul class="ct-files">
            {p.config_files.map((f) => (
              <li key={f}>
                <span class="mono">{f}</span>{" "}
                <button type="button" class="small link" data-file={f} onClick={() => void tab.viewFile(f)}>
                  View file
                </button>
              </li>
            ))}
          </ul>
        </div>
      ))}
      {tab.composeFile && (
        <div class="ct-file" id="ct-compose-file">
          <h3 class="mono">{tab.composeFile.path}</h3>
          <ol class="mono numbered">
            {tab.composeFile.text.split("\n").map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ol>
          <button type="button" onClick={() => tab.set({ composeFile: null })}>
            Close
          </button>
        </div>
      )}
      {tab.serviceStatus && (
        <div class="ct-service-status" id="ct-service-status">
          <h3>
            {tab.serviceStatus.project}/{tab.serviceStatus.service} <span class="mono">{tab.serviceStatus.status.image_ref ?? ""}</span>
          </h3>
          {tab.serviceStatus.status.error && <p class="banner warning mono">{tab.serviceStatus.status.error}</p>}
          <table class="entries">
            <tbody>
              {tab.serviceStatus.status.containers.map((c, i) => (
                <tr key={i}>
                  <td class="mono">{shownName(c.name)}</td>
                  <td>{c.state}</td>
                  <td>{c.health ?? ""}</td>
                  <td>{c.restart_count} restarts</td>
                </tr>
              ))}
            </tbody>
          </table>
          <ul>
            {tab.serviceStatus.status.images.map((img, i) => (
              <li key={i} class="mono">
                {shortId(img.id)} {img.repo_digests.join(", ")}
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

function Updates({ tab }: { tab: ServerTab }) {
  const u = tab.updates;
  const v = u.value;
  return (
    <div class="ct-updates">
      <ErrorLine error={u.error} />
      <div class="ct-updates-head">
        {v && (
          <span class="muted" id="ct-updates-age">
            {updatesAgeText(v, Date.now())}
          </span>
        )}
        <button type="button" id="ct-updates-again" disabled={u.loading} onClick={() => void tab.refreshUpdates(true)}>
          Check again
        </button>
      </div>
      {v?.error && <p class="banner warning mono">{v.error}</p>}
      {v?.tool === "none" && (
        <p class="muted" id="ct-updates-none">
          This server has neither docker buildx imagetools nor docker manifest, or runs Podman: registries are not asked.
        </p>
      )}
      <table class="entries" id="ct-updates-table">
        <thead>
          <tr>
            <th>Reference</th>
            <th>Status</th>
            <th>Local digests</th>
            <th>Registry digest</th>
            <th>Containers</th>
          </tr>
        </thead>
        <tbody>
          {(v?.images ?? []).map((i, n) => (
            <tr key={n} data-reference={i.reference}>
              <td class="mono">{i.reference}</td>
              <td>
                <span class={`badge update-${i.status}`}>{i.status.replace(/_/g, " ")}</span>
                {i.detail && <span class="muted"> {i.detail}</span>}
              </td>
              <td class="mono">{i.local_digests.join(", ")}</td>
              <td class="mono">{i.registry_digest ?? ""}</td>
              <td class="mono">{i.containers.map(shownName).join(", ")}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
