// The texts of the settings' AI part.

export const NOTHING_SENT = "Nothing would be sent for this line (blank, too long, or holding a password, key or token).";

export function whereRequestsGo(provider: string): string {
  return provider === "anthropic"
    ? "Requests go over the internet to Anthropic's API, with your key from the system keyring."
    : "Requests go only to the AI server at the endpoint on this computer; no key is sent.";
}

// The recent commands typed in the preview form: one a line, blank lines left out.
export function recentLines(text: string): string[] {
  return text.split("\n").filter((line) => line.trim() !== "");
}
