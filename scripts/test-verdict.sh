#!/usr/bin/env bash
# make test: the unit, interop and black-box tests (make unit), then every fuzzer (make fuzz),
# both run whatever the first gave; then one closing line with what ran and passed, or what
# failed, and a non-zero status when anything did.
set -uo pipefail
make=${1:-make}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

$make --no-print-directory unit 2>&1 | tee "$logs/unit"
unit_status=$?
$make --no-print-directory fuzz 2>&1 | tee "$logs/fuzz"
fuzz_status=$?

# ctest's summary: "100% tests passed, 0 tests failed out of 95".
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/unit" | tail -n 1)
tests_total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
tests_failed=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
failed_names=$(sed -n '/^The following tests FAILED:/,/^[^[:space:]]/p' "$logs/unit" |
  sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+).*/\1/p' | paste -sd, - | sed 's/,/, /g')
skipped=$(sed -n '/^The following tests did not run:/,/^[^[:space:]]/p' "$logs/unit" | grep -cE '^[[:space:]]+[0-9]+ - ')
# run-fuzzers.sh: "== fuzz NAME for Ns" per fuzzer, "fuzz NAME FAILED; ..." per failure.
fuzzers=$(grep -c '^== fuzz ' "$logs/fuzz")
fuzz_failed_names=$(sed -nE 's/^fuzz ([^ ]+) FAILED.*/\1/p' "$logs/fuzz" | paste -sd, - | sed 's/,/, /g')
fuzzers_failed=$(grep -c '^fuzz .* FAILED' "$logs/fuzz")

echo
if [ -z "$summary" ]; then
  echo "make test: FAILED: the tests did not run to their summary (make unit exited $unit_status; see above)"
  exit 1
fi
extra=""
if [ "$skipped" -gt 0 ]; then extra=" ($skipped not run)"; fi
failed_extra=""
if [ "$skipped" -gt 0 ]; then failed_extra="; $skipped not run"; fi
if [ "$unit_status" -eq 0 ] && [ "$fuzz_status" -eq 0 ] && [ "$tests_failed" -eq 0 ] && [ "$fuzzers" -gt 0 ]; then
  echo "make test: $tests_total tests and $fuzzers fuzzers passed$extra"
  exit 0
fi
what=()
if [ "$tests_failed" -gt 0 ]; then what+=("$tests_failed of $tests_total tests failed ($failed_names)"); fi
if [ "$fuzzers_failed" -gt 0 ]; then what+=("$fuzzers_failed of $fuzzers fuzzers failed ($fuzz_failed_names)"); fi
if [ "$fuzz_status" -ne 0 ] && [ "$fuzzers_failed" -eq 0 ]; then what+=("make fuzz exited $fuzz_status before its fuzzers ran"); fi
if [ "$fuzz_status" -eq 0 ] && [ "$fuzzers" -eq 0 ]; then what+=("no fuzzer ran"); fi
if [ ${#what[@]} -eq 0 ]; then what+=("make unit exited $unit_status"); fi
joined=$(printf '%s; ' "${what[@]}")
echo "make test: FAILED: ${joined%; }$failed_extra"
exit 1
