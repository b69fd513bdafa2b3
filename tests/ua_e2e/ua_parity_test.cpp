// The parity stream beside each written file equals an XOR of the file's
// data worked out here: RUBs of 64 KiB, 16 parity RUBs per 2048 data RUBs,
// data RUB i folded into parity RUB i mod 16 of its group.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "real_mount.h"

namespace ua_e2e {
namespace {

namespace fs = std::filesystem;
using namespace jex::testing;

constexpr size_t kRub = 65536;
constexpr size_t kParityRubs = 16;
constexpr size_t kGroupRubs = 2048;
const char* const kStream = "#*ECC_Parity_V100_N=2064_K=2048";

std::string expected_parity(const std::string& data) {
  const size_t rubs = (data.size() + kRub - 1) / kRub;
  std::string parity;
  for (size_t group = 0; group * kGroupRubs < rubs; ++group) {
    const size_t first = group * kGroupRubs;
    const size_t count = std::min(kGroupRubs, rubs - first);
    std::string block(std::min(count, kParityRubs) * kRub, '\0');
    for (size_t i = 0; i < count; ++i) {
      const size_t from = (first + i) * kRub;
      const size_t n = std::min(kRub, data.size() - from);
      char* out = &block[(i % kParityRubs) * kRub];
      for (size_t b = 0; b < n; ++b) out[b] ^= data[from + b];
    }
    parity += block;
  }
  return parity;
}

class UaE2EParity : public RealMountTest {};

TEST_F(UaE2EParity, StreamsEqualTheXorOfTheData) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const std::vector<size_t> sizes = {1, 4096, kRub, kRub + 1, 16 * kRub + 7, 3u << 20};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "p" + std::to_string(sizes[i]);
    Fd fd(open(at(name).c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_TRUE(fd.ok()) << name << ": " << std::strerror(errno);
    const std::string data = pattern(sizes[i], static_cast<uint32_t>(100 + i));
    ASSERT_EQ(write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size())) << name;
    ASSERT_EQ(fd.close_now(), 0);
  }
  ASSERT_NO_FATAL_FAILURE(remount());
  for (size_t size : sizes) {
    const std::string name = "p" + std::to_string(size);
    const std::string data = read_file(at(name));
    ASSERT_EQ(data.size(), size) << name;
    const std::string stream = read_file(at(name + kStream));
    const std::string want = expected_parity(data);
    EXPECT_EQ(stream.size(), want.size()) << name;
    EXPECT_TRUE(stream == want) << name;
  }
  // A one-byte file: one parity RUB whose first byte is the data byte.
  const std::string one = read_file(at(std::string("p1") + kStream));
  ASSERT_EQ(one.size(), kRub);
  EXPECT_EQ(one[0], read_file(at("p1"))[0]);
}

// 128 MiB of data take 1 MiB of parity; 100 KiB more start a second group
// of 128 KiB. Written through the mount in pieces as cp does.
TEST_F(UaE2EParity, AFullParityGroupAndTheStartOfTheNext) {
  start_drive();
  ASSERT_NO_FATAL_FAILURE(mount_volume());
  const size_t size = (128u << 20) + (100u << 10);
  const std::string data = pattern(size, 7);
  {
    Fd fd(open(at("big").c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    for (size_t off = 0; off < size;) {
      const size_t n = std::min<size_t>(size - off, 1u << 20);
      const ssize_t w = write(fd.get(), data.data() + off, n);
      ASSERT_GT(w, 0) << std::strerror(errno);
      off += static_cast<size_t>(w);
    }
    ASSERT_EQ(fd.close_now(), 0);
  }
  ASSERT_NO_FATAL_FAILURE(remount());
  const std::string stream = read_file(at(std::string("big") + kStream));
  EXPECT_EQ(stream.size(), (1u << 20) + (128u << 10));
  EXPECT_TRUE(read_file(at("big")) == data);
  EXPECT_TRUE(stream == expected_parity(data));
}

}  // namespace
}  // namespace ua_e2e
