#!/usr/bin/env bash
# The Debian package: cpack builds simple-server_<version>_amd64.deb from the
# build tree, with its dependencies computed; unpacked into a scratch root,
# its files are where they belong and its binary answers --help, starts on a
# free port and answers the health route.
# Usage: package_test.sh BUILD_DIR VERSION. Exit 77: skipped.
set -euo pipefail
build=$1
version=$2

for tool in cpack dpkg-deb dpkg-shlibdeps file curl; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool not found (tools/setup.sh --tests installs it): skipped"
        exit 77
    fi
done

scratch=$(mktemp -d)
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Built aside, so the build tree gets no package and no _CPack_Packages.
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack"; }
deb="$scratch/out/simple-server_${version}_amd64.deb"
[ -f "$deb" ] || { ls "$scratch/out"; fail "no $deb"; }

[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
dpkg-deb -x "$deb" "$scratch/root"
binary="$scratch/root/usr/bin/simple_server"

# Every shared library the binary needs comes from a package it depends on.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# The library the loader picks for this binary, not any file of that name (an
# i386 libc also holds libm.so.6).
for soname in $(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }'); do
    path=$(ldd "$binary" | awk -v name="$soname" '$1 == name && $2 == "=>" { print $3 }')
    package=""
    # dpkg knows a file under the path it was installed to: with or without
    # the merged /usr, or behind a link.
    for candidate in "$path" "$(readlink -f "$path" 2>/dev/null || true)" "/usr$path" "${path#/usr}"; do
        if [ -n "$candidate" ] && [ -z "$package" ]; then
            package=$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1) || true
        fi
    done
    [ -n "$package" ] || fail "no installed package holds $soname"
    [[ ", $depends" == *", $package "* || ", $depends," == *", $package,"* ]] ||
        fail "Depends lacks $package (for $soname)"
done
for file in usr/bin/simple_server usr/lib/systemd/system/simple_server.service \
    usr/lib/sysusers.d/simple-server.conf usr/share/doc/simple-server/examples/nginx/simple_server.conf; do
    [ -f "$scratch/root/$file" ] || fail "$file missing from the package"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './postinst' || fail "no postinst"

"$binary" --help >"$scratch/help" || fail "--help ended with $?"
grep -q -- "--config FILE" "$scratch/help" || { cat "$scratch/help"; fail "--help lacks --config"; }

# A free port: one the kernel gave and released a moment ago.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    shuf -i 20000-60000 -n 1)
"$binary" --disable-ssl --addr 127.0.0.1 --port "$port" >"$scratch/stdout" 2>"$scratch/stderr" &
server_pid=$!
for _ in $(seq 100); do
    status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health") && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$scratch/stdout" "$scratch/stderr"; fail "the packaged server ended"; }
    sleep 0.1
done
[ "${status:-}" = 200 ] || { cat "$scratch/stdout" "$scratch/stderr"; fail "/health answered '${status:-nothing}'"; }
grep -qx "Listening on https://127.0.0.1:$port" "$scratch/stdout" || fail "no listening line"
echo "$(basename "$deb"): installed layout, --help and /health ok"
