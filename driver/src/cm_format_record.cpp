// The cartridge-memory record written at format time, its byte-order
// conversion, WRITE ATTRIBUTE parameter lists and the medium serial number.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "drv_bytes.h"
#include "drv_log.h"
#include "format_service.h"
#include "storage_scsi.h"

using namespace jex::driver;

namespace {

// Stores the values in host byte order; convEndianForCMData swaps id and length later.
void set_header(wqd_cm_attr_header* h, std::uint16_t id, std::uint8_t format, std::uint16_t length) {
  h->id = id;
  h->format = format;
  h->length = length;
}

// The text must not be longer than n, since its full length is copied. No terminator is stored:
// "QORV" in an 8-byte field is followed by four blanks.
void blank_padded(char* field, std::size_t n, const char* text) {
  std::memset(field, ' ', n);
  std::memcpy(field, text, std::strlen(text));
}

// Chooses the swap by the width of T. Anything that is not 2 or 4 bytes wide takes the 64-bit
// branch, so T must then be 8 bytes. Swapping twice gives the value back.
template <typename T>
void bswap_field(T* v) {
  if constexpr (sizeof(T) == 2)
    *v = __builtin_bswap16(*v);
  else if constexpr (sizeof(T) == 4)
    *v = __builtin_bswap32(*v);
  else
    *v = __builtin_bswap64(*v);
}

// Reads and writes through memcpy: the record is packed.
template <typename T>
void swap_at(void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  bswap_field(&v);
  std::memcpy(p, &v, sizeof v);
}

// format is a single byte and has no order to change.
void swap_header(wqd_cm_attr_header* h) {
  swap_at<std::uint16_t>(&h->id);
  swap_at<std::uint16_t>(&h->length);
}

}  // namespace

// Builds the whole record in host byte order, so it has to pass through convEndianForCMData before
// its bytes can go to the drive. Two times are involved: the date attribute takes the current
// clock, while the format time in the vuvi block comes from ts. If the clock cannot be read the
// result is -1 and the record is only partly filled.
int format_service_base::initializeCMData(wqd_attribute_data* rec, const format_time& ts) {
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. WriteAttribute=0x%p\n", static_cast<void*>(rec));
    return EINVAL;
  }
  // Fields that get a header below but no value, such as the label, the barcode and the four 15xx
  // attributes, keep these zeros.
  std::memset(rec, 0, sizeof *rec);
  rec->param_data_length = WQD_CM_LEN_ALL;
  set_header(&rec->vendor_hdr, WQD_CM_ATTR_APP_VENDOR, 1, 8);
  set_header(&rec->name_hdr, WQD_CM_ATTR_APP_NAME, 1, 32);
  set_header(&rec->version_hdr, WQD_CM_ATTR_APP_VERSION, 1, 8);
  set_header(&rec->label_hdr, WQD_CM_ATTR_USER_LABEL, 2, 160);
  set_header(&rec->date_hdr, WQD_CM_ATTR_DATE_WRITTEN, 1, 12);
  blank_padded(rec->vendor, sizeof rec->vendor, "QORV");
  blank_padded(rec->name, sizeof rec->name, "Lumivault Software");
  blank_padded(rec->version, sizeof rec->version, "1.0.0");

  format_time now;
  if (!get_current_time(&now)) return -1;
  char date[32];
  // The format gives exactly the 12 characters that the date attribute holds: 5 March 2024, 14:07
  // becomes 202403051407. The terminator is not copied.
  std::snprintf(date, sizeof date, "%04d%02d%02d%02d%02d", now.year, now.month, now.day, now.hour, now.minute);
  std::memcpy(rec->date, date, 12);

  set_header(&rec->locale_hdr, WQD_CM_ATTR_TEXT_LOCALE, 0, 1);
  set_header(&rec->barcode_hdr, WQD_CM_ATTR_BARCODE, 1, 32);
  set_header(&rec->vuvi_hdr, WQD_CM_ATTR_VUVI, 0, WQD_CM_VUVI_LENGTH);
  set_header(&rec->a1501_hdr, WQD_CM_ATTR_1501, 0, 8);
  set_header(&rec->a1502_hdr, WQD_CM_ATTR_1502, 0, 8);
  set_header(&rec->a1503_hdr, WQD_CM_ATTR_1503, 0, 4);
  set_header(&rec->a1504_hdr, WQD_CM_ATTR_1504, 0, 4);
  rec->locale = 0x80;
  // The identifier, version, implementation length and implementation id set here are the four
  // values that writeAttributeFromStride compares and restores, so a change here has to be made
  // there as well.
  std::memcpy(rec->vuvi.format_id, "JEX", 3);
  rec->vuvi.format_version = 1;
  rec->vuvi.impl_length = WQD_CM_VUVI_IMPL_LENGTH;
  init_regid(rec->vuvi.impl_id, 2, 9);
  rec->vuvi.format_time = pack_format_time(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second);
  return 0;
}

