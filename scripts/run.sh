#!/usr/bin/env bash
# The main job: installs what is missing, builds everything and starts what exists.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" normal
echo "Built into $root/build/normal"
