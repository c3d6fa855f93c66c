#!/bin/sh
# Reads its input and never answers, with a child of its own in its process group whose pid goes
# to the file its first argument names. A shell starts at once even on a loaded machine, where
# node loading the SDK's modules can take longer than the connect timeout the test sets.
sleep 600 &
echo $! > "$1"
exec cat > /dev/null
