#!/bin/sh
# Runs a command in a network namespace of its own with only the loopback
# interface up, so the fixed ports 9080 and 9081 of the programs under test
# cannot clash with anything else on the machine. Where no namespace can be
# made (no unshare, or not allowed), the command runs as it is.
# Usage: own_network.sh COMMAND [ARG...]
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
