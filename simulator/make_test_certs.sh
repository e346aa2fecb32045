#!/bin/sh
# Makes throw-away certificates for the local activity service with openssl.
#
#   make_test_certs.sh DIR [--other-host NAME]
#
# DIR/ca.pem, ca.key                    test CA (what the tool is built to trust)
# DIR/localhost.pem, localhost.key      server certificate for localhost, signed by the test CA
# DIR/otherhost.pem, otherhost.key      server certificate for NAME (default wrong-host.example),
#                                       signed by the test CA: refused for https://localhost
# DIR/untrusted-ca.pem, untrusted-ca.key                  a second CA that nobody trusts
# DIR/untrusted-localhost.pem, untrusted-localhost.key    localhost, signed by the untrusted CA
# DIR/revocation-offline.pem, revocation-offline.key      localhost, signed by the test CA, naming a
#                                       revocation list (CRL) at http://127.0.0.1:9/, where nothing answers
#
# Idempotent: a DIR that already holds every file is left as it is. Nothing
# here is secret: the keys exist only for tests on loopback.
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 DIR [--other-host NAME]" >&2
    exit 2
fi
dir=$1
shift
other_host=wrong-host.example
while [ $# -gt 0 ]; do
    case $1 in
        --other-host) other_host=$2; shift 2 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done

# ca.pem comes last: whoever sees it finds the whole set.
files="ca.key localhost.pem localhost.key otherhost.pem otherhost.key
untrusted-ca.pem untrusted-ca.key untrusted-localhost.pem untrusted-localhost.key
revocation-offline.pem revocation-offline.key ca.pem"
is_complete () {
    for f in $files; do
        [ -s "$dir/$f" ] || return 1
    done
}
is_complete && exit 0

mkdir -p "$dir"
# One maker at a time (tests may start in parallel); the second one finds the
# set complete.
exec 9>"$dir/.lock"
flock 9
is_complete && exit 0
# Built in a fresh folder and moved in at the end, so that an interrupted run
# never leaves a mixed set behind.
work=$(mktemp -d "$dir/.make-certs.XXXXXX")
trap 'rm -rf "$work"' EXIT

make_ca () { # name subject
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$work/$1.key" -out "$work/$1.pem" -days 3650 -subj "/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

make_server () { # name host ca [extra extension line]
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$work/$1.key" -out "$work/$1.csr" -subj "/CN=$2" 2>/dev/null
    printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n%s\n' \
        "$2" "${4:-}" >"$work/$1.ext"
    openssl x509 -req -in "$work/$1.csr" -CA "$work/$3.pem" -CAkey "$work/$3.key" -CAcreateserial \
        -out "$work/$1.pem" -days 825 -extfile "$work/$1.ext" 2>/dev/null
    rm -f "$work/$1.csr" "$work/$1.ext"
}

make_ca ca "Stickwell test CA"
make_ca untrusted-ca "Stickwell untrusted test CA"
make_server localhost localhost ca
make_server otherhost "$other_host" ca
make_server untrusted-localhost localhost untrusted-ca
# Port 9 (discard) on loopback: the revocation server cannot be reached.
make_server revocation-offline localhost ca "crlDistributionPoints=URI:http://127.0.0.1:9/ca.crl"

for f in $files; do
    mv -f "$work/$f" "$dir/$f"
done
