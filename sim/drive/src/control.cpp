// Control-line commands of a virtual drive (the jex-vdrive program and the
// test fixture send the same words).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "internal.h"

namespace jex::sim {
namespace {

// Base 0 lets the prefix choose the radix, so "16", "0x10" and "020" give the same value. Trailing
// characters ("12x") and values above 32 bits are refused rather than cut down, and std::stoul
// itself throws on text without digits.
std::uint32_t num(const std::string& s) {
  size_t pos = 0;
  unsigned long v = std::stoul(s, &pos, 0);
  if (pos != s.size() || v > 0xFFFFFFFFul) throw std::invalid_argument("not a number: " + s);
  return static_cast<std::uint32_t>(v);
}

// Whitespace is dropped before the digits are paired, so "0a FF" yields 0x0A, 0xFF. Empty text
// yields an empty vector.
std::vector<std::uint8_t> parse_hex(const std::string& h) {
  std::vector<std::uint8_t> v;
  std::string t;
  for (char c : h)
    if (!std::isspace(static_cast<unsigned char>(c))) t += c;
  if (t.size() % 2) throw std::invalid_argument("odd number of hex digits");
  for (size_t i = 0; i < t.size(); i += 2) v.push_back(static_cast<std::uint8_t>(std::stoul(t.substr(i, 2), nullptr, 16)));
  return v;
}

const char* state_text(DiscState s) {
  return s == DiscState::Blank ? "blank" : s == DiscState::Formatted ? "formatted" : "finalized";
}

// Copies a slot image, keeping holes where the source has them.
void copy_sparse(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot open " + from);
  // O_TRUNC discards earlier content, so the ranges skipped below read back as zeros. O_NOFOLLOW
  // makes the open fail when the last path component is a symbolic link.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    ::close(in);
    throw std::runtime_error("cannot create " + to);
  }
  off_t size = ::lseek(in, 0, SEEK_END);
  off_t pos = 0;
  std::vector<char> buf(1 << 20);
  // The full length is set first because the loop writes only data runs; a hole at the end of the
  // source would otherwise leave the copy too short.
  bool ok = ::ftruncate(out, size) == 0;
  while (ok && pos < size) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    // SEEK_DATA fails with ENXIO when no data follows pos, which is how a source with a trailing
    // hole ends the loop; ok stays true.
    if (data < 0) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    for (off_t p = data; ok && p < hole;) {
      // Caps each read at the 1 MiB buffer: a run of 2.5 MiB takes reads of 1, 1 and 0.5 MiB when
      // each comes back full.
      size_t n = static_cast<size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buf.size())));
      ssize_t r = ::pread(in, buf.data(), n, p);
      // A short read is fine, since p advances by what was read. A read of zero, an error or a
      // short write clears ok and ends both loops.
      ok = r > 0 && ::pwrite(out, buf.data(), static_cast<size_t>(r), p) == r;
      p += r > 0 ? r : 0;
    }
    pos = hole;
  }
  ::close(in);
  // close() can report a write error that was held back until then, so its result counts towards
  // success.
  if (::close(out) != 0) ok = false;
  if (!ok) throw std::runtime_error("copy of the slot image failed");
}

}  // namespace

// One instance serves one DriveModel::control() call. Its methods edit the model in place, gather
// the reply in out, and report bad input by throwing, which control() turns into text and a
// status.
struct Controls {
  DriveModel& m;
  std::ostringstream out;

  // Slots count from 0, so with 12 discs the valid numbers are 0 to 11. The result refers to the
  // model's own disc, so edits through it change the drive.
  Disc& disc(const std::string& s) {
    const std::uint32_t slot = num(s);
    if (slot >= m.discs_.size()) throw std::invalid_argument("no such slot");
    return m.discs_[slot];
  }

