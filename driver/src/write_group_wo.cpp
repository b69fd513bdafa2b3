// One write group of a write-once disc, shared by the automatic format, the
// stride format and the all-erase: image build, write authentication,
// optional range reservation, the writes, cache flush and, unless the drive
// verifies by itself, VERIFY; up to ten attempts.
#include <cerrno>
#include <cstdlib>

#include "drv_log.h"
#include "scsi_service_wo.h"
#include "storage_scsi.h"

using namespace jex::driver;

namespace {

// Result of a failed image build; ends the run.
constexpr int kBuildFailed = 22;

}  // namespace

bool scsi_service_wo::WriteBuffers::allocate(std::uint32_t data_len, const alloc_failure_texts& texts) {
  bp = static_cast<wqd_buf*>(std::calloc(1, sizeof(wqd_buf)));
  if (bp == nullptr) {
    DRV_ERR(texts.record, ENOMEM);
    return false;
  }
  data = static_cast<std::uint8_t*>(std::calloc(1, data_len));
  if (data == nullptr) {
    DRV_ERR(texts.data, ENOMEM);
    return false;
  }
  return true;
}

scsi_service_wo::Group scsi_service_wo::make_group(const GroupSpec& spec) {
  Group g;
  g.kind = spec.kind;
  g.lba = spec.lba;
  g.verify_lba = spec.lba;
  g.rq = spec.rq;
  g.write_fail = spec.write_fail;
  g.write_ok = spec.write_ok;
  g.flush_fail = spec.flush_fail;
  g.flush_ok = spec.flush_ok;
  g.verify_fail = spec.verify_fail;
  g.verify_ok = spec.verify_ok;
  return g;
}

// 0 when an attempt succeeded; the last error after ten failed attempts;
// kBuildFailed when the image cannot be built; the error of READ TRACK
// INFORMATION when a new address cannot be found. `retry_address` receives
// the address finally used.
int scsi_service_wo::run_group(const Group& g, wqd_buf* bp, std::uint32_t* steps, bool drive_verify, std::uint8_t* data,
                               std::uint32_t* retry_address) {
  auto log_ok = [&](const char* text) {
    if (text != nullptr) DRV_INFO(text, steps != nullptr ? *steps : 0);
  };
  std::uint32_t lba = g.lba;
  int last = 0;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (attempt > 0 && g.retry_by_track0) {
      std::uint32_t start = 0;
      const int res = track_info(m_storage_scsi, 0, nullptr, nullptr, &start);
      if (res != 0) {
        DRV_ERR("fail reportTrackInfo(readTrackInfo) \n");
        if (retry_address != nullptr) *retry_address = lba;
        return res;
      }
      lba = start;
      DRV_INFO("write retry metadata :0x%x \n", lba);
    }
    if (retry_address != nullptr) *retry_address = lba;
    g.rq->kind = g.kind;
    if (g.kind == 5) g.rq->metadata_entry_location = lba;
    if (!autoFormatSetUpWriteBuffer(g.rq, g.md_entry, nullptr, g.volset, g.next_uid, g.open)) {
      DRV_ERR("autoFormatSetUpWriteBuffer failed.\n");
      return kBuildFailed;
    }
    int res = m_storage_scsi->write_authentication_extension(true);
    if (res != 0) {
      DRV_ERR(g.auth_fail, res);
      last = res;
      continue;
    }
    if (g.reserve) {
      res = reserve_range(m_storage_scsi, lba, g.reserve_len);
      if (res != 0) {
        DRV_ERR(g.reserve_fail, res);
        m_storage_scsi->synchronize_cache();
        last = res;
        continue;
      }
    }
    for (std::uint32_t i = 0; i < g.writes && res == 0; ++i)
      res = write_sectors(m_storage_scsi, bp, data, lba + i * g.blocks, g.blocks);
    if (res != 0) {
      DRV_ERR(g.write_fail, res);
      m_storage_scsi->synchronize_cache();
      last = res;
      continue;
    }
    if (g.counts_write) add_steps(steps, 1);
    log_ok(g.write_ok);
    res = m_storage_scsi->synchronize_cache();
    if (res != 0) {
      DRV_ERR(g.flush_fail, res);
      if (g.counts_write) add_steps(steps, -1);
      last = res;
      continue;
    }
    if (g.counts_write) add_steps(steps, 1);
    log_ok(g.flush_ok);
    if (drive_verify) {
      DRV_INFO("Verify skip for Drive Verify\n");
      return 0;
    }
    res = verify_sectors(m_storage_scsi, g.verify_at_lba ? lba : g.verify_lba, g.verify_len);
    if (res != 0) {
      DRV_ERR(g.verify_fail, res);
      // Take back what this attempt added: nothing for the fill of the last
      // track, whose write and flush do not count.
      if (g.counts_write) add_steps(steps, -2);
      last = res;
      continue;
    }
    add_steps(steps, 1);
    log_ok(g.verify_ok);
    return 0;
  }
  return last != 0 ? last : EIO;
}
