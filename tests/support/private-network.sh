#!/bin/sh
# Runs a test in a network namespace of its own with only its loopback up, so that the test can stand a server
# on SQL Server's port 1433 whatever this machine runs there, and nothing it sends leaves the namespace. Where
# no namespace can be made (no unshare or ip, no right to make one), the test is told why in
# KV_PRIVATE_NETWORK_UNAVAILABLE and reports itself skipped.
set -u
if ! command -v unshare >/dev/null 2>&1; then
  reason="unshare (util-linux) is not installed"
elif ! command -v ip >/dev/null 2>&1 && [ ! -x /usr/sbin/ip ] && [ ! -x /sbin/ip ]; then
  reason="ip (iproute2) is not installed"
else
  PATH="$PATH:/usr/sbin:/sbin"
  export PATH
  # As root a network namespace is enough; anyone else may still make one inside a user namespace of their own.
  for flags in --net "--net --map-root-user"; do
    # shellcheck disable=SC2086
    if unshare $flags -- sh -c 'ip link set lo up' >/dev/null 2>&1; then
      KV_PRIVATE_NETWORK=1
      export KV_PRIVATE_NETWORK
      # shellcheck disable=SC2086
      exec unshare $flags -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
    fi
  done
  reason="no network namespace could be made here (unshare --net refused)"
fi
KV_PRIVATE_NETWORK_UNAVAILABLE="$reason"
export KV_PRIVATE_NETWORK_UNAVAILABLE
exec "$@"