// Converts in either direction, and a second call undoes the first. The length field decides which
// attribute groups are swapped, and it is compared both as stored and swapped, so the function
// need not be told which order the record is in. With an unknown length only the length field
// itself is swapped, and the result is still 0.
int format_service_base::convEndianForCMData(wqd_attribute_data* rec) {
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. WriteAttribute=0x%p\n", static_cast<void*>(rec));
    return EINVAL;
  }
  std::uint32_t len;
  std::memcpy(&len, &rec->param_data_length, 4);
  const std::uint32_t swapped = __builtin_bswap32(len);
  auto is = [&](std::uint32_t v) { return len == v || swapped == v; };
  // The full length matches both tests, so a complete record has both groups converted.
  const bool standard = is(WQD_CM_LEN_STANDARD) || is(WQD_CM_LEN_ALL);
  const bool vendor = is(WQD_CM_LEN_VENDOR) || is(WQD_CM_LEN_ALL);
  swap_at<std::uint32_t>(&rec->param_data_length);
  if (!standard && !vendor) {
    DRV_WARN("attrtype=%d\n", -1);
    return 0;
  }
  if (standard) {
    for (wqd_cm_attr_header* h : {&rec->vendor_hdr, &rec->name_hdr, &rec->version_hdr, &rec->label_hdr,
                                  &rec->date_hdr, &rec->locale_hdr, &rec->barcode_hdr})
      swap_header(h);
    // The 160-byte label is handled as 80 two-byte units, each swapped on its own.
    auto* label = reinterpret_cast<std::uint8_t*>(rec) + offsetof(wqd_attribute_data, label);
    for (int i = 0; i < 80; ++i) swap_at<std::uint16_t>(label + 2 * i);
  }
  if (vendor) {
    for (wqd_cm_attr_header* h : {&rec->vuvi_hdr, &rec->a1501_hdr, &rec->a1502_hdr, &rec->a1503_hdr, &rec->a1504_hdr})
      swap_header(h);
    // Only the multi-byte numbers are swapped. The identifier and the implementation id are byte
    // strings and keep their order.
    wqd_cm_vuvi& v = rec->vuvi;
    swap_at<std::uint16_t>(&v.target_volseq);
    swap_at<std::uint64_t>(&v.target_address);
    swap_at<std::uint32_t>(&v.format_time);
    swap_at<std::uint32_t>(&v.vuvi_word);
    swap_at<std::uint32_t>(&v.last_unique_id);
    auto* words = reinterpret_cast<std::uint8_t*>(&v) + offsetof(wqd_cm_vuvi, words);
    for (int i = 0; i < 14; ++i) swap_at<std::uint32_t>(words + 4 * i);
    swap_at<std::uint16_t>(&v.crc);
    swap_at<std::uint64_t>(&rec->a1501);
    swap_at<std::uint64_t>(&rec->a1502);
    swap_at<std::uint32_t>(&rec->a1503);
    swap_at<std::uint32_t>(&rec->a1504);
  }
  return 0;
}

// Bit i of the mask selects entry i of the size table, and makeAttrListDataForCMWA and
// updateCMCacheData use the same numbering: mask 5 adds entries 0 and 2. Bits from 12 up are
// ignored. The 4-byte list header is not included, so the caller adds it.
std::uint32_t format_service_base::calcParamDataLenForCMWA(std::uint32_t mask) {
  std::uint32_t total = 0;
  for (int bit = 0; bit < 12; ++bit)
    if (mask & (1u << bit)) total += kWqdCmAttrBytes[bit];
  return total;
}

