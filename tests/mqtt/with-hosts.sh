#!/bin/sh
# Runs a command with the file HOSTS bound over /etc/hosts, in a mount
# namespace of its own: the machine's own /etc/hosts is left as it is.
#   with-hosts.sh HOSTS COMMAND [ARGUMENT...]
# Making the namespace needs root; without it the test is skipped (77).
if ! unshare -m true 2>/dev/null; then
  echo "no mount namespace here (needs root): skipped"
  exit 77
fi
hosts=$1
shift
exec unshare -m sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$hosts" "$@"
