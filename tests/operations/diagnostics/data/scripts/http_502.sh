_k=0123456789abcdef0123456789abcdef
if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi
R=''
printf '%s@@CHECK nginx_state@@\n' "$_k"
$T sh -c 'n=$(ps -e -o comm= 2>/dev/null | grep -c '\''^nginx'\''); echo "processes $n"; if command -v systemctl >/dev/null 2>&1; then systemctl show --no-pager -p ActiveState -p SubState nginx.service; fi' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" nginx_state "$?"
printf '%s@@CHECK nginx_errors@@\n' "$_k"
$T sh -c 'o=$(tail -n 300 /var/log/nginx/error.log 2>&1); s=$?; printf '\''%s\n'\'' "$o" | grep -E '\''upstream|connect\(\)|Permission denied|No such file'\'' | tail -n 20; exit $s' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" nginx_errors "$?"
printf '%s@@CHECK nginx_upstreams@@\n' "$_k"
$T sh -c 'grep -rhoE '\''(proxy_pass|fastcgi_pass|uwsgi_pass|scgi_pass|grpc_pass)[[:space:]]+[^;]+|^[[:space:]]*server[[:space:]]+[^;{[:space:]]+'\'' /etc/nginx 2>&1 | sort -u | head -n 40' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" nginx_upstreams "$?"
printf '%s@@CHECK listeners@@\n' "$_k"
$T sh -c 'ss -ltn 2>/dev/null || netstat -ltn 2>/dev/null' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" listeners "$?"
printf '%s@@CHECK upstream_sockets@@\n' "$_k"
$T sh -c 'for s in $(grep -rhoE '\''unix:[^;:[:space:]]+'\'' /etc/nginx 2>/dev/null | sort -u | head -n 10); do p=${s#unix:}; if [ -S "$p" ]; then echo "present $p"; else echo "missing $p"; fi; done' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" upstream_sockets "$?"
