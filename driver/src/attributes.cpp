// Cartridge-memory attributes: READ/WRITE ATTRIBUTE, the vendor volume record
// (1500h) and its CRC, the medium unique id, and the slot information that
// the mechanism status and the cartridge memory give together.
#include <cerrno>
#include <cstring>
#include <vector>

#include "drv_bytes.h"
#include "drv_log.h"
#include "jex/platform/crc16.h"
#include "storage_scsi.h"

using namespace jex::driver;

namespace {

// Size of the largest attribute parameter list of the system (the 472-byte
// cartridge-memory record).
constexpr std::uint32_t kMaxAttributeList = 472;

// Implementation identifiers of the vendor volume record (value bytes 8-31).
void make_impl_id(std::uint8_t out[24], int volume_type) {
  // Byte 0 stays zero and the text fills bytes 1-11. Only byte 20 tells the two volume types
  // apart; as the identifier starts at value byte 8, that is value byte 28.
  std::memset(out, 0, 24);
  std::memcpy(out + 1, "*Qorv JEXFS", 11);
  if (volume_type == 1) out[20] = 1;
}

}  // namespace

// Decides the command form for both directions: these products get opcodes DAh and DBh in a
// 12-byte CDB, others get 8Ch and 8Dh in a 16-byte one.
bool storage_scsi::uses_vendor_attribute_commands() const {
  return product_is("QRS-K850U", 9) || product_is("QRS-K850F", 9) || product_is("QLX-K960F", 9);
}

int storage_scsi::wqd_read_attribute_scsi(wqd_attribute_request* req, std::uint8_t*) {
  if (req == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(req));
    return EINVAL;
  }
  std::uint8_t* buffer = req->buffer;
  if (buffer == nullptr) {
    DRV_ERR("Invalid parameter. attr->buffer=0x%p\n", static_cast<void*>(buffer));
    return EINVAL;
  }
  const std::uint16_t id = req->attribute_id;
  const std::uint16_t alloc = req->allocation_length;
  std::uint8_t cdb[16] = {};
  int cdb_len = 16;
  // The two forms place the fields differently. The vendor CDB has the identifier at bytes 4-5 and
  // a 16-bit length at 8-9; the standard one has the identifier at 8-9 and a 32-bit length at
  // 10-13.
  if (uses_vendor_attribute_commands()) {
    cdb[0] = 0xDA;
    cdb[1] = req->service_action & 0x1F;
    put_be16(cdb + 4, id);
    put_be16(cdb + 8, alloc);
    cdb_len = 12;
  } else {
    cdb[0] = 0x8C;
    cdb[1] = req->service_action & 0x1F;
    put_be16(cdb + 8, id);
    put_be32(cdb + 10, alloc);
  }
  CmdResult r = send_cmd("READ ATTRIBUTE", cdb, SCSI_DIR_FROM_DEV, buffer, alloc, cdb_len);
  return r.err;
}

int storage_scsi::get_read_attribute(std::uint16_t id, std::uint8_t* buf, std::uint32_t len) {
  wqd_attribute_request req{};
  req.attribute_id = id;
  // The request field has 16 bits, so len must stay below 65536.
  req.allocation_length = static_cast<std::uint16_t>(len);
  req.service_action = 0;
  req.buffer = buf;
  return wqd_read_attribute_scsi(&req, nullptr);
}

int storage_scsi::wqd_read_attribute(wqd_attribute_request* req) {
  const int res = wqd_read_attribute_scsi(req, nullptr);
  if (res != 0) {
    DRV_ERR("wqd_read_attribute_scsi failed. err=%d\n", res);
    return res;
  }
  // The check only records its outcome for report_1500H_CRC_result(). Its return value is dropped,
  // so a bad record doesn't turn a successful read into an error.
  if (req->attribute_id == 0x1500) check_1500H_CRC_result(req, 0);
  return 0;
}

// Differs from wqd_read_attribute() in that a 1500h value is neither checked nor recorded.
int storage_scsi::wqd_read_attribute_ForCM(wqd_attribute_request* req, std::uint8_t* flag) {
  const int res = wqd_read_attribute_scsi(req, flag);
  if (res != 0) DRV_ERR("wqd_read_attribute_scsi failed. err=%d\n", res);
  return res;
}

