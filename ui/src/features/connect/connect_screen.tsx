// The Connect screen: whether Connect is available, signed in and online, this computer as the
// service knows it, the two settings of calls to this computer, this user's profile and a lookup
// of a person with that person's devices. Every text from the service is shown as text.
import type { ConnectProfile, ConnectStatus, LookupResult } from "@klv/commands";
import { useEffect, useState } from "preact/hooks";
import { CommandError } from "../../bridge/errors";
import { useShell } from "../../components/context";
import { ErrorLine } from "../../components/error_line";
import { hookParts, startCall } from "./calls";
import {
  deviceRows,
  editProfileDraft,
  lookupFailureText,
  offersSettings,
  openPrivacySettings,
  OWN_HINT,
  personLine,
  profileDraft,
  profileField,
  settleProfileDraft,
  statusView,
  takeLookupRequest,
} from "./connect";
import { readLookup, readProfile } from "./replies";

function asError(e: unknown): CommandError {
  return e instanceof CommandError ? e : new CommandError("internal", String(e));
}

function Mark({ id, label, on }: { id: string; label: string; on: boolean }) {
  return (
    <span class={`connect-mark ${on ? "on" : "off"}`} id={id} data-on={on ? "1" : "0"}>
      {on ? "●" : "○"} {label}
    </span>
  );
}

