// The per-drive state file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "jexconfig_setting.h"
#include "jexlog_test_env.h"

namespace {

using jex::testenv::Env;
namespace fs = std::filesystem;

// Exact bytes config_set_default() must write for sg3. Tests compare the whole file with it, so
// order, spacing and the closing blank line all count. sizeof minus 1 is its length without the
// terminating NUL.
const char kDefaultSg3[] =
    "[device_info]\n"
    "Scsi Device=sg3\n"
    "Drive Type=normal\n"
    "\n"
    "[mount_info]\n"
    "Mount Status=0x00000000\n"
    "Write Protect Reason=0x00000000\n"
    "Access Mode=0x00000000\n"
    "Medium Type=0x00\n"
    "Volume Status=0x00\n"
    "Information Version=0x00\n"
    "Mount Point=\n"
    "Volume Name=\n"
    "\n"
    "[qrs_property]\n"
    "Medium Condition=0x00000000\n"
    "Medium Presence=0x00000000\n"
    "Media Status=0x00\n"
    "Logging Level=0x00000000\n"
    "Zone Information=0x00\n"
    "Current Slot=0x00\n"
    "Last Written Slot=0x00\n"
    "Unmount=0x00\n"
    "Product Serial Number=\n"
    "Medium Unique ID=00 00 00 00\n"
    "Rollback Slot Number=0x00000000\n"
    "Rollback Metadata FE LSN=0x00000000\n"
    "Rollback FSD LSN=0x00000000\n"
    "Disc Change Threshold=0x00000000\n"
    "Verify On Write=0x00000001\n"
    "RE Reformat=0x00000000\n"
    "Before Access Mode=0x00000000\n"
    "1500H_FAILREAD_OR_CRC=0x00\n"
    "Volume Type=0x00\n"
    "Max Fs Mata Flg=0x000003E8\n"
    "Rec Inhibit=0x00000000\n"
    "\n";

// Each test starts with an sg3 file that holds the defaults and is open in f. text() reads by
// path, not through f, so it sees only what has been flushed from the stream.
class DeviceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = config_create("sg3");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(config_set_default(f, "sg3", nullptr), static_cast<int>(sizeof kDefaultSg3 - 1));
  }
  void TearDown() override {
    // A test that closes f itself must set it to nullptr, or it would be closed twice here.
    if (f != nullptr) config_close(f);
  }
  fs::path path() const { return env.conf_dir() / "jexudf_sg3.conf"; }
  std::string text() const { return jex::testenv::read_file(path()); }
  // Replaces the file's text (through the open FILE).
  void put(const std::string& t) {
    // Rewinding first writes out pending data and moves the offset to 0. ftruncate() leaves the
    // offset alone, so without this the new text would start after a gap of NUL bytes.
    std::rewind(f);
    ASSERT_EQ(::ftruncate(fileno(f), 0), 0);
    std::fputs(t.c_str(), f);
    std::fflush(f);
  }

  Env env;
  FILE* f = nullptr;
};

TEST_F(DeviceFileTest, DefaultsAreThe37Lines) {
  EXPECT_EQ(text(), kDefaultSg3);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  unsigned v = 0;
  int len = 4;
  // The getter returns the number of bytes stored, 4, and hands the value back through v:
  // 0x000003E8 is 1000.
  EXPECT_EQ(config_get_uint32(f, "Max Fs Mata Flg", &len, &v), 4);
  EXPECT_EQ(v, 1000u);
}

// Setters write decimal while the defaults are hex, so reading has to accept both. 0x80000003 is
// above INT_MAX: formatted as signed it would come out negative instead of 2147483651.
TEST_F(DeviceFileTest, NumberWrittenDecimalReadsBackWithBaseZero) {
  int written = 0;
  EXPECT_EQ(config_set_uint32(f, "sg3", "Mount Status", 0x80000003u, &written), f);
  std::string t = text();
  // `written` is the size of the whole file after the change, not the length of the value.
  EXPECT_EQ(written, static_cast<int>(t.size()));
  EXPECT_NE(t.find("\nMount Status=2147483651\n"), std::string::npos);
  unsigned v = 0;
  int len = 4;
  EXPECT_EQ(config_get_uint32(f, "Mount Status", &len, &v), 4);
  EXPECT_EQ(v, 0x80000003u);
  config_set_uint8(f, "sg3", "Current Slot", 7, &written);
  unsigned char b = 0;
  len = 1;
  EXPECT_EQ(config_get_uint8(f, "Current Slot", &len, &b), 1);
  EXPECT_EQ(b, 7);
  // Everything else is as it was.
  std::string want = kDefaultSg3;
  // 23 and 17 are the lengths of the old "key=value" texts; the new ones are shorter or equal, so
  // the file may shrink.
  want.replace(want.find("Mount Status=0x00000000"), 23, "Mount Status=2147483651");
  want.replace(want.find("Current Slot=0x00"), 17, "Current Slot=7");
  EXPECT_EQ(text(), want);
}

