#!/usr/bin/env bash
# Runs `mrpatch apply` on a small tmpfs that fills up in the middle of the run, and on one
# too small from the start. Either way the run reports failed with a reason, every
# installed file is still its old or its new version, and no temporary file is left.
# A tmpfs that cannot hold every new file at once but can hold them one at a time gets
# the whole patch, one file after the other.
#
#   full_disk_test.sh MRPATCH
# Needs to mount a tmpfs: as root, or inside a user namespace where the system allows it.
set -euo pipefail
MRPATCH=$(realpath "$1")

if [[ "${MRPATCH_IN_NAMESPACE:-}" != 1 && $(id -u) -ne 0 ]]; then
  if unshare --user --map-root-user --mount true 2>/dev/null; then
    exec env MRPATCH_IN_NAMESPACE=1 unshare --user --map-root-user --mount bash "$0" "$@"
  fi
  echo "SKIP: cannot mount a tmpfs here (not root, no user namespaces)"
  exit 77
fi

WORK=$(mktemp -d /tmp/mrpatch-disk-XXXXXX)
cleanup() {
  umount "$WORK/mnt" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
source "$(dirname "$0")/common.sh"

make_client "$WORK/c" 12 $((3 << 20))
old=$WORK/c/old new=$WORK/c/new pkg=$WORK/c/patch.pkgdata

# The most space two passes need at once, as the run estimates it, in bytes and in 4 KiB
# pages (every new file the first pass writes; then, for each delivered file in turn, its
# unpacked file beside its zip), and the largest new file.
read -r needed paged largest < <("$MRPATCH" inspect --json "$pkg" | python3 -c '
import json, os, sys
entries = json.load(sys.stdin)["entries"]
old = sys.argv[1]
def installed(e):
    path = os.path.join(old, e["name"].replace("\\", "/"))
    return os.path.getsize(path) if os.path.exists(path) else 0
def peak(size):
    kept = sum(size(e["newFileSize"]) for e in entries)
    top = kept
    for e in entries:
        if e["kind"] == "whole-file":
            unpacked = size(e["installedSize"])
            top = max(top, kept + unpacked)
            kept += unpacked - size(e["newFileSize"])
        kept -= min(kept, size(installed(e)))
    return top
print(peak(lambda s: s), peak(lambda s: (s + 4095) // 4096 * 4096),
      max(e["newFileSize"] for e in entries))' "$old")

free_bytes() { python3 -c 'import os, sys; s = os.statvfs(sys.argv[1]); print(s.f_bavail * s.f_frsize)' "$1"; }

# run_case NAME FREE [completes [FLAGS]]: a fresh tmpfs holding the old client, with FREE
# bytes left free. The run must fail, or with "completes" patch the whole client.
run_case() {
  local name=$1 want=$2 expect=${3:-fails} flags=${4:-}
  umount "$WORK/mnt" 2>/dev/null || true
  mkdir -p "$WORK/mnt"
  mount -t tmpfs -o size=256m tmpfs "$WORK/mnt"
  cp -a "$old" "$WORK/mnt/client"
  local have
  have=$(free_bytes "$WORK/mnt")
  fallocate -l $((have - want)) "$WORK/mnt/filler"
  have=$(free_bytes "$WORK/mnt")
  [[ $have -eq $want ]] || fail "$name: could not leave exactly $want bytes free ($have)"

  local rc=0
  # shellcheck disable=SC2086
  "$MRPATCH" apply --package "$pkg" --install-dir "$WORK/mnt/client" --no $flags \
    >"$WORK/out.log" 2>&1 || rc=$?
  if [[ $expect == completes ]]; then
    [[ $rc -eq 0 ]] || { cat "$WORK/out.log"; fail "$name: exit code $rc, expected 0"; }
    same_tree "$WORK/mnt/client" "$new" || fail "$name: the client is not the new one"
    echo "$name: completed; the client is the new one"
    return
  fi
  [[ $rc -eq 1 ]] || { cat "$WORK/out.log"; fail "$name: exit code $rc, expected 1 (failed)"; }
  grep -q " Patch is failed." "$WORK/out.log" || fail "$name: no failure reported"
  why=$(check_old_or_new "$WORK/mnt/client" "$old" "$new") || fail "$name: $why"
  [[ -z "$(leftover_temporaries "$WORK/mnt/client")" ]] \
    || fail "$name: temporary files left: $(leftover_temporaries "$WORK/mnt/client")"
  echo "$name: failed as it should; every file old or new; no temporary file left"
  echo "  reason: $(grep -m1 -E 'space|No space' "$WORK/out.log" || true)"
}

# Free space that covers the new bytes but not the whole pages the files occupy: the check
# passes and the disk fills up while the first pass writes.
page=4096
mid=$(((needed + page - 1) / page * page))
((mid < paged)) || fail "the sample's files happen to fill whole pages; pick another seed"
run_case "fills up in the middle" "$mid"
grep -q "No space left on device" "$WORK/out.log" || fail "the reason does not name the full disk"

# Room for the largest new file and what the files grow by, not for all of them: rebuilt
# one at a time, or (the default) the archives that do not fit patched in place.
run_case "one file at a time" $((needed / 2 / page * page)) completes --rebuild
grep -q "installing one file at a time" "$WORK/out.log" || fail "the run did not say so"
run_case "in place where a rebuild does not fit" $((needed / 2 / page * page)) completes
grep -q "patched in place" "$WORK/out.log" || fail "no archive was patched in place"

# Too little from the start, even for one file at a time or in place: refused before
# anything is written.
run_case "too small from the start" $((largest / 2 / page * page))
grep -q "Not enough free space" "$WORK/out.log" || fail "the free-space check did not speak"
same_tree "$WORK/mnt/client" "$old" || fail "the refused run changed files"
