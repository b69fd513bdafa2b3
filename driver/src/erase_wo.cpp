// All-erase of a write-once volume: a fresh, empty file system written over
// the old one (metadata content and entries at the track's next writable
// address, descriptor sequences and a closed integrity sequence at their
// fixed blocks). The volume keeps its creation time and unique-id counter.
#include <cerrno>
#include <cstring>

#include "drv_bytes.h"
#include "drv_log.h"
#include "scsi_service_wo.h"
#include "storage_scsi.h"

using namespace jex::driver;

// Gathers everything that can fail harmlessly first: time, medium type, capacity, serial and the
// old volume's attribute, so that an error there returns before anything is written. The write
// phase then runs four groups through run_group, in an order set by addresses: the entries need
// the block where the content landed, and the descriptor sequences need the block where the
// entries landed. The step lambda fills the common part of each group, and all groups share one
// request, one buffer pair and the same retry rule. Any failure in that phase skips the remaining
// groups but still reaches the cleanup at the end.
int scsi_service_wo::all_erase(const wqd_all_erase_info* info, bool drive_verify) {
  DRV_INFO("all_erase start\n");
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

  // 0xFFFF marks a tag serial not read yet. A failed read is only a warning here, because
  // read_init_count then falls back to serial 1 and the erase goes on.
  if (m_tag_serial == 0xFFFF)
    read_init_count("scsi_service_wo::all_erase >>> STEP#00-2 READ_ATTRIBUTE(0007h) InitCount=0x%X\n",
                    "STEP#00-2 READ_ATTRIBUTE(0007h) failed. (%d)\n", kLogWarn);
  int check = 0;
  res = read_medium_serial(&check);
  // Two separate failures meet here: the drive refused the read (res), or it answered with a
  // string that did not pass the check. Both end as EILSEQ, so the caller never sees the drive's
  // own code.
  if (res != 0 || check != 0) {
    if (res != 0) DRV_ERR("STEP#00-3 READ_ATTRIBUTE(0401h) failed. err(%d)\n", res);
    std::memset(m_medium_serial, 0, sizeof m_medium_serial);
    DRV_ERR("get MEDIUM SERIAL NUMBER err\n");
    return EILSEQ;
  }
  std::uint8_t vuvi[WQD_CM_VUVI_LENGTH];
  res = read_vuvi(vuvi);
  if (res != 0) {
    DRV_ERR("STEP#XX READ_ATTRIBUTE(1500h). err = %d\n", res);
    return res;
  }
  // Both values are carried over from the old volume, so they are fetched before the first write.
  // A stored id of 41 makes the new integrity sequence start at 42.
  const std::uint32_t volset = get_be32(vuvi + 52);
  const std::uint32_t next_uid = get_be32(vuvi + 60) + 1;

  // The buffer must hold the largest group: on 0xF2 that is the descriptor group of 256 blocks,
  // 256 * 2048 = 524288 bytes.
  const std::uint32_t data_len = f2 ? 524288 : kUnitBytes;
  WriteBuffers buffers;
  if (!buffers.allocate(data_len, kAllocFailedErr)) return ENOMEM;
  wqd_buf* const bp = buffers.bp;
  std::uint8_t* const data = buffers.data;
  format_buffer_request rq = image_request(data, data_len, now, N);

  // One erase step; a metadata step is written at the next writable address
  // and retried at the track's current start.
  auto step = [&](std::uint32_t kind, bool metadata, std::uint32_t lba, std::uint32_t blocks, const char* w,
                  const char* wok, const char* f, const char* fok, const char* v, const char* vok) {
    Group g = make_group({.kind = kind,
                          .lba = lba,
                          .rq = &rq,
                          .write_fail = w,
                          .write_ok = wok,
                          .flush_fail = f,
                          .flush_ok = fok,
                          .verify_fail = v,
                          .verify_ok = vok});
    g.blocks = g.reserve_len = g.verify_len = blocks;
    // Metadata steps reserve their range on the is_ad_family types, fixed-block steps only on
    // 0xF2.
    g.reserve = metadata ? ad : f2;
    g.verify_at_lba = true;
    g.retry_by_track0 = metadata;
    g.volset = volset;
    return g;
  };

  // Ten failed attempts of a step end the erase: what follows would point
  // at structures that were never written.
  int result = 0;
  // Runs once; the loop exists so that break can jump to the shared cleanup.
  do {
    std::uint32_t n1 = 0, n2 = 0;
    result = track_info(s, 1, &n1, nullptr, nullptr);
    if (result != 0) {
      DRV_ERR("STEP#01 READ_TRACK_INFORMATION failed. err(%d)\n", result);
      break;
    }
    DRV_INFO("STEP#01 metadatalsn[%d]\n", n1);
    const Group content = step(4, true, n1, 32, "STEP#02 WRITE_10 failed. err(%d)\n", "STEP#02\n",
                               "STEP#03 SYNCHRONIZE_CACHE failed. err(%d)\n", "STEP#03\n",
                               "STEP#04 VERIFY_RANGE failed. err(%d)\n", "STEP#04\n");
    // n1 goes in by address because a retry may write elsewhere; its value after the call is the
    // one recorded in the entries.
    if ((result = run_group(content, bp, nullptr, drive_verify, data, &n1)) != 0) break;

    result = track_info(s, 1, &n2, nullptr, nullptr);
    if (result != 0) {
      DRV_ERR("STEP#05 READ_TRACK_INFORMATION failed. err(%d)\n", result);
      break;
    }
    DRV_INFO("STEP#05\n");
    // Groups hold a pointer to rq, so this must be set before the entries group runs.
    rq.metadata_data_location = n1;
    const Group entries = step(5, true, n2, 32, "STEP#06 WRITE_10 failed. err(%d)\n", "STEP#06\n",
                               "STEP#07 SYNCHRONIZE_CACHE failed. err(%d)\n", "STEP#07\n",
                               "STEP#08 VERIFY_RANGE failed. err(%d)\n", "STEP#08\n");
    if ((result = run_group(entries, bp, nullptr, drive_verify, data, &n2)) != 0) break;

    // One write covers both descriptor sequences and ends where the integrity sequence begins: 384
    // + 256 = 640 on 0xF2, 288 + 32 = 320 otherwise.
    Group vds = step(6, false, f2 ? 384 : 288, f2 ? 256 : 32, "STEP#09 WRITE_10 failed. err(%d)\n", "STEP#09\n",
                     "STEP#10 SYNCHRONIZE_CACHE failed. err(%d)\n", "STEP#10\n",
                     "STEP#11 VERIFY_RANGE failed. err(%d)\n", "STEP#11\n");
    vds.md_entry = n2;
    if ((result = run_group(vds, bp, nullptr, drive_verify, data, nullptr)) != 0) break;

    Group lvis = step(7, false, f2 ? 640 : 320, f2 ? 128 : 32, "STEP#12 WRITE_10 failed. err(%d)\n", "STEP#12\n",
                      "STEP#13 SYNCHRONIZE_CACHE failed. err(%d)\n", "STEP#13\n",
                      "STEP#14 VERIFY_RANGE failed. err(%d)\n", "STEP#14\n");
    lvis.next_uid = next_uid;
    lvis.open = false;
    result = run_group(lvis, bp, nullptr, drive_verify, data, nullptr);
  } while (false);

  s->scsi_cache_clear();
  s->write_authentication_clear();
  mem_alloc_free(&m_scratch, 0);
  DRV_INFO("Result=%d", result);
  return result;
}
