#!/usr/bin/env bash
# A throw-away PKI for a test backend (tests/tools/fakebackend.py), made with
# openssl; nothing is read from or written to /etc:
#
#   backend-pki.sh DIR NAME [IP...]
#
# DIR (made when missing) receives:
#   ca.pem, ca-key.pem                    a test CA (trust it with PELLORIX_CA_FILE=DIR/ca.pem)
#   server.pem, server-key.pem            a server certificate by that CA for the host name
#                                         NAME and the addresses IP... (subjectAltName)
#   wrongname.pem, wrongname-key.pem      a certificate by the same CA for another name
#                                         only ("wrong-name.invalid", no IP)
#   other-ca.pem, other-ca-key.pem        a second, unrelated CA
#   other-server.pem, other-server-key.pem
#                                         a certificate by the other CA for the same
#                                         NAME and IP... (a client trusting ca.pem refuses it)
# Keys are EC P-256 and readable by the owner only; certificates last two days.
# Example:
#   scripts/backend-pki.sh /tmp/pki api.velmora.com 127.0.0.1
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 DIR NAME [IP...]" >&2
  exit 2
fi
dir=$1
name=$2
shift 2
command -v openssl >/dev/null || { echo "backend-pki: no openssl" >&2; exit 3; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

san="DNS:$name"
for ip in "$@"; do
  san="$san,IP:$ip"
done

cat >"$dir/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
EOF
export OPENSSL_CONF="$dir/openssl.cnf"
umask 077
tag=$(openssl rand -hex 4)

# make_ca BASE CN
make_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/$1-key.pem" -out "$dir/$1.pem" -days 2 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# make_server BASE CA-BASE CN SAN
make_server() {
  cat >"$dir/$1.ext" <<EOF
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyAgreement
extendedKeyUsage = serverAuth
subjectAltName = $4
EOF
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/$1-key.pem" -out "$dir/$1.csr" -subj "/CN=$3" 2>/dev/null
  openssl x509 -req -in "$dir/$1.csr" -CA "$dir/$2.pem" -CAkey "$dir/$2-key.pem" \
    -set_serial "0x$(openssl rand -hex 8)" -days 2 -extfile "$dir/$1.ext" \
    -out "$dir/$1.pem" 2>/dev/null
  rm -f "$dir/$1.csr" "$dir/$1.ext"
}

make_ca ca "Pellorix Backend Test CA $tag"
make_server server ca "$name" "$san"
make_server wrongname ca "wrong-name.invalid" "DNS:wrong-name.invalid"
make_ca other-ca "Pellorix Other Test CA $tag"
make_server other-server other-ca "$name" "$san"
rm -f "$dir/openssl.cnf"
chmod 644 "$dir"/*.pem
chmod 600 "$dir"/*-key.pem
