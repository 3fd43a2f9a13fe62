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
# the journal. Half the kills land at random moments; a quarter as the run enters a random
# one of its writes into an archive, and a quarter as it removes an archive's journal,
# the archive verified (strace stops the run on entering the call; where strace is missing
# or cannot trace, every kill lands at a random moment). Each kill's step is told from what
# lies on the disk and what the killed run held open (kill_state.py).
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
IN_PLACE_TRIALS=${5:-24}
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

# strace_kill PATH SYSCALL N FLAGS: runs `mrpatch apply FLAGS` under strace and kills it as
# it enters the N-th SYSCALL on PATH (relative to $target), before the call takes effect.
# Succeeds when the run was killed.
strace_kill() {
  local rc=0
  # In a subshell that outlives the kill, so that its notice goes nowhere.
  # shellcheck disable=SC2086
  (
    ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -P "$target/$1" \
      -e trace="$2" -e inject="$2:signal=KILL:when=$3" \
      "$MRPATCH" apply --package "$pkg" --install-dir "$target" --no --quiet $4
    status=$?
    exit $status
  ) 2>/dev/null || rc=$?
  : >"$WORK/open.txt"  # the steps these kills aim at need no list of open files
  ((rc == 137))
}

# kill_trials NAME COUNT PREPARE FLAGS DURATION: COUNT trials of `mrpatch apply FLAGS`,
# each killed at a random moment in 0..DURATION*1.1 us; in a run with "--in-place" where
# strace works, every fourth trial is killed instead at a random write into a random
# archive patched in place, and every fourth as it removes that archive's journal.
# PREPARE puts a fresh old client in the folder $target before each.
kill_trials() {
  local name=$1 count=$2 prepare=$3 flags=$4 duration=$5
  local violations=0 killed=0 finished=0 at_write=0 at_removal=0
  local -A progress=() step=()
  local trial how state archive journal n
  for ((trial = 1; trial <= count; trial++)); do
    "$prepare"
    archive=
    if [[ $flags == *--in-place* ]] && ((can_strace)); then
      archive=${in_place_archives[RANDOM % ${#in_place_archives[@]}]}
      journal=$(dirname "$archive")/.undo_$(basename "$archive")
      journal=${journal#./}
    fi
    if [[ -n $archive ]] && ((trial % 4 == 2)); then
      n=$((RANDOM % ${archive_writes[$archive]} + 1))
      how="at write $n of ${archive_writes[$archive]} into $archive"
      at_write=$((at_write + 1))
      if strace_kill "$archive" pwrite64 "$n" "$flags"; then
        killed=$((killed + 1))
      else
        finished=$((finished + 1))
      fi
    elif [[ -n $archive ]] && ((trial % 4 == 0)); then
      how="at the removal of $journal"
      at_removal=$((at_removal + 1))
      if strace_kill "$journal" unlink,unlinkat 1 "$flags"; then
        killed=$((killed + 1))
      else
        finished=$((finished + 1))
      fi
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
    echo "$name: kills landed in an in-place patch: $((${step[journal]:-0} + ${step[writes]:-0} + ${step[verification]:-0} + ${step[commit]:-0})) (journal: ${step[journal]:-0}; in-place writes: ${step[writes]:-0}; verification: ${step[verification]:-0}; commit: ${step[commit]:-0}); outside one: ${step[none]:-0}; aimed at a write into an archive: $at_write, at a journal's removal: $at_removal"
  fi
  all_violations=$((all_violations + violations))
}

# The archives an in-place run patches in place (those both versions have, changed), and
# how many writes (pwrite64) each takes, counted with strace where it works.
mapfile -t in_place_archives < <(cd "$new" && find . -name '*.pkg' -type f | sed 's|^\./||' | sort |
  while read -r a; do
    [[ -f "$old/$a" ]] && ! cmp -s "$old/$a" "$new/$a" && echo "$a"
  done)
((${#in_place_archives[@]} > 0)) || fail "the sample client has no archive to patch in place"
can_strace=0
declare -A archive_writes=()
if strace -f -qq -o /dev/null true 2>/dev/null; then
  can_strace=1
  rm -rf "$WORK/t" && cp -a "$old" "$WORK/t"
  ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -o "$WORK/writes.txt" -e trace=pwrite64 \
    "$MRPATCH" apply --package "$pkg" --install-dir "$WORK/t" --no --quiet --in-place \
    || fail "an uninterrupted run under strace failed"
  for a in "${in_place_archives[@]}"; do
    archive_writes[$a]=$(grep -cF "<$(realpath "$WORK/t/$a")>" "$WORK/writes.txt" || true)
    ((${archive_writes[$a]} > 0)) || fail "strace saw no write into $a"
  done
else
  echo "in place: strace cannot trace here; every kill lands at a random moment"
fi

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
