if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi
R='nginx'
echo '@@CHECK unit_state@@'
$T sh -c 'systemctl show --no-pager -p LoadState -p ActiveState -p SubState -p Result -p NRestarts -p ExecMainStatus -- "$1"' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' unit_state "$?"
echo '@@CHECK unit_logs@@'
$T sh -c 'journalctl --unit="$1" -n 30 --no-pager -o short-iso' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' unit_logs "$?"
echo '@@CHECK failed_units@@'
$T sh -c 'systemctl --failed --no-legend --plain --no-pager' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' failed_units "$?"
echo '@@CHECK disk_space@@'
$T sh -c 'df -P' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' disk_space "$?"
