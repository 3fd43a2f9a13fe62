#!/usr/bin/env bash
# Kills `mrpatch apply` with SIGKILL at random moments spread over a whole run (the first
# pass and the replacement pass) and checks, after every kill, that each installed file is
# its old or its new version and none is missing; then that a re-run without questions
# completes and leaves exactly the new client.
#
# Then the same on a tight disk: a tmpfs with just the free space the run needs plus a
# little. The temporary files a killed run leaves take most of it, and the re-run must
# still finish (they count as free space and are removed). That part needs to mount a
# tmpfs (as root, or in a user namespace); without either it is left out and says so.
#
#   kill_test.sh MRPATCH [TRIALS] [SEED] [TIGHT_TRIALS]
set -euo pipefail
MRPATCH=$(realpath "$1")
TRIALS=${2:-50}
SEED=${3:-20261210}
TIGHT_TRIALS=${4:-12}

can_mount=0
if [[ $(id -u) -eq 0 ]]; then
  can_mount=1
elif [[ "${MRPATCH_IN_NAMESPACE:-}" != 1 ]] && unshare --user --map-root-user --mount true 2>/dev/null; then
  exec env MRPATCH_IN_NAMESPACE=1 unshare --user --map-root-user --mount bash "$0" "$@"
fi
[[ "${MRPATCH_IN_NAMESPACE:-}" == 1 ]] && can_mount=1

WORK=$(mktemp -d /tmp/mrpatch-kill-XXXXXX)
cleanup() {
  umount "$WORK/mnt" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
source "$(dirname "$0")/common.sh"

make_client "$WORK/c" 11 $((24 << 20))
old=$WORK/c/old new=$WORK/c/new pkg=$WORK/c/patch.pkgdata

# How long an uninterrupted run takes, in microseconds.
rm -rf "$WORK/t" && cp -a "$old" "$WORK/t"
start=$(date +%s%N)
"$MRPATCH" apply --package "$pkg" --install-dir "$WORK/t" --no --quiet >/dev/null \
  || fail "an uninterrupted run failed"
duration=$((($(date +%s%N) - start) / 1000))
same_tree "$WORK/t" "$new" || fail "an uninterrupted run did not give the new client"
echo "an uninterrupted run takes ${duration} us; killing at random points in 0..$((duration * 11 / 10)) us"

changed=$(cd "$new" && for f in $(find . -type f); do cmp -s "$f" "$old/$f" 2>/dev/null || echo "$f"; done)

# kill_trials NAME COUNT PREPARE: COUNT trials; PREPARE puts a fresh old client in the
# folder $target before each.
kill_trials() {
  local name=$1 count=$2 prepare=$3
  local violations=0 killed=0 finished=0 first_pass=0 replacing=0 replaced=0
  local trial delay pid why now_new total f
  for ((trial = 1; trial <= count; trial++)); do
    "$prepare"
    delay=$(((RANDOM * 32768 + RANDOM) % (duration * 11 / 10 + 1)))
    "$MRPATCH" apply --package "$pkg" --install-dir "$target" --no --quiet >/dev/null 2>&1 &
    pid=$!
    sleep "$(awk -v us="$delay" 'BEGIN { printf "%.6f", us / 1000000 }')"
    if kill -KILL "$pid" 2>/dev/null; then killed=$((killed + 1)); else finished=$((finished + 1)); fi
    wait "$pid" 2>/dev/null || true

    if ! why=$(check_old_or_new "$target" "$old" "$new"); then
      echo "$name trial $trial (kill after ${delay} us): $why"
      violations=$((violations + 1))
      continue
    fi
    now_new=0 total=0
    for f in $changed; do
      total=$((total + 1))
      cmp -s "$target/$f" "$new/$f" 2>/dev/null && now_new=$((now_new + 1))
    done
    if ((now_new == 0)); then first_pass=$((first_pass + 1))
    elif ((now_new < total)); then replacing=$((replacing + 1))
    else replaced=$((replaced + 1)); fi

    if ! "$MRPATCH" apply --package "$pkg" --install-dir "$target" --no --quiet >"$WORK/rerun.log" 2>&1; then
      echo "$name trial $trial (kill after ${delay} us): the re-run failed:"
      tail -n 5 "$WORK/rerun.log"
      violations=$((violations + 1))
      continue
    fi
    if ! same_tree "$target" "$new"; then
      echo "$name trial $trial (kill after ${delay} us): after the re-run the folder is not the new client"
      diff -rq "$target" "$new" | head -n 5
      violations=$((violations + 1))
    fi
  done
  echo "$name: $count trials ($killed killed mid-run, $finished already finished): $violations violations"
  echo "$name: kills landed with no file replaced yet: $first_pass; some replaced: $replacing; all replaced: $replaced"
  all_violations=$((all_violations + violations))
}

all_violations=0
RANDOM=$SEED
target=$WORK/t
fresh_copy() { rm -rf "$WORK/t" && cp -a "$old" "$WORK/t"; }
kill_trials "plain disk" "$TRIALS" fresh_copy

if ((can_mount == 0)); then
  echo "tight disk: left out (cannot mount a tmpfs here: not root, no user namespaces)"
else
  # The most space two passes need at once, in whole pages, as the run estimates it: every
  # new file of the first pass, then each delivered file unpacked beside its zip, less the
  # installed files already replaced. A little more than that is left free.
  needed=$("$MRPATCH" inspect --json "$pkg" | python3 -c '
import json, os, sys
entries = json.load(sys.stdin)["entries"]
def pages(s):
    return (s + 4095) // 4096 * 4096
def installed(e):
    path = os.path.join(sys.argv[1], e["name"].replace("\\", "/"))
    return os.path.getsize(path) if os.path.exists(path) else 0
kept = sum(pages(e["newFileSize"]) for e in entries)
top = kept
for e in entries:
    if e["kind"] == "whole-file":
        top = max(top, kept + pages(e["installedSize"]))
        kept += pages(e["installedSize"]) - pages(e["newFileSize"])
    kept -= min(kept, pages(installed(e)))
print(top)' "$old")
  tight=$((needed + (256 << 10)))
  free_bytes() { python3 -c 'import os, sys; s = os.statvfs(sys.argv[1]); print(s.f_bavail * s.f_frsize)' "$1"; }
  target=$WORK/mnt/client
  tight_copy() {
    umount "$WORK/mnt" 2>/dev/null || true
    mkdir -p "$WORK/mnt"
    mount -t tmpfs -o size=1g tmpfs "$WORK/mnt"
    cp -a "$old" "$WORK/mnt/client"
    local have
    have=$(free_bytes "$WORK/mnt")
    fallocate -l $((have - tight)) "$WORK/mnt/filler"
    have=$(free_bytes "$WORK/mnt")
    [[ $have -eq $tight ]] || fail "tight disk: could not leave exactly $tight bytes free ($have)"
  }
  echo "tight disk: $tight bytes free, the run needs $needed at once"
  kill_trials "tight disk" "$TIGHT_TRIALS" tight_copy
fi
((all_violations == 0))
