// The agents' UCS-4LE <-> UTF-8 converter.
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "jexkern/kern_utf8.h"
#include "klog.h"

using namespace jexkern;

// The converters count four bytes per wide character and toUCS4 reads UCS-4LE output directly as
// wchar_t.
static_assert(sizeof(wchar_t) == 4, "wide strings are UCS-4");

namespace {

const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

// The mutex covers cd and out. convert does not lock it, so its caller must, and must keep it
// until the result has been copied from out.
struct Direction {
  iconv_t cd = kInvalid;
  std::mutex mtx;
  // Aligned because toUCS4 reads this buffer as wchar_t.
  alignas(wchar_t) char out[JEXKERN_UTF_BUFSIZE];

  void open(const char* to, const char* from) {
    cd = iconv_open(to, from);
    if (cd == kInvalid) KLOG(kErr, "iconv_open(%s, %s) failed: %s", to, from, std::strerror(errno));
  }
  ~Direction() {
    if (cd != kInvalid) iconv_close(cd);
  }
  // Converts inlen bytes; returns the bytes produced (up to an invalid
  // character when there is one).
  size_t convert(const void* in, size_t inlen) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* inbuf = const_cast<char*>(static_cast<const char*>(in));
    size_t inleft = inlen;
    char* outbuf = out;
    size_t outleft = sizeof out;
    // The result is not looked at: on an invalid character the output written before it is what
    // convert reports.
    iconv(cd, &inbuf, &inleft, &outbuf, &outleft);
    return sizeof out - outleft;
  }
};

// Guards the creation and deletion of g_instance, not the use of the object.
std::mutex g_instance_mtx;
UtfConvert* g_instance = nullptr;

}  // namespace

// Each direction has its own mutex and buffer, so a toUTF8 and a toUCS4 can run at the same time.
struct UtfConvert::Impl {
  Direction to_utf8;
  Direction to_ucs4;
};

UtfConvert::UtfConvert() : impl_(new Impl) {
  impl_->to_utf8.open("UTF-8", "UCS-4LE");
  impl_->to_ucs4.open("UCS-4LE", "UTF-8");
}

UtfConvert::~UtfConvert() { delete impl_; }

// Creates the object on first use. The pointer stays owned here and is valid only until
// deleteInstance, after which the next call builds a new object.
UtfConvert* UtfConvert::getInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mtx);
  if (g_instance == nullptr) g_instance = new UtfConvert();
  return g_instance;
}

void UtfConvert::deleteInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mtx);
  delete g_instance;
  g_instance = nullptr;
}

std::string UtfConvert::toUTF8(const wchar_t* src) {
  if (src == nullptr) {
    KLOG_INVALID();
    return {};
  }
  Direction& d = impl_->to_utf8;
  if (d.cd == kInvalid) return {};
  size_t n = std::wcslen(src);
  // An upper bound of six bytes a character plus slack, 67 for ten characters. Longer text is
  // refused here, so the conversion cannot run out of buffer.
  size_t room = 6 * n + 7;
  if (room >= JEXKERN_UTF_BUFSIZE) {
    KLOG(kErr, "Over outbytesleft %d", static_cast<int>(room));
    return {};
  }
  std::lock_guard<std::mutex> lock(d.mtx);
  // The terminator is converted too, and strnlen stops at it, or at produced when an invalid
  // character ended the conversion early.
  size_t produced = d.convert(src, 4 * (n + 1));
  return std::string(d.out, strnlen(d.out, produced));
}

std::wstring UtfConvert::toUCS4(const char* src) {
  if (src == nullptr) {
    KLOG_INVALID();
    return {};
  }
  Direction& d = impl_->to_ucs4;
  if (d.cd == kInvalid) return {};
  size_t n = std::strlen(src);
  // A UTF-8 byte yields at most one four-byte character. A single two-byte character needs room
  // for 12 and produces 8 with its terminator, so count is 2 and the string has length 1.
  size_t room = 4 * (n + 1);
  if (room > JEXKERN_UTF_BUFSIZE) {
    KLOG(kErr, "Over outbytesleft %d", static_cast<int>(room));
    return {};
  }
  std::lock_guard<std::mutex> lock(d.mtx);
  size_t produced = d.convert(src, n + 1);
  const wchar_t* w = reinterpret_cast<const wchar_t*>(d.out);
  size_t count = produced / sizeof(wchar_t);
  return std::wstring(w, wcsnlen(w, count));
}
