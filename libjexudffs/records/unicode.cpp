// OSTA CS0 compressed Unicode to and from UTF-8 and UTF-16.
#include "kvxudfsr/unicode.h"

#include <cerrno>
#include <cstdlib>

#include <jexkern/kern_utf8.h>

#include "log.h"

using namespace kvxudfsr;

namespace {

// Steps shared by the two compressing converters: pick the compression id,
// check the space, compress.
int compress_units(const char* who, const uint16_t* units, uint32_t n, uint8_t* out, uint32_t* out_len) {
  bool debug = CheckLogLevel_syslog_jexlog(kDebg);
  if (debug) {
    KVX_LOG_AS(who, __LINE__, kDebg, kModFs, "UCS2 String(%d): ", n);
    for (uint32_t i = 0; i < n; ++i)
      KVX_LOG_AS(who, __LINE__, kDebg, kModFs, "%04x ", units[i]);
    KVX_LOG_AS(who, __LINE__, kDebg, kModFs, "\n");
  }
  int comp_id = 8;
  for (uint32_t i = 0; i < n; ++i)
    if (units[i] > 0xFF) comp_id = 16;
  KVX_LOG_AS(who, __LINE__, kDebg, kModFs, "comp_id=%u\n", comp_id);
  KVX_LOG_AS(who, __LINE__, kDebg, kModFs, "*dst_len=%u\n", *out_len);
  uint64_t need = comp_id == 8 ? uint64_t{n} + 1 : uint64_t{n} * 2 + 1;
  if (*out_len < need) {
    KVX_LOG_AS(who, __LINE__, kErr, kModJexc, "%s\n",
               comp_id == 8 ? "*dst_len >= number_of_chars + 1" : "*dst_len >= number_of_chars * 2 + 1");
    return ENAMETOOLONG;
  }
  int written = udf_CompressUnicode(static_cast<int>(n), comp_id, units, out);
  *out_len = static_cast<uint32_t>(written);
  if (debug) {
    KVX_LOG_AS(who, __LINE__, kDebg, kModFs, "*dst_len=%u\n", *out_len);
    KVX_LOG_AS(who, __LINE__, kDebg, kModFs, "CompressUnicode(%d): ", written);
    for (int i = 0; i < written; ++i)
      KVX_LOG_AS(who, __LINE__, kDebg, kModFs, "%02x ", out[i]);
    KVX_LOG_AS(who, __LINE__, kDebg, kModFs, "\n");
  }
  return 0;
}

// Walks CS0 text, handing each character as its high and low byte to `put`
// (an odd final byte of 16-bit text has low byte 0). 0, or -1 for an unknown
// compression id; text shorter than two bytes holds no character.
template <typename Put>
int uncompress_cs0(int numberOfBytes, const uint8_t* UDFCompressed, Put put) {
  if (numberOfBytes < 2) return 0;
  const int compID = UDFCompressed[0];
  if (compID != 8 && compID != 16) return -1;
  for (int i = 1; i < numberOfBytes;) {
    if (compID == 16) {
      const uint8_t hi = UDFCompressed[i++];
      put(hi, i < numberOfBytes ? UDFCompressed[i++] : uint8_t{0});
    } else {
      put(uint8_t{0}, UDFCompressed[i++]);
    }
  }
  return 0;
}

}  // namespace

extern "C" int udf_CompressUnicode(int numberOfChars, int compID, const uint16_t* unicode, uint8_t* UDFCompressed) {
  if (compID != 8 && compID != 16) return -1;
  int pos = 0;
  UDFCompressed[pos++] = static_cast<uint8_t>(compID);
  for (int i = 0; i < numberOfChars; ++i) {
    if (compID == 16) UDFCompressed[pos++] = static_cast<uint8_t>(unicode[i] >> 8);
    UDFCompressed[pos++] = static_cast<uint8_t>(unicode[i]);
  }
  return pos;
}

