#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, starts the loopback backup server
# as the default backend (so a fresh machine needs no account anywhere) and runs VelmoService
# in the console against it, its control interface on a private system-type bus of its own.
# With a display (DISPLAY or WAYLAND_DISPLAY) VelmoGUI starts on it against that service. The
# run's state lives in build/run/ (override with VELMO_RUN_DIR); Ctrl-C stops them all.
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

# The loopback server in the background; its first line names the shared port.
server_out="$run_dir/testserver.out"
: > "$server_out"
VELMO_TESTSERVER="$root/build/normal/tools/testserver/velmo-testserver" \
    "$root/tools/testserver/start-local.sh" "$run_dir" --accounts "$accounts" > "$server_out" &
server_pid=$!
bus_pid=""
gui_pid=""
cleanup() {
    if [ -n "$gui_pid" ]; then
        kill "$gui_pid" 2>/dev/null || true
        wait "$gui_pid" 2>/dev/null || true
    fi
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    if [ -n "$bus_pid" ]; then
        kill "$bus_pid" 2>/dev/null || true
        wait "$bus_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
port=""
for _ in $(seq 1 100); do
    port="$(sed -n 's/.* port=\([0-9]*\).*/\1/p' "$server_out")"
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || { echo "the loopback server did not start" >&2; exit 1; }
    sleep 0.1
done
[ -n "$port" ] || { echo "the loopback server named no port" >&2; exit 1; }

# The service's registry store names the loopback server (host:port).
registry="$run_dir/registry"
[ -f "$registry" ] || (umask 077 && echo "VelmoRegistry 1" > "$registry")
if grep -q '^ServerName=sz:' "$registry"; then
    sed -i "s/^ServerName=sz:.*/ServerName=sz:127.0.0.1:$port/" "$registry"
else
    printf '[SOFTWARE\\Velmo\\Server]\nServerName=sz:127.0.0.1:%s\n' "$port" >> "$registry"
fi
mkdir -p "$run_dir/program"

# The private bus: a system-type configuration whose policy lets the local user call, so that
# the desktop program can be pointed at it (DBUS_SYSTEM_BUS_ADDRESS) without touching the
# machine's own system bus.
mkdir -p "$run_dir/bus"
chmod 711 "$run_dir/bus"
bus_socket="$run_dir/bus/system_bus_socket"
rm -f "$bus_socket"
cat > "$run_dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$bus_socket</listen>
  <auth>EXTERNAL</auth>
  <limit name="max_message_size">33554432</limit>
  <policy context="default">
    <allow user="*"/>
    <allow own="org.velmo.DataExchangeCenter"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$run_dir/bus.conf" --nofork &
bus_pid=$!
for _ in $(seq 1 100); do
    [ -S "$bus_socket" ] && break
    kill -0 "$bus_pid" 2>/dev/null || { echo "the private bus did not start" >&2; exit 1; }
    sleep 0.1
done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$bus_socket"

echo "Loopback backup server on 127.0.0.1:$port: account demo@velmo.test (password in $accounts)"
echo "VelmoService runs in the console with its data in $run_dir/service; Ctrl-C stops all."
echo "Its control interface: DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS"
VELMO_DATA_DIR="$run_dir/service" \
VELMO_PROGRAM_DIR="$run_dir/program" \
VELMO_REGISTRY="$registry" \
VELMO_EVENTLOG="$run_dir/events.log" \
VELMO_CA_FILE="$run_dir/tls/ca.pem" \
    "$root/build/normal/service/VelmoService" -debug &
service_pid=$!
# A stop of this script (Ctrl-C or SIGTERM) is passed on, so the service runs its clean-up.
trap 'kill -TERM "$service_pid" 2>/dev/null || true' INT TERM

# The desktop program on the user's display, once the service answers on the bus; it takes its
# language file and pictures from the build.
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    answered=""
    for _ in $(seq 1 300); do
        owned="$(dbus-send --bus="$DBUS_SYSTEM_BUS_ADDRESS" --print-reply \
            --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.velmo.DataExchangeCenter 2>/dev/null ||
            true)"
        case "$owned" in
        *"boolean true"*)
            answered=1
            break
            ;;
        esac
        kill -0 "$service_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -n "$answered" ]; then
        echo "VelmoGUI starts on the display; sign in as demo@velmo.test."
        VELMO_PROGRAM_DIR="$root/build/normal/desktop/shell" \
            "$root/build/normal/desktop/pages/VelmoGUI" &
        gui_pid=$!
    else
        echo "VelmoService did not answer on the bus: VelmoGUI is not started." >&2
    fi
else
    echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): VelmoService runs alone."
fi
status=0
wait "$service_pid" || status=$?
# A trapped signal ends the first wait early; the service is still finishing its clean-up.
if kill -0 "$service_pid" 2>/dev/null; then
    wait "$service_pid" || status=$?
fi
exit "$status"
