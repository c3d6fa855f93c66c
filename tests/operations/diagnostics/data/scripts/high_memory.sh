_k=0123456789abcdef0123456789abcdef
if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi
R=''
printf '%s@@CHECK mem_usage@@\n' "$_k"
$T sh -c 'cat /proc/meminfo' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" mem_usage "$?"
printf '%s@@CHECK top_mem@@\n' "$_k"
$T sh -c 'o=$(ps -eo sid,pid,user,rss,pmem,comm --sort=-rss 2>&1); s=$?; if [ $s -eq 0 ]; then printf '\''%s\n'\'' "$o" | awk -v m="$(ps -o sid= -p $$ 2>/dev/null)" '\''NR==1 || m=="" || $1+0!=m+0 {$1=""; sub(/^ +/, ""); print}'\''; else printf '\''%s\n'\'' "$o"; fi | head -n 11; exit $s' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" top_mem "$?"
printf '%s@@CHECK oom_kills@@\n' "$_k"
$T sh -c 'if command -v journalctl >/dev/null 2>&1; then o=$(journalctl -k -b --no-pager -o short-iso 2>&1); else o=$(dmesg 2>&1); fi; s=$?; printf '\''%s\n'\'' "$o" | grep -iE '\''out of memory|oom-kill|killed process|permission denied|not permitted|not seeing messages|no journal files'\'' | tail -n 20; exit $s' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" oom_kills "$?"
printf '%s@@CHECK mem_pressure@@\n' "$_k"
$T sh -c 'cat /proc/pressure/memory' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" mem_pressure "$?"