  void inspect() {
    out << "vendor " << m.vendor_ << "\nproduct " << m.product_ << "\nrevision " << m.revision_ << "\nserial "
        << m.serial_ << "\n";
    out << "cartridge " << (m.cartridge_ ? "present" : "absent") << "\ntab " << (m.tab_ ? "on" : "off")
        << "\nslots " << m.slots_ << "\nloaded " << m.loaded_slot_ << "\nwrite-enabled " << m.write_enabled_ << "\n";
    for (size_t s = 0; s < m.discs_.size(); ++s) {
      const Disc& d = m.discs_[s];
      // Hex goes through snprintf so that the stream stays in decimal for the numbers after it.
      char t[8];
      std::snprintf(t, sizeof t, "0x%02X", d.medium_type);
      out << "slot " << s << " type " << t << " capacity " << d.capacity << " " << state_text(d.state) << " id "
          << d.unique_id << "\n";
      for (size_t i = 0; i < d.tracks.size(); ++i)
        out << "  track " << i + 1 << " start " << d.tracks[i].start << " size " << d.tracks[i].size << " nwa "
            << d.tracks[i].nwa << (d.tracks[i].closed ? " closed" : "") << "\n";
    }
    for (const auto& [id, a] : m.attrs_) {
      char b[16];
      std::snprintf(b, sizeof b, "0x%04X", id);
      out << "attr " << b << (a.read_only ? " ro " : " rw ") << hex_bytes(a.value) << "\n";
    }
  }

  // Builds one fault from the words: a[1] picks the kind and its parameters start at a[2]. The
  // fault is queued only at the end, so a bad word throws and leaves the existing faults as they
  // were.
  void inject(const std::vector<std::string>& a) {
    if (a.size() < 2) throw std::invalid_argument("inject what?");
    const std::string& k = a[1];
    auto arg = [&](size_t i, std::uint32_t def) { return i < a.size() ? num(a[i]) : def; };
    // How many times a fault fires; -1 is for ever.
    auto times = [&](size_t i, int def) {
      if (i >= a.size()) return def;
      size_t pos = 0;
      const long v = std::stol(a[i], &pos, 0);
      if (pos != a[i].size() || v < -1 || v > 0x7FFFFFFF) throw std::invalid_argument("not a count: " + a[i]);
      return static_cast<int>(v);
    };
    Fault f;
    if (k == "clear") {
      m.faults_.clear();
      return;
    } else if (k == "read-error" || k == "write-error") {
      f.kind = k == "read-error" ? Fault::Kind::ReadError : Fault::Kind::WriteError;
      // "inject read-error 0x100 4" gives lba 256, count 4 and remaining -1. With the LBA alone,
      // count is 1.
      f.lba = arg(2, 0);
      f.count = arg(3, 1);
      f.remaining = times(4, -1);
    } else if (k == "not-ready") {
      f.kind = Fault::Kind::NotReady;
      f.remaining = times(2, 1);
      // -1 lies outside the range of an opcode byte, so it can stand for "no opcode given".
      f.opcode = a.size() > 3 ? static_cast<int>(num(a[3])) : -1;
    } else if (k == "unit-attention") {
      f.kind = Fault::Kind::UnitAttention;
      f.remaining = times(2, 1);
      f.asc = static_cast<std::uint8_t>(arg(3, 0x28));
      f.ascq = static_cast<std::uint8_t>(arg(4, 0));
    } else if (k == "host-error" || k == "host-check" || k == "enomem") {
      f.kind = k == "enomem" ? Fault::Kind::NoMemory : Fault::Kind::HostError;
      // host-error and host-check share one kind; only this flag tells them apart.
      f.check_condition = k == "host-check";
      f.remaining = times(2, 1);
      f.opcode = a.size() > 3 ? static_cast<int>(num(a[3])) : -1;
    } else if (k == "wrong-slot") {
      f.kind = Fault::Kind::WrongSlot;
      f.remaining = times(2, 1);
    } else if (k == "attr-read-error") {
      f.kind = Fault::Kind::AttributeReadError;
      f.remaining = times(2, 1);
      f.attribute = a.size() > 3 ? static_cast<int>(num(a[3])) : -1;
    } else if (k == "sense") {
      // The six words include "inject" and "sense". "inject sense 0x28 3 0x11 0 2 5" gives opcode
      // 0x28, key 3, asc 0x11, ascq 0, remaining 2 and after 5.
      if (a.size() < 6) throw std::invalid_argument("inject sense OPCODE KEY ASC ASCQ [N]");
      f.kind = Fault::Kind::Sense;
      f.opcode = static_cast<int>(num(a[2]));
      f.key = static_cast<std::uint8_t>(num(a[3]));
      f.asc = static_cast<std::uint8_t>(num(a[4]));
      f.ascq = static_cast<std::uint8_t>(num(a[5]));
      f.remaining = times(6, 1);
      f.after = static_cast<int>(arg(7, 0));
    } else if (k == "vanish") {
      f.kind = Fault::Kind::Vanish;
      f.remaining = times(2, 1);
      // Stricter than the check at the end of the method, which would let -1 through.
      if (f.remaining < 1) throw std::invalid_argument("vanish after at least one command");
    } else if (k == "fw-error") {
      f.kind = Fault::Kind::FirmwareError;
      f.code = arg(2, 0x1234);
    } else {
      throw std::invalid_argument("unknown fault " + k);
    }
    if (f.remaining == 0) throw std::invalid_argument("a fault must fire at least once");
    m.faults_.push_back(f);
  }