int storage_scsi::set_write_attribute(const std::uint8_t* list, std::uint32_t len) {
  if (list == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(list));
    return EINVAL;
  }
  // The write authentication must succeed before the command is built; if it fails, nothing is
  // sent.
  const int auth = write_authentication_extension(false);
  if (auth != 0) {
    DRV_ERR("write_authentication_extension failed. err=%d\n", auth);
    return auth;
  }
  std::uint8_t cdb[16] = {};
  int cdb_len = 16;
  if (uses_vendor_attribute_commands()) {
    cdb[0] = 0xDB;
    put_be32(cdb + 6, len);
    cdb_len = 12;
  } else {
    cdb[0] = 0x8D;
    put_be32(cdb + 10, len);
  }
  // The caller's list is const, so the command works on a private copy.
  std::vector<std::uint8_t> data(list, list + len);
  return send_cmd("WRITE ATTRIBUTE", cdb, SCSI_DIR_TO_DEV, data.data(), len, cdb_len).err;
}

int storage_scsi::wqd_write_attribute_scsi(const std::uint8_t* list) {
  if (list == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(list));
    return EINVAL;
  }
  const std::uint32_t param_len = get_be32(list);
  DRV_DEBG("attr->param_data_len[%d(0x%08X)]\n", param_len, param_len);
  // The list's own length word is outside input (the ioctl carries a
  // 472-byte record): never send more than such a record holds.
  if (param_len > kMaxAttributeList - 4) {
    DRV_ERR("Invalid parameter. param_data_len=%u\n", param_len);
    return EINVAL;
  }
  // The length word doesn't count its own 4 bytes: 468 gives the full 472. Testing param_len
  // before this addition also keeps a value such as FFFFFFFFh from wrapping to 3 and passing as a
  // short list.
  const std::uint32_t len = param_len + 4;
  DRV_DEBG("paramlistlen[%d(0x%08X)]\n", len, len);
  return set_write_attribute(list, len);
}

int storage_scsi::wqd_write_attribute(const std::uint8_t* list) {
  const std::uint8_t protected_medium = state().medium_write_protected;
  // A non-zero m_cartridge_svg lets the write go ahead even when the medium is marked
  // write-protected.
  if (protected_medium != 0 && m_cartridge_svg == 0) {
    // Nothing is written on a write-protected medium; the caller learns so.
    DRV_WARN("wqd_write_attribute do nothing. m_MediumIsWriteProtected=%d!\n", protected_medium);
    return EROFS;
  }
  return wqd_write_attribute_scsi(list);
}

std::uint16_t storage_scsi::calculate_crc(const std::uint8_t* data, int length) {
  // Bad arguments give 0, which is also a possible CRC, so callers have to check the pointer and
  // length themselves.
  if (data == nullptr || length < 0) {
    DRV_ERR("invalid parameter. s=0x%p, n=%d\n", static_cast<const void*>(data), length);
    return 0;
  }
  return jex::platform::crc16_itu(data, static_cast<std::size_t>(length));
}