extern "C" int udf_UncompressUnicode(int numberOfBytes, const uint8_t* UDFCompressed, uint16_t* unicode) {
  int n = 0;
  const int err = uncompress_cs0(numberOfBytes, UDFCompressed,
                                 [&](uint8_t hi, uint8_t lo) { unicode[n++] = static_cast<uint16_t>((hi << 8) | lo); });
  return err < 0 ? err : n;
}

extern "C" int udf_UncompressUnicodeByte(int numberOfBytes, const uint8_t* UDFCompressed, uint8_t* out) {
  int n = 0;
  const int err = uncompress_cs0(numberOfBytes, UDFCompressed, [&](uint8_t hi, uint8_t lo) {
    out[n++] = hi;
    out[n++] = lo;
  });
  return err < 0 ? err : n;
}

extern "C" uint32_t kvxudfsr_strlen_uint16(const uint16_t* s) {
  if (!s) {
    KVX_LOG(kErr, kModFs, "Invalid parameter. string=0x%p\n", static_cast<const void*>(s));
    return 0;
  }
  uint32_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

extern "C" int kvxudfsr_unicode_utf82udf(const char* utf8, uint32_t len, uint8_t* out, uint32_t* out_len) {
  // Each UTF-8 byte yields at most one UTF-16 unit; keep room for an empty name.
  // Decoding is the kernel interface's, through iconv.
  uint32_t work_bytes = 2 * len;
  auto* work = static_cast<uint16_t*>(std::malloc(work_bytes ? work_bytes : 2));
  if (!work) {
    KVX_LOG(kErr, kModJexc, "can't allocate unicode strind.len=%d\n", work_bytes);
    return ENOMEM;
  }
  size_t bytes = 0;
  int err = utf8_decodestr(reinterpret_cast<const uint8_t*>(utf8), len, work, &bytes, work_bytes ? work_bytes : 2, 0, 2);
  if (err) {
    KVX_LOG(kErr, kModJexc, "src=%-.*s", static_cast<int>(len), utf8);
  } else {
    const uint32_t n = static_cast<uint32_t>(bytes / 2);
    KVX_LOG(kDebg, kModFs, "( uint32_t )ucslen=%u\n", n);
    err = compress_units(__func__, work, n, out, out_len);
  }
  std::free(work);
  return err;
}

extern "C" int kvxudfsr_unicode_utf162udf(const uint16_t* units, uint32_t count, uint8_t* out, uint32_t* out_len) {
  return compress_units(__func__, units, count, out, out_len);
}

extern "C" int kvxudfsr_unicode_udf2utf8(const uint8_t* cs0, uint32_t len, char* out, uint32_t* out_len) {
  uint32_t work_bytes = 2 * len;
  auto* work = static_cast<uint16_t*>(std::malloc(work_bytes ? work_bytes : 2));
  if (!work) {
    KVX_LOG(kErr, kModJexc, "can't allocate unicode string.len=%d\n", work_bytes);
    return ENOMEM;
  }
  int units = udf_UncompressUnicode(static_cast<int>(len), cs0, work);
  int err;
  if (units < 0) {
    KVX_LOG(kErr, kModFs, "could not uncompress unicode - invalid compressionID=%d", cs0[0]);
    err = EINVAL;
  } else {
    // The encoder's work buffer bounds the room it is offered; names are far
    // shorter.
    size_t room = *out_len < JEXKERN_UTF_BUFSIZE ? *out_len : JEXKERN_UTF_BUFSIZE;
    size_t produced = 0;
    err = utf8_encodestr(work, 2 * static_cast<size_t>(units), reinterpret_cast<uint8_t*>(out), &produced, room, 0, 2);
    if (err == 0) {
      // An empty name produces nothing, not even the terminator.
      if (produced == 0 && *out_len > 0) out[0] = '\0';
      *out_len = static_cast<uint32_t>(produced);
    }
  }
  std::free(work);
  return err;
}
