#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, and starts the loopback backup
# server as the default backend, so a fresh machine needs no account anywhere. The run's state
# lives in build/run/ (override with VELMO_RUN_DIR); Ctrl-C stops it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" normal

run_dir="${VELMO_RUN_DIR:-$root/build/run}"
mkdir -p "$run_dir/data"
chmod 700 "$run_dir"

# A local demo account, made once. Its password stays in the 0600 accounts file.
accounts="$run_dir/data/accounts.conf"
if [ ! -f "$accounts" ]; then
    password="$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
    (umask 077 && cat > "$accounts" <<CONF
[account]
email = demo@velmo.test
password = $password
zip-password = $(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
quota = 10737418240
CONF
    )
fi

echo "Loopback backup server: account demo@velmo.test (password in $accounts)"
echo "Trust $run_dir/tls/ca.pem for the sign-in (VELMO_CA_FILE); Ctrl-C stops the server."
export VELMO_TESTSERVER="$root/build/normal/tools/testserver/velmo-testserver"
exec "$root/tools/testserver/start-local.sh" "$run_dir" --accounts "$accounts"
