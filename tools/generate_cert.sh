#!/usr/bin/env bash
# Writes a self-signed development certificate pair, cert.pem and key.pem,
# into the given directory (default: the current one). Not for production:
# use a real certificate (for instance a Let's Encrypt fullchain.pem/privkey.pem).
set -euo pipefail
dir=${1:-.}
mkdir -p "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 365 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
chmod 600 "$dir/key.pem"
echo "Wrote $dir/cert.pem and $dir/key.pem" >&2
