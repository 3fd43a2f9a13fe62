#!/usr/bin/env bash
# Kills `mrpatch apply` with SIGKILL at random moments spread over a whole run (the first
# pass and the replacement pass) and checks, after every kill, that each installed file is
# its old or its new version and none is missing; then that a re-run without questions
# completes and leaves exactly the new client.
#
# Then the same with the archives patched in place (--in-place): the kills land while an
# undo journal is written, while the archive is written, while it is verified and while the
# journal is removed. An archive may then be neither old nor new, but only with its journal
# beside it, and `mrpatch verify` must call it interrupted; the re-run first settles it from
# the journal. Besides kills at random moments, every fourth lands exactly when the run
# removes an archive's journal, its archive verified (strace stops the run as it enters
# the unlink; left out where strace is missing or cannot trace). Each kill's step is told
# from what lies on the disk and what the killed run held open (kill_state.py).
#
# Then the same on a tight disk: a tmpfs with just the free space the run needs plus a
# little. The temporary files a killed run leaves take most of it, and the re-run must
# still finish (they count as free space and are removed). And on a disk too tight for a
# rebuild, where the automatic choice patches the archives in place. That part needs to
# mount a tmpfs (as root, or in a user namespace); without either it is left out and says so.
#
#   kill_test.sh MRPATCH [TRIALS] [SEED] [TIGHT_TRIALS] [IN_PLACE_TRIALS]
set -euo pipefail
MRPATCH=$(realpath "$1")
TRIALS=${2:-50}
SEED=${3:-20261210}
TIGHT_TRIALS=${4:-12}
IN_PLACE_TRIALS=${5:-40}
HERE=$(cd "$(dirname "$0")" && pwd)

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

# run_time FLAGS: how long an uninterrupted run with FLAGS takes, in microseconds.
run_time() {
  rm -rf "$WORK/t" && cp -a "$old" "$WORK/t"
  local start
  start=$(date +%s%N)
  # shellcheck disable=SC2086
  "$MRPATCH" apply --package "$pkg" --install-dir "$WORK/t" --no --quiet $1 >/dev/null \
    || fail "an uninterrupted run ($1) failed"
  same_tree "$WORK/t" "$new" || fail "an uninterrupted run ($1) did not give the new client"
  echo $((($(date +%s%N) - start) / 1000))
}

