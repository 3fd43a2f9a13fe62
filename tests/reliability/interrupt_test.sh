#!/usr/bin/env bash
# Interrupts `mrpatch apply` and `mrpatch build` with SIGINT, SIGTERM and SIGHUP while they
# write, and checks that each removes the files it was writing, says
# "interrupted: run again to finish" and exits non-zero; that every installed file is then
# its old or its new version and a re-run finishes the job. Then that a reader leaving
# standard output early neither kills a patch run nor goes unreported (no exit 141).
#
#   interrupt_test.sh MRPATCH
set -euo pipefail
set -m  # background jobs get the default signal handling, as from a terminal
MRPATCH=$(realpath "$1")
WORK=$(mktemp -d /tmp/mrpatch-interrupt-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
source "$(dirname "$0")/common.sh"

make_client "$WORK/c" 13 $((24 << 20))
old=$WORK/c/old new=$WORK/c/new pkg=$WORK/c/patch.pkgdata

# wait_for PATTERN DIR: waits (up to 60 s) until a file matching PATTERN exists below DIR.
wait_for() {
  local i
  for ((i = 0; i < 6000; i++)); do
    [[ -n "$(find "$2" -name "$1" -print -quit 2>/dev/null)" ]] && return 0
    sleep 0.01
  done
  return 1
}

for sig in INT TERM HUP; do
  rm -rf "$WORK/t" && cp -a "$old" "$WORK/t"
  "$MRPATCH" apply --package "$pkg" --install-dir "$WORK/t" --no --quiet \
    >"$WORK/out.log" 2>"$WORK/err.log" &
  pid=$!
  wait_for '.temp_*' "$WORK/t" || fail "apply ($sig): no temporary file appeared"
  kill -"$sig" "$pid"
  rc=0
  wait "$pid" || rc=$?
  ((rc != 0)) || fail "apply ($sig): exit code 0 after an interruption"
  grep -q "interrupted: run again to finish" "$WORK/err.log" \
    || fail "apply ($sig): no message on standard error: $(cat "$WORK/err.log")"
  left=$(leftover_temporaries "$WORK/t")
  [[ -z "$left" ]] || fail "apply ($sig): temporary files left: $left"
  why=$(check_old_or_new "$WORK/t" "$old" "$new") || fail "apply ($sig): $why"
  "$MRPATCH" apply --package "$pkg" --install-dir "$WORK/t" --no --quiet >/dev/null 2>&1 \
    || fail "apply ($sig): the re-run failed"
  same_tree "$WORK/t" "$new" || fail "apply ($sig): the re-run did not give the new client"
  echo "apply, SIG$sig: exit code $rc, nothing left behind, the re-run finished"

  rm -f "$WORK/out.pkgdata"*
  "$MRPATCH" build --old "$old" --new "$new" -o "$WORK/out.pkgdata" --quiet 2>"$WORK/err.log" &
  pid=$!
  wait_for 'out.pkgdata.*' "$WORK" || fail "build ($sig): no partial package appeared"
  kill -"$sig" "$pid"
  rc=0
  wait "$pid" || rc=$?
  ((rc != 0)) || fail "build ($sig): exit code 0 after an interruption"
  grep -q "interrupted: run again to finish" "$WORK/err.log" || fail "build ($sig): no message"
  left=$(find "$WORK" -maxdepth 1 -name 'out.pkgdata*')
  [[ -z "$left" ]] || fail "build ($sig): files left: $left"
  echo "build, SIG$sig: exit code $rc, nothing left behind"
done

# A reader that is gone before the first line: every write to standard output fails.
closed_stdout() {
  python3 -c '
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
p = subprocess.run(sys.argv[1:], stdout=w, stderr=subprocess.PIPE)
sys.stderr.buffer.write(p.stderr)
sys.exit(p.returncode if p.returncode >= 0 else 128 - p.returncode)' "$@"
}
rm -rf "$WORK/t" && cp -a "$old" "$WORK/t"
rc=0
closed_stdout "$MRPATCH" apply --package "$pkg" --install-dir "$WORK/t" --no --no-progress \
  2>"$WORK/err.log" || rc=$?
((rc == 0)) || fail "apply with its standard output closed: exit code $rc"
same_tree "$WORK/t" "$new" || fail "apply with its standard output closed did not finish"
grep -q "standard output was closed early" "$WORK/err.log" || fail "the lost output went unreported"
rc=0
closed_stdout "$MRPATCH" inspect "$pkg" 2>"$WORK/err.log" || rc=$?
((rc == 1)) || fail "inspect with its standard output closed: exit code $rc, expected 1"
grep -q "standard output was closed early" "$WORK/err.log" || fail "inspect: lost output unreported"
set +e +o pipefail
"$MRPATCH" build --old "$old" --new "$new" -o - 2>"$WORK/err.log" | head -c 100 >/dev/null
rc=${PIPESTATUS[0]}
set -e -o pipefail
((rc == 1)) || fail "build -o - | head: exit code $rc, expected 1"
echo "standard output closed early: the patch run finished (exit 0), inspect and build said so (exit 1)"
