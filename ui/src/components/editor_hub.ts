// How the Files screen asks the editor to open a server file without importing it: the request
// waits for the editor's handler when it has none yet.
export interface EditRequest {
  serverId: string;
  serverName: string;
  path: string;
}

let handler: ((request: EditRequest) => void) | null = null;
const waiting: EditRequest[] = [];

export function requestEdit(request: EditRequest): void {
  if (handler) handler(request);
  else waiting.push(request);
}

// Returns the function that stops handling.
export function handleEdits(fn: (request: EditRequest) => void): () => void {
  handler = fn;
  for (const r of waiting.splice(0)) fn(r);
  return () => {
    if (handler === fn) handler = null;
  };
}