// Lays out a 4-byte big-endian length and then the selected attributes in bit order, without gaps.
// The attributes are copied byte for byte, so rec must already be in the drive's byte order.
void format_service_base::makeAttrListDataForCMWA(std::uint32_t mask, std::uint8_t* list, std::uint32_t size,
                                                  const wqd_attribute_data* rec) {
  if (list == nullptr || rec == nullptr) {
    DRV_ERR("Invalid parameter. ParamData=0x%p, attr_data=0x%p\n", static_cast<void*>(list),
            static_cast<const void*>(rec));
    return;
  }
  if (size < 4) return;
  // The length does not count its own four bytes: a list of 140 bytes carries 136.
  put_be32(list, size - 4);
  const auto* src = reinterpret_cast<const std::uint8_t*>(rec);
  std::uint32_t at = 4;
  for (int bit = 0; bit < 12; ++bit) {
    if (!(mask & (1u << bit))) continue;
    const std::uint32_t n = kWqdCmAttrBytes[bit];
    // An attribute that does not fit is left out whole, together with those after it, so the list
    // buffer is not overrun.
    if (at + n > size) break;
    std::memcpy(list + at, src + kWqdCmAttrOffset[bit], n);
    at += n;
  }
}

// Copies the length and the selected attributes to the same offsets in the cached record. Both
// records must be in the same byte order, because nothing is converted.
void format_service_base::updateCMCacheData(std::uint32_t mask, const wqd_attribute_data* written,
                                            wqd_attribute_data* cached) {
  if (written == nullptr || cached == nullptr) {
    DRV_ERR("Invalid parameter, writed_data=0x%p, fsd_attr_data_p=0x%p\n", static_cast<const void*>(written),
            static_cast<void*>(cached));
    return;
  }
  std::memcpy(&cached->param_data_length, &written->param_data_length, 4);
  const auto* src = reinterpret_cast<const std::uint8_t*>(written);
  auto* dst = reinterpret_cast<std::uint8_t*>(cached);
  for (int bit = 0; bit < 12; ++bit)
    if (mask & (1u << bit)) std::memcpy(dst + kWqdCmAttrOffset[bit], src + kWqdCmAttrOffset[bit], kWqdCmAttrBytes[bit]);
}

