// Disc, track, session and slot commands.
#include <cerrno>
#include <cstring>

#include "drv_bytes.h"
#include "drv_log.h"
#include "storage_scsi.h"

using namespace jex::driver;

namespace {

// Cached length of a disc information record. It must reach past the last field convert_disc_info
// swaps for the type: type 1 ends with the 16-bit field at 10, so 12 bytes, and type 2 with the
// 32-bit field at 12, so 16. A field added there has to fit in here too, or a cache hit would hand
// it out cut off.
std::size_t disc_info_cache_len(std::uint32_t type) {
  switch (type) {
    case 0: return 32;
    case 1: return 12;
    default: return 16;
  }
}

// Swaps the multi-byte fields of the drive's big-endian reply in place. A second pass would
// restore the drive's order, so it runs once, on a fresh reply, and the cache holds the swapped
// form. Types 3 to 7 have just their leading length field swapped.
void convert_disc_info(std::uint32_t type, std::uint8_t* d) {
  swap16_at(d);
  if (type == 0) {
    for (int off : {12, 16, 20, 24}) swap32_at(d + off);
  } else if (type == 1) {
    for (int off : {4, 6, 8, 10}) swap16_at(d + off);
  } else if (type == 2) {
    for (int off : {4, 8, 12}) swap32_at(d + off);
  }
}

// Same one-time swap for a track record; bytes at offsets not listed keep their place. A 32-bit
// field sent as 00 00 10 00 becomes 00 10 00 00, which load32 on a little-endian host reads as
// 4096.
void convert_track_info(std::uint8_t* d) {
  swap16_at(d);
  for (int off : {8, 12, 16, 20, 24, 28, 40, 44, 48}) swap32_at(d + off);
  for (int off : {32, 34}) swap16_at(d + off);
}


}  // namespace

// Answers from the cache when it can and otherwise asks the drive, then refreshes the cache. With
// force set the cached copy is skipped but still replaced by the new reply.
int storage_scsi::read_disc_info(wqd_disc_info* rec, bool force) {
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(rec));
    return EINVAL;
  }
  // The upper bits are dropped here, so a data_type of 9 is served as type 1, while
  // update_disc_info refuses the same value.
  const std::uint32_t type = rec->data_type & 7;
  DRV_DEBG("m_cache_disc_info_sd   :%d isForceSendScsi=%d\n", cache_present(CACHE_DISC_INFO_SD), force);
  DRV_DEBG("m_cache_disc_info_track:%d isForceSendScsi=%d\n", cache_present(CACHE_DISC_INFO_TRACK), force);
  DRV_DEBG("m_cache_disc_info_pow  :%d isForceSendScsi=%d\n", cache_present(CACHE_DISC_INFO_POW), force);
  if (!force && type <= 2) {
    std::uint8_t tmp[32] = {};
    // The type doubles as the cache index, so the three disc information entries have to stay at
    // 0, 1 and 2 in this order.
    if (cache_get(static_cast<int>(type), tmp, disc_info_cache_len(type))) {
      DRV_DEBG(type == 0 ? "information sd cache...\n" : type == 1 ? "information track cache...\n"
                                                                   : "information pow cache...\n");
      // A hit writes just the cached length: for type 1 bytes 12 to 31 of rec->data keep what the
      // caller had there, whereas a read from the drive overwrites 32 bytes.
      std::memcpy(rec->data, tmp, disc_info_cache_len(type));
      return 0;
    }
  } else if (force) {
    DRV_DEBG("Forces sending scsi commands");
  }
  std::uint8_t data[32] = {};
  // The last byte given, cdb[8], is the low half of the big-endian allocation length and has to
  // match the 32-byte buffer.
  std::uint8_t cdb[12] = {0x51, static_cast<std::uint8_t>(type), 0, 0, 0, 0, 0, 0, 32};
  CmdResult r = send_cmd("READ_DISC_INFORMATION", cdb, SCSI_DIR_FROM_DEV, data, sizeof data);
  if (r.err != 0) return r.err;
  convert_disc_info(type, data);
  std::memcpy(rec->data, data, sizeof data);
  // Types 3 to 7 have no cache entry of their own; storing them under their number would overwrite
  // the entry of another kind of record.
  if (type <= 2) cache_put(static_cast<int>(type), data, disc_info_cache_len(type));
  DRV_DEBG("localinfo->SD.DiscInformationLength=0x%04x\n", load16(data));
  return 0;
}

