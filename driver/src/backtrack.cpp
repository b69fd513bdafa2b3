// Backtrack of a rewritable cartridge to its rollback point or to its initial
// state: the discs written after the target are given up (descriptor areas
// zeroed) one after the other, and the target disc is rewritten to point at
// the rollback point, or erased for a new format.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "drv_bytes.h"
#include "drv_log.h"
#include "scsi_service_re.h"
#include "storage_scsi.h"

using namespace jex::driver;

namespace {

// The progress record fits one 64-bit word: two bytes and three 16-bit slot numbers make 8 bytes.
// Storing it as one value keeps a reader from seeing a new status next to an old slot number. A
// further field in the record would overrun `v`.
std::uint64_t pack_progress(const wqd_backtrack_progress& p) {
  std::uint64_t v = 0;
  std::memcpy(&v, &p, sizeof p);
  return v;
}

// Inverse of pack_progress. Both copy the bytes as they lie in memory, so the packed value has no
// meaning outside this process.
wqd_backtrack_progress unpack_progress(std::uint64_t v) {
  wqd_backtrack_progress p;
  std::memcpy(&p, &v, sizeof p);
  return p;
}

void log_progress(const char* head, const wqd_backtrack_progress& p) {
  DRV_LOG(kLogInfo, "%s", head);
  DRV_LOG(kLogInfo, "  status       = %d (0x%02X)", p.status, p.status);
  DRV_LOG(kLogInfo, "  Progress     = %d (0x%02X)", p.progress, p.progress);
  DRV_LOG(kLogInfo, "  CDiscSlotNum = %d (0x%04X)", p.current_slot, p.current_slot);
  DRV_LOG(kLogInfo, "  SDiscSlotNum = %d (0x%04X)", p.start_slot, p.start_slot);
  DRV_LOG(kLogInfo, "  EDiscSlotNum = %d (0x%04X)", p.target_slot, p.target_slot);
}

// Puts the slot number together from two bytes: the low three bits of ms[1] become bits 5 to 7,
// and the low five bits of ms[0] stay in place. With ms[0] = 0x03 and ms[1] = 0x21 the slot is 32
// + 3 = 35. The top three bits of ms[1] are the load state and are masked off.
std::uint16_t mech_slot(const std::uint8_t* ms) {
  return static_cast<std::uint16_t>(((ms[1] & 0x07) << 5) | (ms[0] & 0x1F));
}

}  // namespace

void scsi_service_re::backtrackSetPrgress(std::uint8_t status, std::uint8_t progress, std::uint16_t current,
                                          std::uint16_t start, std::uint16_t target) {
  const wqd_backtrack_progress p{status, progress, current, start, target};
  // Stored before the observer is called, so an observer that asks for the progress gets the
  // values it was just told. The observer runs inside this call, and the backtrack waits for it.
  m_progress.store(pack_progress(p));
  log_progress("Set BackTrackProgress:", p);
  if (m_progress_observer) m_progress_observer(p);
}

int scsi_service_re::getBackTrackInformation(wqd_backtrack_progress* out) {
  if (out == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(out));
    return EINVAL;
  }
  *out = unpack_progress(m_progress.load());
  log_progress("Get BackTrackProgress:", *out);
  return 0;
}

// Clears the progress, and fills in the current slot if the drive answers with load state 1. The
// cleared value is stored even without a device or after a failed query, so an error result does
// not mean that the old progress is still there.
int scsi_service_re::resetBackTrackInformation() {
  wqd_backtrack_progress p{};
  int res = EINVAL;
  if (m_storage_scsi != nullptr) {
    std::uint8_t ms[12] = {};
    res = m_storage_scsi->mechanism_status(ms);
    if (res == 0 && (ms[1] >> 5) == 1) p.current_slot = ms[0] & 0x1F;
  }
  m_progress.store(pack_progress(p));
  log_progress("Reset BackTrackProgress:", p);
  return res;
}

