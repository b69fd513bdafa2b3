// UTF-8 string functions of the core: UTF-16 <-> UTF-8 through iconv, and a
// normalisation that copies the text unchanged.
#include <iconv.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "jexkern/kern_utf8.h"
#include "klog.h"

using namespace jexkern;

namespace {

// iconv_open reports failure as (iconv_t)-1, so the same value also marks a converter that is
// closed or not yet opened.
const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

// One conversion direction. The mutex guards both the descriptor, which carries shift state, and
// the work buffer, so it must be held from run until the result has been copied out of work.
struct Converter {
  Converter(const char* t, const char* f) : to(t), from(f) {}
  const char* to;
  const char* from;
  iconv_t cd = kInvalid;
  pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
  char work[JEXKERN_UTF_BUFSIZE];
};

Converter g_encoder("UTF-8", "UTF-16");
Converter g_decoder("UTF-16LE", "UTF-8");

// Tries iconv_open at most twice. A converter that is already open skips the loop and counts as
// success, so opening again does not leak a descriptor.
bool open_converter(Converter& c) {
  for (int attempt = 0; attempt < 2 && c.cd == kInvalid; ++attempt) {
    c.cd = iconv_open(c.to, c.from);
  }
  if (c.cd == kInvalid) {
    KLOG(kErr, "iconv_open(%s, %s) failed: %s", c.to, c.from, std::strerror(errno));
    return false;
  }
  return true;
}

void close_converter(Converter& c) {
  if (c.cd != kInvalid) {
    iconv_close(c.cd);
    // Marks the converter closed, so a later conversion is refused and a second close does
    // nothing.
    c.cd = kInvalid;
  }
}

// Converts `in` into c.work (room `room` bytes). Returns iconv's result;
// *produced gets the bytes written and *left the input bytes not consumed.
size_t run(Converter& c, const void* in, size_t inlen, size_t room, size_t* produced,
           size_t* left) {
  // An earlier call may have stopped in the middle of a sequence, and its state would otherwise
  // leak into this text.
  iconv(c.cd, nullptr, nullptr, nullptr, nullptr);  // fresh shift state per call
  char* inbuf = const_cast<char*>(static_cast<const char*>(in));
  size_t inleft = inlen;
  char* outbuf = c.work;
  size_t outleft = room;
  size_t r = iconv(c.cd, &inbuf, &inleft, &outbuf, &outleft);
  *produced = room - outleft;
  *left = inleft;
  return r;
}

// Holds the mutex for a scope, so each early return in the conversions unlocks it. Copying is
// deleted because a copy would unlock a second time.
class Locked {
 public:
  explicit Locked(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Locked() { pthread_mutex_unlock(&m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t& m_;
};

}  // namespace

extern "C" {

int stub_iconv_open(void) {
  // The mutexes are statically initialised; only the descriptors open here.
  bool ok = open_converter(g_encoder);
  // The call stands before && ok so that the decoder is opened even when the encoder failed.
  ok = open_converter(g_decoder) && ok;
  return ok ? 0 : 22;
}

void stub_iconv_close(void) {
  {
    // Waits for a running conversion to finish before its descriptor goes away. The inner scope
    // releases this mutex before the decoder's is taken, so the two are not held together.
    Locked l(g_encoder.mtx);
    close_converter(g_encoder);
  }
  Locked l(g_decoder.mtx);
  close_converter(g_decoder);
}

// Converts ucslen bytes, not characters, of UTF-16 and stores the UTF-8 length without its
// terminator in *utf8len.
int utf8_encodestr(const uint16_t* ucsp, size_t ucslen, uint8_t* utf8p, size_t* utf8len,
                   size_t buflen, uint16_t, int) {
  if (ucsp == nullptr || utf8p == nullptr || utf8len == nullptr) {
    KLOG_INVALID();
    return 22;
  }
  // run trusts the room it is given, so a larger buflen would let iconv write past the work
  // buffer.
  if (buflen > JEXKERN_UTF_BUFSIZE) {
    KLOG(kErr, "buflen Over %d", static_cast<int>(buflen));
    return 22;
  }
  Locked l(g_encoder.mtx);
  if (g_encoder.cd == kInvalid) {
    KLOG(kErr, "Convert error");
    return 22;
  }
  size_t produced, left;
  run(g_encoder, ucsp, ucslen, buflen, &produced, &left);
  *utf8len = produced;
  std::memcpy(utf8p, g_encoder.work, produced);
  // Input is left over after an invalid sequence and also when buflen is too small; both return
  // 84, with the converted part already in utf8p.
  if (left > 0) {
    KLOG(kErr, "Illegal byte sequence");
    return 84;
  }
  if (produced > 0) {
    // With buflen 4, "abc" plus its NUL produces 4 bytes and reports 3. "abcd" without a NUL also
    // produces 4, but leaves no room for a terminator and returns 7.
    if (utf8p[produced - 1] == '\0') {
      *utf8len = produced - 1;  // the input carried its terminator
    } else if (produced == buflen) {
      KLOG(kErr, "Argument list too long");
      return 7;
    } else {
      utf8p[produced] = '\0';
    }
  }
  return 0;
}

// Both lengths are in bytes, so three ASCII letters give a *ucslen of 6. No terminator is added,
// and on failure ucsp and *ucslen are left untouched.
int utf8_decodestr(const uint8_t* utf8p, size_t utf8len, uint16_t* ucsp, size_t* ucslen,
                   size_t buflen, uint16_t, int) {
  if (utf8p == nullptr || ucsp == nullptr || ucslen == nullptr) {
    KLOG_INVALID();
    return 22;
  }
  if (buflen > JEXKERN_UTF_BUFSIZE) {
    KLOG(kErr, "buflen Over %d", static_cast<int>(buflen));
    return 22;
  }
  Locked l(g_decoder.mtx);
  if (g_decoder.cd == kInvalid) {
    KLOG(kErr, "Convert error");
    return 22;
  }
  size_t produced, left;
  if (run(g_decoder, utf8p, utf8len, buflen, &produced, &left) == static_cast<size_t>(-1)) {
    KLOG(kErr, "Illegal byte sequence");
    return 84;
  }
  *ucslen = produced;
  std::memcpy(ucsp, g_decoder.work, produced);
  return 0;
}

int utf8_normalizestr(const uint8_t* instr, size_t inlen, uint8_t* outstr, size_t* outlen,
                      size_t buflen, int) {
  if (instr == nullptr || outstr == nullptr || outlen == nullptr) {
    KLOG_INVALID();
    return 22;
  }
  // A NUL that ends the input is not counted: "abc" with its NUL has inlen 4, n becomes 3, and
  // buflen must be at least 4 for the terminator written below.
  size_t t = (inlen > 0 && instr[inlen - 1] == '\0') ? 1 : 0;
  size_t n = inlen - t;
  if (buflen < n + 1) {
    KLOG(kErr, "Argument list too long");
    return 63;
  }
  // memmove allows the input and output to overlap, so a string can be handled in place.
  std::memmove(outstr, instr, n);
  outstr[n] = '\0';
  *outlen = n;
  return 0;
}

}  // extern "C"