// Seeds the cache with a record the caller already has; the drive is not asked. The data must
// already be in host order, because read_disc_info hands a cached record out without converting
// it.
int storage_scsi::update_disc_info(const wqd_disc_info* rec) {
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(rec));
    return EINVAL;
  }
  if (rec->data_type > 2) {
    DRV_ERR("Invalid parameter. datatype=%u\n", rec->data_type);
    return EINVAL;
  }
  cache_put(static_cast<int>(rec->data_type), rec->data, disc_info_cache_len(rec->data_type));
  return 0;
}

// Reads the 52-byte record of one track straight from the drive and converts it, with no cache
// involved. data52 must have room for 52 bytes; it is in host order only when 0 is returned.
int storage_scsi::query_track_info(std::uint32_t track, std::uint8_t* data52) {
  std::uint8_t cdb[12] = {0x52, 0x01};
  put_be32(cdb + 2, track);
  put_be16(cdb + 7, 52);
  CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_FROM_DEV, data52, 52);
  // Stricter than a test of err alone: a command that ended with a recovered error has err 0 but a
  // nonzero status, and is turned into EIO here.
  if (r.err != 0 || r.rc != 0 || r.masked != 0) {
    DRV_ERR("SEND_CMD_ERROR:cmd(0x%02X) err(0x%08X) masked_status(0x%08X)\n", 0x52, r.rc, r.masked);
    return r.err != 0 ? r.err : EIO;
  }
  convert_track_info(data52);
  return 0;
}

// Tracks 1 and 2 are served from the cache if present; other track numbers go to the drive on each
// call.
int storage_scsi::read_track_info(wqd_track_info* rec) {
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(rec));
    return EINVAL;
  }
  const std::uint32_t track = rec->track;
  // -1 marks a track without a cache entry, and both the lookup and the store below test for it.
  const int index = track == 1 ? CACHE_TRACK_INFO_TRACK1 : track == 2 ? CACHE_TRACK_INFO_TRACK2 : -1;
  int err = 0;
  if (index >= 0 && cache_get(index, rec->data, sizeof rec->data)) {
    DRV_DEBG(track == 1 ? "track#1 cached...\n" : "track#2 cached...\n");
  } else {
    DRV_DEBG("Track#%d normal operation...\n", track);
    std::uint8_t data[52] = {};
    err = query_track_info(track, data);
    // The reply goes through a local buffer, so a failed query leaves the caller's record as it
    // was and stores nothing.
    if (err == 0) {
      std::memcpy(rec->data, data, sizeof data);
      if (index >= 0) cache_put(index, data, sizeof data);
    }
  }
  const std::uint32_t nwa = load32(rec->data + WQD_TRACK_INFO_NWA);
  DRV_DEBG("NWA=%d(0x%X)", nwa, nwa);
  return err;
}

// Seeds the cache for track 1 or 2, preferring a fresh answer from the drive to the record passed
// in. Returns 0 whichever of the two was stored, so the caller learns of a difference from the log
// alone.
int storage_scsi::update_track_info(const wqd_track_info* rec) {
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(rec));
    return EINVAL;
  }
  if (rec->track != 1 && rec->track != 2) {
    DRV_ERR("Invalid parameter. trackno=%u\n", rec->track);
    return EINVAL;
  }
  const int index = rec->track == 1 ? CACHE_TRACK_INFO_TRACK1 : CACHE_TRACK_INFO_TRACK2;
  // Where to write is the drive's to say. A record kept elsewhere (the
  // metadata cache file) may be older than the disc, its next writable
  // address behind blocks recorded since; writing there would overwrite
  // them. The record stands only where the drive cannot answer.
  std::uint8_t data[52] = {};
  // A nonzero result also covers a recovered error, since query_track_info reports that as EIO;
  // the record passed in is then the one stored.
  if (query_track_info(rec->track, data) == 0) {
    const std::uint32_t kept = load32(rec->data + WQD_TRACK_INFO_NWA), drive = load32(data + WQD_TRACK_INFO_NWA);
    if (std::memcmp(data, rec->data, sizeof data) != 0)
      DRV_WARN("Track#%u information kept differs from the drive's (NWA %u, drive %u): the drive's is used.\n",
               rec->track, kept, drive);
    cache_put(index, data, sizeof data);
    return 0;
  }
  cache_put(index, rec->data, sizeof rec->data);
  return 0;
}

