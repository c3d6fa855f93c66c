t() { if command -v timeout >/dev/null 2>&1; then timeout 15 "$@"; else "$@"; fi; }
has() { command -v "$1" >/dev/null 2>&1; }
echo '@@OS@@'
cat /etc/os-release 2>/dev/null
echo '@@KERNEL@@'
uname -sr 2>/dev/null
echo '@@UNITS@@'
if has systemctl; then echo 'tool systemd'; t systemctl list-unit-files --state=enabled --no-legend --no-pager 2>/dev/null | awk '{ print $1 }' | head -n 2000; fi
echo '@@PORTS@@'
if has ss; then echo 'tool ss'; t ss -tuln 2>/dev/null | head -n 2001
elif has netstat; then echo 'tool netstat'; t netstat -tuln 2>/dev/null | head -n 2002
fi
pm=
if has dpkg-query; then pm=dpkg; pv() { dpkg-query -W -f='${Status}\t${Version}\n' "$1" 2>/dev/null | awk -F'\t' '$1 ~ / installed$/ { print $2; exit }'; }
elif has rpm; then pm=rpm; pv() { rpm -q --qf '%{VERSION}-%{RELEASE}\n' "$1" 2>/dev/null | grep -v ' is not installed' | tr '\n' ' '; }
elif has apk; then pm=apk; pv() { apk list -I "$1" 2>/dev/null | awk -v p="$1-" 'index($1, p) == 1 { print substr($1, length(p) + 1); exit }'; }
elif has pacman; then pm=pacman; pv() { pacman -Q "$1" 2>/dev/null | awk '{ print $2; exit }'; }
fi
sv() {
  if [ -d /proc/sys ]; then
    sp=${1%%[./]*}; case ${1#"$sp"} in /*) f=/proc/sys/$1;; *) f=/proc/sys/$(printf '%s' "$1" | tr './' '/.');; esac
    if [ ! -e "$f" ] || [ -d "$f" ]; then printf 's\t%s\t0\t\n' "$1"
    elif [ -r "$f" ] && v=$(tr '\t\n' '  ' < "$f" 2>/dev/null); then printf 's\t%s\t1\t%s\n' "$1" "$v"
    else printf 's\t%s\tu\t\n' "$1"; fi
  elif has sysctl; then
    if v=$(sysctl -n "$1" 2>/dev/null); then printf 's\t%s\t1\t%s\n' "$1" "$(printf '%s' "$v" | tr '\t\n' '  ')"
    else printf 's\t%s\t0\t\n' "$1"; fi
  fi
}
h() { if has sha256sum; then t sha256sum; elif has shasum; then t shasum -a 256; else t openssl dgst -sha256 -r; fi < "$1" 2>/dev/null | awk '{ print $1; exit }'; }
fh() {
  # Regular files only: a device or FIFO (`/dev/zero`) would never end.
  if [ -d "$1" ]; then r=directory; elif [ ! -e "$1" ]; then r=missing; elif [ ! -f "$1" ] || [ ! -r "$1" ]; then r=unreadable; else r=$(h "$1"); fi
  printf 'f\t%s\t%s\n' "$1" "${r:-unreadable}"
}
