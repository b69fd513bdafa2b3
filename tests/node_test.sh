#!/usr/bin/env bash
# Runs node's test runner for ctest: the arguments are node and its own. node
# exits 0 when cases skipped; this exits 77 then (ctest's SKIP_RETURN_CODE),
# if none failed, so ctest reports the run as skipped, not passed. node dies
# with this script when ctest ends it at its time limit.
set -uo pipefail
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
setpriv --pdeathsig KILL -- "$@" > >(tee "$out") 2>&1
rc=$?
wait
if [ "$rc" -eq 0 ] && grep -Eq '^(ℹ skipped|# skip) [1-9]' "$out"; then
  exit 77
fi
exit "$rc"
