# The main job: a cartridge mounted with mount.jexudf, a folder of files of
# mixed sizes copied in with cp -a, unmounted, mounted again and compared
# byte for byte; the listing, one parity stream, the operation-log records
# of one file, and the disc image read by udfinfo.
set -euo pipefail
bin="$JEX_BUILD/bin"
if [ "$(id -u)" -ne 0 ] || [ ! -w /dev/fuse ]; then
  echo "-- skipped: mounting through FUSE needs root and /dev/fuse"
  exit 0
fi
dir="$JEX_ROOT/var/lib/vdrive-mount"
block="sdc"
mnt="$JEX_ROOT/mnt/demo"
src="$JEX_ROOT/src/photos"
mkdir -p "$mnt"
"$bin/jex-vdrive" create --dir "$dir" --product QRS-K740U --serial DEMO0002 --medium-type 0xE1
"$bin/jex-vdrive" start --dir "$dir" --sg 1 --block "$block" --block-node
cleanup() {
  if grep -qs " $mnt " /proc/mounts; then unmount || umount -l "$mnt" || true; fi
  "$bin/jex-vdrive" stop --dir "$dir" >/dev/null 2>&1 || true
}
trap cleanup EXIT
# A file's release reaches the file system after close() returns.
unmount() {
  for _ in $(seq 1 60); do umount "$mnt" 2>/dev/null && return 0; sleep 0.5; done
  umount "$mnt"
}

echo "-- a folder of mixed sizes"
mkdir -p "$src/2026/raw" "$src/notes" "$src/empty-folder"
: > "$src/notes/empty.txt"
printf 'x' > "$src/notes/one-byte.txt"
echo "archive of $(date -u +%F)" > "$src/notes/readme.txt"
head -c 65535 /dev/urandom > "$src/2026/under-a-unit.bin"
head -c 65537 /dev/urandom > "$src/2026/over-a-unit.bin"
head -c 1000000 /dev/urandom > "$src/2026/one-mb.jpg"
head -c 3145728 /dev/urandom > "$src/2026/raw/three-mib.raw"
head -c 25165824 /dev/urandom > "$src/2026/raw/twenty-four-mib.raw"
touch -d '2024-02-29 12:34:56' "$src/notes/readme.txt"
(cd "$src" && find . -type f -printf '   %10s %p\n' | sort -k2)

echo "-- mount.jexudf $JEX_ROOT/dev/$block $mnt"
"$bin/mount.jexudf" "$JEX_ROOT/dev/$block" "$mnt"
grep " $mnt " /proc/mounts | sed 's/^/   /'
echo "-- cp -a"
cp -a "$src" "$mnt/"
unmount
echo "-- mounted again; diff -r against the source"
"$bin/mount.jexudf" "$JEX_ROOT/dev/$block" "$mnt"
diff -r "$src" "$mnt/photos" && echo "   identical"
echo "-- ls -lR"
ls -lR --time-style=long-iso "$mnt" | sed 's/^/   /'
stream="$mnt/photos/notes/one-byte.txt#*ECC_Parity_V100_N=2064_K=2048"
echo "-- parity stream of one-byte.txt: $(stat -c %s "$stream") bytes, first bytes:"
od -A d -t x1 "$stream" | head -2 | sed 's/^/   /'
unmount

log=$(ls -t "$JEX_ROOT"/var/log/qorv/jexudf/*.log 2>/dev/null | head -1 || true)
if [ -n "$log" ]; then
  echo "-- operation-log records of one file ($(basename "$log"))"
  # The close record names the handle the open record gave.
  awk '/the file started\. File: one-mb\.jpg / { print; match($0, /Handle: 0x[0-9A-Fa-f]+/); h = substr($0, RSTART, RLENGTH); next }
       h != "" && index($0, "Closing the file finished. " h " ") { print; exit }' "$log" | sed 's/^.*\] //; s/^/   /'
fi

img="$JEX_ROOT/slot0-mounted.img"
"$bin/jex-vdrive" export-slot --dir "$dir" 0 "$img"
echo "-- udfinfo of the disc image"
udfinfo "$img" | grep -E '^(label|numdirs|numfiles|udfrev)=' | sed 's/^/   /'
