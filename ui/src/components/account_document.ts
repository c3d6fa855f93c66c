// The signed account document's refresh problem, as the Sync and Organization screens say it:
// from the sync status, why the document could not be refreshed and since when. While it lasts
// the stored document keeps being used only until it expires.
import { localTime } from "./dates";

export function documentProblem(status: unknown): string | null {
  if (typeof status !== "object" || status === null) return null;
  const s = status as { document_error?: unknown; document_error_since?: unknown };
  if (typeof s.document_error !== "string" || s.document_error === "") return null;
  const since = typeof s.document_error_since === "string" && s.document_error_since !== "" ? ` since ${localTime(s.document_error_since)}` : "";
  return `The account document could not be refreshed${since}: ${s.document_error}`;
}
