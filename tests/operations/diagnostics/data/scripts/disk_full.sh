_k=0123456789abcdef0123456789abcdef
if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi
R=''
printf '%s@@CHECK disk_space@@\n' "$_k"
$T sh -c 'df -P' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" disk_space "$?"
printf '%s@@CHECK disk_inodes@@\n' "$_k"
$T sh -c 'df -P -i' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" disk_inodes "$?"
printf '%s@@CHECK big_dirs@@\n' "$_k"
$T sh -c 'm=$(df -P | awk '\''NR > 1 && $NF !~ /^\/(dev|run|sys|proc|snap)/ { u = $(NF - 1) + 0; if (u >= max) { max = u; m = $NF } } END { print m }'\''); [ -n "$m" ] || m=/; echo "## $m"; du -x -k -d 1 "$m" 2>/dev/null | sort -rn | head -n 12' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" big_dirs "$?"
printf '%s@@CHECK journal_size@@\n' "$_k"
$T sh -c 'journalctl --disk-usage --no-pager' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" journal_size "$?"
printf '%s@@CHECK deleted_open@@\n' "$_k"
$T sh -c 'echo "## uid $(id -u)"; if command -v lsof >/dev/null 2>&1; then lsof -nP +L1 2>/dev/null | head -n 25; else echo '\''lsof: command not found'\''; exit 127; fi' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" deleted_open "$?"
printf '%s@@CHECK docker_df@@\n' "$_k"
$T sh -c 'if command -v docker >/dev/null 2>&1; then docker system df; else echo '\''docker: command not found'\''; exit 127; fi' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" docker_df "$?"
