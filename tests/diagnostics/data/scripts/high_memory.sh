if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi
R=''
echo '@@CHECK mem_usage@@'
$T sh -c 'cat /proc/meminfo' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' mem_usage "$?"
echo '@@CHECK top_mem@@'
$T sh -c 'o=$(ps -eo pid,user,rss,pmem,comm --sort=-rss 2>&1); s=$?; printf '\''%s\n'\'' "$o" | head -n 11; exit $s' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' top_mem "$?"
echo '@@CHECK oom_kills@@'
$T sh -c 'if command -v journalctl >/dev/null 2>&1; then o=$(journalctl -k -b --no-pager -o short-iso 2>&1); else o=$(dmesg 2>&1); fi; s=$?; printf '\''%s\n'\'' "$o" | grep -iE '\''out of memory|oom-kill|killed process|permission denied|not permitted|not seeing messages|no journal files'\'' | tail -n 20; exit $s' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' oom_kills "$?"
echo '@@CHECK mem_pressure@@'
$T sh -c 'cat /proc/pressure/memory' klv "$R" </dev/null 2>&1
printf '\n@@DONE %s %s@@\n' mem_pressure "$?"