# kill_trials NAME COUNT PREPARE FLAGS DURATION: COUNT trials of `mrpatch apply FLAGS`,
# each killed at a random moment in 0..DURATION*1.1 us (or, for every fourth trial of a run
# with "--in-place", as it removes the journal of a random archive patched in place);
# PREPARE puts a fresh old client in the folder $target before each.
kill_trials() {
  local name=$1 count=$2 prepare=$3 flags=$4 duration=$5
  local violations=0 killed=0 finished=0 targeted=0
  local -A progress=() step=()
  local trial how state rc journal
  for ((trial = 1; trial <= count; trial++)); do
    "$prepare"
    if [[ $flags == *--in-place* ]] && ((trial % 4 == 0)) && ((can_strace)); then
      journal=${in_place_journals[RANDOM % ${#in_place_journals[@]}]}
      how="at the removal of $journal"
      targeted=$((targeted + 1))
      rc=0
      # In a subshell that outlives the kill, so that its notice goes nowhere.
      # shellcheck disable=SC2086
      (
        ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -P "$target/$journal" \
          -e trace=unlink,unlinkat -e inject=unlink,unlinkat:signal=KILL \
          "$MRPATCH" apply --package "$pkg" --install-dir "$target" --no --quiet $flags
        status=$?
        exit $status
      ) 2>/dev/null || rc=$?
      : >"$WORK/open.txt"
      if ((rc == 137)); then killed=$((killed + 1)); else finished=$((finished + 1)); fi
    else
      how="after $(((RANDOM * 32768 + RANDOM) % (duration * 11 / 10 + 1))) us"
      # shellcheck disable=SC2086
      if python3 "$HERE/kill_run.py" --after-us "${how//[^0-9]/}" --open-files "$WORK/open.txt" -- \
        "$MRPATCH" apply --package "$pkg" --install-dir "$target" --no --quiet $flags; then
        killed=$((killed + 1))
      else
        finished=$((finished + 1))
        : >"$WORK/open.txt"
      fi
    fi

    if ! state=$(python3 "$HERE/kill_state.py" "$old" "$new" "$target" "$WORK/open.txt" \
      "$MRPATCH" "$pkg"); then
      echo "$name trial $trial (kill $how): $state"
      violations=$((violations + 1))
      continue
    fi
    step[${state% *}]=$((${step[${state% *}]:-0} + 1))
    progress[${state#* }]=$((${progress[${state#* }]:-0} + 1))

    # shellcheck disable=SC2086
    if ! "$MRPATCH" apply --package "$pkg" --install-dir "$target" --no --quiet $flags \
      >"$WORK/rerun.log" 2>&1; then
      echo "$name trial $trial (kill $how): the re-run failed:"
      tail -n 5 "$WORK/rerun.log"
      violations=$((violations + 1))
      continue
    fi
    # Exactly the new client: no journal and no temporary file either.
    if ! same_tree "$target" "$new"; then
      echo "$name trial $trial (kill $how): after the re-run the folder is not the new client"
      diff -rq "$target" "$new" | head -n 5
      violations=$((violations + 1))
    fi
  done
  echo "$name: $count trials ($killed killed mid-run, $finished already finished): $violations violations"
  echo "$name: kills landed with no file replaced yet: ${progress[none-new]:-0}; some replaced: ${progress[some-new]:-0}; all replaced: ${progress[all-new]:-0}"
  if [[ $flags == *--in-place* ]] || ((${step[journal]:-0} + ${step[writes]:-0} + ${step[verification]:-0} + ${step[commit]:-0} > 0)); then
    echo "$name: kills landed in an in-place patch: $((${step[journal]:-0} + ${step[writes]:-0} + ${step[verification]:-0} + ${step[commit]:-0})) (journal: ${step[journal]:-0}; in-place writes: ${step[writes]:-0}; verification: ${step[verification]:-0}; commit: ${step[commit]:-0}; $targeted of them aimed at the journal's removal); outside one: ${step[none]:-0}"
  fi
  all_violations=$((all_violations + violations))
}

# The journals of the archives an in-place run patches in place: those both versions have.
mapfile -t in_place_journals < <(cd "$new" && find . -name '*.pkg' -type f | sed 's|^\./||' | sort |
  while read -r a; do
    [[ -f "$old/$a" ]] && ! cmp -s "$old/$a" "$new/$a" && echo "$(dirname "$a")/.undo_$(basename "$a")"
  done | sed 's|^\./||')
can_strace=0
if strace -f -qq -o /dev/null true 2>/dev/null; then can_strace=1; fi

duration=$(run_time "")
in_place_duration=$(run_time --in-place)
echo "an uninterrupted run takes ${duration} us (${in_place_duration} us in place); killing at random points up to 1.1 times that"

all_violations=0
RANDOM=$SEED
target=$WORK/t
fresh_copy() { rm -rf "$WORK/t" && cp -a "$old" "$WORK/t"; }
kill_trials "plain disk" "$TRIALS" fresh_copy "" "$duration"
kill_trials "in place" "$IN_PLACE_TRIALS" fresh_copy --in-place "$in_place_duration"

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
  kill_trials "tight disk" "$TIGHT_TRIALS" tight_copy "" "$duration"
  # Too tight for a rebuild of the archives: the automatic choice patches them in place.
  tight=$((needed / 2 / 4096 * 4096))
  tight_copy
  "$MRPATCH" apply --package "$pkg" --install-dir "$target" --no >"$WORK/tighter.log" 2>&1 \
    || { tail -n 5 "$WORK/tighter.log"; fail "tighter disk: an uninterrupted run failed"; }
  grep -q "patched in place" "$WORK/tighter.log" \
    || fail "tighter disk: the automatic choice patched no archive in place"
  echo "tighter disk: $tight bytes free; the automatic choice patches in place"
  kill_trials "tighter disk, automatic choice" "$TIGHT_TRIALS" tight_copy "" "$in_place_duration"
fi
((all_violations == 0))
