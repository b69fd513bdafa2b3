// All-erase of a write-once volume: a fresh, empty file system written over
// the old one (metadata content and entries at the track's next writable
// address, descriptor sequences and a closed integrity sequence at their
// fixed blocks). The volume keeps its creation time and unique-id counter.
#include <cstdlib>
#include <cstring>

#include "drv_bytes.h"
#include "drv_log.h"
#include "scsi_service_wo.h"
#include "storage_scsi.h"

using namespace jex::driver;

int scsi_service_wo::all_erase(const wqd_all_erase_info* info, bool drive_verify) {
  DRV_INFO("all_erase start\n");
  if (info == nullptr) {
    DRV_ERR("Invalid parameter. AllEraseInfo=0x%p\n", static_cast<const void*>(info));
    return 22;
  }
  storage_scsi* const s = m_storage_scsi;
  if (s == nullptr) {
    DRV_ERR("Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(s));
    return 22;
  }
  format_time now;
  if (!get_current_time(&now)) return -1;
  s->scsi_cache_clear();
  std::uint8_t medium_type = 0;
  int res = s->get_medium_type(&medium_type);
  if (res != 0) {
    DRV_ERR("get_medium_type failed. err(%d)\n", res);
    return res;
  }
  std::uint64_t count64 = 0;
  res = s->get_block_count(&count64);
  if (res != 0) {
    DRV_ERR("STEP#00-1 READ_CAPACITY failed. err(%d)\n", res);
    return res;
  }
  const std::uint32_t N = static_cast<std::uint32_t>(count64);
  DRV_INFO("lastsector:%d(0x%X)\n", N, N);
  const bool ad = is_ad_family(medium_type);
  const bool f2 = medium_type == 0xF2;

  if (m_tag_serial == 0xFFFF)
    read_init_count("scsi_service_wo::all_erase >>> STEP#00-2 READ_ATTRIBUTE(0007h) InitCount=0x%X\n",
                    "STEP#00-2 READ_ATTRIBUTE(0007h) failed. (%d)\n", kLogWarn);
  int check = 0;
  res = read_medium_serial(&check);
  if (res != 0 || check != 0) {
    if (res != 0) DRV_ERR("STEP#00-3 READ_ATTRIBUTE(0401h) failed. err(%d)\n", res);
    std::memset(m_medium_serial, 0, sizeof m_medium_serial);
    DRV_ERR("get MEDIUM SERIAL NUMBER err\n");
    return 84;
  }
  std::uint8_t vuvi[WQD_CM_VUVI_LENGTH];
  res = read_vuvi(vuvi);
  if (res != 0) {
    DRV_ERR("STEP#XX READ_ATTRIBUTE(1500h). err = %d\n", res);
    return res;
  }
  const std::uint32_t volset = get_be32(vuvi + 52);
  const std::uint32_t next_uid = get_be32(vuvi + 60) + 1;

  const std::uint32_t data_len = f2 ? 524288 : kUnitBytes;
  wqd_buf* bp = static_cast<wqd_buf*>(std::calloc(1, sizeof(wqd_buf)));
  if (bp == nullptr) {
    DRV_ERR("write buffer alloc failed. err(%d)\n", 12);
    return 12;
  }
  std::uint8_t* data = static_cast<std::uint8_t*>(std::calloc(1, data_len));
  if (data == nullptr) {
    DRV_ERR("write data buffer alloc failed. err(%d)\n", 12);
    std::free(bp);
    return 12;
  }
  format_buffer_request rq;
  rq.buffer = data;
  rq.length = data_len;
  fill_request_time(&rq, now);
  rq.block_count = N;

  struct Step {
    std::uint32_t kind;
    bool metadata;  // at the next writable address, retried at the track's current start
    const char *write_fail, *write_ok, *flush_fail, *flush_ok, *verify_fail, *verify_ok;
  };
  // Each erase step: 0, or the error that ends the erase.
  auto run = [&](const Step& st, std::uint32_t* lba, std::uint32_t blocks, std::uint32_t md_entry,
                 std::uint32_t uid, bool open) -> int {
    int last = 0;
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
      if (attempt > 0 && st.metadata) {
        std::uint32_t start = 0;
        const int r = track_info(s, 0, nullptr, nullptr, &start);
        if (r != 0) {
          DRV_ERR("fail reportTrackInfo(readTrackInfo) \n");
          return r;
        }
        *lba = start;
        DRV_INFO("write retry metadata :0x%x \n", *lba);
      }
      rq.kind = st.kind;
      if (st.kind == 5) rq.metadata_entry_location = *lba;
      if (!autoFormatSetUpWriteBuffer(&rq, md_entry, nullptr, volset, uid, open)) {
        DRV_ERR("autoFormatSetUpWriteBuffer failed.\n");
        return 22;
      }
      int r = s->write_authentication_extension(true);
      if (r != 0) {
        DRV_ERR("write_authentication_extension failed. err=%d\n", r);
        last = r;
        continue;
      }
      const bool reserve = st.metadata ? ad : f2;
      if (reserve) {
        r = reserve_range(s, *lba, blocks);
        if (r != 0) {
          DRV_ERR("reserve_write_range failed. err=%d\n", r);
          s->synchronize_cache();
          last = r;
          continue;
        }
      }
      r = write_sectors(s, bp, data, *lba, blocks);
      if (r != 0) {
        DRV_ERR(st.write_fail, r);
        s->synchronize_cache();
        last = r;
        continue;
      }
      DRV_INFO(st.write_ok);
      r = s->synchronize_cache();
      if (r != 0) {
        DRV_ERR(st.flush_fail, r);
        last = r;
        continue;
      }
      DRV_INFO(st.flush_ok);
      if (drive_verify) {
        DRV_INFO("Verify skip for Drive Verify\n");
        return 0;
      }
      r = verify_sectors(s, *lba, blocks);
      if (r != 0) {
        DRV_ERR(st.verify_fail, r);
        last = r;
        continue;
      }
      DRV_INFO(st.verify_ok);
      return 0;
    }
    // Ten failed attempts end the erase: what follows would point at
    // structures that were never written.
    return last != 0 ? last : 5;
  };

  int result = 0;
  do {
    std::uint32_t n1 = 0, n2 = 0;
    result = track_info(s, 1, &n1, nullptr, nullptr);
    if (result != 0) {
      DRV_ERR("STEP#01 READ_TRACK_INFORMATION failed. err(%d)\n", result);
      break;
    }
    DRV_INFO("STEP#01 metadatalsn[%d]\n", n1);
    const Step content{4, true, "STEP#02 WRITE_10 failed. err(%d)\n", "STEP#02\n",
                       "STEP#03 SYNCHRONIZE_CACHE failed. err(%d)\n", "STEP#03\n",
                       "STEP#04 VERIFY_RANGE failed. err(%d)\n", "STEP#04\n"};
    if ((result = run(content, &n1, 32, 0, 0, true)) != 0) break;

    result = track_info(s, 1, &n2, nullptr, nullptr);
    if (result != 0) {
      DRV_ERR("STEP#05 READ_TRACK_INFORMATION failed. err(%d)\n", result);
      break;
    }
    DRV_INFO("STEP#05\n");
    rq.metadata_data_location = n1;
    const Step entries{5, true, "STEP#06 WRITE_10 failed. err(%d)\n", "STEP#06\n",
                       "STEP#07 SYNCHRONIZE_CACHE failed. err(%d)\n", "STEP#07\n",
                       "STEP#08 VERIFY_RANGE failed. err(%d)\n", "STEP#08\n"};
    if ((result = run(entries, &n2, 32, 0, 0, true)) != 0) break;

    const Step vds{6, false, "STEP#09 WRITE_10 failed. err(%d)\n", "STEP#09\n",
                   "STEP#10 SYNCHRONIZE_CACHE failed. err(%d)\n", "STEP#10\n",
                   "STEP#11 VERIFY_RANGE failed. err(%d)\n", "STEP#11\n"};
    std::uint32_t vds_lba = f2 ? 384 : 288;
    if ((result = run(vds, &vds_lba, f2 ? 256 : 32, n2, 0, true)) != 0) break;

    const Step lvis{7, false, "STEP#12 WRITE_10 failed. err(%d)\n", "STEP#12\n",
                    "STEP#13 SYNCHRONIZE_CACHE failed. err(%d)\n", "STEP#13\n",
                    "STEP#14 VERIFY_RANGE failed. err(%d)\n", "STEP#14\n"};
    std::uint32_t lvid_lba = f2 ? 640 : 320;
    result = run(lvis, &lvid_lba, f2 ? 128 : 32, 0, next_uid, false);
  } while (false);

  s->scsi_cache_clear();
  s->write_authentication_clear();
  std::free(data);
  std::free(bp);
  mem_alloc_free(&m_scratch, 0);
  DRV_INFO("Result=%d", result);
  return result;
}
