#!/usr/bin/env bash
# Builds the encoder tests with ThreadSanitizer in build-tsan/ and runs the test of
# encoders in parallel threads; fails on any ThreadSanitizer report.
#   tools/tsan_parallel_encoders.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc 2>/dev/null || echo 4)}
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DMUPA_SANITIZE_THREAD=ON
cmake --build build-tsan -j"$jobs" --target test_encoder
# A fresh process for the test alone: the shared tables are first built while the
# threads start. halt_on_error turns the first report into a failure.
TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1" \
  build-tsan/tests/test_encoder --gtest_filter='ParallelEncoders.*'
echo "tsan: parallel encoders clean"
