// READ(10) and WRITE(10) of block buffers and cluster writes, in whole
// clusters and in units of the drive's transfer size.
#include <fcntl.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "drv_bytes.h"
#include "drv_log.h"
#include "storage_scsi.h"

using namespace jex::driver;

namespace {

// Moves data between wqd_buf buffers and the disc with READ(10) and WRITE(10), counting in
// 2048-byte sectors and clusters of 32 sectors, or 65536 bytes. Reads are widened to cluster
// borders and trimmed through a bounce buffer, while writes start exactly at the given block. Both
// write paths renew the write authentication before each piece and share write10_piece, which maps
// drive errors and retries a protected write once. They stop at the first error, so earlier pieces
// may already be on the disc.
constexpr std::uint32_t kSector = 2048;
constexpr std::uint32_t kClusterSectors = 32;
constexpr std::uint32_t kCluster = kSector * kClusterSectors;

// Clears the low five bits, which works because a cluster is a power of two: 70 becomes 64, and 64
// stays 64.
std::uint64_t round_down32(std::uint64_t v) { return v & ~std::uint64_t{31}; }
// Adding 31 first carries a part cluster to the next border: 70 becomes 96, while 64 stays 64.
std::uint64_t round_up32(std::uint64_t v) { return (v + 31) & ~std::uint64_t{31}; }

}  // namespace

// Each call with true needs a later one with false on every path, early returns included, since no
// guard object releases the lock.
void storage_scsi::conf_mutex_lock(bool lock) {
  if (lock)
    m_conf_lock.lock();
  else
    m_conf_lock.unlock();
}

// Reads whole clusters around the wanted range and copies out the wanted part. With block 40, size
// 65536 and a unit of 1, it reads sectors 32 to 95 in two commands: the first gives 49152 bytes
// after skipping 16384, the second the remaining 16384.
int storage_scsi::wqd_read10(wqd_buf* bp) {
  if (bp == nullptr) {
    DRV_ERR("Invalid parameter. bp=0x%p\n", static_cast<void*>(bp));
    return EINVAL;
  }
  // At least 1, because a unit of 0 would give commands of no sectors and a loop that never
  // advances.
  const std::uint32_t unit = std::max<std::uint32_t>(state().read_block_units, 1);
  // Sized for a full unit, since any piece may need trimming. It is allocated before the device is
  // opened, so running out of memory sends nothing to the drive.
  std::unique_ptr<std::uint8_t[]> bounce(new (std::nothrow) std::uint8_t[std::size_t{unit} * kCluster]);
  if (!bounce) {
    DRV_ERR("cannot allocate read buffer\n");
    return ENOMEM;
  }
  if (scsi_open(O_RDWR | O_SYNC) < 0) {
    DRV_ERR("scsi_open failed.\n");
    return ENODEV;
  }
  const std::uint64_t blkno = static_cast<std::uint64_t>(bp->blkno);
  const std::uint64_t start = round_down32(blkno);
  std::uint64_t end = round_up32(blkno + bp->size / kSector);
  // Happens for an aligned block with less than one sector wanted: block 64 and size 512 give 64
  // for both ends. One cluster is added so that there is something to read.
  if (start == end) {
    end += kClusterSectors;
    DRV_DEBG("start/end LSN is same. move end LSN. startLSN=0x%llx endLSN=0x%llx.\n",
             static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
  }
  if (end < start) {
    DRV_ERR("invalid LSN startLSN=0x%llx endLSN=0x%llx.\n", static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(end));
    return 0;
  }
  int err = 0;
  std::uint32_t filled = 0;
  for (std::uint64_t lba = start; lba < end;) {
    // The last piece may be shorter than a unit: with a unit of 4, 160 sectors are read as 128 and
    // 32.
    const std::uint32_t sectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(unit * kClusterSectors, end - lba));
    const std::uint32_t bytes = sectors * kSector;
    const std::uint32_t remaining = bp->size - filled;
    // A piece that starts before the wanted block or is larger than the space left must go through
    // the bounce buffer; read directly, it would write past or misplace the caller's data.
    const bool partial = lba < blkno || bytes > remaining;
    std::uint8_t* target = partial ? bounce.get() : bp->data + filled;
    std::uint8_t cdb[12] = {0x28};
    put_be32(cdb + 2, static_cast<std::uint32_t>(lba));
    put_be16(cdb + 7, static_cast<std::uint16_t>(sectors));
    CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_FROM_DEV, target, bytes);
    if (r.err != 0 || r.rc != 0 || r.masked != 0) {
      DRV_ERR("SCSI_CMD(%02X):failed. err(%d) masked_status(%d)\n", 0x28, r.rc, r.masked);
      err = r.err;
      if (err != 0) break;
    }
    if (partial) {
      // Only the first piece can begin before the wanted block; later ones are copied from their
      // start.
      const std::uint32_t skip = lba < blkno ? static_cast<std::uint32_t>(blkno - lba) * kSector : 0;
      if (skip < bytes) {
        const std::uint32_t n = std::min(bytes - skip, remaining);
        std::memcpy(bp->data + filled, bounce.get() + skip, n);
        filled += n;
      }
    } else {
      filled += bytes;
    }
    lba += sectors;
  }
  touch_last_access();
  return err;
}

