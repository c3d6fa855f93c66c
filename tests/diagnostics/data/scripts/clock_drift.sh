if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi
R=''
echo '@@CHECK clock_offset@@'
$T sh -c 'date -u +%s.%N' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' clock_offset "$?"
echo '@@CHECK time_sync@@'
$T sh -c 'timedatectl show 2>/dev/null || timedatectl status' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' time_sync "$?"
echo '@@CHECK ntp_status@@'
$T sh -c 'if command -v chronyc >/dev/null 2>&1; then echo '\''## chrony'\''; chronyc -n tracking 2>&1; elif command -v ntpq >/dev/null 2>&1; then echo '\''## ntpq'\''; ntpq -pn 2>&1 | head -n 15; elif command -v timedatectl >/dev/null 2>&1; then echo '\''## timesyncd'\''; timedatectl timesync-status 2>&1 | head -n 15; else echo '\''chronyc: command not found'\''; exit 127; fi' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' ntp_status "$?"
