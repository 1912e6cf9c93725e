#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the run need; does nothing when all
# are present. Safe to run again.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config ccache lld
    libssl-dev zlib1g-dev libzip-dev libdeflate-dev
    libsdbus-c++-dev libsdbus-c++-bin libsystemd-dev dbus-daemon systemd
    libcurl4-openssl-dev libpugixml-dev libcpp-httplib-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-base-dev-tools fonts-dejavu-core
    openssl zip unzip python3
    libfuse3-dev nftables iproute2
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