  // Some values are adjusted rather than refused: luns 0 becomes 1, fw-revision keeps its first
  // four characters, and recovery keeps the low 24 bits, so 0x1234567 is stored as 0x234567. An
  // unknown key throws.
  void set(const std::string& key, const std::string& value) {
    if (key == "load-time-ms") m.load_time_ms_ = num(value);
    else if (key == "auth-validity-ms") m.auth_validity_ms_ = num(value);
    else if (key == "fw-steps") m.fw_steps_ = static_cast<std::uint8_t>(num(value));
    else if (key == "fw-revision") m.fw_revision_after_ = value.substr(0, 4);
    else if (key == "luns") m.luns_ = std::max<std::uint32_t>(1, num(value));
    else if (key == "log-blocks") m.log_blocks_ = static_cast<std::uint16_t>(num(value));
    else if (key == "write-unsupported") m.write_unsupported_ = num(value) != 0;
    else if (key == "recovery") m.recovery_value_ = num(value) & 0xFFFFFF;
    else if (key == "alarm-level") m.alarm_level_ = static_cast<std::uint8_t>(num(value));
    else if (key == "alarm") {  // MAIN,SUB: the alarm code the drive reports
      const auto comma = value.find(',');
      if (comma == std::string::npos) throw std::invalid_argument("set alarm MAIN,SUB");
      m.alarm_main_ = static_cast<std::uint8_t>(num(value.substr(0, comma)));
      m.alarm_sub_ = static_cast<std::uint16_t>(num(value.substr(comma + 1)));
    }
    else if (key == "clock") m.clock_seconds_ = num(value);  // the drive's running time
    else if (key == "pow-remaining") {
      // This value is kept on the disc and not on the drive, so a disc must be loaded.
      if (m.loaded() == nullptr) throw std::invalid_argument("no disc loaded");
      m.loaded()->pow_remaining = num(value);
    }
    else throw std::invalid_argument("unknown setting " + key);
  }

