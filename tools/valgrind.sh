#!/usr/bin/env bash
# Runs Quenmire under valgrind memcheck (R -d valgrind). From the repository root:
#   bash tools/valgrind.sh [--rounds=N] [--tests=REGEX]
# Steps:
#  1. copies the checkout (tracked and untracked, not ignored, files) to a
#     scratch directory and installs it with R's usual flags (-g -O2) into a
#     library of its own;
#  2. runs a representative part of the testthat suite (files matching
#     REGEX, default the interface, latent trait and Bayesian tests) in R
#     under memcheck;
#  3. runs the repeated calls of tests/fuzz/fuzz.R (a valid call and calls
#     that fail part of the way into an estimation, for each entry point)
#     N times each under memcheck with a full leak check. The default, 500
#     rounds, makes at least 1,000 calls of each routine (about 25 minutes).
# Fails on any memcheck error, on any byte definitely lost whose stack goes
# through Quenmire (or any at all), or on a failed test. OMP_NUM_THREADS=2, so that errors
# are carried out of parallel loops as in a normal run. R's own allocations
# at exit are "still reachable", not lost; the summary lines are printed.
# Scratch directory: $QUENMIRE_VALGRIND_DIR (kept), or a new one under /tmp (removed
# after a clean run).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=500
tests="interface|latent-traits|bayesian"
for arg in "$@"; do
  case "$arg" in
    --rounds=*) rounds=${arg#--rounds=} ;;
    --tests=*) tests=${arg#--tests=} ;;
    *) echo "unknown option $arg" >&2; exit 2 ;;
  esac
done

work=${QUENMIRE_VALGRIND_DIR:-}
keep=1
if [ -z "$work" ]; then work=$(mktemp -d /tmp/quenmire-valgrind.XXXXXX); keep=0; fi
mkdir -p "$work"
src="$work/src-copy"
lib="$work/lib"
rm -rf "$src" "$lib"
mkdir -p "$src" "$lib"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -co --exclude-standard -z | tar -c --null -T - -f - | tar -x -C "$src" -f -
else
  tar -c --exclude=.git --exclude='*.o' --exclude='*.so' -f - . | tar -x -C "$src" -f -
fi
echo "Installing Quenmire into $lib"
MAKEFLAGS=-j8 R CMD INSTALL --preclean --library="$lib" "$src" >"$work/install.log" 2>&1 ||
  { tail -30 "$work/install.log"; exit 1; }

# Leaks count as errors only when definitely lost: the one block "possibly
# lost" in a normal run is the thread-local storage of an OpenMP worker
# thread, which libgomp keeps alive until the process ends.
memcheck="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,possible --errors-for-leak-kinds=definite --num-callers=30"
export OMP_NUM_THREADS=2
export R_LIBS="$lib:${R_LIBS:-}"
status=0

echo "Running the tests matching '$tests' under memcheck"
cat >"$work/tests.R" <<EOF
.libPaths(c("$lib", .libPaths()))
suppressMessages(library(testthat))
suppressMessages(library(Quenmire, lib.loc = "$lib"))
res <- as.data.frame(test_dir("tests/testthat", filter = "$tests", reporter = "summary",
                              stop_on_failure = FALSE, load_package = "none"))
failed <- sum(res\$failed) + sum(res\$error)
cat(sprintf("testthat under memcheck: %d passed, %d failed\n",
            sum(res\$nb) - sum(res\$failed) - sum(res\$skipped), failed))
quit(status = if (failed > 0) 1 else 0)
EOF
(cd "$src" && R -d "$memcheck --track-origins=yes --log-file=$work/tests.memcheck" --vanilla --no-echo \
   -f "$work/tests.R" >"$work/tests.log" 2>&1) || status=1
grep -E "^testthat under memcheck" "$work/tests.log" || { tail -20 "$work/tests.log"; status=1; }

echo "Running $rounds rounds of the repeated calls under memcheck"
cat >"$work/repeat.R" <<EOF
suppressMessages(library(Quenmire, lib.loc = "$lib"))
source("tests/fuzz/fuzz.R")
calls <- repeated_calls()
for (round in seq_len($rounds)) for (f in calls) f()
cat(sprintf("repeated calls: %d rounds of %d calls\n", $rounds, length(calls)))
EOF
(cd "$src" && R -d "$memcheck --log-file=$work/repeat.memcheck" --vanilla --no-echo \
   -f "$work/repeat.R" >"$work/repeat.log" 2>&1) || status=1
grep -E "^repeated calls" "$work/repeat.log" || { tail -20 "$work/repeat.log"; status=1; }

# One memcheck log per process: the R process of each step.
for log in "$work/tests.memcheck" "$work/repeat.memcheck"; do
  echo "== $(basename "$log")"
  grep -E "ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:" "$log" | sed 's/^==[0-9]*== *//'
  errors=$(grep -E "ERROR SUMMARY" "$log" | sed -E 's/.*ERROR SUMMARY: ([0-9]+) errors.*/\1/' | sort -n | tail -1)
  if [ "${errors:-1}" != 0 ]; then
    status=1
    grep -B2 -A25 -E "Invalid|uninitialised|Mismatched|overlap" "$log" | head -80 || true
  fi
  # Blocks definitely lost whose allocation stack passes through the package.
  ours=$(awk '/definitely lost in loss record/{block=$0; keep=0; next}
              block!="" && /quenmire::|Quenmire/{keep=1}
              block!="" && /^==[0-9]+== *$/{if (keep) print block; block=""}' "$log" | wc -l)
  echo "definitely lost blocks allocated through Quenmire: $ours"
  lost=$(grep -E "definitely lost:" "$log" | sed -E 's/.*definitely lost: ([0-9,]+) bytes.*/\1/' | tr -d , | tail -1)
  if [ "$ours" != 0 ] || [ "${lost:-0}" != 0 ]; then status=1; fi
done
if [ "$status" = 0 ]; then echo "valgrind: no finding"; else echo "valgrind: FAILED"; fi
# A scratch directory of its own is removed after a clean run.
if [ "$status" = 0 ] && [ "$keep" = 0 ]; then rm -rf "$work"; else echo "Logs in $work"; fi
exit $status
