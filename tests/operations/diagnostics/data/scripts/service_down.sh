_k=0123456789abcdef0123456789abcdef
if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi
R='nginx'
printf '%s@@CHECK unit_state@@\n' "$_k"
$T sh -c 'systemctl show --no-pager -p LoadState -p ActiveState -p SubState -p Result -p NRestarts -p ExecMainStatus -- "$1"' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" unit_state "$?"
printf '%s@@CHECK unit_logs@@\n' "$_k"
$T sh -c 'journalctl --unit="$1" -n 30 --no-pager -o short-iso' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" unit_logs "$?"
printf '%s@@CHECK failed_units@@\n' "$_k"
$T sh -c 'systemctl --failed --no-legend --plain --no-pager' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" failed_units "$?"
printf '%s@@CHECK disk_space@@\n' "$_k"
$T sh -c 'df -P' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" disk_space "$?"
