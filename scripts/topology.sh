#!/usr/bin/env bash
# A shaped multi-uplink test network for people (tests use tools/netns_fixture/topology.h, which
# builds the same network). Needs root, iproute2, ethtool and a built linkemu.
#
#   topology.sh up NAME UPLINK[:COMMAND[;COMMAND...]]...   build it; one linkemu per uplink
#   topology.sh ctl NAME UPLINK COMMAND...                  change an uplink while traffic runs
#   topology.sh carrier NAME UPLINK off|on                  drop or restore the uplink's carrier
#   topology.sh exec NAME device|middle|gateway|target PROGRAM [ARGS...]
#   topology.sh down NAME                                   remove everything
#
# Example: two shaped uplinks in one command, then a blackhole on the second:
#   sudo scripts/topology.sh up demo "eth0:set delay 20ms;up set rate 50mbit" "wlan0:set delay 60ms;set loss 1%"
#   sudo scripts/topology.sh ctl demo wlan0 blackhole on
#
# Uplink i (from 1) gets 10.20.i.1/24 on the device, gateway 10.20.i.2, routing table 100+i with
# "ip rule from 10.20.i.1 table 100+i"; the target is 203.0.113.2 and 2001:db8::2 behind the
# gateway. Emulator commands: see tools/linkemu/README.md. LINKEMU names the program (default:
# the first of build/release/bin/linkemu (scripts/run.sh's build), build/asan/bin/linkemu
# (scripts/test.sh's build) of this checkout, else linkemu from PATH).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
find_linkemu() {
  local c
  if [[ -n "${LINKEMU:-}" ]]; then
    [[ -x "$LINKEMU" ]] && echo "$LINKEMU"
    return 0
  fi
  for c in "$here/build/release/bin/linkemu" "$here/build/asan/bin/linkemu"; do
    [[ -x "$c" ]] && { echo "$c"; return 0; }
  done
  command -v linkemu || true
}
linkemu="$(find_linkemu)"
no_linkemu="no linkemu program: build it (bash scripts/run.sh builds build/release/bin/linkemu) or name it with LINKEMU=PATH"

