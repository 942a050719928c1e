#!/usr/bin/env bash
# Writes a self-signed development certificate pair, cert.pem and key.pem, for
# localhost, 127.0.0.1 and ::1 into the given directory. The default is
# build/, where the server built by tools/run_server.sh looks for it (next to
# its executable). The key is ECDSA on P-256: every current browser accepts
# it, and a full handshake costs the server far less than with RSA (the server
# loads RSA pairs all the same). Not for production: use a real certificate
# there (for instance a Let's Encrypt fullchain.pem/privkey.pem with
# --cert-path).
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
dir=${1:-$root/build}
mkdir -p "$dir"
# The key is written under a private umask so it is never readable by others,
# not even for a moment.
(umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 365 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null)
chmod 644 "$dir/cert.pem"
echo "Wrote $dir/cert.pem and $dir/key.pem" >&2
