#!/usr/bin/env bash
# Runs the shell blocks of README.md that are marked with a line "<!-- readme-check -->" before
# them, in order and in one shell (set -e: the first failing command fails the check), the way a
# reader would type them as root. They need no network beyond the namespaces they make.
#
# A block marked "<!-- readme-check pathwarden -->" is a session typed on a router where
# pathwarden runs: it runs in the device namespace of a shaped network of its own (uplinks eth0
# and wwan0, the test gateway on both) with the installed pathwarden serving REST there, started
# with a preset token and the test CA and pointed at the gateway by its extend file; DATA_KEY
# holds a data key. The network and its processes are removed after the block.
#
#   bash scripts/readme-check.sh [BUILD_DIR]     (default build/release)
#
# The blocks name build/release; here that becomes BUILD_DIR, so CI checks them against its own
# build. Everything runs in private mount and PID namespaces: /usr/local/bin, /usr/local/etc,
# /var/log, /var/mp-strandway, /run and HOME are empty there, so the README's install step and daemons touch
# nothing of the machine, and every process a block started ends with the check.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
[ -x "$build/bin/mp-strandway" ] || { echo "readme-check: no programs in $build/bin" >&2; exit 1; }

script=$(mktemp)
trap 'rm -f "$script" "$script".block*' EXIT
{
  echo "set -euo pipefail -x"
  echo "build=$build"
  cat <<'FIXTURE'
# The router of a "pathwarden" block: a fresh install (its own /usr/local, /var/log and daemon
# state), network "pwrouter" with the test gateway, pathwarden in the device namespace with its
# REST API up. `on_pathwarden_router FILE` runs the block FILE there and removes it all again.
pathwarden_router_up() {
  pki=$(mktemp -d)
  bash scripts/topology.sh up pwrouter eth0 wwan0
  "$build/tools/mps-testpki" -out "$pki" gateway.test 10.20.1.2 10.20.2.2
  printf 'router-token\n' > "$pki/tokens" && chmod 600 "$pki/tokens"
  bash scripts/topology.sh exec pwrouter gateway "$build/bin/mpgateway" -listen 0.0.0.0:4433 \
      -chain "$pki/chain.pem" -key "$pki/leaf.key" -tokens "$pki/tokens" > "$pki/gateway.out" 2>&1 &
  bash scripts/install.sh
  printf -- '-c 10.20.1.2:4433,10.20.2.2:4433 -gatewayDomain gateway.test\n' \
      > /usr/local/etc/mp-strandway/mp_client_extend.conf
  MPS_TOKEN=router-token MPS_GATEWAY_CA_FILE="$pki/ca.pem" \
      bash scripts/topology.sh exec pwrouter device pathwarden > "$pki/pathwarden.out" 2>&1 &
  until bash scripts/topology.sh exec pwrouter device curl -s http://127.0.0.1:9801/api/v2/ > /dev/null; do
    sleep 0.5
  done
}
pathwarden_router_down() {
  local ns
  for ns in mps-pwrouter-dev mps-pwrouter-gw; do kill $(ip netns pids "$ns" 2> /dev/null) 2> /dev/null || true; done
  while ip netns pids mps-pwrouter-dev 2> /dev/null | grep -q .; do sleep 0.2; done
  bash scripts/topology.sh down pwrouter
  rm -rf "${pki:-}"
}
on_pathwarden_router() {
  unshare --mount --propagation private bash -c '
    set -euo pipefail -x
    for d in /usr/local/bin /usr/local/etc /var/log /var/mp-strandway; do mount -t tmpfs tmpfs "$d"; done
    trap pathwarden_router_down EXIT
    pathwarden_router_up
    DATA_KEY=router-data-key bash scripts/topology.sh exec pwrouter device bash -euo pipefail -x "$1" < /dev/null
  ' on-pathwarden-router "$1"
}
export -f pathwarden_router_up pathwarden_router_down
export build
FIXTURE
  awk -v build="$build" -v dir="$(dirname "$script")" -v base="$(basename "$script")" '
    /^<!-- readme-check -->$/ { marked = 1; kind = "host"; next }
    /^<!-- readme-check pathwarden -->$/ { marked = 1; kind = "pathwarden"; next }
    marked && /^```sh$/ {
      inblock = 1; marked = 0; n++
      if (kind == "pathwarden") {
        file = dir "/" base ".block" n
        print "cat > " file " <<'\''README_BLOCK'\''"
      }
      next
    }
    inblock && /^```$/ {
      inblock = 0
      if (kind == "pathwarden") {
        print "README_BLOCK"
        print "on_pathwarden_router " file
      }
      next
    }
    inblock { gsub("build/release/", build "/"); print }
    !inblock && !/^$/ { marked = 0 }
  ' README.md
} >"$script"
grep -q '^<!-- readme-check' README.md || { echo "readme-check: no marked block in README.md" >&2; exit 1; }

# The private set-up, then the blocks. MPS_BINDIR points the install step at BUILD_DIR.
unshare --mount --pid --fork --mount-proc --propagation private bash -c '
  set -e
  mkdir -p /var/mp-strandway
  for d in /usr/local/bin /usr/local/etc /var/log /var/mp-strandway /run; do mount -t tmpfs tmpfs "$d"; done
  export HOME=$(mktemp -d) MPS_BINDIR="$1/bin" PATH="/usr/local/bin:$PATH"
  bash "$2"
' readme-check "$build" "$script"