// Classifies a 1500h value that has been read and stores the class. Only a value with a good CRC
// but foreign contents returns EIO; the other outcomes return 0 and are visible only through the
// stored result.
int storage_scsi::check_1500H_CRC_result(wqd_attribute_request* req, int read_error) {
  if (req == nullptr || req->buffer == nullptr) {
    DRV_ERR("invalid parameter. data=0x%p\n", static_cast<void*>(req));
    return 0;
  }
  if (read_error != 0) {
    store_1500h_result(CM1500_READ_FAILED);
    return 0;
  }
  // A buffer too short for the whole value cannot be checked (nor read past).
  if (req->allocation_length < 9 + 128) {
    DRV_WARN("invalid parameter. allocation length=%d\n", req->allocation_length);
    store_1500h_result(CM1500_READ_FAILED);
    return 0;
  }
  // The value follows a 4-byte list length and a 5-byte attribute header, hence offset 9 and the
  // minimum allocation of 9 + 128 = 137 bytes.
  const std::uint8_t* value = req->buffer + 9;
  std::uint8_t id0[24], id1[24];
  make_impl_id(id0, 0);
  make_impl_id(id1, 1);
  // The CRC covers value bytes 0-125 and is stored big-endian in bytes 126-127.
  if (calculate_crc(value, 126) != get_be16(value + 126)) {
    DRV_WARN("PDSD_MEM_ATTR_PARAM_1500H_CM check CRC Status... but mount process continue...");
    // The volume type is still guessed from the damaged record: 0 if the identifier matches type 0
    // exactly, otherwise 1.
    store_1500h_result(CM1500_CRC_MISMATCH, std::memcmp(value + 8, id0, 24) == 0 ? 0 : 1);
    return 0;
  }
  // The length byte 78h is 120, which is what remains of the 128-byte value after its first 8
  // bytes.
  if (std::memcmp(value, "JEX", 3) == 0 && value[3] == 1 && value[7] == 0x78) {
    if (std::memcmp(value + 8, id0, 24) == 0) {
      store_1500h_result(CM1500_VALID, 0);
      return 0;
    }
    if (std::memcmp(value + 8, id1, 24) == 0) {
      store_1500h_result(CM1500_VALID, 1);
      return 0;
    }
  }
  char fmt[4] = {};
  std::memcpy(fmt, value, 3);
  char impl[25] = {};
  // The identifier may hold zero bytes, even in first place, which would cut the logged string
  // short; unprintable bytes become dots.
  for (int i = 0; i < 24; ++i) impl[i] = (value[8 + i] >= 0x20 && value[8 + i] < 0x7F) ? static_cast<char>(value[8 + i]) : '.';
  DRV_ERR("Attribute[1500h:VENDOR UNUQUE VOLUME INFORMATION] is invalid.\n");
  DRV_ERR("FORMAT VERSION = %3s, FORMAT VERSION = %d, LENGTH OF IMPLEMANTATION = %d IMPLEMANTATION ID = %s\n", fmt,
          value[3], value[7], impl);
  store_1500h_result(CM1500_NOT_OURS);
  return EIO;
}

// The outcome reaches the state file at once: the report reads the file
// again, and a value kept in memory only would read as never checked.
int storage_scsi::store_1500h_result(std::uint8_t result, int volume_type) {
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  m_1500h_result = result;
  // A negative volume_type means that the type is unknown and keeps the one stored before.
  if (volume_type >= 0) m_volume_type = static_cast<std::uint8_t>(volume_type);
  const int res = set_config();
  if (res != 0) DRV_ERR("set_config failed. err=%d\n", res);
  return res;
}

int storage_scsi::report_1500H_CRC_result(std::uint8_t* result) {
  if (result == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(result));
    return EINVAL;
  }
  // The state is loaded again before it is read. If that fails, the caller gets both the error and
  // CM1500_NOT_CHECKED, so *result is set in either case.
  const int res = get_config();
  *result = res == 0 ? state().cm1500h_result : static_cast<std::uint8_t>(CM1500_NOT_CHECKED);
  DRV_DEBG("wqd_1500h_info->fail_state = %d", *result);
  return res;
}

// Tries the sources in order: attribute 0401h, the cached INQUIRY data, then the device
// information. The attribute supplies 32 bytes, the other two supply 14.
int storage_scsi::getMediumUniqueID(std::uint8_t* buf, std::uint32_t len) {
  if (buf == nullptr || len < 32) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(buf));
    return EINVAL;
  }
  // Needs 9 header bytes and the 32-byte value, 41 in all; the buffer has 3 to spare.
  std::uint8_t attr[44] = {};
  int res = get_read_attribute(0x0401, attr, sizeof attr);
  if (res == 0) {
    std::memcpy(buf, attr + 9, 32);
    return 0;
  }
  DRV_WARN("fail ReadAttribute[0401h:MEDIUM SERIAL NUMBER] \n");
  std::uint8_t cached[15] = {};
  if (cache_get(CACHE_INQUIRY, cached, sizeof cached)) {
    std::memcpy(buf, cached, 14);
    return 0;
  }
  std::uint8_t ms[12] = {};
  res = mechanism_status(ms);
  if (res != 0) {
    DRV_ERR("get mechanism status failed. err=%d\n", res);
    return res;
  }
  // The top three bits of byte 1 are the mechanism state. In states other than 1 the medium id
  // isn't asked for; the buffer is zeroed and the call succeeds, so an all-zero id has to be
  // expected.
  if ((ms[1] >> 5) == 1) {
    wqd_get_devinfo info{};
    res = get_devinfo(&info);
    if (res != 0) {
      DRV_ERR("Media Unique ID failed. %d\n", res);
      return EIO;
    }
    // The id fills its 14 bytes without a terminator; the fifteenth byte here ends the string for
    // the log.
    char text[15] = {};
    std::memcpy(text, info.medium_id, 14);
    DRV_INFO("Media Unique ID:%s\n", text);
    std::memcpy(buf, info.medium_id, 14);
    return 0;
  }
  std::memset(buf, 0, len);
  return 0;
}

