_k=0123456789abcdef0123456789abcdef
if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi
R='example.com'
printf '%s@@CHECK resolv_conf@@\n' "$_k"
$T sh -c 'grep -vE '\''^[[:space:]]*(#|;|$)'\'' /etc/resolv.conf' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" resolv_conf "$?"
printf '%s@@CHECK name_lookup@@\n' "$_k"
$T sh -c 'o=$(getent ahosts "$1" 2>&1 || getent hosts "$1" 2>&1); s=$?; printf '\''%s\n'\'' "$o" | head -n 6; exit $s' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" name_lookup "$?"
printf '%s@@CHECK hosts_file@@\n' "$_k"
$T sh -c 'grep -iF -e "$1" /etc/hosts | grep -v '\''^[[:space:]]*#'\'' | head -n 20' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" hosts_file "$?"
printf '%s@@CHECK dns_query@@\n' "$_k"
$T sh -c 'if command -v dig >/dev/null 2>&1; then for ns in $(grep -E '\''^[[:space:]]*nameserver'\'' /etc/resolv.conf | awk '\''{print $2}'\'' | head -n 3); do echo "## $ns"; dig +time=2 +tries=1 @"$ns" "$1" 2>&1 | grep -E '\''status:|^[^;].*[[:space:]]IN[[:space:]]|timed out|no servers|couldn.t'\''; done; elif command -v nslookup >/dev/null 2>&1; then echo '\''## nslookup'\''; nslookup "$1" 2>&1 | head -n 20; else echo '\''dig: command not found'\''; exit 127; fi' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" dns_query "$?"