// The rc fields hold the byte count on success (1 or 4) or -1 on refusal. The value fields are
// compared only when the rc is positive.
struct NumberCase {
  const char* value;
  int uint8_rc;
  unsigned uint8_value;
  int uint32_rc;
  unsigned uint32_value;
};

// Base 0 makes "010" octal 8, and parsing stops at the blank in "12 trailing". Values out of range
// are refused, not cut down: 256 fails for uint8 but fits uint32, and 4294967296 (2^32) fails for
// both. A negative number does not wrap round.
TEST_F(DeviceFileTest, NumberForms) {
  const NumberCase cases[] = {
      {"0x1", 1, 1, 4, 1},          {"010", 1, 8, 4, 8},
      {"255", 1, 255, 4, 255},      {"256", -1, 0, 4, 256},
      {"-1", -1, 0, -1, 0},         {"abc", -1, 0, -1, 0},
      {"4294967295", -1, 0, 4, 0xFFFFFFFFu}, {"4294967296", -1, 0, -1, 0},
      {"12 trailing", 1, 12, 4, 12},
  };
  for (const auto& c : cases) {
    put(std::string("Rec Inhibit=") + c.value + "\n");
    unsigned char b = 0;
    unsigned v = 0;
    int len = 1;
    EXPECT_EQ(config_get_uint8(f, "Rec Inhibit", &len, &b), c.uint8_rc) << c.value;
    if (c.uint8_rc > 0) {
      EXPECT_EQ(b, c.uint8_value) << c.value;
    }
    len = 4;
    EXPECT_EQ(config_get_uint32(f, "Rec Inhibit", &len, &v), c.uint32_rc) << c.value;
    if (c.uint32_rc > 0) {
      EXPECT_EQ(v, c.uint32_value) << c.value;
    }
  }
  int len = 4;
  unsigned char b = 0;
  // The last put() left only "Rec Inhibit", so this key is absent. The call fails but still
  // changes len from 4 to the 1 byte the type needs.
  EXPECT_EQ(config_get_uint8(f, "Volume Type", &len, &b), -1);
  EXPECT_EQ(len, 1);
  unsigned v = 0;
  EXPECT_EQ(config_get_uint32(nullptr, "Rec Inhibit", &len, &v), -1);
}

// The key in the file is compared over its own length only, so "Mount" matches the label "Mount
// Status". Readers take the first matching line, which makes the order of lines matter.
TEST_F(DeviceFileTest, KeysMatchByPrefix) {
  put("Mount=5\nMount Status=9\nMount Point=/m\n");
  unsigned v = 0;
  int len = 4;
  EXPECT_EQ(config_get_uint32(f, "Mount Status", &len, &v), 4);
  EXPECT_EQ(v, 5u);  // the short hand-edited key comes first and matches
  char s[32];
  len = sizeof s;
  EXPECT_EQ(config_get_string(f, "Mount Point", &len, s), 1);
  EXPECT_STREQ(s, "5");
  len = sizeof s;
  EXPECT_EQ(config_get_string(f, "Moun", &len, s), -1);  // a key longer than the label never matches
  int written = 0;
  // The setter rewrites each matching line with the full label: "Mount=5" and "Mount Point=/m"
  // both become "Mount Point=/mnt/a". "Mount Status" is no prefix of the label and stays.
  config_set_string(f, "sg3", "Mount Point", "/mnt/a", &written);
  EXPECT_EQ(text(), "Mount Point=/mnt/a\nMount Status=9\nMount Point=/mnt/a\n");
  put("=any\nx=1\n");
  len = sizeof s;
  EXPECT_EQ(config_get_string(f, "whatever", &len, s), 3);  // an empty key matches every label
  EXPECT_STREQ(s, "any");
}

