_k=0123456789abcdef0123456789abcdef
if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi
R=''
printf '%s@@CHECK clock_offset@@\n' "$_k"
$T sh -c 'date -u +%s.%N' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" clock_offset "$?"
printf '%s@@CHECK time_sync@@\n' "$_k"
$T sh -c 'timedatectl show 2>/dev/null || timedatectl status' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" time_sync "$?"
printf '%s@@CHECK ntp_status@@\n' "$_k"
$T sh -c 'if command -v chronyc >/dev/null 2>&1; then echo '\''## chrony'\''; chronyc -n tracking 2>&1; elif command -v ntpq >/dev/null 2>&1; then echo '\''## ntpq'\''; ntpq -pn 2>&1 | head -n 15; elif command -v timedatectl >/dev/null 2>&1; then echo '\''## timesyncd'\''; timedatectl timesync-status 2>&1 | head -n 15; else echo '\''chronyc: command not found'\''; exit 127; fi' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" ntp_status "$?"
