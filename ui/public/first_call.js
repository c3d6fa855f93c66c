// The page's first call, the lock state, sent as soon as this small file is read: the start
// script (app.js and its chunk) takes tens of milliseconds to parse before any of its lines run,
// and the frame waits for this answer before it shows anything. main.tsx takes the pending answer
// (window.__klvFirstLock) instead of asking again. It is the first element of the head, before the
// style sheet: a script there runs as soon as it is read, with no style sheet to wait for.
if (window.__klv) window.__klvFirstLock = window.__klv.invoke("app_lock_state", {});