int storage_scsi::getMediumUniqueIdFromINQUIRY(std::uint8_t* buf, std::uint32_t len) {
  if (buf == nullptr || len < 14) {
    DRV_ERR("Invalid parameter. mediumUniqueId=0x%p AllocationLength=%d\n", static_cast<void*>(buf), len);
    return EINVAL;
  }
  std::uint8_t ms[12] = {};
  int res = mechanism_status(ms);
  if (res != 0) {
    DRV_ERR("get mechanism status failed. err=%d\n", res);
    return res;
  }
  if ((ms[1] >> 5) != 1) {
    std::memset(buf, 0, len);
    return 0;
  }
  // A 4-byte page header and the 14-byte id make 18 bytes. Unlike getMediumUniqueID(), this asks
  // the drive directly and doesn't consult the cache.
  std::uint8_t vpd[18] = {};
  std::uint8_t cdb[12] = {0x12, 0x01, 0xC1, 0, 18};
  CmdResult r = send_cmd("INQUIRY", cdb, SCSI_DIR_FROM_DEV, vpd, sizeof vpd);
  if (r.err != 0) return r.err;
  std::memcpy(buf, vpd + 4, 14);
  return 0;
}

int storage_scsi::get_slot_info(wqd_slot_info* rec, const std::uint8_t* mechanism12) {
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(rec));
    return EINVAL;
  }
  std::uint8_t ms[12] = {};
  std::uint8_t slots = 0;
  int res = 0;
  // A caller that already holds the mechanism status can pass it in and save the command.
  if (mechanism12 != nullptr)
    std::memcpy(ms, mechanism12, sizeof ms);
  else
    res = mechanism_status(ms);
  if (res != 0) {
    // The remembered slot stands in for the drive's answer. slots stays 0 on this path, so if the
    // attribute read fails as well, the last-written fields are left untouched.
    const std::uint8_t current = state().current_slot;
    DRV_WARN("mechanism_status failed. set slotnum[%d]\n", current);
    rec->current_slot = current;
  } else {
    slots = ms[5];
    // The slot number has its low 5 bits in byte 0 and its high 3 bits in byte 1. With byte 1 =
    // 21h and byte 0 = 03h the state is 1 and the slot is 1 * 32 + 3 = 35. In other states 255 is
    // reported.
    rec->current_slot = (ms[1] >> 5) == 1 ? ((ms[1] & 0x07) * 32u + (ms[0] & 0x1F)) : 255u;
  }
  std::uint8_t attr[12] = {};
  res = get_read_attribute(0x0D00, attr, sizeof attr);
  if (res != 0) {
    const std::uint8_t last = state().last_written_slot;
    // The remembered slot is offered only if it lies within the slot count of the mechanism
    // status. The read error is returned either way.
    if (last < slots) {
      DRV_WARN("ReadAttribute failed. Return lastWrittenSlot is %d \n", last);
      rec->last_written_slot = rec->last_written_slot2 = rec->attribute_slot = last;
    } else {
      DRV_WARN("ReadAttribute failed \n");
    }
    return res;
  }
  const std::uint8_t value = attr[9];
  // The lock is held from the reload to the comparison, so both remembered slots belong to the
  // same state.
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  res = get_config();
  if (res != 0) {
    DRV_ERR("get_config failed. err=%d\n", res);
    return res;
  }
  // The attribute wins unless the remembered last-written slot is the current one and differs from
  // it. Remembered 4, current 4, attribute 3 reports 4; with current 5 it reports 3 and remembers
  // it. attribute_slot carries the raw value in both cases.
  if (m_last_written_slot == value || m_last_written_slot != m_current_slot) {
    rec->last_written_slot = rec->last_written_slot2 = value;
    m_last_written_slot = value;
  } else {
    rec->last_written_slot = rec->last_written_slot2 = m_last_written_slot;
  }
  rec->attribute_slot = value;
  return 0;
}