int storage_scsi::close_track_session() {
  std::uint8_t cdb[12] = {0x5B, 0, 6};
  CmdResult r = send_cmd("CLOSE TRACK SESSION", cdb, SCSI_DIR_NONE, nullptr, 0);
  // Closing changes the disc and track state, so results read before it no longer describe the
  // disc. After a failure they are left in place.
  if (r.err == 0) scsi_cache_clear();
  return r.err;
}

// Sends the reservation once, with no retry on an authentication error, unlike
// reserve_write_range. Authentication comes first, and its failure ends the call before the drive
// sees the command.
int storage_scsi::reserve_track(const std::uint32_t* lba) {
  if (lba == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(lba));
    return EINVAL;
  }
  const int auth = write_authentication_extension(false);
  if (auth != 0) {
    DRV_ERR("write_authentication_extension failed. err=%d\n", auth);
    return auth;
  }
  std::uint8_t cdb[12] = {0x53, 0x01};
  put_be32(cdb + 2, *lba);
  CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_NONE, nullptr, 0);
  if (r.err != 0 || r.rc != 0 || r.masked != 0)
    DRV_ERR("RESERVE_TRACK failed. err(%d) masked_status(%d)\n", r.rc, r.masked);
  else
    DRV_DEBG("RESERVE_TRACK success. err(%d)\n", r.err);
  // Runs after a failed command as well, so the next track query does not rely on records read
  // before the attempt.
  scsi_cache_clear();
  touch_last_access();
  return r.err;
}

// Reserves a block range for writing, in at most three attempts. An attempt is repeated when
// authentication fails or the drive answers that the write is not permitted; other failures end
// the loop at once. If the third attempt fails too, its error is returned.
int storage_scsi::reserve_write_range(const wqd_reserve_range* rec) {
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(rec));
    return EINVAL;
  }
  int result = EIO;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int auth = write_authentication_extension(false);
    if (auth != 0) {
      DRV_ERR("write_authentication_extension failed. err=%d\n", auth);
      // The held authentication state is dropped before the next attempt, which would otherwise
      // start from the state that has just failed.
      write_authentication_clear();
      result = auth;
      continue;
    }
    std::uint8_t cdb[12] = {0xD2};
    // Bytes 4 to 7 carry the start and 8 to 11 the length, both big-endian, which fills the
    // 12-byte command to its end.
    put_be32(cdb + 4, rec->start_lba);
    put_be32(cdb + 8, rec->length);
    CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_NONE, nullptr, 0);
    if (r.err == 0 && r.rc == 0 && r.masked == 0) {
      result = 0;
      break;
    }
    if (r.check_condition()) {
      const std::uint8_t sk = r.sense_key();
      // Sense 03/0C is a write error on the medium. Authenticating again cannot cure that, so the
      // loop stops.
      if (sk == 3 && r.asc() == 0x0C) {
        DRV_ERR("SCSI_CMD(%02X:RESERVE_WRITE):failed. err(%d)\n", 0xD2, r.err);
        result = EIO;
        break;
      }
      // ASC 0x27 is write protection, which is how the drive answers when its write enabling has
      // lapsed. The state is cleared so that the next pass authenticates afresh.
      if ((sk == 3 || sk == 5) && r.asc() == 0x27) {
        DRV_WARN("RESERVE_WRITE write authenticate failed and retry[%d]\n", attempt);
        write_authentication_clear();
        result = EIO;
        continue;
      }
      DRV_ERR("RESERVE_WRITE:  SK:0x%x ASC:0x%x\n", sk, r.asc());
      result = EIO;
      break;
    }
    DRV_ERR("SendCommand failed.");
    result = EIO;
    break;
  }
  touch_last_access();
  return result;
}

// Has the drive check the blocks itself: no data is transferred, and the outcome is in the
// returned error alone. The block count takes two bytes of the command, so one call covers at most
// 65535 blocks.
int storage_scsi::verify_range(const wqd_verify_range* rec) {
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(rec));
    return EINVAL;
  }
  std::uint8_t cdb[12] = {0x2F};
  put_be32(cdb + 2, rec->lba);
  put_be16(cdb + 7, rec->blocks);
  return send_cmd("VERIFY", cdb, SCSI_DIR_NONE, nullptr, 0).err;
}

