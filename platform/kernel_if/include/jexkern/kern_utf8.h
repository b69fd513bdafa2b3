// Character conversion through iconv: the UTF-8 string functions the core
// uses for names, and the converter object of the agents. Nothing is
// normalised.
#pragma once

#include "jexkern/kern_base.h"

#ifdef __cplusplus
#include <string>
#endif

#define JEXKERN_UTF_BUFSIZE 49152

JEXKERN_BEGIN_DECLS

// Opens the UTF-16 -> UTF-8 encoder and the UTF-8 -> UTF-16LE decoder;
// 0, or 22 when either is unavailable. Called once at program start.
JEXKERN_EXPORT int stub_iconv_open(void);
JEXKERN_EXPORT void stub_iconv_close(void);

// UTF-16 (ucslen bytes) -> UTF-8. *utf8len excludes a terminator carried by
// the input; a NUL is appended when room is left. 0; 84 illegal sequence;
// 7 output full without a terminator; 22 bad argument, no encoder, or
// buflen above JEXKERN_UTF_BUFSIZE.
JEXKERN_EXPORT int utf8_encodestr(const uint16_t* ucsp, size_t ucslen, uint8_t* utf8p,
                                  size_t* utf8len, size_t buflen, uint16_t altslash, int flags);
// UTF-8 -> UTF-16LE; *ucslen in bytes, no terminator added. 0; 84; 22.
JEXKERN_EXPORT int utf8_decodestr(const uint8_t* utf8p, size_t utf8len, uint16_t* ucsp,
                                  size_t* ucslen, size_t buflen, uint16_t altslash, int flags);
// Copies the input unchanged, dropping one trailing NUL counted in inlen,
// and terminates it. 0; 63 when it does not fit with its terminator; 22.
JEXKERN_EXPORT int utf8_normalizestr(const uint8_t* instr, size_t inlen, uint8_t* outstr,
                                     size_t* outlen, size_t buflen, int flags);

JEXKERN_END_DECLS

#ifdef __cplusplus
// Process-wide UCS-4LE <-> UTF-8 converter of the agents. Created before the
// agent threads start (creation takes no lock), deleted after they are joined.
class JEXKERN_EXPORT UtfConvert {
 public:
  static UtfConvert* getInstance();
  static void deleteInstance();

  // Empty on a null input, an unavailable converter or an input over the
  // buffer (8,190 wide characters / 12,287 bytes); at an invalid character
  // the text converted so far.
  std::string toUTF8(const wchar_t* src);
  std::wstring toUCS4(const char* src);

  virtual ~UtfConvert();

 private:
  UtfConvert();
  UtfConvert(const UtfConvert&) = delete;
  UtfConvert& operator=(const UtfConvert&) = delete;
  struct Impl;
  Impl* impl_;
};
#endif
