#!/usr/bin/env bash
# Runs the fuzz targets of a MUPA_FUZZ build for a while each.
#
# usage: tests/fuzz/run_fuzz.sh BUILD_DIR SECONDS [TARGET...]
#   TARGET: decode_pieces, read_input, encode_settings (default: all three, one after
#   the other). Seeds are written to BUILD_DIR/fuzz-seeds (from tests/fuzz/seeds, inputs
#   made by make_seeds.py and the conformance streams when ../shared is there); the
#   inputs each run adds go to BUILD_DIR/fuzz-corpus/TARGET (kept between runs, so a
#   longer run goes on from where the last one stopped). A crash, leak, sanitizer report,
#   out-of-memory or a timeout of one input ends that target's run; the input is saved
#   as BUILD_DIR/fuzz-findings/TARGET-crash-*, -leak-*, -oom-* or -timeout-* and the
#   script fails.
set -uo pipefail
if [ $# -lt 2 ]; then
  sed -n '2,13p' "$0"
  exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="$2"
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decode_pieces read_input encode_settings)

python3 "$here/make_seeds.py" "$build/fuzz-seeds" "$here/../../../shared/conformance" || exit 1
mkdir -p "$build/fuzz-findings"

status=0
for t in "${targets[@]}"; do
  exe="$build/tests/fuzz/fuzz_$t"
  if [ ! -x "$exe" ]; then
    echo "run_fuzz: $exe not built"
    status=1
    continue
  fi
  mkdir -p "$build/fuzz-corpus/$t"
  log="$build/fuzz-findings/$t.log"
  echo "run_fuzz: $t for ${seconds}s (log: $log)"
  # One input may take up to 20 s under the sanitizers (the encoder's slowest settings
  # take well under a second); 2 GB of memory at most; leaks are checked after inputs
  # that allocate more than they free, and at the end.
  ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
    "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
    -detect_leaks=1 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-findings/$t-" \
    "$build/fuzz-corpus/$t" "$build/fuzz-seeds/$t" >"$log" 2>&1
  rc=$?
  if [ $rc -ne 0 ] || grep -qE "runtime error|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)" "$log"; then
    echo "run_fuzz: $t FAILED (status $rc):"
    grep -E "fuzz check failed|ERROR:|runtime error|SUMMARY|Test unit written" "$log" | head -20
    status=1
  else
    grep -E "^Done|stat::number_of_executed_units|cov:" "$log" | tail -2
  fi
done
exit $status