export function ConnectScreen() {
  const shell = useShell();
  const client = shell.client;
  const [status, setStatus] = useState<ConnectStatus | null>(null);
  const [refusal, setRefusal] = useState<CommandError | null>(null);
  const [topError, setTopError] = useState<CommandError | null>(null);
  const [handle, setHandle] = useState(profileDraft.edited ? profileDraft.handle : "");
  const [displayName, setDisplayName] = useState(profileDraft.edited ? profileDraft.displayName : "");
  const [profileError, setProfileError] = useState<CommandError | null>(null);
  const [saved, setSaved] = useState<ConnectProfile | null>(null);
  const [query, setQuery] = useState("");
  const [found, setFound] = useState<LookupResult | null>(null);
  const [lookupError, setLookupError] = useState<string | null>(null);
  const [callError, setCallError] = useState<string | null>(null);
  const [privacyRefusal, setPrivacyRefusal] = useState<{ kind: string; message: string } | null>(null);

  useEffect(() => {
    const off = client.on("connect://status", (s) => setStatus(s));
    client.call("connect_status").then(setStatus, (e) => setTopError(asError(e)));
    client.call("connect_get_profile").then(
      (p) => {
        const profile = readProfile(p);
        // What the user typed before the screen went away wins over the stored profile.
        if (profileDraft.edited) return;
        setHandle(profile.handle ?? "");
        setDisplayName(profile.display_name ?? "");
      },
      () => undefined,
    );
    return off;
  }, [client]);

  useEffect(() => takeLookupRequest(() => document.getElementById("connect-lookup-user")?.focus()), []);

  const view = statusView(status);

  const setting = async (name: "connect_set_accept_incoming" | "connect_set_auto_accept_own", enabled: boolean) => {
    setRefusal(null);
    try {
      setStatus(await client.call(name, { enabled }));
    } catch (e) {
      setRefusal(asError(e));
    }
  };

  const saveProfile = async () => {
    setProfileError(null);
    try {
      const reply = readProfile(await client.call("connect_set_profile", { handle, displayName: displayName.trim() === "" ? null : displayName }));
      setSaved(reply);
      setHandle(reply.handle ?? handle);
      settleProfileDraft();
    } catch (e) {
      setProfileError(asError(e));
    }
  };

  const lookUp = async () => {
    setLookupError(null);
    setFound(null);
    try {
      setFound(readLookup(await client.call("connect_lookup", { user: query })));
    } catch (e) {
      const err = asError(e);
      setLookupError(lookupFailureText(err.code, err.message));
    }
  };

  const call = (device: { id: string; name: string }, mode: "control" | "view") => {
    if (!found) return;
    setCallError(null);
    const who = found.user.display_name ?? (found.user.handle !== null ? `@${found.user.handle}` : query);
    shell.openScreen("remote_view");
    startCall(client, { user: query, deviceId: device.id, name: who, device: device.name, mode }).catch((e: unknown) => setCallError(String(e)));
  };

  const privacy = async (kind: "screen" | "accessibility") => {
    const message = await openPrivacySettings(client, kind);
    setPrivacyRefusal(message === null ? null : { kind, message });
  };
  const permissionRow = (kind: "screen" | "accessibility", label: string) => {
    const p = status?.permissions?.[kind];
    return (
      <p id={`connect-permission-${kind}`}>
        {label}: {p === undefined || p === "not_required" ? "not required on this computer" : p}
        {offersSettings(p) && (
          <>
            {" "}
            <button type="button" id={`connect-open-settings-${kind}`} onClick={() => void privacy(kind)}>
              Open system settings
            </button>
          </>
        )}
        {privacyRefusal?.kind === kind && (
          <span class="field-error" role="alert">
            {" "}
            {privacyRefusal.message}
          </span>
        )}
      </p>
    );
  };

  const rows = found ? deviceRows(found) : [];
  const person = found ? personLine(found) : null;
  const field = profileError ? profileField(profileError.code, profileError.message) : null;

  useEffect(() => {
    hookParts.screen = {
      status: view,
      refusal: refusal ? { code: refusal.code, message: refusal.message } : profileError ? { code: profileError.code, message: profileError.message } : null,
      rows,
    };
  });

  return (
    <div class="screen connect-screen" id="connect-screen">
      <h2>Connect</h2>
      <ErrorLine error={topError} />
      {field === "top" && <ErrorLine error={profileError} />}
      <section id="connect-status">
        <h3>Status</h3>
        <div class="connect-marks">
          <Mark id="connect-mark-available" label="Available" on={view.marks.available} />
          <Mark id="connect-mark-signed-in" label="Signed in" on={view.marks.signedIn} />
          <Mark id="connect-mark-online" label="Online" on={view.marks.online} />
        </div>
        {view.notice && <p id="connect-notice">{view.notice}</p>}
        {view.signIn && (
          <button type="button" id="connect-open-account" onClick={() => shell.openScreen("account")}>
            Open Account
          </button>
        )}
        {view.computer && <p id="connect-computer">{view.computer}</p>}
        {view.known && <p id="connect-known">{view.known}</p>}
        {view.problem && (
          <p class="field-error" id="connect-problem" role="alert">
            {view.problem}
          </p>
        )}
      </section>

      <section id="connect-this-computer">
        <h3>This computer</h3>
        <label>
          <input
            type="checkbox"
            id="connect-accept-incoming"
            checked={status?.accept_incoming ?? false}
            onChange={(e) => void setting("connect_set_accept_incoming", (e.target as HTMLInputElement).checked)}
          />{" "}
          Accept calls to this computer
        </label>
        {refusal && (
          <span class="field-error" id="connect-setting-refusal" role="alert">
            {refusal.message}
          </span>
        )}
        <label>
          <input
            type="checkbox"
            id="connect-auto-accept-own"
            checked={status?.auto_accept_own ?? false}
            onChange={(e) => void setting("connect_set_auto_accept_own", (e.target as HTMLInputElement).checked)}
          />{" "}
          Answer calls from my own devices without asking
        </label>
        <p class="hint">{OWN_HINT}</p>
        {permissionRow("screen", "Screen recording")}
        {permissionRow("accessibility", "Accessibility")}
      </section>

      <section id="connect-profile">
        <h3>Profile</h3>
        <label for="connect-handle">Username</label>
        <input id="connect-handle" value={handle} spellcheck={false} autocomplete="off" onInput={(e) => {
            const value = (e.target as HTMLInputElement).value;
            setHandle(value);
            editProfileDraft(value, displayName);
          }}
        />
        {field === "handle" && (
          <span class="field-error" id="connect-handle-error" role="alert">
            {profileError?.message}
          </span>
        )}
        <label for="connect-display-name">Display name</label>
        <input
          id="connect-display-name"
          value={displayName}
          onInput={(e) => {
            const value = (e.target as HTMLInputElement).value;
            setDisplayName(value);
            editProfileDraft(handle, value);
          }}
        />
        {field === "display_name" && (
          <span class="field-error" id="connect-display-name-error" role="alert">
            {profileError?.message}
          </span>
        )}
        <div>
          <button type="button" id="connect-save-profile" onClick={() => void saveProfile()}>
            Save profile
          </button>{" "}
          {saved && !profileError && <span id="connect-profile-saved">Saved as @{saved.handle ?? ""}</span>}
        </div>
      </section>

      <section id="connect-lookup">
        <h3>Look up</h3>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void lookUp();
          }}
        >
          <input id="connect-lookup-user" placeholder="Username or e-mail" value={query} spellcheck={false} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
          <button type="submit" id="connect-lookup-go">
            Look up
          </button>
        </form>
        {lookupError && (
          <p class="field-error" id="connect-lookup-error" role="alert">
            {lookupError}
          </p>
        )}
        {person && (
          <p id="connect-person">
            {person.name !== null && <strong>{person.name}</strong>} {person.handle !== null && <span>{person.handle}</span>}
          </p>
        )}
        {found && (
          <table id="connect-devices">
            <thead>
              <tr>
                <th>Device</th>
                <th>Platform</th>
                <th></th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.id} data-device={r.id}>
                  <td>{r.name}</td>
                  <td>{r.platform}</td>
                  <td>
                    {r.self ? (
                      "this computer"
                    ) : (
                      <>
                        <button type="button" class="connect-call-control" onClick={() => call(r, "control")}>
                          Call: View and control
                        </button>{" "}
                        <button type="button" class="connect-call-view" onClick={() => call(r, "view")}>
                          Call: View only
                        </button>
                      </>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {callError && (
          <p class="field-error" id="connect-call-error" role="alert">
            {callError}
          </p>
        )}
      </section>
    </div>
  );
}
