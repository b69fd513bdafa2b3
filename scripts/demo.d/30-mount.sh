# A cartridge mounted with mount.jexudf: folders made and listed, unmounted,
# mounted again and listed again; the disc image read by udfinfo.
set -euo pipefail
bin="$JEX_BUILD/bin"
if [ "$(id -u)" -ne 0 ] || [ ! -w /dev/fuse ]; then
  echo "-- skipped: mounting through FUSE needs root and /dev/fuse"
  exit 0
fi
dir="$JEX_ROOT/var/lib/vdrive-mount"
block="sdc"
mnt="$JEX_ROOT/mnt/demo"
mkdir -p "$mnt"
"$bin/jex-vdrive" create --dir "$dir" --product QRS-K740U --serial DEMO0002 --medium-type 0xE1
"$bin/jex-vdrive" start --dir "$dir" --sg 1 --block "$block" --block-node
cleanup() {
  if grep -qs " $mnt " /proc/mounts; then umount "$mnt" || umount -l "$mnt" || true; fi
  "$bin/jex-vdrive" stop --dir "$dir" >/dev/null 2>&1 || true
}
trap cleanup EXIT

echo "-- mount.jexudf $JEX_ROOT/dev/$block $mnt"
"$bin/mount.jexudf" "$JEX_ROOT/dev/$block" "$mnt"
grep " $mnt " /proc/mounts | sed 's/^/   /'
mkdir "$mnt/projects" "$mnt/projects/2026" "$mnt/scans"
echo "-- after mkdir"
ls -la "$mnt" | sed 's/^/   /'
umount "$mnt"
echo "-- mounted again"
"$bin/mount.jexudf" "$JEX_ROOT/dev/$block" "$mnt"
ls -la "$mnt" "$mnt/projects" | sed 's/^/   /'
umount "$mnt"

img="$JEX_ROOT/slot0-mounted.img"
"$bin/jex-vdrive" export-slot --dir "$dir" 0 "$img"
echo "-- udfinfo of the disc image"
udfinfo "$img" | grep -E '^(label|numdirs|numfiles|udfrev)=' | sed 's/^/   /'
