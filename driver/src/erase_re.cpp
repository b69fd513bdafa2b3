// Erases of a rewritable disc: a new, empty file system at the volume's next
// writable address with fresh descriptor sequences (all-erase), and the
// zeroing of the three descriptor areas that make a disc recognisable.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "drv_bytes.h"
#include "drv_log.h"
#include "scsi_service_re.h"
#include "storage_scsi.h"

using namespace jex::driver;

// Writes five blocks in a fixed order: two at the next writable address, whose locations later
// blocks need, then three at fixed places on the disc. The first failure ends the run, and once
// both pointer checks have passed each exit goes through end_run.
int scsi_service_re::all_erase(const wqd_all_erase_info* info, std::uint32_t nwa, bool drive_verify) {
  DRV_INFO("NWA=0x%08X", nwa);
  if (info == nullptr) {
    DRV_ERR("Invalid parameter. AllEraseInfo=0x%p\n", static_cast<const void*>(info));
    return EINVAL;
  }
  storage_scsi* const s = m_storage_scsi;
  if (s == nullptr) {
    DRV_ERR("Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(s));
    return EINVAL;
  }
  format_time now;
  if (!get_current_time(&now)) return end_run(-1);
  // Results cached before this run are dropped first, so the queries below do not rest on them.
  s->scsi_cache_clear();
  std::uint8_t medium_type = 0;
  // Acts as a check: a failure ends the run before anything is written.
  int res = s->get_medium_type(&medium_type);
  if (res != 0) {
    DRV_ERR("get_medium_type failed. Result(%d)\n", res);
    return end_run(res);
  }
  std::uint8_t cap[12] = {};
  res = s->read_format_capacity(cap);
  if (res != 0) {
    DRV_ERR("failed READ FORMAT CAPACITY. Result = %d\n", res);
    return end_run(res);
  }
  // The block count follows the 4-byte list header. Blocks are numbered from 0, so the last
  // address is N - 1.
  const std::uint32_t N = get_be32(cap + 4);

  // The count is read only while m_tag_serial holds 0xFFFF, and the run goes on whatever the
  // outcome.
  if (m_tag_serial == 0xFFFF)
    read_init_count("STEP#XX READ_ATTRIBUTE(0007h) InitCount=0x%X\n", "STEP#XX READ_ATTRIBUTE(0007h) failed. err(%d)\n",
                    kLogErr);
  int check = 0;
  res = read_medium_serial(&check);
  // The read can fail in two ways, by its result or by check. Both clear the stored serial and
  // return 84 instead of the command's own error.
  if (res != 0 || check != 0) {
    if (res != 0) DRV_ERR("STEP#XX:READ_ATTRIBUTE::0401h failed. err(%d)\n", res);
    std::memset(m_medium_serial, 0, sizeof m_medium_serial);
    DRV_ERR("get MEDIUM SERIAL NUMBER err\n");
    return end_run(84);
  }
  std::uint8_t vuvi[WQD_CM_VUVI_LENGTH];
  res = read_vuvi(vuvi);
  if (res != 0) {
    DRV_ERR("STEP#XX READ_ATTRIBUTE(1500h). err = %d\n", res);
    return end_run(res);
  }
  const std::uint32_t volset = get_be32(vuvi + 52);
  // One above the stored value, so 41 on the medium gives 42 for the blocks written below.
  const std::uint32_t next_uid = get_be32(vuvi + 60) + 1;
  m_nwa = nwa;
  DRV_INFO("NWA=0x%x, Result=%d", m_nwa, 0);

  m_data = static_cast<std::uint8_t*>(std::calloc(1, kUnitBytes));
  if (m_data == nullptr) {
    DRV_ERR("write data buffer alloc failed. err(%d)\n", ENOMEM);
    return end_run(12);
  }
  format_buffer_request rq = image_request(m_data, kUnitBytes, now, N - 1);

  rq.kind = 0;
  res = write_block(&rq, &m_nwa, true, !drive_verify, 0, nullptr, volset, next_uid, false, nullptr,
                    "STEP#08 WRITE_10(Metadata Extent) failed. (%d)\n", "STEP#09 SYNCHRONIZE_CACHE failed. err(%d)\n",
                    "STEP#10 VERIFY_RANGE failed. err(%d)\n", "STEP#06 WRITE_10(Metadata Extent) success. (%d)\n");
  if (res != 0) return end_run(res);
  // write_block gets m_nwa by pointer, so M is taken after the call and before the step to the
  // next unit; it then holds the address the call left.
  const std::uint32_t M = m_nwa;
  m_nwa += kUnitSectors;

  rq.kind = 1;
  // This block records where the previous one went, which is why the metadata extent has to be
  // written first.
  rq.metadata_data_location = M;
  res = write_block(&rq, &m_nwa, true, !drive_verify, 0, nullptr, volset, next_uid, false, nullptr,
                    "STEP#11 WRITE_10(Metadata FE/Metadata Mirror FE) failed. err(%d)\n",
                    "STEP#12 SYNCHRONIZE_CACHE failed. err(%d)\n", "STEP#13 VERIFY_RANGE failed. err(%d)\n",
                    "STEP#11 WRITE_10(Metadata FE/Metadata Mirror FE) success. err(%d)\n");
  if (res != 0) return end_run(res);
  const std::uint32_t F = m_nwa;
  m_nwa += kUnitSectors;

  struct Tail {
    std::uint32_t kind, sector;
    const char *write_fail, *flush_fail, *ok;
  };
  // Sector 256 comes last, so a run that fails earlier has not yet replaced the anchor there. N -
  // 32 starts the last 32 sectors: with N = 1000 that is 968.
  const Tail tail[3] = {
      {2, 320, "STEP#14 WRITE_10(LVIS) failed. (%d)\n", "STEP#15 SYNCHRONIZE_CACHE failed. err(%d)\n",
       "STEP#14 WRITE_10(LVIS) success. (%d)\n"},
      {3, N - 32, "STEP#18.WRITE10(RVDS/AVDP2) failed. (%d)\n", "STEP#19.SYNCHRONIZE_CACHE failed. err(%d)\n",
       "STEP#18 WRITE_10(RVDS/AVDP2) success. (%d)\n"},
      {4, 256, "STEP#20.WRITE10(AVDP1/MVDS) failed. (%d)\n", "STEP#21.SYNCHRONIZE_CACHE failed. err(%d)\n",
       "STEP#20 WRITE_10(AVDP1/MVDS) success. (%d)\n"},
  };
  for (const Tail& t : tail) {
    rq.kind = t.kind;
    // A copy, because write_block wants a modifiable address and the table is const.
    std::uint32_t sector = t.sector;
    res = write_block(&rq, &sector, false, false, F, nullptr, volset, next_uid, false, nullptr, t.write_fail,
                      t.flush_fail, nullptr, t.ok);
    if (res != 0) return end_run(res);
  }
  return end_run(0);
}

// Zeroes one unit at sector 0, one at 256 and one at the end of the disc, in that order. An area
// that uses up its attempts ends the erase, and the areas after it are left alone.
int scsi_service_re::EraseDescriptorData() {
  DRV_INFO("EraseDescriptorData start\n");
  storage_scsi* const s = m_storage_scsi;
  if (s == nullptr) {
    DRV_ERR("Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(s));
    return EINVAL;
  }
  std::uint8_t medium_type = 0;
  int res = s->get_medium_type(&medium_type);
  if (res != 0) {
    DRV_ERR("get_medium_type failed. Result(%d)\n", res);
    return res;
  }
  std::uint8_t* zero = static_cast<std::uint8_t*>(std::calloc(1, kUnitBytes));
  if (zero == nullptr) {
    DRV_ERR("write data buffer alloc failed. err(%d)\n", ENOMEM);
    return ENOMEM;
  }
  // Frees the buffer, so each return after the allocation has to go through here.
  auto stop = [&](int r) {
    std::free(zero);
    DRV_INFO("Result=%d\n", r);
    return r;
  };
  wqd_buf bp{};
  int result = 0;
  for (int area = 0; area < 3 && result == 0; ++area) {
    int last = 0;
    bool done = false;
    // Only a failed write or flush is retried; a failed capacity read or write authentication ends
    // the whole erase at once.
    for (int attempt = 0; attempt < kWriteAttempts && !done; ++attempt) {
      std::uint32_t lba = area == 0 ? 0 : 256;
      if (area == 2) {
        std::uint64_t count = 0;
        res = s->get_block_count(&count);
        if (res != 0) {
          DRV_ERR("fail readCapacity \n");
          return stop(res);
        }
        // The last unit of the disc: with 1000 blocks and a unit of 32 sectors it starts at 968.
        lba = static_cast<std::uint32_t>(count) - kUnitSectors;
      }
      res = s->write_authentication_extension(true);
      if (res != 0) {
        DRV_ERR("write_authentication_extension failed. err=%d\n", res);
        return stop(res);
      }
      res = write_sectors(s, &bp, zero, lba, kUnitSectors);
      if (res != 0) {
        DRV_ERR("WRITE_10(LSN=0x%X). err(%d)\n", lba, res);
        // The outcome of this flush is ignored; last keeps the write's error for the caller.
        s->synchronize_cache();
        last = res;
        continue;
      }
      res = s->write_authentication_extension(true);
      if (res != 0) {
        DRV_ERR("write_authentication_extension failed. err=%d\n", res);
        return stop(res);
      }
      // An area counts as done only once the flush succeeds; if it fails, the next attempt writes
      // the area again.
      res = s->synchronize_cache();
      if (res != 0) {
        DRV_ERR("SYNCHRONIZE_CACHE failed. err(%d)\n", res);
        last = res;
        continue;
      }
      done = true;
    }
    if (!done) {
      static const char* const fails[3] = {"fail LSN=0-0x20 Erase \n", "fail LSN=0x100-0x120 Erase \n",
                                           "fail LSN=N-1Fｈ-1RU0 Erase \n"};
      DRV_ERR(fails[area]);
      // Each failed attempt leaves a nonzero last, so EIO is returned only if no attempt ran.
      result = last != 0 ? last : EIO;
    }
  }
  return stop(result);
}
