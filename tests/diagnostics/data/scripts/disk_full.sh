if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi
R=''
echo '@@CHECK disk_space@@'
$T sh -c 'df -P' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' disk_space "$?"
echo '@@CHECK disk_inodes@@'
$T sh -c 'df -P -i' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' disk_inodes "$?"
echo '@@CHECK big_dirs@@'
$T sh -c 'm=$(df -P | awk '\''NR > 1 && $NF !~ /^\/(dev|run|sys|proc|snap)/ { u = $(NF - 1) + 0; if (u >= max) { max = u; m = $NF } } END { print m }'\''); [ -n "$m" ] || m=/; echo "## $m"; du -x -k -d 1 "$m" 2>/dev/null | sort -rn | head -n 12' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' big_dirs "$?"
echo '@@CHECK journal_size@@'
$T sh -c 'journalctl --disk-usage --no-pager' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' journal_size "$?"
echo '@@CHECK deleted_open@@'
$T sh -c 'echo "## uid $(id -u)"; if command -v lsof >/dev/null 2>&1; then lsof -nP +L1 2>/dev/null | head -n 25; else echo '\''lsof: command not found'\''; exit 127; fi' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' deleted_open "$?"
echo '@@CHECK docker_df@@'
$T sh -c 'if command -v docker >/dev/null 2>&1; then docker system df; else echo '\''docker: command not found'\''; exit 127; fi' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' docker_df "$?"
