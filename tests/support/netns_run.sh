#!/bin/sh
# Runs a test executable in a network namespace of its own with only lo up, so that its
# interfaces, listeners and addresses are private to it. Needs root; a failure to make the
# namespace fails the run.
#
# The X socket folder is private too. An X server in the namespace picks its display number from
# its own (empty) abstract socket space, so it can take a number a server outside already uses;
# sharing /tmp/.X11-unix, it would replace that server's socket file and remove it at exit, and the
# outside server, recreating the file when it next resets, stops answering the first client that
# connects afterwards (a window test's second start of the application then waits forever).
mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix || exit 97
exec unshare --net --mount -- /bin/sh -c \
    'PATH="$PATH:/usr/sbin:/sbin"; mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix || exit 97; ip link set lo up || exit 97; exec "$@"' netns "$@"