// Checks the fixed values of the cached vuvi block and rewrites that attribute on the medium if
// one of them differs. It works on a converted copy, so the cached record changes only after the
// drive has accepted the write. Without a cached record there is nothing to compare and the result
// is 0; a missing drive object is EINVAL. The time argument is ignored.
int format_service_base::writeAttributeFromStride(const format_time*) {
  if (m_CmAttributeData == nullptr) {
    DRV_ERR("Invalid parameter. m_CmAttributeData=0x%p\n", static_cast<void*>(m_CmAttributeData));
    return 0;
  }
  if (m_storage_scsi == nullptr) {
    DRV_ERR("Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(m_storage_scsi));
    return EINVAL;
  }
  wqd_attribute_data copy;
  std::memcpy(&copy, m_CmAttributeData, sizeof copy);
  int res = convEndianForCMData(&copy);
  if (res != 0) {
    DRV_ERR("convEndianForCMData failed. err=%d\n", res);
    return res;
  }
  // Each mismatch is corrected in the copy and sets the same bit, because the block is one
  // attribute and is written as a whole. Values that were right, such as the format time, are sent
  // back as they were read.
  std::uint32_t mask = 0;
  wqd_cm_vuvi& v = copy.vuvi;
  if (std::memcmp(v.format_id, "JEX", 3) != 0) {
    std::memcpy(v.format_id, "JEX", 3);
    mask |= WQD_CM_MASK_VUVI;
  }
  if (v.format_version != 1) {
    v.format_version = 1;
    mask |= WQD_CM_MASK_VUVI;
  }
  if (v.impl_length != WQD_CM_VUVI_IMPL_LENGTH) {
    v.impl_length = WQD_CM_VUVI_IMPL_LENGTH;
    mask |= WQD_CM_MASK_VUVI;
  }
  std::uint8_t impl[32];
  init_regid(impl, 2, 9);
  if (std::memcmp(v.impl_id, impl, 32) != 0) {
    std::memcpy(v.impl_id, impl, 32);
    mask |= WQD_CM_MASK_VUVI;
  }
  // Returns the copy to the byte order of the cached record. Both the list for the drive and the
  // later cache update take their bytes from it.
  convEndianForCMData(&copy);
  if (mask == 0) return 0;
  // The attribute bytes are rounded up to a multiple of 4 before the header is added: 133 bytes
  // would give 136 + 4 = 140.
  const std::uint32_t size = ((calcParamDataLenForCMWA(WQD_CM_MASK_VUVI) + 3) & ~3u) + 4;
  std::uint8_t* list = nullptr;
  if (mem_alloc_free(&list, size) != 0) {
    DRV_ERR("write attribute memory alloc failed.\n");
    return ENOMEM;
  }
  makeAttrListDataForCMWA(WQD_CM_MASK_VUVI, list, size, &copy);
  res = m_storage_scsi->wqd_write_attribute(list);
  // The cache is updated only on success. After a failed write it still holds the old values, so
  // the next call finds the mismatch again and repeats the write.
  if (res == 0)
    updateCMCacheData(WQD_CM_MASK_VUVI, &copy, m_CmAttributeData);
  else
    DRV_ERR("WRITE ATTRIBUTE Error. Result = %d\n", res);
  mem_alloc_free(&list, 0);
  return res;
}

// Returns 0 for an acceptable string, 1 for a leading dot, 2 for an empty string, 3 for a control
// character and 4 for a forbidden character. The scan ends at n characters or at the terminator,
// whichever comes first, but the first character is looked at whatever n is.
int format_service_base::checkMediumSerialNumStr(const char* str, int n) {
  if (str == nullptr) {
    DRV_ERR("Invalid parameter. str=0x%p\n", static_cast<const void*>(str));
    return EINVAL;
  }
  if (str[0] == '.') {
    DRV_ERR("invalid string '%s'\n", str);
    return 1;
  }
  if (str[0] == '\0') {
    DRV_ERR("invalid string '%s'\n", str);
    return 2;
  }
  for (int i = 0; i < n && str[i] != '\0'; ++i) {
    // Taken as unsigned so that bytes from 0x80 up do not turn negative and fail the control
    // character test. The loop stops before a zero byte, which matters because strchr would find
    // the terminator of its own list.
    const auto c = static_cast<unsigned char>(str[i]);
    if (c < 0x20) {
      DRV_ERR("string '%s' contains '%c'(%0x)\n", str, c, c);
      return 3;
    }
    if (std::strchr("\"*/:<>?\\|\x7f", c) != nullptr) {
      DRV_ERR("string '%s' contains '%c'(%0x)\n", str, c, c);
      return 4;
    }
  }
  return 0;
}

// Prefers the serial number held in memory and asks the drive only when that is empty; the answer
// is not stored here. out32 must have room for 32 bytes, which are copied raw, so a full-length
// number has no terminator.
int format_service_base::getMediumSerialNum(std::uint8_t* out32) {
  if (out32 == nullptr) return EINVAL;
  if (m_medium_serial[0] != '\0') {
    std::memcpy(out32, m_medium_serial, 32);
    return 0;
  }
  if (m_storage_scsi == nullptr) return EINVAL;
  std::uint8_t buf[44] = {};
  const int res = m_storage_scsi->get_read_attribute(WQD_CM_ATTR_MEDIUM_SERIAL, buf, sizeof buf);
  if (res != 0) {
    DRV_WARN("fail ReadAttribute[0401h:MEDIUM SERIAL NUMBER] \n");
    return res;
  }
  // The value follows the 4-byte length of the reply and the 5-byte attribute header. 9 + 32 = 41
  // bytes, which fits the 44-byte buffer.
  std::memcpy(out32, buf + 9, 32);
  return 0;
}
