#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz) and runs them.
#
#   scripts/fuzz.sh [build|run|all] [TARGET...]    (default: all, every target)
#
# build  the tree FUZZ_BUILD_DIR (default build-fuzz): clang-14, libFuzzer,
#        AddressSanitizer and UndefinedBehaviorSanitizer, only the fuzz
#        targets and the libraries they link.
# run    each target in turn for FUZZ_SECONDS (default 300), from its seed
#        corpus (tests/fuzz/corpus/TARGET). Any crash, leak, time-out or
#        sanitizer report fails the run, after the other targets have run.
#        What the runs find goes to FUZZ_WORK (default: a temporary folder,
#        removed at the end unless a target failed): the corpus each target
#        grows (corpus/TARGET, taken up again by the next run with the same
#        FUZZ_WORK), the input of a fault (artifacts/) and each run's output
#        (logs/). FUZZ_LOG, when set, gets one line per run: the date, the
#        target, the seconds it ran and its outcome.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=all
case "${1:-}" in
  build | run | all) mode=$1; shift ;;
esac
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-300}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=()
  for f in tests/fuzz/targets/*.cpp; do
    t=${f##*/}
    targets+=("${t%.cpp}")
  done
fi

if [ "$mode" != run ]; then
  scripts/install-deps.sh fuzz
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_FUZZ=ON >/dev/null
  cmake --build "$build_dir" --target fuzz_targets
fi
[ "$mode" = build ] && exit 0

work=${FUZZ_WORK:-}
keep=1
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/orvane-fuzz.XXXXXX)
  keep=0
fi
mkdir -p "$work/artifacts" "$work/logs" "$work/tmp"
work=$(cd "$work" && pwd)

failed=()
for t in "${targets[@]}"; do
  program="$build_dir/tests/fuzz/fuzz_$t"
  [ -x "$program" ] || { echo "fuzz.sh: no program $program (scripts/fuzz.sh build)" >&2; exit 2; }
  mkdir -p "$work/corpus/$t"
  log="$work/logs/$t.log"
  t0=$SECONDS
  outcome=ok
  # The first corpus folder receives what the run finds; the seeds are only
  # read. A private TMPDIR for the targets' own files.
  TMPDIR="$work/tmp" \
    UBSAN_OPTIONS=print_stacktrace=1 \
    "$program" -max_total_time="$seconds" -max_len=16384 -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$t-" "$work/corpus/$t" "tests/fuzz/corpus/$t" \
    >"$log" 2>&1 || outcome=failed
  ran=$((SECONDS - t0))
  [ -n "${FUZZ_LOG:-}" ] && echo "$(date -u +%FT%TZ) $t $ran $outcome" >>"$FUZZ_LOG"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  printf '%-18s %5d s  %10s runs  %s\n' "$t" "$ran" "${runs:-?}" "$outcome" >&2
  if [ "$outcome" != ok ]; then
    failed+=("$t")
    grep -E -A40 'ERROR|fuzz: property|SUMMARY' "$log" | head -80 >&2 || tail -40 "$log" >&2
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]}; inputs and logs in $work" >&2
  exit 1
fi
[ "$keep" = 1 ] || rm -rf "$work"