// Flushes the drive's write buffer in up to three attempts and, when an unmount is pending,
// withdraws write enabling afterwards. Unlike reserve_write_range it also repeats a command that
// failed without a check condition.
int storage_scsi::synchronize_cache() {
  int result = EIO;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int auth = write_authentication_extension(false);
    // The unforced call can return 0 while the session is still not authenticated. With an unmount
    // pending that is not enough, so authentication is forced.
    if (auth == 0 && state().unmount != 0 && !isAuthenticated()) auth = write_authentication_extension(true);
    if (auth != 0) {
      DRV_ERR("write_authentication_extension failed. err=%d\n", auth);
      write_authentication_clear();
      result = auth;
      continue;
    }
    std::uint8_t cdb[12] = {0x35};
    CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_NONE, nullptr, 0);
    // Cleared after each attempt, before the result is judged, because even a failed flush may
    // have recorded blocks and moved the next writable address.
    scsi_cache_clear();
    if (r.err == 0 && r.rc == 0 && r.masked == 0) {
      result = 0;
      break;
    }
    DRV_ERR("SYNCHRONIZE_CACHE failed. err(%d), masked_status(%d)\n", r.rc, r.masked);
    if (!r.check_condition()) {
      result = r.err != 0 ? r.err : EIO;
      continue;
    }
    const std::uint8_t sk = r.sense_key();
    if (sk == 3 && r.asc() == 0x0C) {
      DRV_ERR("SEND_CMD_ERROR:cmd(0x%02X) err(0x%08X)\n", 0x35, r.err);
      result = EIO;
      break;
    }
    if ((sk == 3 || sk == 5) && r.asc() == 0x27) {
      DRV_WARN("SYNCHRONIZE_CACHE write authenticate failed and retry[%d] \n", attempt);
      write_authentication_clear();
      result = EIO;
      continue;
    }
    DRV_ERR("SYNCHRONIZE_CACHE:  SK:0x%02X ASC:0x%02X\n", sk, r.asc());
    result = EIO;
    break;
  }
  // Reached after success and failure alike, so a failed flush does not leave the drive
  // write-enabled past an unmount. The pending mark is reset under the state lock, after the
  // withdrawal.
  if (state().unmount != 0 && isAuthenticated()) {
    withdraw_write_enable();
    std::lock_guard<std::recursive_mutex> g(m_state_lock);
    m_unmount = 0;
  }
  touch_last_access();
  // Counts once per call, however many attempts were made.
  if (result != 0) increment_write_fail_cnt();
  DRV_DEBG("err(%d)\n", result);
  return result;
}

// Sends a 12-byte format list. The list is copied because the transfer needs a writable buffer,
// and the caller's is const.
int storage_scsi::format_unit(const std::uint8_t* list12, bool flag) {
  if (list12 == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(list12));
    return EINVAL;
  }
  // Both values set bit 4, which announces the parameter list; they differ in the low three bits,
  // the format code, 7 or 1.
  std::uint8_t cdb[12] = {0x04, static_cast<std::uint8_t>(flag ? 0x17 : 0x11)};
  std::uint8_t data[12];
  std::memcpy(data, list12, sizeof data);
  CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_TO_DEV, data, sizeof data);
  scsi_cache_clear();
  if (r.err != 0 || r.rc != 0 || r.masked != 0)
    DRV_ERR("FORMAT_UNIT failed. err(%d) masked_status(%d)\n", r.rc, r.masked);
  else
    DRV_DEBG("FORMAT_UNIT success. err(%d)\n", r.err);
  return r.err;
}

// Fills the caller's 12 bytes directly and leaves them in the drive's big-endian order, so the
// caller has to convert them.
int storage_scsi::read_format_capacity(std::uint8_t* out12) {
  if (out12 == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(out12));
    return ENOMEM;
  }
  std::uint8_t cdb[12] = {0x23};
  put_be16(cdb + 7, 12);
  CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_FROM_DEV, out12, 12);
  if (r.err != 0 || r.rc != 0 || r.masked != 0)
    DRV_ERR("READ_FORMAT_CAPACITY failed. err(%d) masked_status(%d)\n", r.rc, r.masked);
  else
    DRV_DEBG("READ_FORMAT_CAPACITIES success. Result(%d)\n", r.err);
  return r.err;
}

