#!/usr/bin/env bash
# Installs the release build's programs where pathwarden looks for them and gives the daemon the
# folders and files it reads at start; an existing file is left as it is. As root, after
# scripts/run.sh (or cmake --build build/release):
#
#   bash scripts/install.sh          programs into /usr/local/bin/mp-strandway/, pathctl and
#                                    pathwarden linked into /usr/local/bin, settings under
#                                    /usr/local/etc/mp-strandway/ (data/ for the state files)
#
# PREFIX (default /usr/local) moves both trees.
set -euo pipefail
cd "$(dirname "$0")/.."
PREFIX=${PREFIX:-/usr/local}
BIN=${MPS_BINDIR:-build/release/bin}   # the programs to install
for p in mp-strandway pathwarden pathctl synprobe dgramprobe; do
  [ -x "$BIN/$p" ] || { echo "install.sh: no $BIN/$p: build first (bash scripts/run.sh $p -h)" >&2; exit 1; }
done

dest=$PREFIX/bin/mp-strandway
etc=$PREFIX/etc/mp-strandway
install -d -m 0755 "$dest" "$etc"
install -d -m 0700 "$etc/data"
for p in mp-strandway pathwarden pathctl synprobe dgramprobe; do
  install -m 0755 "$BIN/$p" "$dest/$p"
done
ln -sf "$dest/pathctl" "$PREFIX/bin/pathctl"
ln -sf "$dest/pathwarden" "$PREFIX/bin/pathwarden"

# write_new FILE TEXT: the daemon's defaults, only where nothing is there yet.
write_new() {
  if [ ! -e "$1" ]; then
    printf '%s\n' "$2" >"$1"
    chmod 0644 "$1"
    echo "wrote $1"
  fi
}
# The core the daemon starts, and the debug socket of its first tunnel child (cliPort 8188 + 1),
# which the status operation asks.
write_new "$etc/sdk_config.json" "{\"coreProgram\": \"$dest/mp-strandway\"}"
write_new "$etc/quic_client.json" '{"port": 8189}'
# Business traffic: firewall mark 0x100/0xff00 into table 200 at rule priority 1000; the core's
# TUN default route goes into the same table.
write_new "$etc/mp_route.json" '{"bizRouteFWMark": 256, "bizRouteFWMask": 65280, "bizRoutePrio": 1000, "bizRouteTable": 200}'
echo "installed into $dest; pathctl and pathwarden in $PREFIX/bin; settings in $etc"
