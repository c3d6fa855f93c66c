_k=0123456789abcdef0123456789abcdef
if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi
R='8080'
printf '%s@@CHECK port_listen@@\n' "$_k"
$T sh -c 'ss -ltnp 2>/dev/null || netstat -ltnp 2>/dev/null' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" port_listen "$?"
printf '%s@@CHECK port_connect@@\n' "$_k"
$T sh -c 'if command -v nc >/dev/null 2>&1; then if nc -z -w 3 127.0.0.1 "$1" 2>/dev/null; then echo open; else echo closed; fi; else echo '\''nc: command not found'\''; exit 127; fi' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" port_connect "$?"
printf '%s@@CHECK firewall@@\n' "$_k"
$T sh -c 'if command -v ufw >/dev/null 2>&1; then echo '\''## ufw'\''; ufw status verbose 2>&1; fi; if command -v firewall-cmd >/dev/null 2>&1; then echo '\''## firewalld'\''; firewall-cmd --state 2>&1 && { firewall-cmd --list-ports 2>&1; for s in $(firewall-cmd --list-services 2>/dev/null); do firewall-cmd --info-service="$s" 2>/dev/null | grep -E '\''^[[:space:]]*ports:'\''; done; }; fi; if command -v nft >/dev/null 2>&1; then echo '\''## nft'\''; nft list ruleset 2>&1 | head -n 120; fi; if command -v iptables >/dev/null 2>&1; then echo '\''## iptables'\''; iptables -S INPUT 2>&1 | head -n 80; fi; true' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" firewall "$?"
