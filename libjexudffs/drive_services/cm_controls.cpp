// Control commands that read and write single cartridge-memory attributes,
// and the shared-memory transfer of their bulk values.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cm_internal.h"
#include "ctl_handlers.h"
#include "internal.h"
#include "kvxudfsr/drive_services.h"
#include "log.h"
#include "wqd_ioctl.h"

#include <jexkern/kern_vfs.h>

namespace kvxudfsr {

namespace {

// Carries one attribute between a control command's record and the drive. A read asks the drive
// first and then delivers the value, inline or to shared memory; a write checks identifier and
// length, collects the value from either place and then sends it. The identifier decides which
// place is used. Both directions share one layout: a 4-byte length word, a 5-byte header with
// identifier, format and length, and the value from byte 9 on.
constexpr uint16_t kAttrBarcode = 0x0806;
constexpr uint16_t kAttr1505 = 0x1505;
constexpr uint32_t kBarcodeMinLength = 32;
// An attribute's value length is a 16-bit field; with its header and the
// list's length word a request must still fit the 16-bit allocation.
constexpr uint32_t kMaxValueLength = 0xFFFF - 12;

bool in_shared_memory(uint16_t id) { return id >= 0x1580 && id <= 0x15FF; }

uint32_t round4(uint32_t n) { return (n + 3) / 4 * 4; }

}  // namespace

int shm_transfer(const char* name, size_t name_size, void* data, size_t length, bool to_shm, struct vfs_context* ctx) {
  const int pid = ctx ? vfs_context_pid(ctx) : -1;
  return kvxudfsr_shm_transfer(name, name_size, data, length, to_shm ? 1 : 0, pid);
}

}  // namespace kvxudfsr

using namespace kvxudfsr;

extern "C" {

int kvxudfsr_kvxfsctrl_read_attribute(struct kvxudfsr_mount* mp, kvxfs_attr_data* data, struct vfs_context* ctx) {
  if (mp == nullptr || data == nullptr) {
    KVX_COND_FAILED("kvxfs_attr_data");
    return EINVAL;
  }
  if (data->Value == 0) {
    KVX_COND_FAILED("kvxfs_attr_data->Value");
    return EINVAL;
  }
  const uint16_t id = data->AttributeId;
  const bool shm = in_shared_memory(id);
  // Inline values have the record's field and no more.
  uint32_t room = data->Length;
  if (!shm && room > KVXFS_ATTR_INLINE_SIZE) room = KVXFS_ATTR_INLINE_SIZE;
  if (room > kMaxValueLength) room = kMaxValueLength;
  // Length word and header put 9 bytes before the value: a room of 32 gives 41, rounded up to 44.
  // The largest room, 65523, gives 65532 and still fits 16 bits.
  const uint32_t allocation = round4(room + 9);
  std::vector<uint8_t> answer(allocation, 0);
  int err = read_cm_attributes(mp, id, answer.data(), static_cast<uint16_t>(allocation), ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Read Attribute is failed err:%d\n", err);
    return EIO;
  }
  const uint16_t got_id = get_be16(answer.data() + 4);
  const uint8_t format = answer[6];
  // Fewer than 5 available bytes cannot hold a header, so the value counts as empty.
  const uint32_t length = get_be32(answer.data()) < 5 ? 0 : get_be16(answer.data() + 7);
  // Checked before `data` is changed and before the copy; `room` bounds both the answer buffer and
  // an inline value.
  if (length > room) {
    KVX_LOG(kErr, kModFs, "AttrID[0x%x]: insufficient buffer. length=%d expected=%d \n", id, data->Length, length);
    return EINVAL;
  }
  data->Format = format;
  // The drive answers from the requested identifier onward, so this can be a different one; the
  // caller has to compare.
  data->AttributeId = got_id;
  data->Length = length;
  if (shm) return shm_transfer(data->shm_name, sizeof data->shm_name, answer.data() + 9, length, true, ctx);
  std::memcpy(data->value, answer.data() + 9, length);
  return 0;
}

int kvxudfsr_kvxfsctrl_write_attribute(struct kvxudfsr_mount* mp, kvxfs_attr_write_data* data,
                                       struct vfs_context* ctx) {
  if (mp == nullptr || data == nullptr) {
    KVX_COND_FAILED("kvxfs_attr_data");
    return EINVAL;
  }
  const uint16_t id = data->AttributeId;
  const bool shm = in_shared_memory(id);
  const uint32_t length = data->Length;
  // The barcode has a minimum length as well as the inline limit; 1505h and the shared-memory
  // range have just an upper limit.
  const bool allowed = (id == kAttrBarcode && length >= kBarcodeMinLength) || id == kAttr1505 || shm;
  const uint32_t limit = shm ? kMaxValueLength : KVXFS_ATTR_INLINE_SIZE;
  if (!allowed || length > limit) {
    KVX_LOG(kErr, kModFs, "AttrID[0x%x]: STATUS_INVALID_PARAMETER\n", id);
    return EINVAL;
  }
  // The driver takes a whole record's bytes from the list; what lies past the
  // list's own length stays zero.
  const uint32_t size = round4(length + 9);
  std::vector<uint8_t> list(std::max<size_t>(size, sizeof(wqd_attribute_data)), 0);
  // A 32-byte barcode takes 41 bytes, rounded up to 44, so the length word is 40, padding
  // included.
  put_be32(list.data(), size - 4);
  list[4] = static_cast<uint8_t>(id >> 8);
  list[5] = static_cast<uint8_t>(id);
  list[6] = shm ? data->Format : 1;
  list[7] = static_cast<uint8_t>(length >> 8);
  list[8] = static_cast<uint8_t>(length);
  if (shm) {
    // Fetched before the drive command, so a failed transfer sends nothing to the drive.
    if (int err = shm_transfer(data->shm_name, sizeof data->shm_name, list.data() + 9, length, false, ctx)) return err;
  } else {
    std::memcpy(list.data() + 9, data->value, length);
  }
  const int err = drive_command(mp->devvp, WQDIOWRITEATTRIBUTE, list.data(), ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "write attribute failed. err = %d\n", err);
    return EIO;
  }
  return 0;
}

}  // extern "C"
