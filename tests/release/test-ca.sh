#!/usr/bin/env bash
# A throwaway certificate authority and a code-signing certificate issued by
# it, for the signing test, valid for two days:
#
#     tests/release/test-ca.sh DIR
#
# writes DIR/ca.pem (the authority's certificate, for osslsigncode verify
# -CAfile) and DIR/signer.p12 (the signer's key and certificate chain, for
# scripts/package.sh's SCRIBANT_SIGN_PKCS12), whose password it reads from
# SCRIBANT_SIGN_PASSWORD. The keys stay in DIR, readable by this user alone.

set -euo pipefail
[ $# = 1 ] && [ -n "${SCRIBANT_SIGN_PASSWORD:-}" ] || {
    echo "usage: SCRIBANT_SIGN_PASSWORD=... $0 DIR" >&2
    exit 2
}
DIR=$1
mkdir -p "$DIR"
umask 077
cat >"$DIR/openssl.cnf" <<'CNF'
[req]
distinguished_name = dn
[dn]
[test_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[test_signer]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
run() { "$@" >>"$DIR/openssl.log" 2>&1 || { cat "$DIR/openssl.log" >&2; exit 1; }; }
run openssl req -config "$DIR/openssl.cnf" -x509 -newkey rsa:2048 -nodes -days 2 \
    -subj "/CN=Scribant test CA" -extensions test_ca -keyout "$DIR/ca.key" -out "$DIR/ca.pem"
run openssl req -config "$DIR/openssl.cnf" -newkey rsa:2048 -nodes \
    -subj "/CN=Scribant test signer" -keyout "$DIR/signer.key" -out "$DIR/signer.csr"
run openssl x509 -req -days 2 -in "$DIR/signer.csr" -CA "$DIR/ca.pem" -CAkey "$DIR/ca.key" \
    -CAcreateserial -extfile "$DIR/openssl.cnf" -extensions test_signer -out "$DIR/signer.pem"
# The password through the environment, not the command line.
run openssl pkcs12 -export -inkey "$DIR/signer.key" -in "$DIR/signer.pem" -certfile "$DIR/ca.pem" \
    -passout env:SCRIBANT_SIGN_PASSWORD -out "$DIR/signer.p12"
echo "[test-ca] $DIR/ca.pem, $DIR/signer.p12" >&2
