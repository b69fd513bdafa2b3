#!/usr/bin/env bash
# Log records and settings files: writes a few records, creates the global and
# per-drive settings files, then shows what landed under $JEX_ROOT.
set -euo pipefail
: "${JEX_ROOT:?}" "${JEX_BUILD:?}"
mkdir -p "$JEX_ROOT/etc/qorv/jexudf"
printf 'Verify On Write=0\nLocal Cache Path=/tmp/jexcache\n' > "$JEX_ROOT/etc/qorv/jexudf/jexudf-utility.conf"
"$JEX_BUILD/bin/jexlog-demo"
for f in "$JEX_ROOT"/etc/qorv/jexudf/jexudf.conf "$JEX_ROOT"/etc/qorv/jexudf/jexudf_sg3.conf \
         "$JEX_ROOT"/var/log/qorv/jexudf/LogMsg-*.log; do
  echo "--- ${f#"$JEX_ROOT"}"
  cat "$f"
done
