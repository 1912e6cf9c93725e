#!/bin/sh
# Makes a throw-away CA and a server certificate for 127.0.0.1 / localhost (and 10.73.0.2, the
# far side of tools/farnet's delay line, which reaches a loopback server there, and
# server.velmo.test, the name the tests with a resolver of their own give the server) in the
# given folder:
#   ca.pem (trust this), server.pem, server.key
# Run at test time; nothing it makes is ever committed.
set -eu
out=${1:?usage: make-test-ca.sh OUTPUT_DIR}
mkdir -p "$out"
umask 077
cd "$out"
cat > server.ext <<'EXT'
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost, IP:10.73.0.2, DNS:server.velmo.test
EXT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velmo Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key \
    -out server.csr 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl
chmod 644 ca.pem server.pem
