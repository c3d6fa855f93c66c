// A small page that shows the window is alive: it asks the backend for the application's identity,
// the lock state and the settings, and shows each answer or the error that came back instead.
"use strict";

function show(id, text, kind) {
  const el = document.getElementById(id);
  el.textContent = text;
  el.className = kind;
}

function describeError(error) {
  if (error && typeof error === "object" && "message" in error) {
    return error.code ? `${error.message} (${error.code})` : String(error.message);
  }
  return String(error);
}

async function ask(id, command, render) {
  try {
    const value = await window.__klv.invoke(command, {});
    show(id, render(value), "ok");
  } catch (error) {
    show(id, describeError(error), "error");
  }
}

async function start() {
  if (!window.__klv) {
    show("lock-state", "the backend bridge is missing", "error");
    show("settings", "the backend bridge is missing", "error");
    return;
  }
  const info = window.__klv.app || {};
  if (info.name) document.getElementById("app-name").textContent = info.name;
  document.getElementById("app-version").textContent = info.version || "unknown";
  await Promise.all([
    ask("lock-state", "app_lock_state", (v) =>
      v && typeof v === "object" && "locked" in v ? (v.locked ? "locked" : "unlocked") : JSON.stringify(v)),
    ask("settings", "settings_get", (v) => JSON.stringify(v, null, 1)),
  ]);
  document.body.dataset.ready = "true";
}

document.addEventListener("DOMContentLoaded", start);
