_k=0123456789abcdef0123456789abcdef
if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi
R='web'
E=''
printf '%s@@CHECK container_list@@\n' "$_k"
$T sh -c 'f=; e=; for r in docker podman; do command -v "$r" >/dev/null 2>&1 || continue; [ -n "$f" ] || f=$r; [ -n "$2" ] || [ -n "$e" ] || ! "$r" version >/dev/null 2>&1 || e=$r; done; if [ -n "$2" ]; then ! command -v "$2" >/dev/null 2>&1 || e=$2; else e=${e:-$f}; fi; [ -n "$e" ] || { echo "${2:-docker}: command not found"; exit 127; }; echo "## $e"; [ -n "$2" ] || [ "$e" = "$f" ] || echo "## $f did not answer, so these are $e'\''s containers"; "$e" ps -a --format '\''{{.Names}}	{{.Status}}	{{.Image}}'\'' 2>&1 | head -n 40' klv "$R" "$E" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" container_list "$?"
printf '%s@@CHECK container_restarts@@\n' "$_k"
$T sh -c 'f=; e=; for r in docker podman; do command -v "$r" >/dev/null 2>&1 || continue; [ -n "$f" ] || f=$r; [ -n "$2" ] || [ -n "$e" ] || ! "$r" version >/dev/null 2>&1 || e=$r; done; if [ -n "$2" ]; then ! command -v "$2" >/dev/null 2>&1 || e=$2; else e=${e:-$f}; fi; [ -n "$e" ] || { echo "${2:-docker}: command not found"; exit 127; }; if [ -n "$1" ]; then ids="$1"; else ids=$("$e" ps -aq 2>/dev/null | head -n 40); fi; [ -n "$ids" ] || exit 0; echo "## $e"; "$e" inspect --format '\''{{.Name}} {{.RestartCount}} {{.State.Status}} {{.State.ExitCode}} {{.State.OOMKilled}} {{if .State.Health}}{{.State.Health.Status}}{{end}}'\'' $ids 2>&1' klv "$R" "$E" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" container_restarts "$?"
printf '%s@@CHECK container_logs@@\n' "$_k"
$T sh -c 'f=; e=; for r in docker podman; do command -v "$r" >/dev/null 2>&1 || continue; [ -n "$f" ] || f=$r; [ -n "$2" ] || [ -n "$e" ] || ! "$r" version >/dev/null 2>&1 || e=$r; done; if [ -n "$2" ]; then ! command -v "$2" >/dev/null 2>&1 || e=$2; else e=${e:-$f}; fi; [ -n "$e" ] || { echo "${2:-docker}: command not found"; exit 127; }; if [ -n "$1" ]; then c="$1"; else c=$("$e" ps -a --filter status=restarting --format '\''{{.Names}}'\'' 2>/dev/null | head -n 1); fi; [ -n "$c" ] || { echo '\''!no-container'\''; exit 0; }; echo "## $e $c"; "$e" logs --tail 30 "$c" 2>&1' klv "$R" "$E" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" container_logs "$?"
