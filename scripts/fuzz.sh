#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz and runs each of them for a
# bounded time, as many at once as there are cores.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60, or FUZZ_SECONDS); TARGETs default to all.
# Each target starts from its committed corpus (fuzz/corpus/<target>, read
# only) and keeps what it finds in build/fuzz/corpus/<target>. A crash, a
# sanitizer report, a leak or a hang is saved as fuzz/crashes/<target>-*
# (turn it into a regression test by fixing the fault and copying the file
# into fuzz/corpus/<target>/), and the script exits non-zero.
#
# A target that stops because the machine lacked what a connection to its
# own server needs (local ports, buffers: exit status 75, the errno in its
# log) has found no fault and saved no reproducer; it runs once more after a
# minute (the time a TIME_WAIT port is held), and only a second such stop
# fails the run, named as the machine's shortage.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
all_targets=(operations wire_string code_versions local_channel soap_response soap_reader device_request emulator_roads host_range
  device_config http_response)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

./scripts/install-deps.sh

# Warnings are the ordinary build's business (-Werror with gcc there); clang
# has a few more of its own, which must not stop a fuzz run.
build=${KIVO_FUZZ_BUILD_DIR:-build/fuzz}
jobs=$(nproc)
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" \
  -DKIVOLIB_FUZZ=ON -DKIVOLIB_BUILD_TESTS=OFF -DKIVOLIB_BUILD_BENCH=OFF \
  -DKIVOLIB_SANITIZE=address,undefined,fuzzer-no-link -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}"

mkdir -p fuzz/crashes
logs="$build/logs"
mkdir -p "$logs"

# One target: its own working corpus first (new inputs go there), the
# committed corpus second.
run_one() {
  local t=$1
  local work="$build/corpus/$t"
  mkdir -p "$work"
  local dict=()
  [ -f "fuzz/dicts/$t.dict" ] && dict=(-dict="fuzz/dicts/$t.dict")
  local rc=0
  "$build/fuzz/fuzz_$t" "$work" "fuzz/corpus/$t" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="fuzz/crashes/$t-" >"$logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$logs/$t.rc"
}

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, ${jobs} at a time; logs in $logs"
running=0
for t in "${targets[@]}"; do
  rm -f "$logs/$t.rc"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait

# Exit status 75: the machine ran short, not the target (fuzz/support/loopback_connect.h).
short_of_machine=75
rc_of() { cat "$logs/$1.rc" 2>/dev/null || echo 1; }
again=()
for t in "${targets[@]}"; do
  [ "$(rc_of "$t")" = "$short_of_machine" ] && again+=("$t")
done
if [ ${#again[@]} -gt 0 ]; then
  for t in "${again[@]}"; do
    echo "fuzz: $t stopped on the machine's shortage: $(grep -m1 'the machine lacks' "$logs/$t.log" || true)"
    mv "$logs/$t.log" "$logs/$t.short.log"
  done
  echo "fuzz: running ${again[*]} again in 60 s"
  sleep 60
  for t in "${again[@]}"; do run_one "$t"; done
fi

status=0
failed=()
short=()
for t in "${targets[@]}"; do
  case "$(rc_of "$t")" in
    0) ;;
    "$short_of_machine") short+=("$t"); failed+=("$t"); status=1 ;;
    *) failed+=("$t"); status=1 ;;
  esac
done

# libFuzzer's closing figures: executions, speed, edges covered, corpus size.
printf '%-16s %12s %10s %8s %8s %s\n' target runs exec/s cov ft result
for t in "${targets[@]}"; do
  log="$logs/$t.log"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  result=ok
  for f in "${failed[@]}"; do [ "$f" = "$t" ] && result=FAILED; done
  for f in "${short[@]}"; do [ "$f" = "$t" ] && result=MACHINE-SHORT; done
  printf '%-16s %12s %10s %8s %8s %s\n' "$t" "${runs:--}" "${speed:--}" "${cov:--}" "${ft:--}" "$result"
done

if [ "$status" -ne 0 ]; then
  for t in "${failed[@]}"; do
    echo "---- $t: last lines of $logs/$t.log"
    tail -n 40 "$logs/$t.log"
  done
  faults=()
  for f in "${failed[@]}"; do
    [[ " ${short[*]} " == *" $f "* ]] || faults+=("$f")
  done
  [ ${#faults[@]} -eq 0 ] || echo "fuzz: ${faults[*]} found a fault; reproducers in fuzz/crashes/" >&2
  [ ${#short[@]} -eq 0 ] ||
    echo "fuzz: ${short[*]} stopped twice because the machine lacked what a connection needs (see the errno above); no fault, no reproducer" >&2
fi
exit "$status"
