#!/usr/bin/env bash
# Runs the test suite against Quenmire built with AddressSanitizer and
# UndefinedBehaviorSanitizer. From the repository root:
#   bash tools/sanitize.sh [--calls=N] [--tests=REGEX] [--skip-core]
# Steps:
#  1. copies the checkout (tracked and untracked, not ignored, files) to a
#     scratch directory, so that no object file of the work tree is reused;
#  2. builds it with -fsanitize=address,undefined,float-cast-overflow and
#     dlib's own assertions on, through a Makevars file of its own
#     (R_MAKEVARS_USER; ~/.R is not read), into a library of its own;
#  3. runs the testthat suite (or its files matching REGEX) in an R whose
#     process has the ASan runtime preloaded (Debian's R is not built with
#     it), the C++ tests of the core built with the same flags, and the
#     malformed-input campaign (N calls, default 2000) with the same runtime
#     in every child process;
#  4. reads the sanitizer output. Any report, failed test or crash fails.
# Settings: ASAN_OPTIONS=detect_leaks=0, since R does not free its own
# memory at exit and LeakSanitizer would report all of it (leaks are
# checked with valgrind, tools/valgrind.sh); halt_on_error stays on and
# -fno-sanitize-recover makes every UBSan report fatal too, so that a
# finding also fails the test that caused it. ASan writes its reports to
# log files (log_path), as tests run R in child processes; UBSan writes to
# standard error, which is kept in the step logs and searched.
# Scratch directory: $QUENMIRE_SANITIZE_DIR (kept), or a new one under /tmp (removed
# after a clean run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
calls=2000
tests=""
core=1
for arg in "$@"; do
  case "$arg" in
    --calls=*) calls=${arg#--calls=} ;;
    --tests=*) tests=${arg#--tests=} ;;
    --skip-core) core=0 ;;
    *) echo "unknown option $arg" >&2; exit 2 ;;
  esac
done

work=${QUENMIRE_SANITIZE_DIR:-}
keep=1
if [ -z "$work" ]; then work=$(mktemp -d /tmp/quenmire-sanitize.XXXXXX); keep=0; fi
mkdir -p "$work"
src="$work/src-copy"
lib="$work/lib"
logs="$work/logs"
rm -rf "$src" "$lib" "$logs" "$work/fuzz"
mkdir -p "$src" "$lib" "$logs"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -co --exclude-standard -z | tar -c --null -T - -f - | tar -x -C "$src" -f -
else
  tar -c --exclude=.git --exclude='*.o' --exclude='*.so' -f - . | tar -x -C "$src" -f -
fi

asan=$(gcc -print-file-name=libasan.so)
sanitize="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer"
# ENABLE_ASSERTS turns on dlib's internal checks (index bounds of its
# vectors, preconditions of its line search) as well.
cat >"$work/Makevars" <<EOF
CXX17 = g++ $sanitize
CXX17FLAGS = -g -O1 -DENABLE_ASSERTS
CXXFLAGS = -g -O1 -DENABLE_ASSERTS
EOF

echo "Building Quenmire with $sanitize into $lib"
# The installed library cannot be loaded without the ASan runtime preloaded,
# so R CMD INSTALL's own load test is skipped; the tests below load it.
R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS=-j8 \
  R CMD INSTALL --no-test-load --preclean --library="$lib" "$src" >"$work/install.log" 2>&1 ||
  { tail -30 "$work/install.log"; exit 1; }
# grep reads the whole list: with -q it could stop at the first match and
# ldd, writing on, would die of SIGPIPE and fail the pipeline (pipefail).
ldd "$lib/Quenmire/libs/Quenmire.so" | grep libasan >/dev/null ||
  { echo "the build is not linked with the ASan runtime" >&2; exit 1; }

export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
status=0

echo "Running the testthat suite with the ASan runtime preloaded"
(cd "$src" && LD_PRELOAD="$asan" R_LIBS="$lib:${R_LIBS:-}" Rscript --vanilla - "$lib" "$tests" <<'EOF'
lib <- commandArgs(trailingOnly = TRUE)[1]
filter <- commandArgs(trailingOnly = TRUE)[2]
if (is.na(filter) || !nzchar(filter)) filter <- NULL
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep), NOT_CRAN = "true")
suppressMessages(library(testthat))
suppressMessages(library(Quenmire, lib.loc = lib))
res <- as.data.frame(test_dir("tests/testthat", filter = filter, reporter = "summary",
                              stop_on_failure = FALSE, load_package = "none"))
failed <- sum(res$failed) + sum(res$error)
cat(sprintf("testthat: %d passed, %d failed\n", sum(res$nb) - sum(res$failed) - sum(res$skipped), failed))
quit(status = if (failed > 0) 1 else 0)
EOF
) >"$work/testthat.log" 2>&1 || status=1
grep -E "^testthat: " "$work/testthat.log" || { tail -30 "$work/testthat.log"; status=1; }

if [ "$core" = 1 ]; then
  echo "Building and running the C++ tests of the core with the same flags"
  # tools/core-tests.R calls $CXX as one program name, so the flags go in a wrapper.
  printf '#!/bin/sh\nexec g++ %s -g "$@"\n' "$sanitize" >"$work/g++-sanitize"
  chmod +x "$work/g++-sanitize"
  (cd "$src" && CXX="$work/g++-sanitize" Rscript --vanilla -e '
    core <- source("tools/core-tests.R")$value
    cat(sprintf("C++ core: %d passed, %d failed\n", core$passed, core$failed))
    quit(status = if (core$failed > 0) 1 else 0)') >"$work/core.log" 2>&1 || status=1
  grep -E "^C\+\+ core: " "$work/core.log" || { tail -30 "$work/core.log"; status=1; }
fi

if [ "$calls" -gt 0 ]; then
  echo "Running the malformed-input campaign ($calls calls) with the ASan runtime in every process"
  (cd "$src" && LD_PRELOAD="$asan" Rscript --vanilla tests/fuzz/run.R --lib="$lib" --calls="$calls" \
     --out="$work/fuzz" >"$work/fuzz.log" 2>&1) || status=1
  sed -n '/^Calls:/,$p' "$work/fuzz.log" | head -20
fi

# ASan writes its reports to $logs; UBSan, loaded beside the preloaded
# ASan runtime, writes to standard error, which the logs above hold.
reports=$(ls "$logs" 2>/dev/null | wc -l)
echo "AddressSanitizer reports: $reports file(s) in $logs"
if [ "$reports" -gt 0 ]; then
  status=1
  for f in "$logs"/*; do echo "== $f"; head -40 "$f"; done
fi
ub=$(cat "$work"/*.log "$work"/fuzz/batch-*/stderr 2>/dev/null | grep -c -E "runtime error:|ERROR: AddressSanitizer" || true)
echo "UndefinedBehaviorSanitizer and ASan lines in the outputs: $ub"
if [ "$ub" -gt 0 ]; then
  status=1
  cat "$work"/*.log "$work"/fuzz/batch-*/stderr 2>/dev/null | grep -A12 -E "runtime error:|ERROR: AddressSanitizer" | head -60
fi
if [ "$status" = 0 ]; then echo "Sanitizers: no finding"; else echo "Sanitizers: FAILED"; fi
# A scratch directory of its own is removed after a clean run.
if [ "$status" = 0 ] && [ "$keep" = 0 ]; then rm -rf "$work"; else echo "Logs in $work"; fi
exit $status
