_k=0123456789abcdef0123456789abcdef
if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi
R=''
printf '%s@@CHECK cpu_load@@\n' "$_k"
$T sh -c 'c=$(getconf _NPROCESSORS_ONLN 2>/dev/null || nproc 2>/dev/null || grep -c '\''^processor'\'' /proc/cpuinfo); echo "cpus $c"; cat /proc/loadavg' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" cpu_load "$?"
printf '%s@@CHECK cpu_split@@\n' "$_k"
$T sh -c 'head -n 1 /proc/stat; sleep 1; head -n 1 /proc/stat' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" cpu_split "$?"
printf '%s@@CHECK top_cpu@@\n' "$_k"
$T sh -c 'o=$(ps -eo sid,pid,user,pcpu,pmem,etime,comm --sort=-pcpu 2>&1); s=$?; if [ $s -eq 0 ]; then printf '\''%s\n'\'' "$o" | awk -v m="$(ps -o sid= -p $$ 2>/dev/null)" '\''NR==1 || m=="" || $1+0!=m+0 {$1=""; sub(/^ +/, ""); print}'\''; else printf '\''%s\n'\'' "$o"; fi | head -n 11; exit $s' klv "$R" </dev/null 2>&1
printf '\n%s@@DONE %s %s@@\n' "$_k" top_cpu "$?"
