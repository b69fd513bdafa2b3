#!/usr/bin/env bash
# A virtual drive with a blank write-once cartridge: the mount preparation
# formats its first disc, and the disc image is read back.
set -euo pipefail
bin="$JEX_BUILD/bin"
dir="$JEX_ROOT/var/lib/vdrive"
block="sdb"
if [ "$(id -u)" -eq 0 ]; then node="--block-node"; else node=""; fi

"$bin/jex-vdrive" create --dir "$dir" --product QRS-K850U --serial DEMO0001 --medium-type 0xE1
"$bin/jex-vdrive" start --dir "$dir" --sg 0 --block "$block" $node
trap '"$bin/jex-vdrive" stop --dir "$dir" >/dev/null 2>&1 || true' EXIT

echo "-- device tree under JEX_ROOT"
(cd "$JEX_ROOT" && find dev sys proc -maxdepth 6 | sort | sed 's/^/   /')

echo "-- mount preparation and first format"
"$bin/jex-premount" sg0 "/dev/$block"

echo "-- slot 0 after the format"
"$bin/jex-vdrive" inspect --dir "$dir" | grep -E '^(product|serial|loaded|slot 0 )'
img="$JEX_ROOT/slot0.img"
"$bin/jex-vdrive" export-slot --dir "$dir" 0 "$img"
sector() { dd if="$img" bs=2048 skip="$1" count=1 status=none; }
tag() { sector "$1" | od -An -tu2 -N2 | tr -d ' '; }
for s in 16 17 18; do
  printf '   sector %-4s %s\n' "$s" "$(sector "$s" | dd bs=1 skip=1 count=5 status=none)"
done
printf '   sector 256  descriptor tag %s (anchor)\n' "$(tag 256)"
printf '   sector 288  descriptor tag %s (primary volume descriptor) "%s"\n' "$(tag 288)" \
  "$(sector 288 | dd bs=1 skip=25 count=11 status=none)"
printf '   sector 320  descriptor tag %s (integrity descriptor)\n' "$(tag 320)"

echo "-- driver log"
tail -n 5 "$JEX_ROOT"/var/log/qorv/jexudf/LogMsg-*.log | cut -c1-160
