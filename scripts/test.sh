#!/usr/bin/env bash
# Sets up and runs every test: the include direction between the rooms under src/, the
# unit and integration tests under AddressSanitizer and UndefinedBehaviorSanitizer, the
# Windows cross build, the Windows program under Wine, the threaded tests under
# ThreadSanitizer and a short run of every fuzz target (FUZZ_SECONDS, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh

echo "== Include direction between the rooms under src/"
python3 scripts/check_includes.py

echo "== Linux build and tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan -j"$jobs"
ctest --preset linux-asan -j"$jobs" -LE wine
# The power-loss test passed above; its count of crash points goes into the log.
build/linux-asan/tests/mrpatch_tests --gtest_filter='PowerLoss.*' --gtest_brief=1 | grep '^power loss'

echo "== Manual page (mandoc -T lint)"
mandoc -T lint -W warning docs/mrpatch.1

echo "== Windows cross build (MinGW-w64)"
cmake --preset mingw-release >/dev/null
cmake --build --preset mingw-release -j"$jobs"
# GCC cannot align a Windows stack for 32-byte vectors: the AVX2 hash kernel must keep
# its vectors in registers, since an aligned move of one to or from the stack would crash
# whenever the stack happens to be misaligned.
avx2_object=$(find build/mingw-release -name 'content_hash_avx2.cpp.obj' | head -n 1)
if [ -n "$avx2_object" ] && x86_64-w64-mingw32-objdump -d "$avx2_object" |
    grep -E 'vmov(dqa|dqa64|aps|apd)[[:space:]].*(ymm.*\(%r[sb]p\)|\(%r[sb]p\).*ymm)'; then
  echo "the Windows AVX2 hash kernel moves vectors to or from the stack (above)" >&2
  exit 1
fi

echo "== Windows program under Wine (screenshots in build/linux-asan/e2e/cases)"
MRPATCH_REQUIRE_WINE=1 ctest --preset linux-asan -L wine

echo "== Threads under ThreadSanitizer (run driver, status store, progress snapshot)"
cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan -j"$jobs" --target mrpatch_tests
ctest --preset linux-tsan -j"$jobs" -R "${TSAN_TESTS:-PatchRun|PatchStatus|Paint}"

echo "== Fuzzing smoke run (${FUZZ_SECONDS:=60} s per target)"
bash scripts/fuzz.sh "$FUZZ_SECONDS"

echo "== all tests passed"
