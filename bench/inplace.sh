#!/usr/bin/env bash
# The in-place benchmark: mrpatch apply --in-place, --rebuild and its automatic choice
# against cp + fsync of the new archive and rdiff + fsync, on archives updated in the
# package format's append shape and in a shifted shape, in one run.
#
#   bench/inplace.sh [--size-mb N[,N...]] [--fractions P[,P...]] [--shapes S[,S]]
#                    [--runs R] [--seed S] [--work DIR] [--keep]
#
#   --size-mb      archive sizes in MiB (default 1024,3328: the format's offsets are 32-bit,
#                  and 3328 MiB leaves room for the largest update's growth below 4 GiB)
#   --fractions    % of the members changed (default 1,3,10,30)
#   --shapes       append, shifted or both (default append,shifted)
#   --runs R       timed runs of every method per cache state (default 3)
#   --seed S       seed of the generated archives (default 1)
#   --work DIR     where the archives go (default ${TMPDIR:-/tmp}/mrpatch-inplace); it needs
#                  about 4 times the largest size free, on the disk to be measured
#   --keep         keep the generated old archives afterwards
#
# Installs its tools (scripts/setup.sh --bench), builds the linux-release preset, prints
# one table with every figure and whether each target holds, and writes it to
# bench/RESULTS-inplace.md (only with the default sizes, fractions, shapes and seed, so
# that a quick run does not replace the committed results; set RESULTS=FILE to choose).
# DUMP=FILE keeps every sample as JSON; `PYTHONPATH=bench:scripts bench/inplace.py
# --report-from FILE` (with --root, --build, --work) writes that run's report again.
# Exit status 1 when a method produced wrong bytes. docs/benchmarks.md explains the method
# and the figures.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sizes=1024,3328
fractions=1,3,10,30
shapes=append,shifted
runs=3
seed=1
work="${TMPDIR:-/tmp}/mrpatch-inplace"
keep=0
while (($# > 0)); do
  case "$1" in
    --size-mb) sizes="$2"; shift 2 ;;
    --fractions) fractions="$2"; shift 2 ;;
    --shapes) shapes="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/inplace.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

results="${RESULTS:-}"
if [[ -z "$results" && "$sizes" == 1024,3328 && "$fractions" == 1,3,10,30 &&
      "$shapes" == append,shifted && "$seed" == 1 ]]; then
  results="$root/bench/RESULTS-inplace.md"
fi

cd "$root"
bash scripts/setup.sh --bench
echo "bench: building linux-release" >&2
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j2 --target mrpatch >/dev/null

mkdir -p "$work"
args=(--root "$root" --build "$root/build/linux-release" --work "$work"
      --size-mb "$sizes" --fractions "$fractions" --shapes "$shapes" --runs "$runs"
      --seed "$seed")
if [[ -n "$results" ]]; then args+=(--results "$results"); fi
if ((keep)); then args+=(--keep); fi
if [[ -n "${DUMP:-}" ]]; then args+=(--dump "$DUMP"); fi
# The scripts import bench/benchlib.py and the archive writers of scripts/.
export PYTHONPATH="$root/bench:$root/scripts${PYTHONPATH:+:$PYTHONPATH}"
status=0
python3 "$root/bench/inplace.py" "${args[@]}" || status=$?
if ((!keep)); then rm -rf "$work"; fi
exit "$status"
