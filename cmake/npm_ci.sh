#!/usr/bin/env bash
# Installs the page's packages from the committed lockfile: cmake/npm_ci.sh <npm> <ui folder>.
# Two builds (release and test) may ask at the same time; one installs, the other waits for it.
set -uo pipefail
npm=$1
ui=$2
exec 9>"$ui/.npm-ci.lock"
flock 9
if [[ -f "$ui/node_modules/.package-lock.json" && "$ui/node_modules/.package-lock.json" -nt "$ui/package-lock.json" ]]; then
    exit 0
fi
log=$(mktemp)
if ! (cd "$ui" && "$npm" ci --no-audit --no-fund --loglevel=error) >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "npm ci failed: the packages of $ui/package-lock.json could not be installed." >&2
    echo "Is the npm registry ($("$npm" config get registry 2>/dev/null)) reachable? Full log: $log" >&2
    exit 1
fi
rm -f "$log"
touch "$ui/node_modules/.package-lock.json"
