#!/usr/bin/env bash
# Runs the shell blocks of README.md that are marked with a line "<!-- readme-check -->" before
# them, in order and in one shell (set -e: the first failing command fails the check), the way a
# reader would type them as root. They need no network beyond the namespaces they make.
#
#   bash scripts/readme-check.sh [BUILD_DIR]     (default build/release)
#
# The blocks name build/release; here that becomes BUILD_DIR, so CI checks them against its own
# build. Everything runs in private mount and PID namespaces: /usr/local/bin, /usr/local/etc,
# /var/log, /run and HOME are empty there, so the README's install step and daemons touch
# nothing of the machine, and every process a block started ends with the check.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
[ -x "$build/bin/mp-strandway" ] || { echo "readme-check: no programs in $build/bin" >&2; exit 1; }

script=$(mktemp)
trap 'rm -f "$script"' EXIT
{
  echo "set -euo pipefail -x"
  awk -v build="$build" '
    /^<!-- readme-check -->$/ { marked = 1; next }
    marked && /^```sh$/ { inblock = 1; marked = 0; next }
    inblock && /^```$/ { inblock = 0; next }
    inblock { gsub("build/release/", build "/"); print }
    !inblock && !/^$/ { marked = 0 }
  ' README.md
} >"$script"
grep -q . <(sed 1d "$script") || { echo "readme-check: no marked block in README.md" >&2; exit 1; }

# The private set-up, then the blocks. MPS_BINDIR points the install step at BUILD_DIR.
exec unshare --mount --pid --fork --mount-proc --propagation private bash -c '
  set -e
  for d in /usr/local/bin /usr/local/etc /var/log /run; do mount -t tmpfs tmpfs "$d"; done
  export HOME=$(mktemp -d) MPS_BINDIR="$1/bin" PATH="/usr/local/bin:$PATH"
  bash "$2"
' readme-check "$build" "$script"