// Sends one WRITE(10) and turns the outcome into an error number. first_piece selects the sense
// mapping made for writes; later pieces and the retry use the general one. The LBA field has 32
// bits and the count 16, so the caller must keep both in range.
int storage_scsi::write10_piece(std::uint64_t lba, std::uint32_t sectors, const std::uint8_t* data,
                                std::uint8_t control, bool first_piece) {
  std::uint8_t cdb[12] = {0x2A};
  put_be32(cdb + 2, static_cast<std::uint32_t>(lba));
  put_be16(cdb + 7, static_cast<std::uint16_t>(sectors));
  cdb[9] = control;
  void* buf = const_cast<std::uint8_t*>(data);
  CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_TO_DEV, buf, sectors * kSector);
  if (r.opened && r.rc == 0 && r.masked == 0) return 0;
  if (!r.opened) return ENODEV;
  if (r.check_condition()) {
    const int err = first_piece ? get_err_from_sensekey_for_write(r.sense) : get_err_from_sensekey(r.sense);
    // EAGAIN is the only mapping that leads to a retry. Any other is returned at once, and a sense
    // that maps to 0 counts as written.
    if (err != EAGAIN) {
      if (err != 0)
        DRV_ERR("SCSI_CMD(%02X:WRITE_10):failed(%d) masked_status(%d)\n", 0x2A, err, r.masked);
      return err;
    }
    // Refused for protection: enable writing afresh and send it once more.
    DRV_WARN("SCSI_WRITE_10 Media Write Protect retry\n");
    // Called with true here, unlike the false used before each piece, because the drive has just
    // refused the write.
    const int auth = write_authentication_extension(true);
    if (auth != 0) {
      DRV_ERR("write_authentication_extension failed [%d]\n", auth);
      return auth;
    }
    CmdResult again = send_cmd(nullptr, cdb, SCSI_DIR_TO_DEV, buf, sectors * kSector);
    if (again.opened && again.rc == 0 && again.masked == 0) return 0;
    const int e2 = again.check_condition() ? get_err_from_sensekey(again.sense) : again.err;
    DRV_ERR("SCSI_CMD(%02X:WRITE_10):Write retry failed(%d) masked_status(%d)\n", 0x2A, e2, again.masked);
    return e2;
  }
  DRV_ERR("SCSI_CMD(%02X:WRITE_10):failed(%d) masked_status(%d)\n", 0x2A, r.rc, r.masked);
  // Keeps a failure without sense data from looking like success: if rc is 0, EIO is returned.
  return r.rc != 0 ? r.rc : EIO;
}

// Writes a buffer one cluster per command, whatever transfer size the drive has.
int storage_scsi::wqd_write10_for_buf(wqd_buf* bp, std::uint8_t control) {
  if (bp == nullptr) {
    DRV_ERR("Invalid parameter. bp=0x%p\n", static_cast<void*>(bp));
    return EINVAL;
  }
  // Only whole 64 KiB pieces go to the drive; a buffer with a part piece
  // would be written short while the caller is told it was written.
  if (bp->size == 0 || bp->size % kCluster != 0) {
    DRV_ERR("Invalid parameter. bp->size %d is not a multiple of 64KiB\n", bp->size);
    return EINVAL;
  }
  const std::uint32_t pieces = bp->size / kCluster;
  const std::uint64_t blkno = static_cast<std::uint64_t>(bp->blkno);
  int err = 0;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    const int auth = write_authentication_extension(false);
    if (auth != 0) {
      DRV_ERR("write_authentication_extension failed [%d]\n", auth);
      return auth;
    }
    // Block and buffer move in step: for i = 2 the piece goes to blkno + 64 and starts 131072
    // bytes into the data.
    err = write10_piece(blkno + kClusterSectors * i, kClusterSectors, bp->data + std::size_t{kCluster} * i, control,
                        i == 0);
    if (err != 0) {
      DRV_ERR("startlsn = %lx writelsn = %lx endlsn = %lx loop = %d/%d data start = %p data now = %p bp->blkno %lx "
              "bp->size %d \n",
              static_cast<unsigned long>(blkno), static_cast<unsigned long>(blkno + kClusterSectors * i),
              static_cast<unsigned long>(blkno + kClusterSectors * pieces), i, pieces, static_cast<void*>(bp->data),
              static_cast<void*>(bp->data + std::size_t{kCluster} * i), static_cast<unsigned long>(blkno), bp->size);
      break;
    }
  }
  scsi_cache_clear();
  touch_last_access();
  return err;
}

