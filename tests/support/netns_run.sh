#!/bin/sh
# Runs a test executable in a network namespace of its own with only lo up, so that its
# interfaces, listeners and addresses are private to it. Needs root; a failure to make the
# namespace fails the run.
exec unshare --net -- /bin/sh -c 'PATH="$PATH:/usr/sbin:/sbin"; ip link set lo up || exit 97; exec "$@"' netns "$@"
