#!/usr/bin/env bash
# Installs the packages the build, the tests and the example need (Debian).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
apt-get update
mapfile -t packages < .ci/packages.txt
apt-get install -y --no-install-recommends "${packages[@]}"
