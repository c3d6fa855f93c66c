#!/bin/sh
# Runs a test executable in a network and mount namespace of its own: only lo up, and a private
# /etc/hosts in which "klv-two-addresses" names both ::1 and 127.0.0.1, so that a name with
# several addresses can be connected to address by address. Needs root; a failure to make the
# namespaces fails the run.
exec unshare --net --mount -- /bin/sh -c '
    PATH="$PATH:/usr/sbin:/sbin"
    ip link set lo up || exit 97
    hosts=$(mktemp) || exit 97
    cat /etc/hosts >"$hosts" && printf "::1 klv-two-addresses\n127.0.0.1 klv-two-addresses\n" >>"$hosts" || exit 97
    mount --bind "$hosts" /etc/hosts || exit 97
    rm -f "$hosts"
    exec "$@"' hosts "$@"
