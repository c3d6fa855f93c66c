import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { VNode } from "preact";
import { CommandError } from "../src/bridge/errors";
import { FieldError } from "../src/components/field_error";

function refusal(field?: string): CommandError {
  return new CommandError("validation_failed", "That is not a port.", null, false, field ? { field } : {});
}

describe("a refusal beside its field", () => {
  test("shows the message under the screen's id for the field it names", () => {
    const shown = FieldError({ error: refusal("port"), field: "port", prefix: "nt-error-" }) as VNode<Record<string, unknown>>;
    assert.ok(shown);
    assert.equal(shown.type, "span");
    assert.equal(shown.props.id, "nt-error-port");
    assert.equal(shown.props.role, "alert");
    assert.equal(shown.props.children, "That is not a port.");
  });

  test("shows nothing without a refusal, for another field, or for one that names none", () => {
    for (const error of [null, undefined, refusal("host"), refusal()])
      assert.equal(FieldError({ error, field: "port", prefix: "nt-error-" }), null);
  });

  test("a screen's own reader decides which field a refusal names", () => {
    const known = (e: CommandError) => (e.context.field === "url" ? "url" : null);
    assert.ok(FieldError({ error: refusal("url"), field: "url", prefix: "mcp-error-", read: known }));
    assert.equal(FieldError({ error: refusal("port"), field: "port", prefix: "mcp-error-", read: known }), null);
  });
});
