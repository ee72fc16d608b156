#!/bin/sh
# Runs a command in a network namespace of its own, for WebRTC tests: the ICE agent skips
# loopback, so the namespace gets a veth pair (10.99.0.1 and 10.99.0.2) and a default route
# over it. Nothing the command starts can reach, or be reached from, outside the namespace.
set -eu
if [ "${ORVI_IN_NETNS:-}" != 1 ]; then
  # As root a new network namespace is enough; otherwise a user namespace makes us root in it.
  if [ "$(id -u)" = 0 ]; then flags=-n; else flags=-rn; fi
  ORVI_IN_NETNS=1 exec unshare $flags sh "$0" "$@"
fi
ip link set lo up
ip link add orvi0 type veth peer name orvi1
ip addr add 10.99.0.1/24 dev orvi0
ip addr add 10.99.0.2/24 dev orvi1
ip link set orvi0 up
ip link set orvi1 up
ip route add default via 10.99.0.2
exec "$@"
