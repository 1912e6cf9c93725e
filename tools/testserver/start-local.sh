#!/bin/sh
# Starts the loopback backup server for a local run: makes the test CA on first use and keeps
# everything under DATA_DIR. Prints the chosen ports; stop it with Ctrl-C or SIGTERM.
#   start-local.sh DATA_DIR [more velmo-testserver options]
# The account comes from DATA_DIR/data/accounts.conf or VELMO_TEST_ACCOUNT=email:password.
# The service reaches both endpoints through the shared port (VELMO_TESTSERVER_PORT, default a
# free one): use 127.0.0.1:<port> as its server name.
set -eu
dir=${1:?usage: start-local.sh DATA_DIR [options]}
shift
here=$(cd "$(dirname "$0")" && pwd)
exe=${VELMO_TESTSERVER:-velmo-testserver}
[ -f "$dir/tls/server.pem" ] || "$here/make-test-ca.sh" "$dir/tls"
mkdir -p "$dir/data"
set -- --data "$dir/data" --cert "$dir/tls/server.pem" --key "$dir/tls/server.key" \
    --port "${VELMO_TESTSERVER_PORT:-0}" "$@"
if [ -n "${VELMO_TEST_ACCOUNT:-}" ]; then
    set -- "$@" --account "$VELMO_TEST_ACCOUNT"
fi
echo "trust $dir/tls/ca.pem (VELMO_CA_FILE)" >&2
exec "$exe" "$@"