int storage_scsi::get_block_size(std::uint32_t* size) {
  if (size == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(size));
    return EINVAL;
  }
  std::uint8_t cdb[12] = {0x25};
  std::uint8_t data[8] = {};
  CmdResult r = send_cmd("READ_CAPACITY", cdb, SCSI_DIR_FROM_DEV, data, sizeof data);
  // The reply holds the last block address in bytes 0 to 3 and the block length in bytes 4 to 7.
  // On an error *size stays untouched.
  if (r.err == 0) *size = get_be32(data + 4);
  return r.err;
}

int storage_scsi::get_block_count(std::uint64_t* count) {
  if (count == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(count));
    return EINVAL;
  }
  std::uint8_t cdb[12] = {0x25};
  std::uint8_t data[8] = {};
  CmdResult r = send_cmd("READ_CAPACITY", cdb, SCSI_DIR_FROM_DEV, data, sizeof data);
  // The drive reports the address of the last block, so 0xFFF means 4096 blocks. Widening before
  // the addition keeps 0xFFFFFFFF from wrapping to 0.
  if (r.err == 0) *count = std::uint64_t{get_be32(data)} + 1;
  return r.err;
}

// *lba is both input and output: the address to start from, then the start address of the defect
// found at or after it, or 0xFFFFFFFF if there is none.
int storage_scsi::getPerformance(std::uint32_t* lba) {
  if (lba == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(lba));
    return EINVAL;
  }
  // Room for the 8-byte header and one 2048-byte descriptor, matching the descriptor count of 1 in
  // the command.
  std::vector<std::uint8_t> data(2056);
  std::uint8_t cdb[12] = {0xAC};
  put_be32(cdb + 2, *lba);
  put_be16(cdb + 8, 1);
  cdb[10] = 2;
  CmdResult r = send_cmd("GET_PERFORMANCE", cdb, SCSI_DIR_FROM_DEV, data.data(), data.size());
  if (r.err != 0) return r.err;
  const std::uint32_t len = get_be32(data.data());
  // The length does not count its own four bytes. A value of 4 is therefore the rest of the header
  // with no descriptor behind it.
  if (len == 4) {
    *lba = 0xFFFFFFFF;
    return 0;
  }
  const std::uint8_t first_bit_offset = data[8 + 9] & 0x07;
  const std::uint8_t ds1 = data[8 + 10];
  // The address is taken only from a descriptor whose bitmap starts at bit 0 and whose first
  // status byte is 1; another layout is refused with EIO and *lba keeps its input.
  if (first_bit_offset != 0 || ds1 != 1) {
    DRV_ERR("Defect Data Mismatch. PerfDataLen=%d, FirstBitOffset=%d, DS#1=0x%x\n", len, first_bit_offset, ds1);
    return EIO;
  }
  *lba = get_be32(data.data() + 8);
  return 0;
}

int storage_scsi::start_stop_unit(const std::uint8_t* arg) {
  if (arg == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(arg));
    return EINVAL;
  }
  // Bit 0 is start and bit 1 load/eject, so 2 ejects and 3 loads. The mask keeps other bits of the
  // argument out of the command.
  std::uint8_t cdb[12] = {0x1B, 0, 0, 0, static_cast<std::uint8_t>(*arg & 3)};
  return send_cmd("START_STOP", cdb, SCSI_DIR_NONE, nullptr, 0).err;
}

int storage_scsi::mechanism_status(std::uint8_t* rec12) {
  if (rec12 == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(rec12));
    return EINVAL;
  }
  std::uint8_t cdb[12] = {0xBD};
  put_be16(cdb + 8, 12);
  std::uint8_t data[12] = {};
  CmdResult r = send_cmd("MECHANISM STATUS", cdb, SCSI_DIR_FROM_DEV, data, sizeof data);
  if (r.err != 0) return r.err;
  swap16_at(data + 6);
  // Copied before the slot check, so a caller that gets EINVAL for zero slots still has the
  // record.
  std::memcpy(rec12, data, sizeof data);
  if (data[5] == 0) {
    DRV_ERR("MECHANISM STATUS:Num of Slot Avalable is zero\n");
    return EINVAL;
  }
  return 0;
}

