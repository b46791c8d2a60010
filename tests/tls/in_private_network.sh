#!/bin/sh
# Runs a command in a network namespace of its own, where only lo exists and
# is up: the token endpoint and the relays of the token-refresh tests listen
# there, and nothing outside the namespace can reach them or be reached.
# The namespace ends with the command. As root a plain network namespace;
# otherwise one inside a user namespace, where the system allows those.
# Without either it says so and ends with 77, which ctest shows as a skip.
#   in_private_network.sh COMMAND [ARGUMENT...]
set -eu
inside='ip link set lo up && exec "$@"'
if unshare -n true 2> /dev/null; then exec unshare -n sh -c "$inside" sh "$@"; fi
if unshare -rn true 2> /dev/null; then exec unshare -rn sh -c "$inside" sh "$@"; fi
echo "SKIPPED: no private network namespace can be made here (root or user namespaces needed)"
exit 77
