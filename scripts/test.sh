#!/usr/bin/env bash
# Builds everything and runs every test; then builds everything again with
# AddressSanitizer and UndefinedBehaviorSanitizer in a second tree
# (build-sanitize) and runs every test there too: a failing test or any
# sanitizer report fails the run. Installs what is missing first.
#
# The shipped artefacts are built and tested too: the installer cross-built
# for Windows (its program tests run again against it under wine, within the
# first suite), the shipped images deployed on the test engine (first suite),
# the manager cross-built for 64-bit Arm with its unit and black-box tests run
# under qemu, and the release packed from those trees. The manager's and the
# installer's unit and black-box tests run once more under ThreadSanitizer
# (build-tsan), each fuzz target (tests/fuzz) for 20 s, and the soak run
# for 3 minutes (bench/soak.cpp). Each step's
# duration is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

durations=()
step() {
  local name=$1 t0=$SECONDS
  shift
  echo "== $name" >&2
  "$@"
  durations+=("$(printf '%-30s %5d s' "$name" $((SECONDS - t0)))")
}
report() {
  [ ${#durations[@]} -gt 0 ] || return 0
  echo "== durations"
  printf '%s\n' "${durations[@]}"
}
trap report EXIT

step "dependencies" scripts/install-deps.sh test
# The browser tests' Node.js packages, exactly as locked.
step "npm packages" npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error
# Most black-box tests wait on timers and processes, not on the processor.
jobs=$(($(nproc) * 2))

windows_build() {
  exe=$(scripts/build-windows.sh build-windows)
}
step "windows installer build" windows_build

native_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVANE_WINDOWS_INSTALLER="$exe" >/dev/null
  cmake --build build
}
step "native build" native_build
step "native tests, wine, images" \
  ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

step "arm64 build" scripts/build-arm64.sh build-arm64
# Under qemu, in a user namespace whose own binfmt_misc starts arm64 programs
# (nothing is registered on the host): every test of that tree, the manager's
# unit tests and its black-box tests over real sockets with its doubles, but
# the test support's own sshd tests. The emulator runs several times slower
# than the machine: a test that fails there gets one more try (a few
# black-box tests bound a handler's sleep by a server limit). Under qemu-user
# a fork while other threads run can leave the child stuck before it runs
# anything: each test is bounded, orvane-binfmt-ns kills such leftovers at its
# end, and the tests that fork from many threads at once (the executor's
# concurrent commands, the inventory's gatherers side by side: they hung
# there again and again) run natively only. So do the tests of a program
# that the kernel refuses to start (an argument over 128 KiB): qemu-user turns
# posix_spawn's shared-memory vfork into a plain fork, so the refusal can only
# show as the child's exit status 127, never as the error the caller reports.
step "arm64 tests under qemu" build/tests/cross/orvane-binfmt-ns \
  ctest --test-dir build-arm64 --output-on-failure --no-tests=error -j "$jobs" \
  -E '^(SshServer\.|ExecutorTest\.(ConcurrentCommandsLeaveWholeAuditLines|CommandsThatCannotStartSayWhy)$|ExecutorBlackBox\.AnswersSayWhyNothingStarted$|SystemBlackBox\.(ProcessorFiguresWhateverTheToolsLayout|GatherersRunSideBySide)$)' \
  --repeat until-pass:2 --timeout 120

sanitize_build() {
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=ON \
    >/dev/null
  cmake --build build-sanitize
}
step "sanitizer build" sanitize_build
# Reports go to files, whichever program (a test, the manager it started)
# makes them, so that none goes unseen.
reports="$PWD/build-sanitize/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
sanitize_tests() {
  ASAN_OPTIONS="log_path=$reports/asan" UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1" \
    ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j "$jobs" || status=$?
}
step "sanitizer tests" sanitize_tests
if compgen -G "$reports/*" >/dev/null; then
  echo "test.sh: sanitizer reports:" >&2
  cat "$reports"/* >&2
  status=1
fi
[ "$status" -eq 0 ] || exit "$status"

# ThreadSanitizer: the manager's and the installer's unit and black-box
# tests (the managers they start are the same build), in a tree that builds
# only what they need, at -O1. Not the engine, browser, qemu or wine tests.
tsan_build() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TSAN=ON >/dev/null
  cmake --build build-tsan --target unit_tests blackbox_tests installer_tests
}
step "thread sanitizer build" tsan_build
treports="$PWD/build-tsan/sanitizer-reports"
rm -rf "$treports"
mkdir -p "$treports"
tsan_tests() {
  TSAN_OPTIONS="log_path=$treports/tsan second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$jobs" \
    -L '^(unit|blackbox|installer)$' || status=$?
}
step "thread sanitizer tests" tsan_tests
if compgen -G "$treports/*" >/dev/null; then
  echo "test.sh: thread sanitizer reports:" >&2
  cat "$treports"/* >&2
  status=1
fi
[ "$status" -eq 0 ] || exit "$status"

# The fuzz targets (scripts/fuzz.sh, clang-14 with libFuzzer, ASan and
# UBSan): 20 s each here; any crash, leak or report fails.
step "fuzz build" scripts/fuzz.sh build
step "fuzz (20 s per target)" env FUZZ_SECONDS=20 scripts/fuzz.sh run

# The soak run, 3 minutes of it (make soak runs 30, on a Release build):
# the manager of the tree above under 50 clients' mixed traffic; fails on
# its verdict.
step "soak (3 min)" env SOAK_MINUTES=3 SOAK_BUILD_DIR=build scripts/soak.sh

step "release" scripts/release.sh
