// A JSON value shown as nested lists of text: for replies whose members the page does not know
// one by one (policy and managed-preset status). Every key and value is a text node.
function label(key: string): string {
  return key.replace(/_/g, " ");
}

export function JsonView({ value }: { value: unknown }) {
  if (value === null || value === undefined) return <span class="muted">none</span>;
  if (typeof value === "boolean") return <span class={value ? "yes" : "no"}>{value ? "yes" : "no"}</span>;
  if (typeof value === "number" || typeof value === "string") return <span class="value">{String(value)}</span>;
  if (Array.isArray(value)) {
    if (value.length === 0) return <span class="muted">none</span>;
    return (
      <ol class="json-list">
        {value.map((item, i) => (
          <li key={i}>
            <JsonView value={item} />
          </li>
        ))}
      </ol>
    );
  }
  const entries = Object.entries(value as Record<string, unknown>);
  if (entries.length === 0) return <span class="muted">none</span>;
  return (
    <dl class="json-object">
      {entries.map(([key, item]) => [
        <dt key={`k-${key}`}>{label(key)}</dt>,
        <dd key={`v-${key}`}>
          <JsonView value={item} />
        </dd>,
      ])}
    </dl>
  );
}