int storage_scsi::next_slot_load(const std::uint8_t* slot) {
  if (slot == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(slot));
    return EINVAL;
  }
  DRV_DEBG("load %dslot", *slot);
  // The 3 in byte 4 sets both the load and the start bit, and byte 8 names the slot.
  std::uint8_t cdb[12] = {0xA6, 0, 0, 0, 3, 0, 0, 0, *slot};
  CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_NONE, nullptr, 0);
  {
    // Mode page 1 speaks for the disc in the drive, which may now be
    // another (even after a failed load): it is read again when next asked.
    std::lock_guard<std::recursive_mutex> g(m_state_lock);
    m_recovery_value = 0xFFFF;
  }
  if (r.err != 0 || r.rc != 0 || r.masked != 0) {
    DRV_ERR("!!NOTICE!! SLOT_LOAD_ERROR SEND_CMD_ERROR:cmd(0x%02X) err(0x%08X) masked_status(0x%08X)\n", 0xA6, r.rc,
            r.masked);
    return r.err;
  }
  DRV_DEBG("load %dslot success.", *slot);
  return 0;
}

int storage_scsi::prevent_allow_medium_removal(const std::uint8_t* prevent) {
  if (prevent == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(prevent));
    return EINVAL;
  }
  std::uint8_t cdb[12] = {0x1E, 0, 0, 0, static_cast<std::uint8_t>(*prevent & 1)};
  CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_NONE, nullptr, 0);
  if (r.err != 0 || r.rc != 0 || r.masked != 0)
    DRV_ERR("ALLOW_MEDIUM_REMOVAL failed. err(%d) masked_status(%d)\n", r.rc, r.masked);
  return r.err;
}

// Returns the count from the cache, as 0xFFFF for a medium that cannot be written on certain
// models, or from the drive. A medium that is not write-once is refused before the cache is looked
// at.
int storage_scsi::get_opc_resource_data(std::uint16_t* count) {
  if (count == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(count));
    return EINVAL;
  }
  if (!kvxfs_medium_type_is_write_once(medium_type())) {
    DRV_ERR("Invalid media type %d\n", medium_type());
    return EINVAL;
  }
  std::uint16_t cached = 0;
  if (cache_get(CACHE_GET_OPC_INFO, &cached, sizeof cached)) {
    *count = cached;
    return 0;
  }
  if (product_is("QRS-K740U", 9) || product_is("QRS-K740F", 9) || product_is("QRS-K850U", 9) ||
      product_is("QRS-K850F", 9) || product_is("QLX-K960F", 9)) {
    // The write-unsupported bit of mode page 1 is the drive's for the
    // medium: it is read with the page's recovery value and kept until
    // another slot is loaded, instead of once after every write that
    // dropped the OPC cache.
    wqd_read_write_error_recovery_parameters_mode_page page{};
    const int res = getReadWriteErrorRecoveryParametersModeSense(&page);
    if (res != 0) {
      DRV_ERR("check_writeUnsupport err.(%d)\n", res);
      return res;
    }
    if (page.write_unsupported) {
      *count = 0xFFFF;
      DRV_DEBG("dummy data set.(0x%x%x)\n", 0xFF, 0xFF);
      cache_put(CACHE_GET_OPC_INFO, count, sizeof *count);
      DRV_DEBG("*opcCount=0x%04x\n", *count);
      return 0;
    }
  }
  std::uint8_t cdb[12] = {0xD5};
  std::uint8_t data[16] = {};
  CmdResult r = send_cmd("GET OPC RESOURCE DATA", cdb, SCSI_DIR_FROM_DEV, data, sizeof data);
  if (r.err != 0) return r.err;
  if (r.rc != 0 || r.masked != 0) return 0;  // recovered: the count stays as it was
  *count = static_cast<std::uint16_t>(0xFF00 | data[1]);
  cache_put(CACHE_GET_OPC_INFO, count, sizeof *count);
  DRV_DEBG("*opcCount=0x%04x\n", *count);
  return 0;
}

// Sends nothing to the drive: the value is put where get_opc_resource_data looks first and is
// returned from there until the entry is cleared or replaced.
int storage_scsi::set_opc_resource_data(const std::uint16_t* count) {
  if (count == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(count));
    return EINVAL;
  }
  DRV_DEBG("*opcCount=0x%04x\n", *count);
  cache_put(CACHE_GET_OPC_INFO, count, sizeof *count);
  return 0;
}
