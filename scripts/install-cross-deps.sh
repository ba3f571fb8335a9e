#!/usr/bin/env bash
# Installs what the ARM cross builds need (scripts/cross-build.sh, cmake/toolchains/): the Debian
# cross compilers, the armhf and arm64 development packages of the libraries the programs link,
# and qemu-user-static to run the results. Opt-in: the native set-up (install-deps.sh) never runs it.
#
# Everything goes in ONE apt-get install after a dry run; the script stops without installing when
# the dry run would remove an installed package. Libraries without a multiarch form cannot be
# installed beside the host's copy; cross-build.sh unpacks those into a private root instead
# (see CROSS_UNPACKED in cross-build.sh).
set -euo pipefail

# The target libraries are the native set-up's (scripts/packages.sh: MPS_TARGET_LIBS), so the
# two lists cannot drift apart; architecture-independent headers come from the native set-up.
source "$(dirname "$0")/packages.sh"
ARCHES=("${MPS_CROSS_ARCHES[@]}")
LIBS=("${MPS_TARGET_LIBS[@]}")
TOOLS=("${MPS_CROSS_TOOLS[@]}")

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

pkgs=("${TOOLS[@]}")
for lib in "${LIBS[@]}"; do
  for a in "${ARCHES[@]}"; do pkgs+=("$lib:$a"); done
done

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
((${#missing[@]})) || { echo "cross packages: all installed"; exit 0; }

for a in "${ARCHES[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    $SUDO dpkg --add-architecture "$a"

  fi
done
$SUDO apt-get update

plan=$(DEBIAN_FRONTEND=noninteractive $SUDO apt-get install --dry-run --no-install-recommends "${missing[@]}")
if grep -q '^Remv ' <<<"$plan"; then
  echo "install-cross-deps: the installation would remove packages; nothing installed:" >&2
  grep '^Remv ' <<<"$plan" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