// Keeps the copy in this object and the one in the device object equal. Without a device neither
// is changed.
void scsi_service_re::set_format_flg(bool on) {
  if (m_storage_scsi == nullptr) {
    DRV_ERR("Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(m_storage_scsi));
    return;
  }
  m_reformat = on ? 1 : 0;
  m_storage_scsi->set_reformat_flg(on ? 1 : 0);
}

// Works only if the device object holds the reformat flag; without it the result stays -1 and no
// medium property is touched. The first argument is not used.
int scsi_service_re::reFormat(void*, storage_scsi* scsi) {
  DRV_INFO("reformat sequence start\n");
  if (m_storage_scsi == nullptr) m_storage_scsi = scsi;
  if (m_storage_scsi == nullptr) {
    DRV_ERR("Invalid parameter, pscsi=0x%p\n", static_cast<void*>(scsi));
    return EINVAL;
  }
  m_storage_scsi->get_config();
  // The flag of the device object replaces the local copy, and is read only after the
  // configuration has been fetched.
  m_reformat = m_storage_scsi->get_reformat_flg() != 0 ? 1 : 0;
  DRV_INFO("reformat flsg=%d\n", m_reformat);
  int res = -1;
  if (m_reformat != 0) {
    bool undefined = false;
    res = m_storage_scsi->determin_medium_properties(&undefined);
    // `undefined` carries the finding of the first call into the second, so the order is fixed and
    // a failed first call skips the second.
    if (res == 0) res = m_storage_scsi->set_medium_properties(&undefined);
  }
  DRV_INFO("reformat sequence end, ret=%d\n", res);
  return res;
}

// Records the mount as raw and write-protected. A failure is only logged, so that the caller can
// go on to report the error that brought it here.
void scsi_service_re::record_raw() {
  const int res = m_storage_scsi->set_raw_mount_status_to_mount_info(
      0xFFFFFFFFu, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, KVXFS_ACCESS_MODE_RAW, 0xFF, 0xFF);
  if (res != 0) DRV_ERR("set_raw_mount_status_to_mount_info failed. Result=%d\n", res);
}

// Reads the format record, changes its target and writes it back.
// `clear_target_all` zeroes bytes 42-51; `mark_target_done` sets 44-51 to ones.
int scsi_service_re::rewrite_format_record(bool clear_target_all, bool mark_target_done) {
  std::uint8_t value[WQD_CM_VUVI_LENGTH];
  int res = read_vuvi(value);
  if (res != 0) {
    DRV_ERR("READ ATTRIBUTE Error. Result = %d\n", res);
    return res;
  }
  // Bytes 42 and 43 are the target slot, 44 to 47 and 48 to 51 the two sector addresses. Zeroing
  // the slot withdraws the target: read_backtrack_target accepts slot 0 under neither policy.
  if (clear_target_all) std::memset(value + 42, 0, 10);
  // Only the two addresses are overwritten; the slot in bytes 42 and 43 stays readable.
  if (mark_target_done) std::memset(value + 44, 0xFF, 8);
  // The checksum covers bytes 0 to 125 and is stored right behind them, so it has to be computed
  // after both changes above.
  put_be16(value + 126, calculate_crc(value, 126));
  std::uint8_t list[140] = {};
  // The length field does not count its own four bytes: 140 - 4 = 136. An attribute header of five
  // bytes follows (identifier, one zero byte, value length), which is why the value starts at byte
  // 9.
  put_be32(list, sizeof list - 4);
  put_be16(list + 4, WQD_CM_ATTR_VUVI);
  list[6] = 0;
  put_be16(list + 7, WQD_CM_VUVI_LENGTH);
  std::memcpy(list + 9, value, WQD_CM_VUVI_LENGTH);
  res = m_storage_scsi->wqd_write_attribute(list);
  if (res != 0) DRV_ERR("WRITE ATTRIBUTE Error. Result = %d\n", res);
  return res;
}

// Each disc is worth 100 units, 50 for loading and 50 for erasing. From slot 5 back to slot 3 the
// total is 300, so after 100 units the result is 33. The total must not be 0, also before
// find_backtrack_start sets it, because backtrack_failed asks for the percentage in the earlier
// checks too.
std::uint8_t scsi_service_re::BacktrackRun::percent() const {
  const std::uint32_t p = units * 100 / total;
  return static_cast<std::uint8_t>(p > 100 ? 100 : p);
}

void scsi_service_re::backtrack_progress(const BacktrackRun& run) {
  backtrackSetPrgress(WQD_BACKTRACK_RUNNING, run.percent(), run.current, run.start, run.target);
}

// Ends the backtrack as failed. The target stays in the format record, so
// that the next mount resumes, unless `give_up_target`.
int scsi_service_re::backtrack_failed(const BacktrackRun& run, int err, bool give_up_target) {
  // The failure is published before the record is touched. The outcome of the rewrite is not
  // looked at, and the caller gets the error that ended the run.
  backtrackSetPrgress(WQD_BACKTRACK_FAILED, run.percent(), run.current, run.start, run.target);
  if (give_up_target) rewrite_format_record(true, false);
  DRV_INFO("end backtrack, Result=%d\n", err);
  return err;
}

// The target slot from the format record, checked against the policy.
int scsi_service_re::read_backtrack_target(BacktrackRun& run) {
  storage_scsi* const s = m_storage_scsi;
  if (run.policy != WQD_BACKTRACK_POLICY_ROLLBACK && run.policy != WQD_BACKTRACK_POLICY_INITIAL) {
    DRV_ERR("Backtrack target is err.\n");
    return backtrack_failed(run, EINVAL, false);
  }
  std::uint8_t ms[12] = {};
  int res = s->mechanism_status(ms);
  if (res != 0) {
    DRV_ERR("mechanism_status failed. Result=%d\n", res);
    return backtrack_failed(run, res, false);
  }
  run.slots = ms[5];
  std::uint8_t value[WQD_CM_VUVI_LENGTH];
  res = read_vuvi(value);
  if (res != 0) {
    DRV_ERR("Read Attribute is err :0x%x\n", res);
    return backtrack_failed(run, res, true);
  }
  const std::uint16_t volseq = get_be16(value + 42);
  run.fe_sector = get_be32(value + 44);
  run.fsd_sector = get_be32(value + 48);
  DRV_INFO("backtrack volseqNum:%d addr 0x%llx\n", volseq, static_cast<unsigned long long>(get_be64(value + 44)));

  if (run.policy == WQD_BACKTRACK_POLICY_ROLLBACK) {
    // The slot in the record counts from 1, while the drive and the rest of the run count from 0.
    // With 12 slots, values 1 to 12 pass and become targets 0 to 11.
    if (volseq < 1 || volseq > run.slots) {
      DRV_ERR("SlotNumber is err:%d\n", volseq);
      return backtrack_failed(run, ERANGE, false);
    }
    run.target = static_cast<std::uint16_t>(volseq - 1);
    // Both sectors have to lie at 4352 or later. A record whose addresses are zero is refused
    // here, before any disc is changed.
    if (run.fsd_sector < 4352 || run.fe_sector < 4352) {
      DRV_ERR("FSD or MetaFE is err FSD:0x%x MetaFE:0x%x\n", run.fsd_sector, run.fe_sector);
      return backtrack_failed(run, ENODATA, false);
    }
    return 0;
  }
  // The initial state is reached on the first disc, so only slot 1 is accepted. The two sector
  // addresses are not checked, because this policy does not use them.
  if (volseq != 1) {
    DRV_ERR("Target SlotNumber is err:%d\n", volseq);
    return backtrack_failed(run, EBADSLT, false);
  }
  std::uint8_t ours[32];
  reg_id(0, 0).fill(ours, 2, 9);
  std::uint8_t volume_type = 0xFF;
  // The identifier is compared without its first byte, 23 - 12 = 11 bytes from value[9] on. Only
  // on a match does value[28] choose between type 0 and 1; otherwise the type stays 0xFF.
  if (std::memcmp(value + 8 + 1, ours + 1, 23 - 12) == 0) volume_type = value[8 + 20] != 0 ? 1 : 0;
  s->set_volume_type(volume_type);
  run.target = 0;
  return 0;
}

// Steps #01 to #04: the last written slot is where the backtrack starts.
int scsi_service_re::find_backtrack_start(BacktrackRun& run, bool* need_load) {
  storage_scsi* const s = m_storage_scsi;
  // The slots are not known yet, and 0xFFFF marks them so for whoever reads the progress
  // meanwhile.
  backtrackSetPrgress(WQD_BACKTRACK_RUNNING, 0, 0xFFFF, 0xFFFF, run.target);
  DRV_INFO("#01 get MSLN_WO\n");
  wqd_slot_info slot_info{};
  int res = s->get_slot_info(&slot_info);
  if (res != 0) {
    DRV_ERR("get MSLN_WO Read attribute failed, CM::MSLN_WD is unknown. Result=0x%x\n", res);
    record_raw();
    return backtrack_failed(run, res, false);
  }
  m_slot = static_cast<std::uint8_t>(slot_info.current_slot);
  const std::uint32_t last_written = slot_info.last_written_slot;
  if (last_written >= run.slots) {
    DRV_ERR("get MSLN_WO Max Slot Number is incorrect:%d\n", last_written);
    record_raw();
    return backtrack_failed(run, EBADSLT, false);
  }
  DRV_INFO("#02 check Backtrack SLN [SLN:%d Max Slot Number:%d]\n", last_written, run.slots);
  // The last written disc lies before the target, so there is nothing to go back from. The target
  // is withdrawn from the record, or each later mount would meet the same refusal.
  if (last_written < run.target) {
    DRV_ERR("Backtrack SLN check Backtrack slot number is invalid \n");
    record_raw();
    return backtrack_failed(run, EINVAL, true);
  }
  const std::uint16_t C = static_cast<std::uint16_t>(last_written);
  run.start = run.current = C;
  DRV_INFO("#03 set Current Slot Number = CM::MSLN_WD [CSLN:%d] \n", C);
  backtrackSetPrgress(WQD_BACKTRACK_RUNNING, 0, C, C, run.target);
  // The target disc counts too, hence the + 1. Start and target may be the same slot, and the
  // total is then 100, not 0.
  run.total = (static_cast<std::uint32_t>(C) - run.target + 1) * 100;

  DRV_INFO("#04 check CSLN == Disc SLN loaded \n");
  std::uint8_t ms[12] = {};
  // Only the slot number decides whether a load is needed. The load state in the top bits of ms[1]
  // is logged and has no influence.
  res = s->mechanism_status(ms);
  if (res != 0) {
    DRV_ERR("check CSLN == Disc SLN loaded. getMechanismStatus err Result:0x%x \n", res);
    record_raw();
    return backtrack_failed(run, res, false);
  }
  DRV_INFO("#04 check MechanismStatus slot:%d discload:%d\n", mech_slot(ms), ms[1] >> 5);
  *need_load = mech_slot(ms) != C;
  return 0;
}

// Steps #05 and #06: loads the current slot and prepares it for writing.
int scsi_service_re::load_backtrack_slot(BacktrackRun& run) {
  storage_scsi* const s = m_storage_scsi;
  const std::uint16_t C = run.current;
  DRV_INFO("#05 Disc load Slot Number:%d \n", C);
  const std::uint8_t slot = static_cast<std::uint8_t>(C);
  int r = s->next_slot_load(&slot);
  if (r != 0) {
    DRV_ERR("Disc load  failed err :0x%x \n", r);
    record_raw();
    return backtrack_failed(run, r, true);
  }
  DRV_INFO("#06 check load success and check slot number by mechanism status\n");
  std::uint8_t m2[12] = {};
  r = s->mechanism_status(m2);
  // A load reported as successful is not taken as proof. The slot is read back, because the next
  // steps erase or rewrite whatever disc is in the drive.
  if (r != 0 || mech_slot(m2) != C) {
    DRV_ERR("not target disc CR_SlotNum:%d MECHANISHM STATUS:0x%x\n", C, r);
    record_raw();
    // Another disc in the drive: nothing was done to it; the target stays
    // recorded so that the next mount resumes.
    return r != 0 ? backtrack_failed(run, r, true) : backtrack_failed(run, EIO, false);
  }
  DRV_INFO("#06 Disc load success and set Reallocation control \n");
  std::uint64_t count = 0;
  r = s->get_block_count(&count);
  if (r != 0) {
    DRV_ERR("fail readCapacity \n");
    return backtrack_failed(run, r, false);
  }
  const bool active = s->isAuthenticated();
  // An authenticated drive needs the handshake before the reallocation range is set, and the
  // extension after it. Both are left out otherwise. The state is read once, so that the two
  // belong together.
  if (active) {
    r = run_write_enable_handshake(s);
    if (r != 0) return backtrack_failed(run, r, false);
  }
  // The range starts at 4096 and ends 4385 below the block count: 1000000 blocks give 995615 as
  // the last address. The subtraction is unsigned, so the count has to be well above 4385.
  r = set_realloc_range(s, 4096, static_cast<std::uint32_t>(count) - 4385, 1, run.drive_verify);
  if (r != 0) {
    DRV_ERR("fail setReallocationControl \n");
    record_raw();
    return backtrack_failed(run, r, false);
  }
  if (active) {
    r = s->write_authentication_extension(true);
    if (r != 0) {
      DRV_ERR("write_authentication_extension failed. Result=%d\n", r);
      return backtrack_failed(run, r, false);
    }
  }
  run.units += 50;
  backtrack_progress(run);
  return 0;
}

// Steps #07 to #10: each disc written after the target is given up, the
// last written slot moving down with it.
int scsi_service_re::erase_down_to_target(BacktrackRun& run) {
  storage_scsi* const s = m_storage_scsi;
  DRV_INFO("#07 check back track == CSLN? \n");
  // Expects the current disc to be loaded, and the current slot not to be below the target, which
  // find_backtrack_start has checked; the loop counts down and stops only on equality. From 5 to 3
  // it erases 5 and 4, then leaves with 3 loaded and not yet erased.
  while (run.current != run.target) {
    DRV_INFO("#07 not equal Backtrack SLN:%d CSLN:%d \n", run.target, run.current);
    const int res = EraseDescriptorData();
    if (res != 0) {
      DRV_ERR("Descriptor erase err :0x%x \n", res);
      record_raw();
      return backtrack_failed(run, res, false);
    }
    run.units += 50;
    backtrack_progress(run);
    DRV_INFO("#09 Decriment CSLN\n");
    // The slot number goes down only after the erase has succeeded. A run that stops before this
    // point finds the same disc as the last written one when it starts again.
    --run.current;
    DRV_INFO("#10 Set CM::MSLN_WO\n");
    std::uint8_t list[12] = {};
    // 8 is the 12 bytes of the list less the length field itself. The value is the single byte at
    // index 9, and the last two bytes stay zero.
    put_be32(list, 8);
    put_be16(list + 4, WQD_CM_ATTR_WRITTEN_SLOT);
    list[6] = 0;
    put_be16(list + 7, 1);
    list[9] = static_cast<std::uint8_t>(run.current);
    if (s->wqd_write_attribute(list) != 0) DRV_ERR("writeAttribute err \n");
    // The cartridge memory was told the lower slot before this load, so a run that breaks off here
    // can start again from the disc now wanted.
    const int loaded = load_backtrack_slot(run);
    if (loaded != 0) return loaded;
  }
  DRV_INFO("finish roop current slot number == backtoran slot number slot Num:%d\n", run.current);
  return 0;
}

// Steps #11 and #12: the target disc is erased for a new format, or made to
// point at the rollback point; the format record then marks the target done.
int scsi_service_re::finish_backtrack_target(BacktrackRun& run) {
  storage_scsi* const s = m_storage_scsi;
  DRV_INFO("#11 BacktrackPolicy is reformat? \n");
  int res = 0;
  if (run.policy == WQD_BACKTRACK_POLICY_INITIAL) {
    res = EraseDescriptorData();
    if (res != 0) {
      DRV_ERR("Descriptor erase err :0x%x \n", res);
      return backtrack_failed(run, res, false);
    }
    run.units += 50;
    backtrack_progress(run);
    // The flag is raised only after the erase has succeeded, because reFormat acts on it.
    set_format_flg(true);
    m_slot = static_cast<std::uint8_t>(run.target);
  } else {
    m_slot = static_cast<std::uint8_t>(run.target);
    DRV_INFO("#12 rollback point flush \n");
    // The addresses come from the format record, not from the disc. Unlike the erase of the other
    // policy, this step adds no units to the progress.
    res = backtrackFlushRollbackPoint(run.fsd_sector, run.fe_sector);
    if (res != 0) {
      DRV_ERR("rollback flush err :0x%x \n", res);
      return backtrack_failed(run, res, false);
    }
    res = s->write_authentication_extension(true);
    if (res != 0) {
      DRV_ERR("write_authentication_extension failed. err=%d\n", res);
      return backtrack_failed(run, res, false);
    }
    // The descriptors are already rewritten here, so a failed count is logged and does not fail
    // the backtrack.
    if (s->increment_dfl_count() != 0) DRV_ERR("change update count failed :0x%x \n", EIO);
    m_formatted = false;
    // Writing goes on one unit behind the file entry of the rollback point, so that this entry is
    // not overwritten.
    m_nwa = run.fe_sector + kUnitSectors;
  }
  // Done last, as the mark says that the target disc is finished. If the mark cannot be written,
  // the run ends as failed although the disc itself has been changed.
  res = rewrite_format_record(false, true);
  return res != 0 ? backtrack_failed(run, res, false) : 0;
}

// Runs the phases one after the other: target, start, load if needed, erase down, finish. Each
// phase publishes its own failure through backtrack_failed, so its result is passed on as it is,
// without a second report.
int scsi_service_re::startBackTrack(const wqd_backtrack_request* request, storage_scsi* scsi) {
  if (request == nullptr) {
    DRV_ERR("Invalid parameter, data=0x%p\n", static_cast<const void*>(request));
    return EINVAL;
  }
  if (m_storage_scsi == nullptr) m_storage_scsi = scsi;
  if (m_storage_scsi == nullptr) {
    DRV_ERR("Invalid parameter, pscsi=0x%p\n", static_cast<void*>(scsi));
    return EINVAL;
  }
  BacktrackRun run;
  run.policy = request->policy;
  // Only the low byte of each option counts: 0x100 reads as off, 0x101 as on.
  run.drive_verify = (request->drive_verify & 0xFF) != 0;
  const bool skip_target = (request->skip_target & 0xFF) != 0;
  const bool clear_target = (request->clear_target & 0xFF) != 0;
  DRV_INFO("BacktrackPolicy : %d (0x%X)\n", run.policy, run.policy);

  int res = read_backtrack_target(run);
  if (res != 0) return res;
  bool need_load = false;
  res = find_backtrack_start(run, &need_load);
  if (res != 0) return res;
  if (need_load && (res = load_backtrack_slot(run)) != 0) return res;
  res = erase_down_to_target(run);
  if (res != 0) return res;
  // With `skip_target` the later discs are given up, but the target disc is neither erased nor
  // rewritten and its record is not marked as done.
  if (!skip_target && (res = finish_backtrack_target(run)) != 0) return res;
  if (clear_target) {
    // Runs after the target was marked as done and replaces that mark with zeros, the slot number
    // included.
    res = rewrite_format_record(true, false);
    if (res != 0) return backtrack_failed(run, res, false);
  }
  // 100 is set directly, because the units may add up to less: a first disc that was already
  // loaded adds no load units, and a rollback adds none for its target.
  backtrackSetPrgress(WQD_BACKTRACK_FINISHED, 100, run.current, run.start, run.target);
  DRV_INFO("end backtrack, Result=%d\n", 0);
  return 0;
}

// Rewrites the descriptors of the loaded disc so that they lead to the file entry at `fe_sector`.
// Volume identifier and tag serial are taken from the unit at `fsd_sector`, so this unit is read
// before anything is written.
int scsi_service_re::backtrackFlushRollbackPoint(std::uint32_t fsd_sector, std::uint32_t fe_sector) {
  storage_scsi* const s = m_storage_scsi;
  if (s == nullptr) {
    DRV_ERR("Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(s));
    return EINVAL;
  }
  format_time now;
  if (!get_current_time(&now)) return -1;
  std::uint8_t medium_type = 0;
  int res = s->get_medium_type(&medium_type);
  if (res != 0) {
    DRV_ERR("get_medium_type failed. Result(%d)\n", res);
    return res;
  }
  std::uint64_t count = 0;
  res = s->get_block_count(&count);
  if (res != 0) {
    DRV_ERR("fail readCapacity \n");
    return res;
  }
  const std::uint32_t N = static_cast<std::uint32_t>(count);
  int check = 0;
  res = read_medium_serial(&check);
  // The serial number is not essential here. A failed read or an illegal string gives a warning,
  // and the flush goes on, unlike in the format of a write-once cartridge, which stops.
  if (res != 0)
    DRV_WARN("fail ReadAttribute[0401h:MEDIUM SERIAL NUMBER] \n");
  else if (check != 0)
    DRV_WARN("MEDIUM SERIAL NUMBER contain illegal string\n");

  std::unique_ptr<std::uint8_t[]> area(new (std::nothrow) std::uint8_t[kUnitBytes]());
  if (!area) {
    DRV_ERR("malloc failed.\n");
    return ENOMEM;
  }
  res = read_sectors(s, area.get(), fsd_sector, kUnitSectors);
  if (res != 0) {
    DRV_ERR("failed read10 err:0x%x\n", res);
    return res;
  }
  char lvid[128] = {};
  const auto* fsd = reinterpret_cast<const fileset_desc*>(area.get());
  // The identifier is copied only from a real file set descriptor; otherwise `lvid` keeps its
  // zeros and the flush goes on.
  if (fsd->tag.id == UDF_TAG_ID_FSD) {
    std::memcpy(lvid, fsd->logvol_id, sizeof lvid);
  } else {
    DRV_ERR("not FSD tag_id err\n");
  }
  m_tag_serial = fsd->tag.serial_num;
  DRV_INFO("tag serial number:%d\n", m_tag_serial);

  std::uint8_t value[WQD_CM_VUVI_LENGTH];
  res = read_vuvi(value);
  if (res != 0) {
    DRV_ERR("Read Attribute is err :0x%x\n", res);
    return res;
  }
  const std::uint32_t volset = get_be32(value + 52);

  // A buffer left from an earlier use is released first, so that the new one does not leak it.
  std::free(m_data);
  m_data = static_cast<std::uint8_t*>(std::calloc(1, kUnitBytes));
  if (m_data == nullptr) {
    DRV_ERR("malloc failed.\n");
    return ENOMEM;
  }
  format_buffer_request rq = image_request(m_data, kUnitBytes, now, N - 1);
  // Once the buffer exists, each return has to pass through here. It frees the buffer and clears
  // the member, so that the next free() does not meet a stale pointer.
  auto done = [&](int r) {
    std::free(m_data);
    m_data = nullptr;
    return r;
  };

  std::uint32_t sector = 256;
  rq.kind = 4;
  res = write_block(&rq, &sector, false, false, fe_sector, lvid, volset, 0, false, nullptr, "fail write \n",
                    "fail SynchronizeCache \n", nullptr, nullptr);
  if (res != 0) {
    DRV_ERR("fail AVDP1/MVDS Flush \n");
    return done(res);
  }
  // The second copy goes one unit before the end of the disc, and only after the first was written
  // and flushed. If the first fails, this copy still holds its old content. The sector is passed
  // by address, so it is set anew before each write.
  sector = N - 32;
  rq.kind = 3;
  res = write_block(&rq, &sector, false, false, fe_sector, lvid, volset, 0, false, nullptr, "fail write \n",
                    "fail SynchronizeCache \n", nullptr, nullptr);
  if (res != 0) {
    DRV_ERR("fail AVDP2/RVDS Flush \n");
    return done(res);
  }
  // The record is read again after both copies are out, so that the number used below comes from
  // its latest state.
  res = read_vuvi(value);
  if (res != 0) {
    DRV_ERR("READ ATTRIBUTE Error. Result = %d\n", res);
    return done(res);
  }
  sector = 320;
  rq.kind = 2;
  // The integrity descriptor is written last, after both descriptor copies, with a number one
  // above the one in bytes 60 to 63 of the record: a stored 7 gives 8.
  res = write_block(&rq, &sector, false, false, fe_sector, lvid, volset, get_be32(value + 60) + 1, true, nullptr,
                    "fail write \n", "fail SynchronizeCache \n", nullptr, nullptr);
  if (res != 0) DRV_ERR("fail LVID Flush \n");
  return done(res);
}