TEST_F(DeviceFileTest, StringsAndBytes) {
  char s[8];
  int len = sizeof s;
  EXPECT_EQ(config_get_string(f, "Drive Type", &len, s), 6);
  EXPECT_STREQ(s, "normal");
  // "normal" needs 7 bytes with its NUL. With 6 the call fails and puts the needed size in len.
  len = 6;
  EXPECT_EQ(config_get_string(f, "Drive Type", &len, s), -1);
  EXPECT_EQ(len, 7);
  len = sizeof s;
  EXPECT_EQ(config_get_string(f, "No Such Key", &len, s), -1);

  unsigned char bytes[8] = {};
  len = sizeof bytes;
  EXPECT_EQ(config_get_binary(f, "Medium Unique ID", &len, bytes), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), std::string(4, '\0'));
  // Two hex digits make a byte, in either case and without a blank between pairs: 0A, 0b. The
  // single digit at the end is dropped, which gives 2 bytes.
  put("Medium Unique ID=0A0b 1\n");
  EXPECT_EQ(config_get_binary(f, "Medium Unique ID", &len, bytes), 2);
  EXPECT_EQ(bytes[0], 0x0A);
  EXPECT_EQ(bytes[1], 0x0B);
  put("Medium Unique ID=01 02 03\n");
  // Three bytes do not fit in two: the call fails and len reports 3, yet the first two bytes have
  // already been stored. A caller must not take an untouched buffer for granted after -1.
  len = 2;
  EXPECT_EQ(config_get_binary(f, "Medium Unique ID", &len, bytes), -1);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(bytes[1], 0x02);

  unsigned char id[86];
  for (int i = 0; i < 86; ++i) id[i] = static_cast<unsigned char>(i);
  int written = 0;
  config_set_binary(f, "sg3", "Medium Unique ID", id, 32, &written);
  std::string t = text();
  size_t at = t.find("Medium Unique ID=") + 17;
  // Each byte is written as two digits and a blank, the last one included: 32 * 3 = 96 characters.
  EXPECT_EQ(t.substr(at, t.find('\n', at) - at).size(), 96u);
  EXPECT_EQ(t.substr(at, 9), "00 01 02 ");
  // 86 bytes are refused as a whole; the value of the earlier call stays in the file.
  config_set_binary(f, "sg3", "Medium Unique ID", id, 86, &written);
  EXPECT_EQ(written, -1);
  EXPECT_EQ(text(), t);
}

// An unknown key is not an error: the file is left as it was and `written` still gives its size.
// Only refused input gives -1.
TEST_F(DeviceFileTest, SettersNeverAddKeysOrBreakLines) {
  int written = 0;
  config_set_uint32(f, "sg3", "Not A Key", 1, &written);
  EXPECT_EQ(text(), kDefaultSg3);
  EXPECT_EQ(written, static_cast<int>(sizeof kDefaultSg3 - 1));
  // Written as it is, the first value would add a "Mount Status=0" line of its own. Labels are
  // held to the same rule below.
  for (const char* bad : {"x\nMount Status=0", "x\rMount Status=0", "\n"}) {
    config_set_string(f, "sg3", "Volume Name", bad, &written);
    EXPECT_EQ(written, -1) << bad;
  }
  config_set_string(f, "sg3", "Volume\nMount Status", "1", &written);
  EXPECT_EQ(written, -1);
  EXPECT_EQ(text(), kDefaultSg3);
  config_set_string(f, nullptr, "Volume Name", "v", &written);
  EXPECT_EQ(written, -1);
}

TEST_F(DeviceFileTest, ImageOver4096BytesLeavesFileAlone) {
  // The image is padded to at least 3900 bytes. A 250-character name in the empty "Volume Name"
  // then makes at least 4150, over the limit, and the old text must survive the refusal.
  std::string big = kDefaultSg3;
  while (big.size() < 3900) big += "Pad=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";
  put(big);
  int written = 0;
  config_set_string(f, "sg3", "Volume Name", std::string(250, 'v').c_str(), &written);
  EXPECT_EQ(written, -1);
  EXPECT_EQ(text(), big);
}

TEST_F(DeviceFileTest, OpenByNameAndByNumberAndDelete) {
  config_close(f);
  f = nullptr;
  // config_open() takes no name; the number set here selects the sg3 file made in SetUp().
  set_sg_num(3);
  EXPECT_EQ(get_sg_num(), 3);
  FILE* g = config_open();
  ASSERT_NE(g, nullptr);
  config_close(g);
  // Opening never creates: a device without a state file gives nullptr.
  EXPECT_EQ(config_open_sgdev("sg9"), nullptr);
  EXPECT_EQ(config_delete("sg3"), 0);
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(config_open_sgdev("sg3"), nullptr);
  EXPECT_EQ(config_delete(nullptr), -1);
  EXPECT_EQ(config_create(nullptr), nullptr);
}

TEST_F(DeviceFileTest, SymlinkedStateFileIsNotFollowed) {
  fs::path target = env.root.path() / "victim";
  jex::testenv::write_file(target, "precious\n");
  fs::path link = env.conf_dir() / "jexudf_sg4.conf";
  fs::create_symlink(target, link);
  // Creating would empty or overwrite the target if it went through the link, so the target's text
  // is checked at the end as well as both results.
  EXPECT_EQ(config_create("sg4"), nullptr);
  EXPECT_EQ(config_open_sgdev("sg4"), nullptr);
  EXPECT_EQ(jex::testenv::read_file(target), "precious\n");
}

}  // namespace