die() { echo "topology.sh: $*" >&2; exit 1; }
usage() { sed -n '2,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2; }

check_name() { [[ "$1" =~ ^[a-z0-9]{1,12}$ ]] || die "bad name \"$1\" (1-12 of a-z 0-9)"; }
ns() { echo "mps-$1-$2"; }   # ns NAME dev|mid|gw|tgt
state_dir() { echo "/run/mps-topology-$1"; }

up() {
  local name="$1"; shift
  check_name "$name"
  (($# >= 1)) || die "at least one uplink"
  [[ -n "$linkemu" ]] || die "$no_linkemu"
  local dir; dir="$(state_dir "$name")"
  [[ ! -e "$dir" ]] || die "topology \"$name\" exists; remove it with: topology.sh down $name"
  mkdir -m 0700 -p "$dir"
  local dev mid gw tgt
  dev="$(ns "$name" dev)"; mid="$(ns "$name" mid)"; gw="$(ns "$name" gw)"; tgt="$(ns "$name" tgt)"
  trap 'echo "failed; removing" >&2; down "$name"' ERR
  for n in "$dev" "$mid" "$gw" "$tgt"; do
    ip netns add "$n"
    ip -n "$n" link set lo up
  done
  ip netns exec "$gw" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 \
    net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  ip netns exec "$dev" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  ip netns exec "$mid" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1

  ip -n "$gw" link add tgt0 type veth peer name gw0 netns "$tgt"
  ip -n "$gw" addr add 203.0.113.1/24 dev tgt0
  ip -n "$gw" -6 addr add 2001:db8::1/64 dev tgt0 nodad
  ip -n "$tgt" addr add 203.0.113.2/24 dev gw0
  ip -n "$tgt" -6 addr add 2001:db8::2/64 dev gw0 nodad
  ip -n "$gw" link set tgt0 up
  ip -n "$tgt" link set gw0 up
  ip -n "$tgt" route add default via 203.0.113.1
  ip -n "$tgt" -6 route add default via 2001:db8::1

  local i=0 spec ifname cmds
  for spec in "$@"; do
    i=$((i + 1))
    ifname="${spec%%:*}"
    cmds=""
    [[ "$spec" == *:* ]] && cmds="${spec#*:}"
    [[ "$ifname" =~ ^[a-z][a-z0-9]{0,14}$ ]] || die "bad uplink name \"$ifname\""
    ip -n "$dev" link add "$ifname" type veth peer name "dev$i" netns "$mid"
    ip -n "$gw" link add "ul$i" type veth peer name "gw$i" netns "$mid"
    ip -n "$dev" addr add "10.20.$i.1/24" dev "$ifname"
    ip -n "$gw" addr add "10.20.$i.2/24" dev "ul$i"
    local pair
    for pair in "$dev $ifname" "$mid dev$i" "$mid gw$i" "$gw ul$i"; do
      read -r n d <<<"$pair"
      ip netns exec "$n" ethtool -K "$d" rx off tx off sg off tso off gso off gro off >/dev/null
      ip -n "$n" link set "$d" up
    done
    ip -n "$dev" rule add from "10.20.$i.1" table $((100 + i))
    ip -n "$dev" route replace default via "10.20.$i.2" dev "$ifname" table $((100 + i))
    ((i == 1)) && ip -n "$dev" route replace default via "10.20.$i.2" dev "$ifname"

    local argv=("$linkemu" run -a "dev$i" -b "gw$i" -control "$dir/$ifname.sock" -seed "$i")
    local cmd
    IFS=';' read -r -a list <<<"$cmds"
    for cmd in "${list[@]}"; do
      cmd="$(echo "$cmd" | sed 's/^ *//; s/ *$//')"
      [[ -n "$cmd" ]] && argv+=(-init "$cmd")
    done
    ip netns exec "$mid" setsid "${argv[@]}" >"$dir/$ifname.log" 2>&1 </dev/null &
    echo $! >"$dir/$ifname.pid"
    echo "$i" >"$dir/$ifname.index"
    local waited=0
    until grep -q ready "$dir/$ifname.log" 2>/dev/null; do
      kill -0 "$(cat "$dir/$ifname.pid")" 2>/dev/null || die "linkemu for $ifname: $(cat "$dir/$ifname.log")"
      ((waited++ < 100)) || die "linkemu for $ifname did not start"
      sleep 0.05
    done
    echo "uplink $ifname: 10.20.$i.1 -> gateway 10.20.$i.2 (table $((100 + i))), control $dir/$ifname.sock"
  done
  trap - ERR
  echo "target 203.0.113.2 / 2001:db8::2; namespaces $dev $mid $gw $tgt"
}

down() {
  local name="$1"
  check_name "$name"
  local dir; dir="$(state_dir "$name")"
  local f
  for f in "$dir"/*.pid; do
    [[ -e "$f" ]] || continue
    kill "$(cat "$f")" 2>/dev/null || true
  done
  for n in dev mid gw tgt; do
    ip netns del "$(ns "$name" "$n")" 2>/dev/null || true
  done
  rm -rf -- "$dir"
}

ctl() {
  local name="$1" ifname="$2"; shift 2
  check_name "$name"
  [[ "$ifname" =~ ^[a-z][a-z0-9]{0,14}$ ]] || die "bad uplink name \"$ifname\""
  [[ -n "$linkemu" ]] || die "$no_linkemu"
  [[ -d "$(state_dir "$name")" ]] || die "no topology \"$name\" (bring it up with: topology.sh up $name ...)"
  [[ -S "$(state_dir "$name")/$ifname.sock" ]] || die "no uplink \"$ifname\" in topology \"$name\""
  exec "$linkemu" ctl "$(state_dir "$name")/$ifname.sock" "$@"
}

# Loss of carrier: the device keeps its interface up, its peer in the middle goes down.
carrier() {
  local name="$1" ifname="$2" state="$3"
  check_name "$name"
  [[ "$ifname" =~ ^[a-z][a-z0-9]{0,14}$ ]] || die "bad uplink name \"$ifname\""
  local f; f="$(state_dir "$name")/$ifname.index"
  [[ -r "$f" ]] || die "no uplink \"$ifname\""
  local found; found="$(cat "$f")"
  case "$state" in
    off) ip -n "$(ns "$name" mid)" link set "dev$found" down ;;
    on) ip -n "$(ns "$name" mid)" link set "dev$found" up ;;
    *) die "carrier state must be off or on" ;;
  esac
}

run_in() {
  local name="$1" which="$2"; shift 2
  check_name "$name"
  case "$which" in
    device) which=dev ;; middle) which=mid ;; gateway) which=gw ;; target) which=tgt ;;
    *) die "namespace must be device, middle, gateway or target" ;;
  esac
  exec ip netns exec "$(ns "$name" "$which")" "$@"
}

(($# >= 2)) || usage
case "$1" in
  up) shift; up "$@" ;;
  down) down "$2" ;;
  ctl) (($# >= 4)) || usage; shift; ctl "$@" ;;
  carrier) (($# == 4)) || usage; shift; carrier "$@" ;;
  exec) (($# >= 4)) || usage; shift; run_in "$@" ;;
  *) usage ;;
esac