// Writes in pieces of up to the drive's write unit and, unlike the buffer version, accepts sizes
// that are not whole clusters. With size 0 nothing is sent and the result is 0.
int storage_scsi::wqd_write10_for_cluster(wqd_buf* bp, std::uint8_t control) {
  if (bp == nullptr) {
    DRV_ERR("Invalid parameter. bp=0x%p\n", static_cast<void*>(bp));
    return EINVAL;
  }
  if (scsi_open(O_RDWR | O_SYNC) < 0) {
    DRV_ERR("scsi_open failed.\n");
    return ENODEV;
  }
  // At least 1, as this value becomes a divisor below.
  const std::uint32_t unit = std::max<std::uint32_t>(state().write_block_units, 1);
  const std::uint64_t blkno = static_cast<std::uint64_t>(bp->blkno);
  const std::uint64_t start = round_down32(blkno);
  const std::uint64_t end = round_up32(blkno + bp->size / kSector);
  if (end < start) {
    DRV_ERR("Invalid param endlsn=%ix < startlsn=%lx \n", static_cast<unsigned>(end),
            static_cast<unsigned long>(start));
    return EINVAL;
  }
  const std::uint64_t unit_sectors = std::uint64_t{unit} * kClusterSectors;
  const std::uint64_t unit_bytes = std::uint64_t{unit} * kCluster;
  // The rounded range serves only the sanity check and the log. The loop runs on pieces, and each
  // address comes from blkno itself.
  const std::uint64_t expected = std::max<std::uint64_t>(1, (end - start + unit_sectors - 1) / unit_sectors);
  // Rounds up so that a short last piece is counted: a unit of 2 and 196608 bytes give 2 pieces,
  // of 64 and 32 sectors.
  const std::uint64_t pieces = (bp->size + unit_bytes - 1) / unit_bytes;
  if (expected != pieces)
    DRV_DEBG("loopmax=%ix bp->size/ONE_SECTOR_SIZE=%lx \n", static_cast<unsigned>(pieces),
             static_cast<unsigned long>(bp->size / kSector));
  if (blkno % kClusterSectors != 0)
    DRV_DEBG("startlsn=%ix bp->blkno=%lx \n", static_cast<unsigned>(start), static_cast<unsigned long>(blkno));
  int err = 0;
  std::uint64_t written = 0;
  for (std::uint64_t k = 0; k < pieces; ++k) {
    const std::uint64_t lba = blkno + k * unit_sectors;
    const std::uint64_t length = std::min<std::uint64_t>(unit_bytes, bp->size - written);
    const std::uint32_t sectors = static_cast<std::uint32_t>(length / kSector);
    if (sectors == 0) break;
    const int auth = write_authentication_extension(false);
    if (auth != 0) {
      DRV_ERR("write_authentication_extension failed [%d]\n", auth);
      // Leaves the loop instead of returning, so the cache clear and the access time below still
      // happen for pieces already written.
      err = auth;
      break;
    }
    err = write10_piece(lba, sectors, bp->data + written, control, k == 0);
    if (err != 0) {
      DRV_ERR("startlsn = %lx writelsn = %lx endlsn = %lx loop = %lx/%lx/%lx data start = %p data now = %p "
              "bp->blkno %lx bp->size %d \n",
              static_cast<unsigned long>(start), static_cast<unsigned long>(lba), static_cast<unsigned long>(end),
              static_cast<unsigned long>(k), static_cast<unsigned long>(pieces),
              static_cast<unsigned long>(expected), static_cast<void*>(bp->data),
              static_cast<void*>(bp->data + written), static_cast<unsigned long>(blkno), bp->size);
      break;
    }
    // Advanced only after a successful piece, so it is both the offset of the next data and the
    // base for the length still to go.
    written += length;
  }
  scsi_cache_clear();
  touch_last_access();
  return err;
}
