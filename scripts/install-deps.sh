#!/usr/bin/env bash
# Installs every Debian 12 package the build and the tests need; does nothing for what is there.
#   scripts/install-deps.sh           the native set-up
#   scripts/install-deps.sh --cross   the native set-up, then the ARM cross builds' packages
#                                     (scripts/install-cross-deps.sh: cross compilers, armhf/arm64
#                                     libraries, qemu-user-static)
set -euo pipefail

# The package list (shared with the cross set-up).
source "$(dirname "$0")/packages.sh"
PACKAGES=("${MPS_HOST_PACKAGES[@]}" "${MPS_TARGET_LIBS[@]}" "${MPS_UNPACKED_LIBS[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" = "--cross" ]; then
  exec bash "$(dirname "$0")/install-cross-deps.sh"
fi