  int run(const std::vector<std::string>& a) {
    if (a.empty()) throw std::invalid_argument("empty command");
    const std::string& c = a[0];
    if (c == "inspect") {
      inspect();
    } else if (c == "insert") {
      if (m.cartridge_) throw std::invalid_argument("a cartridge is already in the drive");
      m.cartridge_ = true;
      // A negative slot means none has been loaded. "remove" leaves loaded_slot_ alone, so a
      // cartridge taken out with slot 3 loaded comes back with slot 3.
      if (m.loaded_slot_ < 0) m.loaded_slot_ = 0;
      m.unit_attention_.emplace_back(0x28, 0x00);
      // With load-time-ms at 1500 the ready time is 1.5 s from now. The steady clock keeps it
      // unaffected by wall-clock changes.
      m.ready_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(m.load_time_ms_);
    } else if (c == "remove") {
      if (!m.cartridge_) throw std::invalid_argument("no cartridge in the drive");
      m.cartridge_ = false;
      // Write permission and any held challenge end with the cartridge, so a later insert does not
      // start with them.
      m.write_enabled_ = false;
      m.challenge_.reset();
    } else if (c == "protect") {
      if (a.size() < 2 || (a[1] != "on" && a[1] != "off")) throw std::invalid_argument("protect on|off");
      m.tab_ = a[1] == "on";
    } else if (c == "loaded") {
      out << m.loaded_slot_ << "\n";
    } else if (c == "write-enabled") {
      out << (m.write_enabled_ ? 1 : 0) << "\n";
    } else if (c == "attr") {
      if (a.size() < 3) throw std::invalid_argument("attr get|set|del ID [HEX]");
      const std::uint16_t id = static_cast<std::uint16_t>(num(a[2]));
      if (a[1] == "get") {
        auto it = m.attrs_.find(id);
        if (it == m.attrs_.end()) throw std::invalid_argument("no such attribute");
        out << hex_bytes(it->second.value) << "\n";
      } else if (a[1] == "set") {
        if (a.size() < 4) throw std::invalid_argument("attr set ID HEX [ro]");
        // Replaces the whole entry: setting an existing read-only attribute without the "ro" word
        // makes it writable.
        m.attrs_[id] = Attribute{0, a.size() > 4 && a[4] == "ro", parse_hex(a[3])};
      } else if (a[1] == "del") {
        m.attrs_.erase(id);
      } else {
        throw std::invalid_argument("attr get|set|del");
      }
    } else if (c == "tracks") {
      if (a.size() < 2) throw std::invalid_argument("tracks SLOT");
      for (const Track& t : disc(a[1]).tracks)
        out << t.start << " " << t.size << " " << t.nwa << " " << (t.closed ? 1 : 0) << "\n";
    } else if (c == "disc") {
      if (a.size() < 2) throw std::invalid_argument("disc SLOT [blank|formatted|finalized]");
      Disc& d = disc(a[1]);
      if (a.size() > 2) {
        if (a[2] == "blank") {
          d.state = DiscState::Blank;
          d.tracks.clear();
        } else if (a[2] == "formatted") {
          format_disc(d, true);
        } else if (a[2] == "finalized") {
          // A blank disc is formatted first. The state is set after that, so Finalized is what
          // remains.
          if (d.state == DiscState::Blank) format_disc(d, true);
          d.state = DiscState::Finalized;
          for (auto& t : d.tracks) t.closed = true;
        } else {
          throw std::invalid_argument("blank|formatted|finalized");
        }
      }
      out << state_text(d.state) << "\n";
    } else if (c == "defect") {
      if (a.size() < 3) throw std::invalid_argument("defect SLOT LSN");
      disc(a[1]).defects.push_back(num(a[2]));
    } else if (c == "inject") {
      inject(a);
    } else if (c == "speed") {
      if (a.size() < 3) throw std::invalid_argument("speed MB/S LATENCY_US");
      m.mb_per_s_ = std::stod(a[1]);
      m.latency_us_ = num(a[2]);
    } else if (c == "set") {
      if (a.size() < 3) throw std::invalid_argument("set KEY VALUE");
      set(a[1], a[2]);
    } else if (c == "log") {
      if (a.size() > 1 && a[1] == "clear") {
        m.command_log_.clear();
        // The counts are cleared with the log, so "log" and "count" start again from the same
        // moment.
        m.op_counts_.clear();
      } else {
        for (const auto& cdb : m.command_log_) out << hex_bytes(cdb) << "\n";
      }
    } else if (c == "count") {
      if (a.size() < 2) throw std::invalid_argument("count OPCODE");
      // find() rather than [] keeps a query from adding an entry; an opcode without one prints 0.
      auto it = m.op_counts_.find(static_cast<std::uint8_t>(num(a[1])));
      out << (it == m.op_counts_.end() ? 0 : it->second) << "\n";
    } else if (c == "export-slot") {
      if (a.size() < 3) throw std::invalid_argument("export-slot SLOT FILE");
      (void)disc(a[1]);
      // The disc() call above serves only as a range check, so image_path() gets a slot that
      // exists.
      copy_sparse(m.image_path(static_cast<int>(num(a[1]))).string(), a[2]);
    } else {
      throw std::invalid_argument("unknown command " + c);
    }
    // Reached only when no branch threw, and for queries too, so control() saves after every
    // accepted command.
    m.dirty_ = true;
    return 0;
  }
};

// Keeps exceptions derived from std::exception from leaving the model: the caller gets 0 and the
// reply, or 1 and the message, for example "no such slot". A failed save() is reported the same
// way, and output gathered before a failure is dropped.
int DriveModel::control(const std::vector<std::string>& args, std::string& text) {
  Controls c{*this, {}};
  try {
    c.run(args);
    if (dirty_) save();
    text = c.out.str();
    return 0;
  } catch (const std::exception& e) {
    text = std::string(e.what()) + "\n";
    return 1;
  }
}

}  // namespace jex::sim
