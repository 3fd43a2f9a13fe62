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

echo "== Windows program under Wine (screenshots in build/linux-asan/e2e/cases)"
MRPATCH_REQUIRE_WINE=1 ctest --preset linux-asan -L wine

echo "== Threads under ThreadSanitizer (run driver, status store, progress snapshot)"
cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan -j"$jobs" --target mrpatch_tests
ctest --preset linux-tsan -j"$jobs" -R "${TSAN_TESTS:-PatchRun|PatchStatus|Paint}"

echo "== Fuzzing smoke run (${FUZZ_SECONDS:=60} s per target)"
bash scripts/fuzz.sh "$FUZZ_SECONDS"

echo "== all tests passed"
