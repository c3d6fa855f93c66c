// What the window gives the terminal panes, made up for node: the terminal library (every call
// answers with the same inert stand-in), the few DOM calls a widget makes, and a sessionStorage
// the test can keep across a "reload". Imported before the terminal modules.

// Every property, call and construction gives the stand-in; it reads as the number 0.
function inert(): unknown {
  const stand: unknown = new Proxy(function () {}, {
    get: (_target, key) => (key === Symbol.toPrimitive ? () => 0 : key === "then" ? undefined : stand),
    set: () => true,
    apply: () => stand,
    construct: () => stand as object,
  });
  return stand;
}

const g = globalThis as Record<string, unknown>;
const library = inert();
g.__klvXterm = { Terminal: library, FitAddon: library, SearchAddon: library, Unicode11Addon: library, WebglAddon: library };
g.document ??= inert();
g.window ??= { addEventListener() {}, removeEventListener() {} };
g.ResizeObserver ??= class {
  observe() {}
  disconnect() {}
  unobserve() {}
};
// The output pacer's message port would keep node's event loop alive after the tests.
Object.defineProperty(globalThis, "MessageChannel", { value: undefined, configurable: true, writable: true });

export class MemoryStorage {
  private readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
  clear(): void {
    this.items.clear();
  }
}

// The window's sessionStorage from now on: each window of a test has its own.
export function useStorage(storage: MemoryStorage): void {
  g.sessionStorage = storage;
}
