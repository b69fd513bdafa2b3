/*
 * Answers a four-byte challenge with the low 32 bits of its SipHash-2-4. The 16-byte key is loaded
 * anew for each answer, so a replaced key file counts from the next call, and nothing is kept
 * between calls.
 */
#include "jex/platform/write_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "jex/platform/paths.h"

namespace jex::platform {
namespace {

// Built-in key, used when no private key file is installed.
constexpr std::uint8_t kDefaultKey[16] = {0x4a, 0x45, 0x58, 0x2d, 0x57, 0x52, 0x49, 0x54,
                                          0x45, 0x2d, 0x45, 0x4e, 0x41, 0x42, 0x4c, 0x45};

struct Key {
  std::uint64_t k0, k1;
};

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The default stays in raw unless every check on the file passes; a missing, short or refused file
// gives no error, just the default key.
Key load_key() {
  std::uint8_t raw[16];
  std::memcpy(raw, kDefaultKey, sizeof raw);
  const std::string path = host_path("/etc/qorv/jexudf/writekey");
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The checks
  // then use the descriptor, so they concern the very file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    std::uint8_t buf[16];
    // Only a regular file that nobody but its owner can read is trusted.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
        ::read(fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
      std::memcpy(raw, buf, sizeof raw);
    }
    ::close(fd);
  }
  return Key{load_le64(raw), load_le64(raw + 8)};
}

// b must lie in 1 to 63: with 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 of one 4-byte message.
std::uint64_t siphash4(const Key& k, const std::uint8_t m[4]) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k.k0, v1 = 0x646f72616e646f6dULL ^ k.k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k.k0, v3 = 0x7465646279746573ULL ^ k.k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // The only block: the length 4 in the top byte, the message little-endian at the bottom. Bytes
  // 01 02 03 04 give 0x0400000004030201.
  const std::uint64_t b = (std::uint64_t{4} << 56) | (std::uint64_t{m[3]} << 24) |
                          (std::uint64_t{m[2]} << 16) | (std::uint64_t{m[1]} << 8) | m[0];
  v3 ^= b;
  round(); round();
  v0 ^= b;
  v2 ^= 0xff;
  round(); round(); round(); round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

ProtectKey write_enable_answer(const ProtectKey& challenge) {
  const Key key = load_key();
  const std::uint64_t h = siphash4(key, challenge.data());
  // High byte first: a low word of 0x11223344 is answered as 11 22 33 44.
  return ProtectKey{static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
                    static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
}

}  // namespace jex::platform
