#!/usr/bin/env bash
# The systemd unit in deploy/: systemd-analyze verify finds nothing to say
# about it, and its exposure stays at the level the README states.
# Usage: systemd_unit_test.sh UNIT_FILE SERVER_BINARY. Exit 77: skipped.
set -euo pipefail
unit=$1
binary=$2

if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze not found (Debian package systemd): skipped"
    exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# verify checks that ExecStart names an executable: the one just built
# stands in for the installed /usr/bin/simple_server.
sed "s|^ExecStart=/usr/bin/simple_server|ExecStart=$binary|" "$unit" >"$scratch/simple_server.service"
grep -q "^ExecStart=$binary" "$scratch/simple_server.service"

# Unknown keys and unparsable values are only warnings, with status 0:
# any output at all fails the test.
output=$(systemd-analyze verify "$scratch/simple_server.service" 2>&1) || { echo "$output"; exit 1; }
if [ -n "$output" ]; then
    echo "systemd-analyze verify:"
    echo "$output"
    exit 1
fi

# 0-100 scale: 20 is an exposure level of 2.0 ("OK").
systemd-analyze security --offline=true --threshold=20 --no-pager "$scratch/simple_server.service" | tail -n 1
