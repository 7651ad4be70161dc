#!/usr/bin/env bash
# A self-signed certificate for the balancers' TLS edge, to try it out with and for the tests:
#   scripts/edge-cert.sh DIR [NAME...]     NAME: a DNS name or an IPv4 address (default: localhost 127.0.0.1)
# writes DIR/edge.pem, the certificate and its key in one file (what the shipped HAProxy and nginx
# configs load, from tls/edge.pem beside them), and DIR/edge.crt, the certificate alone for
# clients to trust (curl --cacert DIR/edge.crt). In production put your own certificate there.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 DIR [NAME...]" >&2; exit 2; }
dir=$1
shift
[ $# -ge 1 ] || set -- localhost 127.0.0.1
san=""
for n in "$@"; do
  if [[ $n =~ ^[0-9]+(\.[0-9]+){3}$ ]]; then san+="${san:+,}IP:$n"; else san+="${san:+,}DNS:$n"; fi
done
mkdir -p "$dir"
umask 077
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj "/CN=$1" \
  -addext "subjectAltName=$san" -keyout "$dir/edge.key.$$" -out "$dir/edge.crt" 2>/dev/null
cat "$dir/edge.crt" "$dir/edge.key.$$" > "$dir/edge.pem"
rm -f "$dir/edge.key.$$"
chmod 644 "$dir/edge.crt"
