// OSTA CS0 compressed Unicode (UDF 2.50 2.1.1, 2.1.3) to and from UTF-8 and
// UTF-16.
#pragma once

#ifdef __cplusplus
#include <cstdint>
extern "C" {
#else
#include <stdint.h>
#endif

// The UTF-8 side is converted by the kernel interface (utf8_decodestr,
// utf8_encodestr), which the mount process provides.

// UTF-8 name to a compressed string. `out_len`: space on entry, bytes written
// on return. 0; ENOMEM; EILSEQ invalid UTF-8; ENAMETOOLONG does not fit.
int kvxudfsr_unicode_utf82udf(const char* utf8, uint32_t len, uint8_t* out, uint32_t* out_len);
// Compressed string to UTF-8, NUL-terminated when there is room. `out_len`:
// space on entry, length on return. 0; ENOMEM; EINVAL bad compression id;
// EILSEQ invalid UTF-16 or text that does not fit; E2BIG no room left for
// the terminator.
int kvxudfsr_unicode_udf2utf8(const uint8_t* cs0, uint32_t len, char* out, uint32_t* out_len);
// UTF-16 units to a compressed string. 0, or ENAMETOOLONG when it does not fit.
int kvxudfsr_unicode_utf162udf(const uint16_t* units, uint32_t count, uint8_t* out, uint32_t* out_len);

// OSTA reference routines.
int udf_CompressUnicode(int numberOfChars, int compID, const uint16_t* unicode, uint8_t* UDFCompressed);
int udf_UncompressUnicode(int numberOfBytes, const uint8_t* UDFCompressed, uint16_t* unicode);
int udf_UncompressUnicodeByte(int numberOfBytes, const uint8_t* UDFCompressed, uint8_t* out);

// Units before the first 0 unit; 0 for a missing string.
uint32_t kvxudfsr_strlen_uint16(const uint16_t* s);

#ifdef __cplusplus
}
#endif
