if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi
R='web'
echo '@@CHECK container_list@@'
$T sh -c 'found=0; for r in docker podman; do if command -v "$r" >/dev/null 2>&1; then found=1; echo "## $r"; "$r" ps -a --format '\''{{.Names}}	{{.Status}}	{{.Image}}'\'' 2>&1 | head -n 40; fi; done; [ "$found" = 1 ] || { echo '\''docker: command not found'\''; exit 127; }' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' container_list "$?"
echo '@@CHECK container_restarts@@'
$T sh -c 'for r in docker podman; do command -v "$r" >/dev/null 2>&1 || continue; if [ -n "$1" ]; then ids="$1"; else ids=$("$r" ps -aq 2>/dev/null | head -n 40); fi; [ -n "$ids" ] || continue; echo "## $r"; "$r" inspect --format '\''{{.Name}} {{.RestartCount}} {{.State.Status}} {{.State.ExitCode}} {{.State.OOMKilled}} {{if .State.Health}}{{.State.Health.Status}}{{end}}'\'' $ids 2>&1; done' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' container_restarts "$?"
echo '@@CHECK container_logs@@'
$T sh -c 'for r in docker podman; do command -v "$r" >/dev/null 2>&1 || continue; if [ -n "$1" ]; then c="$1"; else c=$("$r" ps -a --filter status=restarting --format '\''{{.Names}}'\'' 2>/dev/null | head -n 1); fi; [ -n "$c" ] || continue; echo "## $r $c"; "$r" logs --tail 30 "$c" 2>&1; exit; done; echo '\''!no-container'\''' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' container_logs "$?"
