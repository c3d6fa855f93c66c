// The icons and colours a server can be given, by name: our own SVG sprite and palette. A name
// this page does not know (from sync or a newer version) shows the default icon and no colour,
// and is kept as it is until the user picks another.

export const ICONS = [
  "server",
  "database",
  "web",
  "mail",
  "storage",
  "container",
  "cloud",
  "router",
  "firewall",
  "switch",
  "desktop",
  "laptop",
  "terminal",
  "key",
  "shield",
  "monitor",
] as const;
export const COLOURS = ["slate", "red", "orange", "amber", "green", "teal", "cyan", "blue", "violet", "pink"] as const;
export type IconName = (typeof ICONS)[number];
export type ColourName = (typeof COLOURS)[number];
export const DEFAULT_ICON: IconName = "server";

const PALETTE: Record<ColourName, string> = {
  slate: "#64748b",
  red: "#dc2626",
  orange: "#ea580c",
  amber: "#d97706",
  green: "#16a34a",
  teal: "#0d9488",
  cyan: "#0891b2",
  blue: "#2563eb",
  violet: "#7c3aed",
  pink: "#db2777",
};

export function knownIcon(name: string | null | undefined): IconName {
  return (ICONS as readonly string[]).includes(name ?? "") ? (name as IconName) : DEFAULT_ICON;
}
export function colourValue(name: string | null | undefined): string | null {
  return (COLOURS as readonly string[]).includes(name ?? "") ? PALETTE[name as ColourName] : null;
}

// The choices an editor's picker lists: the known names, and an unknown stored one as
// "unknown: {name}", which is sent back unchanged while it stays picked.
export function choices(known: readonly string[], stored: string | null): { value: string; label: string }[] {
  const list = known.map((k) => ({ value: k, label: k }));
  if (stored && !known.includes(stored)) list.unshift({ value: stored, label: `unknown: ${stored}` });
  return list;
}

// 16×16 outlines, drawn with the current colour.
const PATHS: Record<IconName, string> = {
  server: "M2 2h12v5H2zM2 9h12v5H2zM4 4.5h1M4 11.5h1",
  database: "M3 3.5C3 2 13 2 13 3.5v9c0 1.5-10 1.5-10 0zM3 3.5c0 1.5 10 1.5 10 0M3 8c0 1.5 10 1.5 10 0",
  web: "M8 1.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13M1.5 8h13M8 1.5c-3 3-3 10 0 13M8 1.5c3 3 3 10 0 13",
  mail: "M1.5 3.5h13v9h-13zM1.5 3.5 8 9l6.5-5.5",
  storage: "M2 5h12v7H2zM2 5l2-3h8l2 3M4 9.5h3",
  container: "M2 5h12v8H2zM5 5v8M8 5v8M11 5v8M4 5l1-2h6l1 2",
  cloud: "M4.5 12.5a3 3 0 0 1 0-6a4 4 0 0 1 7.5 1a2.5 2.5 0 0 1 0 5z",
  router: "M2 9h12v4H2zM4.5 11h1M8 9V5M5.5 4.5a3.5 3.5 0 0 1 5 0M4 3a5.5 5.5 0 0 1 8 0",
  firewall: "M2 3h12v10H2zM2 6.5h12M2 9.5h12M6 3v3.5M10 6.5v3M6 9.5V13",
  switch: "M2 5h12v6H2zM4 8h1M6.5 8h1M9 8h1M11.5 8h1",
  desktop: "M2 2.5h12v8H2zM6 14h4M8 10.5V14",
  laptop: "M3.5 3.5h9v6h-9zM1.5 12.5h13l-1.5-3h-10z",
  terminal: "M1.5 2.5h13v11h-13zM4 6l2.5 2L4 10M8 10.5h4",
  key: "M5.5 7a3 3 0 1 0 0 .1M8.5 7H14.5M12 7v2.5M14 7v2",
  shield: "M8 1.5 13.5 3.5V8c0 3-2.5 5.5-5.5 6.5C5 13.5 2.5 11 2.5 8V3.5z",
  monitor: "M1.5 2.5h13v9h-13zM5 14.5h6M3.5 8l2-2 2 2.5 2-4 2.5 3.5",
};

// The sprite, put once in the page; rows refer to its symbols.
export function IconSprite() {
  return (
    <svg class="icon-sprite" aria-hidden="true" width="0" height="0" style="position:absolute">
      {ICONS.map((name) => (
        <symbol key={name} id={`klv-icon-${name}`} viewBox="0 0 16 16">
          <path d={PATHS[name]} fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round" stroke-linecap="round" />
        </symbol>
      ))}
    </svg>
  );
}

export function ServerIcon({ icon, colour }: { icon: string | null | undefined; colour: string | null | undefined }) {
  const value = colourValue(colour);
  return (
    <svg class="server-icon" width="16" height="16" aria-hidden="true" style={value ? `color:${value}` : undefined}>
      <use href={`#klv-icon-${knownIcon(icon)}`} />
    </svg>
  );
}
