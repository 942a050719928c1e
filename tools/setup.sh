#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# With --tests also what the tests need: chromium and Node.js (npm) run the
# browser test of the web client; prometheus (and its promtool), nginx-light
# and systemd (systemd-analyze) for the deploy/ recipes and the metrics;
# dpkg-dev, file and curl to build and try the Debian package; coturn proves
# the TURN credentials; clang-16 with its libFuzzer runtime builds the fuzz
# targets; clang-format-16 checks the formatting; redis-server backs the
# tests of the Redis client layer and of cluster mode.
set -euo pipefail

packages=(g++ cmake ninja-build pkgconf libboost1.81-dev libssl-dev libcli11-dev libgtest-dev openssl ccache
          prometheus-cpp-dev libjwt-dev libjansson-dev libhiredis-dev)
[ "${1:-}" = "--tests" ] && packages+=(chromium prometheus nginx-light systemd dpkg-dev file curl
                                       coturn clang-16 libclang-rt-16-dev clang-format-16 redis-server)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${1:-}" = "--tests" ]; then
    # Node.js may come from another packaging that bundles npm: look for the
    # commands, not for Debian's packages.
    command -v node >/dev/null || missing+=(nodejs)
    command -v npm >/dev/null || missing+=(npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
