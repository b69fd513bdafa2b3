// State of one virtual drive: creation, the state file and the slot images.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "internal.h"
#include "jex/platform/fnv1a.h"

namespace jex::sim {
namespace fs = std::filesystem;

namespace {

// The state is written in place, by turns into two files, each record
// headed by its sequence number, length and checksum: a drive killed during
// a save leaves the other file whole. Replacing one file by a rename made
// every save (nine per small file written) an inode freed, a discard and a
// writeback forced by the file system.
constexpr const char* kStateFiles[2] = {"drive.state", "drive.state.b"};
// First word of a record's head line, its trailing blank included: "vstate 5 812 " followed by 16
// hex digits means sequence 5, a body of 812 bytes and the checksum of that body.
constexpr const char* kRecordMagic = "vstate ";

// One record as read back from a state file. The body is the text load() parses line by line; seq
// decides which of the two files is newer.
struct Record {
  std::uint64_t seq = 0;
  std::string body;
};

// The record in `file`, when whole. A file of the older form (the body
// alone, replaced by renames) counts as sequence 0.
bool read_record(const fs::path& file, Record& out) {
  std::ifstream f(file, std::ios::binary);
  if (!f) return false;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The older form has no head, so there is no length or checksum to test. Its "vdrive 1" line
  // stays in the body, where load() passes over it as an unknown key.
  if (text.rfind("vdrive 1\n", 0) == 0) {
    out = Record{0, std::move(text)};
    return true;
  }
  if (text.rfind(kRecordMagic, 0) != 0) return false;
  const size_t eol = text.find('\n');
  if (eol == std::string::npos) return false;
  std::istringstream head(text.substr(0, eol));
  std::string magic;
  std::uint64_t seq = 0, len = 0, sum = 0;
  // Sequence and length are decimal, the checksum hexadecimal, just as save() prints them;
  // std::hex therefore comes after the first two numbers.
  if (!(head >> magic >> seq >> len >> std::hex >> sum)) return false;
  // More bytes than len are fine: they are the tail of a longer record written here before. Fewer
  // mean a write that was cut short. eol lies below text.size(), so the subtraction cannot wrap.
  if (len > text.size() - eol - 1) return false;
  std::string body = text.substr(eol + 1, len);
  // A save interrupted halfway leaves new bytes in front of old ones, possibly with enough length;
  // the checksum is what tells such a mixture from a whole record.
  if (jex::platform::fnv1a(body) != sum) return false;
  out = Record{seq, std::move(body)};
  return true;
}

// Two lower-case digits per byte, {0x0A, 0xFF} giving "0aff". An empty value becomes "-", because
// load() reads fields with >> and an empty field would vanish between the blanks.
std::string hex_of(const std::vector<std::uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  if (v.empty()) return "-";
  for (auto b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// The inverse of hex_of: "-" gives an empty vector, "0aff" gives two bytes, and an odd number of
// digits is refused.
std::vector<std::uint8_t> bytes_of(const std::string& h) {
  std::vector<std::uint8_t> v;
  if (h == "-") return v;
  if (h.size() % 2) throw std::runtime_error("bad hex in state file");
  for (size_t i = 0; i < h.size(); i += 2) v.push_back(static_cast<std::uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return v;
}

// These words are part of the state file's format. A new DiscState needs a word here and its
// counterpart in state_of, or it comes back from the file as Blank.
const char* state_name(DiscState s) {
  switch (s) {
    case DiscState::Blank: return "blank";
    case DiscState::Formatted: return "formatted";
    case DiscState::Finalized: return "finalized";
  }
  return "blank";
}

// A word not known here counts as Blank; no error is raised for it.
DiscState state_of(const std::string& s) {
  if (s == "formatted") return DiscState::Formatted;
  if (s == "finalized") return DiscState::Finalized;
  return DiscState::Blank;
}

// Texts that pass consist of characters 0x21 to 0x7E. save() writes them bare between blanks and
// newlines and load() reads them with >>, so one blank inside would cut the text there.
bool token_ok(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

}  // namespace

// Decides whether a disc has tracks at all: format_disc gives one to these types and none to the
// others. It also sets the kind attribute 0x0408.
bool is_write_once(std::uint8_t t) {
  return t == 0xE1 || t == 0xE3 || t == 0xE5 || t == 0xE7 || t == 0xF1 || t == 0xF2;
}

// Sectors of one disc, not of the cartridge, taken when the spec leaves the capacity at 0. A type
// not listed counts like 0xE1.
std::uint32_t nominal_capacity(std::uint8_t t) {
  switch (t) {
    case 0x53: return 11186176;                 // 23 GB
    case 0xE1: case 0xE2: return 12219392;      // 25 GB
    case 0xE3: case 0xE4: return 24438784;      // 50 GB
    case 0xE5: case 0xE6: return 48878592;      // 100 GB
    case 0xE7: case 0xE8: return 62500864;      // 128 GB
    case 0xF1: return 146487168;                // 300 GB
    case 0xF2: return 244143418;                // 500 GB
    default: return 12219392;
  }
}

// Follows the type code, not the capacity: 0xE5 and 0xE6 have equal capacity, yet 0xE5 gives type
// 2 with 11 slots and 0xE6 type 1 with 12.
int cartridge_type_of(std::uint8_t t) { return (t == 0xE5 || t == 0xF1 || t == 0xF2) ? 2 : 1; }
int slots_of(std::uint8_t t) { return cartridge_type_of(t) == 2 ? 11 : 12; }

// The product name a cartridge carries in attribute 0x1104.
std::string cartridge_product(std::uint8_t t, const std::string& vendor) {
  // Types without a case of their own, such as 0xE5 and 0xE8, take the medium's name instead: 0xE5
  // yields "R 100GB". For 0xF2 the vendor text decides between two products.
  switch (t) {
    case 0xE1: return "QCR101R";
    case 0xE2: return "QCR101RE";
    case 0xE3: return "QCR202R";
    case 0xE4: return "QCR202RE";
    case 0xE6: return "QCR4040RE";
    case 0xE7: return "QCR5050R";
    case 0xF1: return "QCR6060R";
    case 0xF2: return vendor == "KERDAX" ? "QMV8080R" : "QCR7070R";
    default: return medium_name(t);
  }
}

std::string medium_name(std::uint8_t t) {
  switch (t) {
    case 0x53: return "KWRE 23GB";
    case 0xE1: return "R 25GB";
    case 0xE2: return "RE 25GB";
    case 0xE3: return "R 50GB";
    case 0xE4: return "RE 50GB";
    case 0xE5: return "R 100GB";
    case 0xE6: return "RE 100GB";
    case 0xE7: return "R 128GB";
    case 0xE8: return "RE 128GB";
    case 0xF1: return "ADR 300GB";
    case 0xF2: return "AD2R 500GB";
    default: return "UNKNOWN";
  }
}

// The descriptors in fds_ belong to the model and are closed with it.
DriveModel::~DriveModel() { close_images(); }

// One file is enough, damaged or not. That lets load() tell a damaged drive from an absent one,
// and create() refuse to write over either.
bool DriveModel::exists(const fs::path& dir) {
  return fs::exists(dir / kStateFiles[0]) || fs::exists(dir / kStateFiles[1]);
}

// The slot number has at least two digits: slot 3 gives slot03.img.
fs::path DriveModel::image_path(int slot) const {
  char name[32];
  std::snprintf(name, sizeof name, "slot%02d.img", slot);
  return dir_ / name;
}

bool DriveModel::command_mode1() const {
  return product_ == "QRS-K850U" || product_ == "QRS-K850F" || product_ == "QLX-K960F";
}

// The disc in the drive, or nullptr without a cartridge or a valid loaded slot. The pointer goes
// into discs_, so it must not be kept across init_cartridge, which refills that vector.
Disc* DriveModel::loaded() {
  if (!cartridge_ || loaded_slot_ < 0 || loaded_slot_ >= static_cast<int>(discs_.size())) return nullptr;
  return &discs_[loaded_slot_];
}

// Opens a slot's image at first use and keeps the descriptor in fds_, which owns it: callers must
// not close it. The slot must be an index into discs_. A failed open gives -1 and is not
// remembered, so a later call tries again.
int DriveModel::image_fd(int slot) {
  auto it = fds_.find(slot);
  if (it != fds_.end()) return it->second;
  const fs::path p = image_path(slot);
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  // Widened before the multiplication: the bytes of a disc of 244143418 sectors do not fit in 32
  // bits.
  const off_t want = static_cast<off_t>(discs_[slot].capacity) * kSectorSize;
  struct stat st {};
  // Growing a file this way adds a hole, so a new image has its full length without taking up the
  // disc's capacity on the host. An image already of the right size is left alone.
  if (::fstat(fd, &st) == 0 && st.st_size != want) (void)::ftruncate(fd, want);
  fds_[slot] = fd;
  return fd;
}

// Opens what can be opened and reports no failure; a slot that failed is tried again at its next
// image_fd call.
void DriveModel::open_images() {
  for (int s = 0; s < static_cast<int>(discs_.size()); ++s) image_fd(s);
}

// Emptying fds_ matters as much as closing: a second call, or the destructor, would otherwise
// close numbers that may belong to other files by then.
void DriveModel::close_images() {
  for (auto& [slot, fd] : fds_) ::close(fd);
  fds_.clear();
}

// Fills the model in memory from the spec, replacing all discs and attributes. vendor_ and serial_
// must be set before, as they go into the attributes and the default cartridge serial. Images are
// opened and the state saved by the caller.
void DriveModel::init_cartridge(const DriveSpec& spec) {
  const std::uint8_t t = spec.medium_type;
  // Zero in the spec means "by the medium type", here for the slots and below for the capacity.
  slots_ = spec.slots > 0 ? spec.slots : slots_of(t);
  const std::uint32_t cap = spec.capacity ? spec.capacity : nominal_capacity(t);
  discs_.assign(slots_, Disc{});
  std::string cserial = spec.cartridge_serial.empty() ? "CM" + serial_ : spec.cartridge_serial;
  for (int s = 0; s < slots_; ++s) {
    Disc& d = discs_[s];
    d.medium_type = t;
    d.capacity = cap;
    char id[15];
    // Ten characters of serial, cut or padded, and four digits of slot make 14, plus the
    // terminator. The padding turns into underscores, since the id is stored as one word: serial
    // "CMA1" in slot 3 gives "CMA1______0003".
    std::snprintf(id, sizeof id, "%-10.10s%04d", cserial.c_str(), s % 10000);
    for (char& c : id)
      if (c == ' ') c = '_';
    d.unique_id.assign(id, 14);
    if (spec.formatted) format_disc(d, true);
  }
  cartridge_ = spec.cartridge;
  tab_ = spec.write_protect_tab;
  // Slot 0 is loaded at once when there is a cartridge; -1 means none.
  loaded_slot_ = cartridge_ ? 0 : -1;
  attrs_.clear();
  auto put = [&](std::uint16_t id, std::vector<std::uint8_t> v, bool ro, std::uint8_t fmt = 0) {
    attrs_[id] = Attribute{fmt, ro, std::move(v)};
  };
  // A text field of exactly n bytes: longer texts are cut, shorter ones filled with blanks, with
  // no terminator.
  auto text = [](const std::string& s, size_t n) {
    std::vector<std::uint8_t> v(n, ' ');
    for (size_t i = 0; i < n && i < s.size(); ++i) v[i] = static_cast<std::uint8_t>(s[i]);
    return v;
  };
  put(0x0007, {0x00, 0x01}, true);
  {
    // The drive that last loaded the cartridge: vendor and serial.
    std::vector<std::uint8_t> v = text(vendor_, 8);
    std::vector<std::uint8_t> sn = text(serial_, 32);
    v.insert(v.end(), sn.begin(), sn.end());
    put(0x020A, v, true, 1);
  }
  put(0x0400, text(vendor_, 8), true, 1);
  put(0x0401, text(cserial, 32), true, 1);
  put(0x0408, {static_cast<std::uint8_t>(is_write_once(t) ? 0x80 : 0x00)}, true);  // kind
  put(0x0409, {0x00, 0x00}, true);
  put(0x0D00, {0x00}, false);
  put(0x0D01, {0x00}, false);
  put(0x0D02, {0x00}, false);
  put(0x0D03, {0x00}, false);
  put(0x0D12, std::vector<std::uint8_t>(24, 0), true);
  put(0x1100, {static_cast<std::uint8_t>(cartridge_type_of(t))}, true);
  put(0x1101, {0x01}, true);
  put(0x1102, {static_cast<std::uint8_t>(slots_)}, true);
  std::vector<std::uint8_t> capv(8, 0);
  // Capacity of the whole cartridge in bytes, computed in 64 bits and stored with the highest byte
  // first: i = 0 takes the top eight bits, i = 7 the lowest.
  const std::uint64_t total = static_cast<std::uint64_t>(cap) * kSectorSize * slots_;
  for (int i = 0; i < 8; ++i) capv[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
  put(0x1103, capv, true);
  put(0x1104, text(cartridge_product(t, vendor_), 16), true, 1);
  put(0x1105, {static_cast<std::uint8_t>(t == 0xF2 ? 3 : t == 0xF1 ? 2 : 1)}, true);  // generation
}

namespace {

// The ranges of a file that hold data, in sectors, merged where they touch;
// a file system that cannot tell gives the whole file.
std::vector<std::pair<std::uint32_t, std::uint32_t>> recorded_runs(int fd, off_t size) {
  // Walks the file by turns from data to hole. Each result is a half-open range of sectors, first
  // included and end not.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (off_t pos = 0; pos < size;) {
    off_t data = ::lseek(fd, pos, SEEK_DATA);
    off_t hole = data < 0 ? -1 : ::lseek(fd, data, SEEK_HOLE);
    // ENXIO means no data from pos to the end, so the walk is over. The second lseek is skipped
    // when the first fails, which keeps its errno valid here.
    if (data < 0 && errno == ENXIO) break;
    if (data < 0 || hole < 0) {
      // The whole file can stand in only while nothing has been recorded yet; a failure later on
      // leaves the map incomplete.
      if (pos != 0) throw std::runtime_error("cannot map the image");
      data = 0;
      hole = size;
    }
    // Ranges are widened to whole sectors, start down and end up, so two of them can meet in one
    // sector. With one ending inside sector 5 (end 6) and the next starting there (first 5), the
    // test 5 <= 6 merges them.
    const auto first = static_cast<std::uint32_t>(data / kSectorSize);
    const auto end = static_cast<std::uint32_t>((hole + kSectorSize - 1) / kSectorSize);
    if (!runs.empty() && first <= runs.back().second)
      runs.back().second = std::max(runs.back().second, end);
    else
      runs.emplace_back(first, end);
    pos = hole;
  }
  return runs;
}

// Loads an image into a slot as the disc it was: only what the image holds
// is copied (its holes stay unrecorded), and a write-once disc gets one track
// per recorded range, each reaching to the next, appended up to the end of
// its range in whole clusters. An image without any data counts as recorded
// up to its length.
void load_image(Disc& d, int out, const fs::path& src) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot read image " + src.string());
  // Closes the source image on every way out, the exceptions below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  const off_t size = ::lseek(in, 0, SEEK_END);
  if (size < 0) throw std::runtime_error("cannot read image " + src.string());
  // Tested before the first byte is copied, so an image that is too large leaves the slot
  // untouched.
  if (size > static_cast<off_t>(d.capacity) * kSectorSize) throw std::runtime_error("image larger than the disc");
  if (out < 0) throw std::runtime_error("image write failed");
  const auto runs = recorded_runs(in, size);
  std::vector<char> buf(1 << 20);
  for (const auto& [first, end] : runs) {
    // The last range is rounded up to a whole sector and may reach past the end of the image;
    // copying stops at the real length.
    const off_t stop = std::min<off_t>(size, static_cast<off_t>(end) * kSectorSize);
    for (off_t at = static_cast<off_t>(first) * kSectorSize; at < stop;) {
      const size_t n = static_cast<size_t>(std::min<off_t>(stop - at, static_cast<off_t>(buf.size())));
      const ssize_t got = ::pread(in, buf.data(), n, at);
      // Zero here means that the image became shorter while it was being read. A short but
      // positive read is normal, and the loop goes on from where it ended.
      if (got <= 0) throw std::runtime_error("cannot read image " + src.string());
      if (::pwrite(out, buf.data(), static_cast<size_t>(got), at) != got) throw std::runtime_error("image write failed");
      at += got;
    }
  }
  // Marks the disc formatted and gives a write-once disc its single track, adjusted or replaced
  // below. A rewritable disc has no tracks and is finished at the next line.
  format_disc(d, false);
  if (d.tracks.empty()) return;
  // Rounds up to a multiple of 32 sectors, but not past the disc: 33 becomes 64, and 64 stays 64.
  const auto cluster_end = [&](std::uint64_t sectors) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((sectors + 31) & ~std::uint64_t{31}, d.capacity));
  };
  if (runs.empty()) {
    d.tracks[0].nwa = cluster_end((static_cast<std::uint64_t>(size) + kSectorSize - 1) / kSectorSize);
    return;
  }
  // The tracks cover the disc without gaps, the first one from sector 0. Runs 10-40 and 100-130 on
  // 1000 sectors give a track at 0 of size 100 with nwa 64, and one at 100 of size 900 with nwa
  // 160.
  d.tracks.clear();
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::uint32_t start = i == 0 ? 0 : runs[i].first;
    const std::uint32_t next = i + 1 < runs.size() ? runs[i + 1].first : d.capacity;
    // Rounding to a cluster could reach into the following track: a run ending at 100 rounds to
    // 128, but with the next starting at 110, nwa becomes 110.
    d.tracks.push_back(Track{start, next - start, std::min(cluster_end(runs[i].second), next), false});
  }
}

}  // namespace

DriveModel DriveModel::create(const fs::path& dir, const DriveSpec& spec) {
  if (exists(dir)) throw std::runtime_error("a drive already exists in " + dir.string());
  if (!token_ok(spec.product) || !token_ok(spec.revision) || !token_ok(spec.serial) ||
      (!spec.vendor.empty() && !token_ok(spec.vendor)) ||
      (!spec.cartridge_serial.empty() && !token_ok(spec.cartridge_serial)))
    throw std::runtime_error("identity texts must be printable and without blanks");
  if (spec.slots != 0 && spec.slots != 11 && spec.slots != 12)
    throw std::runtime_error("a cartridge holds 11 or 12 slots");
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  DriveModel m;
  m.dir_ = dir;
  m.product_ = spec.product;
  // An explicit vendor wins; otherwise the product's prefix chooses. cartridge_product compares
  // with this same text, so the two must agree.
  m.vendor_ = !spec.vendor.empty() ? spec.vendor : (spec.product.rfind("QLX-K", 0) == 0 ? "KERDAX" : "QORV");
  m.revision_ = spec.revision.substr(0, 4);
  m.serial_ = spec.serial;
  // The order counts: init_cartridge needs the identity set above, and open_images needs the discs
  // it makes, whose capacity sets the image sizes.
  m.init_cartridge(spec);
  m.open_images();
  for (const auto& [slot, src] : spec.images) {
    if (slot < 0 || slot >= m.slots_) throw std::runtime_error("image for a slot the cartridge lacks");
    load_image(m.discs_[slot], m.image_fd(slot), src);
  }
  // Saved last: until then no state file exists, so a create() that failed over an image can be
  // repeated in the same directory.
  m.save();
  return m;
}

// Writes one "key values" line per item, which load() takes apart by the same key. A key or field
// order changed here must be changed there too.
void DriveModel::save() {
  std::ostringstream o;
  o << "vdrive 1\n";
  o << "vendor " << vendor_ << "\nproduct " << product_ << "\nrevision " << revision_ << "\nserial " << serial_ << "\n";
  o << "cartridge " << cartridge_ << "\ntab " << tab_ << "\nslots " << slots_ << "\nloaded " << loaded_slot_ << "\n";
  // One-byte fields go through int(), as a stream would write them as characters and not as
  // numbers.
  o << "prevent " << prevent_removal_ << "\ncontrol_b13 " << int(control_page_b13_) << "\n";
  o << "page20 " << hex_of(page20_) << "\npage21 " << hex_of(page21_) << "\n";
  o << "recovery " << recovery_value_ << "\nwu " << write_unsupported_ << "\nluns " << luns_ << "\n";
  o << "log_blocks " << log_blocks_ << "\nalarm " << int(alarm_main_) << " " << alarm_sub_ << " " << int(alarm_level_) << "\n";
  o << "clock " << clock_seconds_ << "\nresets " << resets_ << "\nfw_steps " << int(fw_steps_) << "\n";
  o << "auth_validity " << auth_validity_ms_ << "\nload_time " << load_time_ms_ << "\n";
  o << "speed " << mb_per_s_ << " " << latency_us_ << "\n";
  o << "counters " << reads_ << " " << writes_ << " " << loads_ << "\n";
  // A disc's line comes before its tracks and defects, and the slots ascend: load() appends each
  // disc and then finds it by its slot number.
  for (int s = 0; s < static_cast<int>(discs_.size()); ++s) {
    const Disc& d = discs_[s];
    o << "disc " << s << " " << int(d.medium_type) << " " << d.capacity << " " << state_name(d.state) << " "
      << d.pow_remaining << " " << d.opc_remaining << " " << d.dfl_updates << " " << d.unique_id << "\n";
    for (const Track& t : d.tracks)
      o << "track " << s << " " << t.start << " " << t.size << " " << t.nwa << " " << t.closed << "\n";
    for (auto lsn : d.defects) o << "defect " << s << " " << lsn << "\n";
  }
  for (const auto& [id, a] : attrs_)
    o << "attr " << id << " " << int(a.format) << " " << a.read_only << " " << hex_of(a.value) << "\n";
  const std::string body = o.str();
  const std::uint64_t seq = state_seq_ + 1;
  char head[96];
  // At its longest the head has 7 + 20 + 1 + 20 + 1 + 16 + 1 = 66 characters, so it fits the
  // buffer.
  std::snprintf(head, sizeof head, "%s%llu %zu %016llx\n", kRecordMagic, static_cast<unsigned long long>(seq),
                body.size(), static_cast<unsigned long long>(jex::platform::fnv1a(body)));
  const std::string record = head + body;
  // The sequence's parity picks the file: 5 goes to drive.state, 6 to drive.state.b. The record
  // overwritten is thus the one before last, and the latest stays whole meanwhile.
  const fs::path file = dir_ / kStateFiles[(seq - 1) % 2];  // the first record goes to the first file
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + file.string());
  size_t done = 0;
  while (done < record.size()) {
    const ssize_t n = ::pwrite(fd, record.data() + done, record.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Bytes past a shorter record are left: the head's length ends it.
  ::close(fd);
  // state_seq_ has not moved yet, so after a failure the next save goes to this same file again
  // and not over the good record in the other one.
  if (done != record.size()) throw std::runtime_error("cannot write " + file.string());
  state_seq_ = seq;
  dirty_ = false;
  save_failing_ = false;
  last_save_ = std::chrono::steady_clock::now();
}

DriveModel DriveModel::load(const fs::path& dir) {
  Record newest;
  bool found = false;
  for (const char* name : kStateFiles) {
    Record r;
    // A missing or damaged file is passed over; of two whole records the higher sequence wins.
    if (read_record(dir / name, r) && (!found || r.seq > newest.seq)) {
      newest = std::move(r);
      found = true;
    }
  }
  if (!found) {
    if (!exists(dir)) throw std::runtime_error("no drive in " + dir.string());
    throw std::runtime_error("damaged state file in " + dir.string());
  }
  DriveModel m;
  m.dir_ = dir;
  // After a file of the older form, the first record goes to the other
  // file: that one stays whole until then.
  m.state_seq_ = std::max<std::uint64_t>(newest.seq, 1);
  std::istringstream f(newest.body);
  std::string line;
  // Unknown keys are skipped, and a key that is absent leaves the field at its default.
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string k;
    in >> k;
    if (k == "vendor") in >> m.vendor_;
    else if (k == "product") in >> m.product_;
    else if (k == "revision") in >> m.revision_;
    else if (k == "serial") in >> m.serial_;
    else if (k == "cartridge") in >> m.cartridge_;
    else if (k == "tab") in >> m.tab_;
    else if (k == "slots") in >> m.slots_;
    else if (k == "loaded") in >> m.loaded_slot_;
    else if (k == "prevent") in >> m.prevent_removal_;
    else if (k == "control_b13") { int v; in >> v; m.control_page_b13_ = static_cast<std::uint8_t>(v); }
    else if (k == "page20") { std::string h; in >> h; m.page20_ = bytes_of(h); }
    else if (k == "page21") { std::string h; in >> h; m.page21_ = bytes_of(h); }
    else if (k == "recovery") in >> m.recovery_value_;
    else if (k == "wu") in >> m.write_unsupported_;
    else if (k == "luns") in >> m.luns_;
    else if (k == "log_blocks") in >> m.log_blocks_;
    else if (k == "alarm") { int a, c; in >> a >> m.alarm_sub_ >> c; m.alarm_main_ = static_cast<std::uint8_t>(a); m.alarm_level_ = static_cast<std::uint8_t>(c); }
    else if (k == "clock") in >> m.clock_seconds_;
    else if (k == "resets") in >> m.resets_;
    else if (k == "fw_steps") { int v; in >> v; m.fw_steps_ = static_cast<std::uint8_t>(v); }
    else if (k == "auth_validity") in >> m.auth_validity_ms_;
    else if (k == "load_time") in >> m.load_time_ms_;
    else if (k == "speed") in >> m.mb_per_s_ >> m.latency_us_;
    else if (k == "counters") in >> m.reads_ >> m.writes_ >> m.loads_;
    else if (k == "disc") {
      int s, t;
      std::string st;
      Disc d;
      in >> s >> t >> d.capacity >> st >> d.pow_remaining >> d.opc_remaining >> d.dfl_updates >> d.unique_id;
      d.medium_type = static_cast<std::uint8_t>(t);
      d.state = state_of(st);
      // Slots must run 0, 1, 2 and so on, since the vector index is the slot number; the at(s)
      // calls below throw for a track or defect whose disc has not come yet.
      if (s != static_cast<int>(m.discs_.size())) throw std::runtime_error("slots out of order in state file");
      m.discs_.push_back(d);
    } else if (k == "track") {
      int s;
      Track t;
      in >> s >> t.start >> t.size >> t.nwa >> t.closed;
      m.discs_.at(s).tracks.push_back(t);
    } else if (k == "defect") {
      int s;
      std::uint32_t lsn;
      in >> s >> lsn;
      m.discs_.at(s).defects.push_back(lsn);
    } else if (k == "attr") {
      unsigned id;
      int fmt;
      Attribute a;
      std::string h;
      in >> id >> fmt >> a.read_only >> h;
      a.format = static_cast<std::uint8_t>(fmt);
      a.value = bytes_of(h);
      m.attrs_[static_cast<std::uint16_t>(id)] = std::move(a);
    }
  }
  // A record can pass its checksum and still not describe a drive: it needs a product and as many
  // disc lines as slots.
  if (m.product_.empty() || static_cast<int>(m.discs_.size()) != m.slots_)
    throw std::runtime_error("damaged state file in " + dir.string());
  m.open_images();
  m.last_save_ = std::chrono::steady_clock::now();
  return m;
}

// Medium-level format: write-once discs get one open track over the whole
// disc, rewritable discs become readable throughout (zeros).
void format_disc(Disc& d, bool erase_tracks) {
  d.state = DiscState::Formatted;
  // Tracks of an earlier format go first. The capacity must be set already, as the new track spans
  // it.
  d.tracks.clear();
  if (is_write_once(d.medium_type)) d.tracks.push_back(Track{0, d.capacity, 0, false});
  (void)erase_tracks;
}

}  // namespace jex::sim
