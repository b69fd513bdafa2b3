// The drive's answer to each command (SPC, MMC and the vendor set).
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "internal.h"
#include "jex/platform/write_key.h"

namespace jex::sim {

// Builds 18 bytes of fixed-format sense data. Byte 7 holds the additional length, 10, which counts
// the bytes after byte 7 (8 + 10 = 18). When info is given it must point to 4 bytes; they go to
// bytes 3 to 6 and the top bit of byte 0 turns 0x70 into 0xF0, marking the information field as
// valid.
std::vector<std::uint8_t> make_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, const std::uint8_t* info) {
  std::vector<std::uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = key;
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  if (info != nullptr) {
    s[0] |= 0x80;
    std::memcpy(&s[3], info, 4);
  }
  return s;
}

std::string hex_bytes(const std::vector<std::uint8_t>& v) {
  std::string s;
  // Room for a space, two hex digits and the terminator. The first byte is printed without the
  // space, so {0x0a, 0xff} gives "0a ff" and an empty vector gives an empty string.
  char b[4];
  for (size_t i = 0; i < v.size(); ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", v[i]);
    s += b;
  }
  return s;
}

namespace {

constexpr std::uint8_t kGood = 0x00, kCheck = 0x02;
// Defects are kept per recording cluster.
constexpr std::uint32_t kDefectCluster = 32;

// Media the drive can record on; read-only (0x51, 0x52, 0x55, 0x56) and
// unsupported types are read at most.
bool recordable(std::uint8_t t) {
  return is_write_once(t) || t == 0xE2 || t == 0xE4 || t == 0xE6 || t == 0xE8 || t == 0x53 || t == 0xC2 || t == 0xD2;
}
// Host byte values as the Linux SCSI layer defines them (DID_ERROR, DID_TIME_OUT). They report a
// failure of the transport, as opposed to a CHECK CONDITION from the drive.
constexpr std::uint16_t kDidError = 0x07, kDidTimeOut = 0x03;

// INQUIRY, REPORT LUNS and REQUEST SENSE have to work whatever state the drive is in. They
// therefore neither receive a pending unit attention nor trigger NotReady and UnitAttention faults
// that are armed without an opcode.
bool is_medium_op(std::uint8_t op) { return op != 0x12 && op != 0xA0 && op != 0x03; }

}  // namespace

// The command handlers, with access to the model's state.
struct Commands {
  // The references belong to the single execute() call that builds this object. Whatever must
  // outlast the command is kept in the model, and a handler that returns without touching the
  // reply leaves it as execute() created it.
  DriveModel& m;
  const ScsiRequest& rq;
  ScsiReply& r;

  // Bounds-checked access to one byte. Multi-byte fields are read through &rq.cdb[i] instead,
  // which relies on execute() having padded the CDB to 16 bytes before run().
  std::uint8_t cdb(size_t i) const { return i < rq.cdb.size() ? rq.cdb[i] : 0; }

  // Turns the reply into a CHECK CONDITION. Data already placed in the reply is dropped, so a
  // handler may fill r.data first and still fail afterwards, as read10() does when reading the
  // image goes wrong.
  void check(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, const std::uint8_t* info = nullptr) {
    r.status = kCheck;
    r.sense = make_sense(key, asc, ascq, info);
    r.data.clear();
  }
  // Same as check(), with the failing block address in the sense information field so that the
  // host learns where the command stopped.
  void check_lba(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, std::uint32_t lba) {
    std::uint8_t info[4];
    put32(info, lba);
    check(key, asc, ascq, info);
  }
  void invalid_cdb() { check(0x05, 0x24, 0x00); }
  void invalid_param() { check(0x05, 0x26, 0x00); }
  void invalid_opcode() { check(0x05, 0x20, 0x00); }
  void sequence_error() { check(0x05, 0x2C, 0x00); }
  // Cuts the answer to the host's allocation length without treating that as an error. Length
  // fields inside d are set before this call and keep the full size, so a host that asked for too
  // little can see how much to request next time.
  void data(std::vector<std::uint8_t> d, size_t alloc) {
    if (d.size() > alloc) d.resize(alloc);
    r.data = std::move(d);
  }
  // Expiry is evaluated lazily: no timer runs, and the flag drops at the first query after
  // auth_expiry_. Code that wants the current state should ask here and not read write_enabled_
  // directly. A validity of 0 ms means the enabling does not time out.
  bool write_enabled() {
    if (!m.write_enabled_) return false;
    if (m.auth_validity_ms_ != 0 && std::chrono::steady_clock::now() >= m.auth_expiry_) {
      m.write_enabled_ = false;
      return false;
    }
    return true;
  }

  // The cartridge is in and ready.
  bool cartridge_ready() {
    // The order decides which sense the host sees: a running firmware update hides a missing
    // cartridge, and a missing cartridge hides a load still in progress. On false the sense is
    // already set, so callers just return.
    if (m.fw_ == DriveModel::Fw::Updating) {
      check(0x02, 0x04, 0x07);
      return false;
    }
    if (!m.cartridge_) {
      check(0x02, 0x3A, 0x00);
      return false;
    }
    if (std::chrono::steady_clock::now() < m.ready_at_) {
      check(0x02, 0x04, 0x01);
      return false;
    }
    return true;
  }
  // Gives the loaded disc, or nullptr with the sense already filled in. A cartridge that is in and
  // ready but has no disc in the drive is reported like a missing medium (02/3A/00).
  Disc* disc_ready() {
    if (!cartridge_ready()) return nullptr;
    Disc* d = m.loaded();
    if (d == nullptr) check(0x02, 0x3A, 0x00);
    return d;
  }
  // Commands that change the drive or the cartridge need writing enabled by
  // the host; without it the drive refuses them as write protected.
  bool writing_enabled() {
    if (write_enabled()) return true;
    check(0x05, 0x27, 0x00);
    return false;
  }
  // Common refusals of commands that record on the disc.
  bool may_record(const Disc& d) {
    // The tab is tested before the host's enabling, so a protected cartridge answers with key 7
    // even when writing is not enabled. Missing enabling uses the same code 27/00 under key 5,
    // which lets the host tell the two cases apart.
    if (m.tab_) {
      check(0x07, 0x27, 0x00);
      return false;
    }
    if (!writing_enabled()) return false;
    if (m.write_unsupported_ || !recordable(d.medium_type)) {
      check(0x05, 0x30, 0x02);
      return false;
    }
    return true;
  }

  // Arms and fires the injected faults that apply to this command.
  Fault* take_fault(Fault::Kind kind, int opcode_match) {
    for (auto it = m.faults_.begin(); it != m.faults_.end(); ++it) {
      if (it->kind != kind) continue;
      if (it->opcode >= 0 && it->opcode != opcode_match) continue;
      return &*it;
    }
    return nullptr;
  }
  // Uses up one firing. With remaining 2 the fault fires twice and is erased on the second; with
  // remaining 0 or less it stays armed for good. The erase shifts the vector, so neither f nor an
  // iterator into faults_ may be used after this call.
  void consume(Fault* f) {
    if (f->remaining > 0 && --f->remaining == 0) {
      auto idx = f - m.faults_.data();
      m.faults_.erase(m.faults_.begin() + idx);
    }
  }
  // A medium error in [lba, lba+n)? Gives the first bad LBA.
  bool medium_fault(Fault::Kind kind, std::uint32_t lba, std::uint32_t n, std::uint32_t& bad) {
    for (auto it = m.faults_.begin(); it != m.faults_.end(); ++it) {
      if (it->kind != kind) continue;
      // Intersects the request with the fault's range in 64 bits, so a range ending at the top of
      // the address space does not wrap. A request for 16 blocks at 100 against a fault on 4
      // blocks at 110 gives a = 110 and b = 114, so bad becomes 110. An empty overlap (a >= b)
      // moves on to the next fault.
      const std::uint64_t a = std::max<std::uint64_t>(lba, it->lba);
      const std::uint64_t b = std::min<std::uint64_t>(std::uint64_t{lba} + n, std::uint64_t{it->lba} + it->count);
      if (a < b) {
        bad = static_cast<std::uint32_t>(a);
        consume(&*it);
        return true;
      }
    }
    return false;
  }

  // Applies faults that replace the whole command. True means the reply is complete and the
  // command must not run, so it changes nothing in the drive beyond the fault's own bookkeeping.
  // Faults tied to blocks, attributes, slots or firmware are skipped here and handled where those
  // things are touched.
  bool pre_faults(std::uint8_t op) {
    // A vanishing drive counts every command, whatever else is armed.
    for (size_t i = 0; i < m.faults_.size(); ++i) {
      Fault& f = m.faults_[i];
      if (f.kind == Fault::Kind::Vanish && f.remaining > 0 && --f.remaining == 0) {
        m.vanished_ = true;
        r.vanish = true;
        m.faults_.erase(m.faults_.begin() + static_cast<long>(i));
        return true;
      }
    }
    for (size_t i = 0; i < m.faults_.size(); ++i) {
      Fault& f = m.faults_[i];
      bool fire = false;
      switch (f.kind) {
        case Fault::Kind::NoMemory:
        case Fault::Kind::HostError:
        case Fault::Kind::Sense:
          fire = f.opcode < 0 || f.opcode == op;
          break;
        case Fault::Kind::NotReady:
        case Fault::Kind::UnitAttention:
          // Without an opcode these two hit medium commands only. A fault that names an opcode
          // fires on it even if that is INQUIRY, REPORT LUNS or REQUEST SENSE.
          fire = f.opcode < 0 ? is_medium_op(op) : f.opcode == op;
          break;
        default:
          continue;
      }
      if (!fire) continue;
      // Lets a number of matching commands through first. With after = 2, two matching commands
      // run normally and the third gets the sense. The loop goes on, so a later fault in the list
      // can still hit a command that is let through.
      if (f.kind == Fault::Kind::Sense && f.after > 0) {
        --f.after;
        continue;
      }
      // consume() may erase the element that f refers to, so the details needed for the reply are
      // copied out first.
      const Fault copy = f;
      consume(&f);
      switch (copy.kind) {
        case Fault::Kind::NoMemory: r.sys_errno = ENOMEM; break;
        case Fault::Kind::HostError:
          r.host_status = kDidError;
          if (copy.check_condition) r.status = kCheck;
          break;
        case Fault::Kind::NotReady: check(0x02, 0x04, 0x01); break;
        // An armed unit attention without an additional sense code is reported as 28h, the code
        // for a possible medium change.
        case Fault::Kind::UnitAttention: check(0x06, copy.asc ? copy.asc : 0x28, copy.ascq); break;
        default: check(copy.key, copy.asc, copy.ascq); break;
      }
      return true;
    }
    return false;
  }

  void run() {
    const std::uint8_t op = cdb(0);
    if (pre_faults(op)) return;
    // Pending unit attentions are delivered one per command, oldest first. The command that
    // receives one is not executed, so the host has to send it again.
    if (is_medium_op(op) && !m.unit_attention_.empty()) {
      auto [asc, ascq] = m.unit_attention_.front();
      m.unit_attention_.pop_front();
      check(0x06, asc, ascq);
      return;
    }
    // The model speaks one of two vendor command sets at a time. In mode 1, attributes, drive
    // control and log size use DA, DB, DC and DD; otherwise they use 8C, 8D, E6 and E0. An opcode
    // from the set not in use is refused as unknown, while log data (DE) is common to both.
    const bool mode1 = m.command_mode1();
    switch (op) {
      case 0x00: if (cartridge_ready()) r.status = kGood; break;
      case 0x03: request_sense(); break;
      case 0x04: format_unit(); break;
      case 0x12: inquiry(); break;
      case 0x1A: mode_sense6(); break;
      case 0x1B: start_stop(); break;
      case 0x1E: m.prevent_removal_ = cdb(4) & 1; break;
      case 0x23: read_format_capacities(); break;
      case 0x25: read_capacity(); break;
      case 0x28: read10(); break;
      case 0x2A: write10(); break;
      case 0x2F: verify10(); break;
      case 0x35: if (disc_ready() && writing_enabled()) m.dirty_ = true; break;
      case 0x3B: write_buffer(); break;
      case 0x4A: event_status(); break;
      case 0x51: read_disc_information(); break;
      case 0x52: read_track_information(); break;
      case 0x53: reserve_track(); break;
      case 0x55: mode_select10(); break;
      case 0x5A: mode_sense10(); break;
      case 0x5B: close_track_session(); break;
      case 0x8C: if (mode1) invalid_opcode(); else read_attribute(); break;
      case 0x8D: if (mode1) invalid_opcode(); else write_attribute(); break;
      case 0xDA: if (!mode1) invalid_opcode(); else read_attribute(); break;
      case 0xDB: if (!mode1) invalid_opcode(); else write_attribute(); break;
      case 0xA0: report_luns(); break;
      case 0xA6: load_unload(); break;
      case 0xAC: get_performance(); break;
      case 0xAD: read_disc_structure(); break;
      case 0xBD: mechanism_status(); break;
      case 0xC3: maintenance_error(); break;
      case 0xC4: hours_meter(); break;
      case 0xC6: update_count(); break;
      case 0xC7: report_protect_key(); break;
      case 0xC8: send_protect_key(); break;
      case 0xCF: set_clock(); break;
      case 0xD2: reserve_write(); break;
      case 0xD5: opc_resource(); break;
      case 0xDC: if (!mode1) invalid_opcode(); else drive_control(); break;
      case 0xE6: if (mode1) invalid_opcode(); else drive_control(); break;
      case 0xDD: if (!mode1) invalid_opcode(); else log_size(); break;
      case 0xE0: if (mode1) invalid_opcode(); else log_size(); break;
      case 0xDE: log_data(); break;
      default: invalid_opcode(); break;
    }
  }

  // ---- SPC ----

  void request_sense() {
    std::vector<std::uint8_t> s = make_sense(0, 0, 0);
    data(s, cdb(4));
  }

  // Fills a fixed-width field: short text is padded with spaces, long text is cut at n, and no
  // terminator is written. dst must have room for n bytes.
  static void pad_text(std::uint8_t* dst, const std::string& s, size_t n) {
    std::memset(dst, ' ', n);
    std::memcpy(dst, s.data(), std::min(n, s.size()));
  }

  // Standard data and the serial number page need no medium, so a host can identify the drive
  // while it is empty. Page C1 is the exception: it carries the unique id of the loaded disc and
  // fails like a disc command when there is none.
  void inquiry() {
    const size_t alloc = get16(&rq.cdb[3]);
    const bool evpd = cdb(1) & 1;
    const std::uint8_t page = cdb(2);
    if (!evpd) {
      if (page != 0) return invalid_cdb();
      std::vector<std::uint8_t> d(36, 0);
      d[0] = 0x05;  // MMC device
      d[1] = 0x80;  // removable
      d[2] = 0x05;
      d[3] = 0x02;
      // Additional length: the 36 bytes of standard data less the 5 up to and including this one.
      d[4] = 31;
      pad_text(&d[8], m.vendor_, 8);
      pad_text(&d[16], m.product_, 16);
      pad_text(&d[32], m.revision_, 4);
      return data(d, alloc);
    }
    switch (page) {
      case 0x00: return data({0x05, 0x00, 0x00, 0x03, 0x00, 0x80, 0xC1}, alloc);
      case 0x80: {
        std::vector<std::uint8_t> d(4 + 16, 0);
        d[0] = 0x05;
        d[1] = 0x80;
        d[3] = 16;
        pad_text(&d[4], m.serial_, 16);
        return data(d, alloc);
      }
      case 0xC1: {
        Disc* disc = disc_ready();
        if (disc == nullptr) return;
        std::vector<std::uint8_t> d(4 + 14, 0);
        d[0] = 0x05;
        d[1] = 0xC1;
        d[3] = 14;
        pad_text(&d[4], disc->unique_id, 14);
        return data(d, alloc);
      }
      default: return invalid_cdb();
    }
  }

  void report_luns() {
    const size_t alloc = get32(&rq.cdb[6]);
    // An 8-byte header followed by 8 bytes per unit, with the unit number in the second byte of
    // its entry. For two units the list length is 16 and the numbers stand at offsets 9 and 17.
    std::vector<std::uint8_t> d(8 + 8 * m.luns_, 0);
    put32(&d[0], 8 * m.luns_);
    for (std::uint32_t i = 0; i < m.luns_; ++i) d[8 + 8 * i + 1] = static_cast<std::uint8_t>(i);
    data(d, alloc);
  }

  // ---- mode pages ----

  std::vector<std::uint8_t> page(std::uint8_t code) {
    std::vector<std::uint8_t> p;
    switch (code) {
      case 0x01:
        p.assign(12, 0);
        p[0] = 0x01;
        p[1] = 0x0A;
        p[9] = static_cast<std::uint8_t>(m.recovery_value_ >> 16);
        p[10] = static_cast<std::uint8_t>(m.recovery_value_ >> 8);
        p[11] = static_cast<std::uint8_t>(m.recovery_value_);
        break;
      case 0x0A:
        p.assign(12, 0);
        p[0] = 0x0A;
        p[1] = 0x0A;
        p[5] = m.control_page_b13_;
        break;
      case 0x1C:
        p.assign(12, 0);
        p[0] = 0x1C;
        p[1] = 0x0A;
        // Goes through write_enabled(), so an expired enabling shows up here at once and the page
        // agrees with what the write commands will do.
        p[4] = write_enabled() ? 0 : 1;  // software write protect
        break;
      case 0x20:
        p.assign(2, 0);
        p[0] = 0x20;
        p[1] = 0x12;
        p.insert(p.end(), m.page20_.begin(), m.page20_.end());
        // Keeps the page at the length promised in its header, 2 + 18 bytes, whatever size the
        // stored contents have. Page 21h does the same with 2 + 10.
        p.resize(20, 0);
        break;
      case 0x21:
        p.assign(2, 0);
        p[0] = 0x21;
        p[1] = 0x0A;
        p.insert(p.end(), m.page21_.begin(), m.page21_.end());
        p.resize(12, 0);
        break;
      case 0x22: {
        // Transfer units in 64 KiB: read, write, preferred.
        if (m.product_ == "QRS-K61U" || m.product_ == "QRS-K62U") break;
        p.assign(12, 0);
        p[0] = 0x22;
        p[1] = 0x0A;
        put16(&p[4], 8);
        put16(&p[6], 8);
        put16(&p[8], 8);
        break;
      }
      default: break;
    }
    return p;
  }

  // With a cartridge in but no disc loaded, the first disc stands for the whole cartridge. Without
  // a cartridge or any discs the type is 0.
  std::uint8_t medium_type_byte() {
    Disc* d = m.loaded();
    if (d != nullptr) return d->medium_type;
    if (m.cartridge_ && !m.discs_.empty()) return m.discs_[0].medium_type;
    return 0;
  }

  bool pages_for(std::uint8_t code, std::vector<std::uint8_t>& out) {
    static const std::uint8_t all[] = {0x01, 0x0A, 0x1C, 0x20, 0x21, 0x22};
    // Code 3Fh asks for every page. Pages the drive lacks come back empty and add nothing here, so
    // this request succeeds where asking for such a page by name fails.
    if (code == 0x3F) {
      for (auto c2 : all) {
        auto p = page(c2);
        out.insert(out.end(), p.begin(), p.end());
      }
      return true;
    }
    auto p = page(code);
    if (p.empty()) return false;
    out.insert(out.end(), p.begin(), p.end());
    return true;
  }

  void mode_sense10() {
    if (!cartridge_ready()) return;
    const std::uint8_t code = cdb(2) & 0x3F;
    std::vector<std::uint8_t> d(8, 0);
    if (!pages_for(code, d)) return invalid_cdb();
    // The length field does not count itself. Page 0Ah alone gives 8 + 12 = 20 bytes and a value
    // of 18. In MODE SENSE(6) the field is one byte wide, hence size - 1 there.
    put16(&d[0], static_cast<std::uint32_t>(d.size() - 2));
    d[2] = medium_type_byte();
    std::uint8_t dsp = 0;
    if (m.tab_) dsp |= 0x80;
    if (m.write_unsupported_ || (m.loaded() != nullptr && !recordable(m.loaded()->medium_type))) dsp |= 0x40;
    d[3] = dsp;
    data(d, get16(&rq.cdb[7]));
  }

  void mode_sense6() {
    if (!cartridge_ready()) return;
    const std::uint8_t code = cdb(2) & 0x3F;
    std::vector<std::uint8_t> d(4, 0);
    if (!pages_for(code, d)) return invalid_cdb();
    d[0] = static_cast<std::uint8_t>(d.size() - 1);
    d[1] = medium_type_byte();
    const Disc* disc = m.discs_.empty() ? nullptr : &m.discs_[0];
    d[2] = static_cast<std::uint8_t>((disc ? cartridge_type_of(disc->medium_type) : 0) << 1);
    data(d, cdb(4));
  }

  void mode_select10() {
    if (!writing_enabled()) return;
    // Trusts neither length by itself: parsing stops at the shorter of the parameter length in the
    // CDB and the data that really arrived.
    const size_t len = std::min<size_t>(get16(&rq.cdb[7]), rq.data_out.size());
    if (len < 8) return invalid_param();
    const std::uint8_t* p = rq.data_out.data();
    // Pages start after the 8-byte header and the block descriptors, whose length is in bytes 6
    // and 7. The descriptors themselves are skipped unread.
    size_t off = 8 + get16(&p[6]);
    while (off + 2 <= len) {
      const std::uint8_t code = p[off] & 0x3F;
      const size_t plen = p[off + 1];
      if (off + 2 + plen > len) return invalid_param();
      const std::uint8_t* v = p + off + 2;
      switch (code) {
        case 0x0A:
          // v starts after the page header, so v[3] is byte 5 of the page, the same byte that
          // page() gives back. A shorter page leaves the setting as it was.
          if (plen >= 4) m.control_page_b13_ = v[3];
          break;
        case 0x20:
          m.page20_.assign(v, v + plen);
          m.page20_.resize(18, 0);
          break;
        case 0x21:
          m.page21_.assign(v, v + plen);
          m.page21_.resize(10, 0);
          break;
        default:
          return invalid_param();
      }
      off += 2 + plen;
    }
    m.dirty_ = true;
  }

  // ---- changer ----

  void mechanism_status() {
    const size_t alloc = get16(&rq.cdb[8]);
    // Without a cartridge the answer is the 8-byte header alone, with a slot count of 0.
    const int slots = m.cartridge_ ? m.slots_ : 0;
    std::vector<std::uint8_t> d(8 + 4 * slots, 0);
    const int cur = m.loaded_slot_ >= 0 ? m.loaded_slot_ : 0;
    const bool loaded = m.loaded() != nullptr;
    // The current slot is split over two bytes: the low 5 bits here and the next 3 in byte 1,
    // beside the loaded flag in bit 5. Slot 37 gives 5 here and 1 in the low bits of byte 1. With
    // nothing loaded, slot 0 is reported and the flag is clear.
    d[0] = static_cast<std::uint8_t>(cur & 0x1F);
    d[1] = static_cast<std::uint8_t>(((loaded ? 1 : 0) << 5) | ((cur >> 5) & 7));
    d[5] = static_cast<std::uint8_t>(slots);
    put16(&d[6], 4 * slots);
    for (int s = 0; s < slots; ++s) d[8 + 4 * s] = (s == m.loaded_slot_) ? 0x00 : 0x80;
    if (slots > 0 && m.tab_) d[9] |= 0x01;
    data(d, alloc);
  }

  void load_unload() {
    if (!cartridge_ready()) return;
    const std::uint8_t how = cdb(4) & 3;
    if (how == 2) {
      m.loaded_slot_ = -1;
      m.dirty_ = true;
      return;
    }
    if (how != 3) return invalid_cdb();
    int slot = cdb(8);
    if (slot >= m.slots_) return invalid_cdb();
    if (Fault* f = take_fault(Fault::Kind::WrongSlot, -1)) {
      consume(f);
      // Simulates a changer that picks the neighbouring slot, wrapping at the end: with 12 slots,
      // a request for slot 11 loads slot 0. The command still reports success, so the host can
      // notice only by checking the disc.
      slot = (slot + 1) % m.slots_;
    }
    // Write enabling and the reserved range belong to the disc that was in the drive and must not
    // carry over to another one. The test uses the slot really loaded, after a possible wrong-slot
    // fault. After an unload loaded_slot_ is -1, so the next load clears both as well.
    if (slot != m.loaded_slot_) {
      m.write_enabled_ = false;
      m.reserved_range_.reset();
    }
    m.loaded_slot_ = slot;
    ++m.loads_;
    // With IMMED the drive answers at once and is not ready while it loads;
    // without, the command itself takes the load time.
    if (cdb(1) & 1)
      m.ready_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(m.load_time_ms_);
    else
      r.delay_us += std::uint64_t{m.load_time_ms_} * 1000;
    stamp_load();
    m.dirty_ = true;
  }

  // Attribute 0x020A: the drive that last loaded the cartridge.
  void stamp_load() {
    // 40 characters padded with spaces: 8 for the vendor, then 32 for the serial number. The
    // attribute is stored as read-only, so the host cannot replace it through write_attribute().
    std::vector<std::uint8_t> v(40, ' ');
    std::memcpy(v.data(), m.vendor_.data(), std::min<size_t>(8, m.vendor_.size()));
    std::memcpy(v.data() + 8, m.serial_.data(), std::min<size_t>(32, m.serial_.size()));
    m.attrs_[0x020A] = Attribute{1, true, v};
  }

  void start_stop() {
    const bool loej = cdb(4) & 2, start = cdb(4) & 1;
    // Spinning the disc up or down has no effect in the model; only an eject request (LOEJ set,
    // START clear) does something. Ejecting is refused while the host prevents removal, and it
    // ends the write enabling.
    if (!loej) return;
    if (!start) {
      if (!m.cartridge_) return check(0x02, 0x3A, 0x00);
      if (m.prevent_removal_) return check(0x05, 0x53, 0x02);
      m.cartridge_ = false;
      m.write_enabled_ = false;
      m.dirty_ = true;
    }
  }

  void event_status() {
    std::vector<std::uint8_t> d(8, 0);
    d[1] = 6;
    d[2] = 0x04;
    d[3] = 0x10;
    d[5] = m.loaded() != nullptr ? 0x02 : 0x00;
    data(d, get16(&rq.cdb[7]));
  }

  // ---- disc ----

  void read_capacity() {
    Disc* d = disc_ready();
    if (d == nullptr) return;
    std::vector<std::uint8_t> v(8, 0);
    // READ CAPACITY reports the address of the last block, not their number, so a disc of 1000
    // sectors answers 999. read_format_capacities() gives the count itself.
    put32(&v[0], d->capacity - 1);
    put32(&v[4], kSectorSize);
    data(v, 8);
  }

  void read_format_capacities() {
    Disc* d = disc_ready();
    if (d == nullptr) return;
    std::vector<std::uint8_t> v(12, 0);
    v[3] = 8;
    put32(&v[4], d->capacity);
    v[8] = d->state == DiscState::Blank ? 0x01 : 0x02;
    v[10] = 0x08;  // 2048-byte blocks
    data(v, get16(&rq.cdb[7]));
  }

  bool blank_refusal(const Disc& d) {
    if (d.state == DiscState::Blank) {
      check(0x05, 0x30, 0x10);
      return true;
    }
    return false;
  }

  void read10() {
    Disc* d = disc_ready();
    if (d == nullptr) return;
    const std::uint32_t lba = get32(&rq.cdb[2]), n = get16(&rq.cdb[7]);
    // The sum is formed in 64 bits because lba + n can exceed 32 bits and would otherwise wrap to
    // a small, valid-looking address. The range is checked before the zero-length exit, so a read
    // of 0 blocks beyond the end is still an error, while one inside the disc succeeds even when
    // the disc is blank.
    if (std::uint64_t{lba} + n > d->capacity) return check(0x05, 0x21, 0x00);
    if (n == 0) return;
    if (blank_refusal(*d)) return;
    std::uint32_t bad;
    if (medium_fault(Fault::Kind::ReadError, lba, n, bad)) return check_lba(0x03, 0x11, 0x00, bad);
    // The buffer is zeroed before the read, so blocks past the end of the image file come back as
    // zeros: only a negative result from pread counts as a failure, not a short read.
    r.data.assign(static_cast<size_t>(n) * kSectorSize, 0);
    int fd = m.image_fd(m.loaded_slot_);
    if (fd < 0 || ::pread(fd, r.data.data(), r.data.size(), static_cast<off_t>(lba) * kSectorSize) < 0)
      return check(0x04, 0x44, 0x00);
    ++m.reads_;
  }

  // Makes the same checks as read10() and meets the same injected read errors, but transfers
  // nothing, does not open the image and leaves the read counter alone.
  void verify10() {
    Disc* d = disc_ready();
    if (d == nullptr) return;
    const std::uint32_t lba = get32(&rq.cdb[2]), n = get16(&rq.cdb[7]);
    if (std::uint64_t{lba} + n > d->capacity) return check(0x05, 0x21, 0x00);
    if (n == 0 || blank_refusal(*d)) return;
    std::uint32_t bad;
    if (medium_fault(Fault::Kind::ReadError, lba, n, bad)) return check_lba(0x03, 0x11, 0x00, bad);
  }

  Track* track_of(Disc& d, std::uint32_t lba) {
    for (auto& t : d.tracks)
      if (lba >= t.start && lba < t.start + t.size) return &t;
    return nullptr;
  }

  // Runs the checks from the general to the specific: drive and cartridge, range, data length,
  // disc state, then the append rules of write-once media. The image is written only once they
  // have all passed, and nwa moves only after the data is in the file.
  void write10() {
    Disc* d = disc_ready();
    if (d == nullptr) return;
    const std::uint32_t lba = get32(&rq.cdb[2]), n = get16(&rq.cdb[7]);
    if (n == 0) return;
    if (!may_record(*d)) return;
    if (std::uint64_t{lba} + n > d->capacity) return check(0x05, 0x21, 0x00);
    if (rq.data_out.size() < static_cast<size_t>(n) * kSectorSize) return invalid_param();
    if (blank_refusal(*d)) return;
    if (d->state == DiscState::Finalized) return check(0x07, 0x27, 0x00);
    Track* t = nullptr;
    if (is_write_once(d->medium_type)) {
      t = track_of(*d, lba);
      if (t == nullptr || std::uint64_t{lba} + n > std::uint64_t{t->start} + t->size) return check_lba(0x05, 0x21, 0x02, lba);
      // Appends start at the next writable address; anything before it is a
      // pseudo-overwrite of recorded blocks.
      if (lba > t->nwa) return check_lba(0x05, 0x21, 0x02, lba);
      if (t->closed && lba + n > t->nwa) return check_lba(0x05, 0x21, 0x02, lba);
      if (lba < t->nwa) {
        // Only the part below nwa overwrites recorded blocks. Writing 64 blocks at 100 with nwa at
        // 140 overwrites 100 to 139 and appends the rest, so end is 140.
        const std::uint32_t end = std::min(lba + n, t->nwa);
        if (d->medium_type == 0xF2) {
          const auto& rr = m.reserved_range_;
          // On this medium type an overwrite needs a range set by reserve_write() that covers the
          // whole overwritten part. The appended part beyond nwa need not be covered.
          if (!rr || lba < rr->first || std::uint64_t{end} > std::uint64_t{rr->first} + rr->second)
            return check_lba(0x05, 0x21, 0x02, lba);
        }
        // Overwrites are charged in units of 32 blocks, rounded up from the number of overwritten
        // blocks: 40 blocks cost (40 + 31) / 32 = 2. With less than that left, the write is
        // refused before any data is stored.
        const std::uint32_t clusters = (end - lba + 31) / 32;
        if (d->pow_remaining < clusters) return check_lba(0x03, 0x0C, 0x00, lba);
        d->pow_remaining -= clusters;
      }
    }
    std::uint32_t bad;
    if (medium_fault(Fault::Kind::WriteError, lba, n, bad)) return check_lba(0x03, 0x0C, 0x00, bad);
    int fd = m.image_fd(m.loaded_slot_);
    const size_t bytes = static_cast<size_t>(n) * kSectorSize;
    if (fd < 0 || ::pwrite(fd, rq.data_out.data(), bytes, static_cast<off_t>(lba) * kSectorSize) != static_cast<ssize_t>(bytes))
      return check_lba(0x03, 0x0C, 0x00, lba);
    // Overwriting below nwa must not pull it back, hence the maximum. Writing 10 blocks at 100
    // with nwa at 140 leaves it at 140. For rewritable media t is null and there is no such
    // address to keep.
    if (t != nullptr) t->nwa = std::max(t->nwa, lba + n);
    note_written_slot();
    ++m.writes_;
    m.dirty_ = true;
  }

  // The cartridge keeps the highest slot whose disc was written (0D00h);
  // a host lowers it itself when it gives discs up.
  void note_written_slot() {
    auto it = m.attrs_.find(0x0D00);
    // Cartridges without this attribute, or with an empty one, are left as they are; the value is
    // raised but not created here.
    if (it == m.attrs_.end() || it->second.value.empty() || m.loaded_slot_ < 0) return;
    if (it->second.value[0] < m.loaded_slot_) it->second.value[0] = static_cast<std::uint8_t>(m.loaded_slot_);
  }

  void format_unit() {
    Disc* d = disc_ready();
    if (d == nullptr) return;
    if (!may_record(*d)) return;
    // With this bit set the host announces a parameter list, which must hold at least 12 bytes: a
    // 4-byte header and an 8-byte descriptor. Its contents are not evaluated.
    if (cdb(1) & 0x10) {
      if (rq.data_out.size() < 12) return invalid_param();
    }
    // A write-once disc can be formatted once, from the blank state. A rewritable one may be
    // formatted again, which discards its contents.
    if (is_write_once(d->medium_type) && d->state != DiscState::Blank) return sequence_error();
    format_disc(*d, true);
    int fd = m.image_fd(m.loaded_slot_);
    if (fd >= 0) {
      (void)::ftruncate(fd, 0);
      (void)::ftruncate(fd, static_cast<off_t>(d->capacity) * kSectorSize);
    }
    // Slot 0 stands for the cartridge as a whole: formatting its disc raises the two-byte count in
    // attribute 0007h, while formatting other slots does not.
    if (m.loaded_slot_ == 0) {
      auto& ic = m.attrs_[0x0007];
      if (ic.value.size() == 2) put16(ic.value.data(), get16(ic.value.data()) + 1);
    }
    m.dirty_ = true;
  }

  void read_disc_information() {
    Disc* d = disc_ready();
    if (d == nullptr) return;
    const size_t alloc = get16(&rq.cdb[7]);
    const bool wo = is_write_once(d->medium_type);
    // Rewritable discs count as one track. A write-once disc without a track list also reports 1,
    // in line with the single track that read_track_information() makes up for it.
    const std::uint32_t ntracks = wo ? std::max<std::uint32_t>(1, static_cast<std::uint32_t>(d->tracks.size())) : 1;
    switch (cdb(1) & 7) {
      case 0: {
        std::vector<std::uint8_t> v(34, 0);
        put16(&v[0], 32);
        std::uint8_t status = 0, session = 0;
        if (d->state == DiscState::Formatted) {
          status = wo ? 1 : 3;
          session = wo ? 1 : 3;
        } else if (d->state == DiscState::Finalized) {
          status = 2;
          session = 3;
        }
        // Packs the disc status in bits 0 and 1, the state of the last session in bits 2 and 3 and
        // the rewritable flag in bit 4. A formatted write-once disc gives 0x05, a finalized one
        // 0x0E and a formatted rewritable disc 0x1F.
        v[2] = static_cast<std::uint8_t>((wo ? 0 : 0x10) | (session << 2) | status);
        v[3] = 1;
        v[4] = 1;
        v[5] = 1;
        v[6] = static_cast<std::uint8_t>(ntracks);
        v[7] = 0x20;
        put32(&v[20], d->capacity);
        return data(v, alloc);
      }
      case 1: {
        std::vector<std::uint8_t> v(12, 0);
        put16(&v[0], 10);
        put16(&v[4], 16);
        put16(&v[6], ntracks);
        put16(&v[8], 16);
        put16(&v[10], 16 - ntracks);
        return data(v, alloc);
      }
      case 2: {
        std::vector<std::uint8_t> v(16, 0);
        put16(&v[0], 14);
        put32(&v[4], d->pow_remaining);
        put32(&v[8], d->pow_remaining);
        put32(&v[12], d->pow_remaining);
        return data(v, alloc);
      }
      default: return invalid_cdb();
    }
  }

  std::vector<std::uint8_t> track_record(const Disc& d, const Track& t, std::uint32_t number) {
    std::vector<std::uint8_t> v(52, 0);
    const bool finalized = d.state == DiscState::Finalized;
    // The next writable address is offered only if an append could succeed: the track is open and
    // has room, and the disc is formatted but not finalized. Otherwise the address and the free
    // block count are both reported as 0, with the valid bit in byte 7 clear.
    const bool nwa_valid = !finalized && !t.closed && t.nwa < t.start + t.size && d.state != DiscState::Blank;
    put16(&v[0], 50);
    v[2] = static_cast<std::uint8_t>(number);
    v[3] = 1;
    v[5] = 0x04;
    v[6] = static_cast<std::uint8_t>(0x01 | (t.nwa == t.start ? 0x40 : 0) | (t.closed ? 0x80 : 0));
    v[7] = static_cast<std::uint8_t>((nwa_valid ? 0x01 : 0) | (t.nwa > t.start ? 0x02 : 0));
    put32(&v[8], t.start);
    put32(&v[12], nwa_valid ? t.nwa : 0);
    put32(&v[16], nwa_valid ? t.start + t.size - t.nwa : 0);
    put32(&v[24], t.size);
    put32(&v[28], t.nwa > t.start ? t.nwa - 1 : 0);
    // The track number is split: its low byte is in byte 2 and its high byte here.
    v[32] = static_cast<std::uint8_t>(number >> 8);
    return v;
  }

  void read_track_information() {
    Disc* d = disc_ready();
    if (d == nullptr) return;
    const size_t alloc = get16(&rq.cdb[7]);
    const std::uint32_t value = get32(&rq.cdb[2]);
    // Works on a copy, so the track made up below for a disc without a track list does not end up
    // in the model.
    std::vector<Track> tracks = d->tracks;
    if (tracks.empty()) {
      // Rewritable or blank discs: one track over the whole disc.
      const bool recorded = !is_write_once(d->medium_type) && d->state != DiscState::Blank;
      // A recorded rewritable disc appears as full and closed, with nwa at the capacity, so no
      // writable address is offered. A blank disc appears as an open track with nwa at 0.
      tracks.push_back(Track{0, d->capacity, recorded ? d->capacity : 0, recorded});
    }
    const std::uint32_t n = static_cast<std::uint32_t>(tracks.size());
    switch (cdb(1) & 3) {
      case 0: {  // by LBA
        for (std::uint32_t i = 0; i < n; ++i)
          if (value >= tracks[i].start && value < tracks[i].start + tracks[i].size)
            return data(track_record(*d, tracks[i], i + 1), alloc);
        return invalid_cdb();
      }
      case 1: {  // by track number
        if (value == 0) {
          // The track being appended to, seen from its next writable address.
          for (std::uint32_t i = 0; i < n; ++i) {
            const Track& t = tracks[i];
            if (!t.closed && t.nwa < t.start + t.size) {
              // Describes just the free rest of the track. For a track of 1000 blocks at 0 with
              // nwa at 300 the record shows a start of 300, a size of 700 and 700 blocks free. Its
              // track number is 0.
              Track v{t.nwa, t.start + t.size - t.nwa, t.nwa, false};
              auto rec = track_record(*d, v, 0);
              return data(rec, alloc);
            }
          }
          return invalid_cdb();
        }
        // 0xFF asks for the last track. Other numbers count from 1, hence the idx - 1 below.
        std::uint32_t idx = value == 0xFF ? n : value;
        if (idx < 1 || idx > n) return invalid_cdb();
        return data(track_record(*d, tracks[idx - 1], idx), alloc);
      }
      default: return invalid_cdb();
    }
  }

  void reserve_track() {
    Disc* d = disc_ready();
    if (d == nullptr) return;
    if (!may_record(*d)) return;
    if (!is_write_once(d->medium_type) || d->state != DiscState::Formatted || d->tracks.empty())
      return sequence_error();
    Track& last = d->tracks.back();
    const std::uint32_t v = get32(&rq.cdb[2]);
    std::uint32_t split;
    if (cdb(1) & 1) {
      split = v;  // address reservation: the next track starts here
      // The split must leave both parts non-empty and must not cut into recorded blocks. A split
      // exactly at nwa is allowed and leaves the first part full.
      if (split <= last.start || split < last.nwa || split >= last.start + last.size) return invalid_cdb();
    } else {
      // A reservation by size is taken from the start of the last track, so that track must still
      // be empty. The size must be smaller than the track, as something has to remain for the new
      // one.
      if (last.nwa != last.start || v == 0 || v >= last.size) return invalid_cdb();
      split = last.start + v;
    }
    // The new track is computed from the old size, so this has to come before last.size changes;
    // last is a reference into the vector, so push_back comes after both. Reserving 320 blocks in
    // an empty track of 1000 at 0 leaves a track of 320 and adds one at 320 with 680 blocks.
    Track next{split, last.start + last.size - split, split, false};
    last.size = split - last.start;
    d->tracks.push_back(next);
    m.dirty_ = true;
  }

  void close_track_session() {
    Disc* d = disc_ready();
    if (d == nullptr) return;
    // Rewritable discs have no tracks to close, so the command succeeds without doing anything.
    if (!is_write_once(d->medium_type)) return;
    if (d->state == DiscState::Blank) return sequence_error();
    const std::uint8_t fn = cdb(2) & 7;
    const std::uint16_t number = get16(&rq.cdb[4]);
    switch (fn) {
      case 1:
        if (number < 1 || number > d->tracks.size()) return invalid_cdb();
        d->tracks[number - 1].closed = true;
        break;
      case 2:
        for (auto& t : d->tracks) t.closed = true;
        break;
      case 5:
      case 6:
        for (auto& t : d->tracks) t.closed = true;
        // Finalizing cannot be undone by another command in this model: write10() refuses the disc
        // from now on, and format_unit() accepts a write-once disc only while it is blank.
        d->state = DiscState::Finalized;
        break;
      default: return invalid_cdb();
    }
    m.dirty_ = true;
  }

  // GET PERFORMANCE. Defect status (type 2): one descriptor from the first
  // defective cluster at or after the starting LBA, one status bit per
  // cluster, least significant bit first; without a defect, the header only.
  void get_performance() {
    Disc* d = disc_ready();
    if (d == nullptr) return;
    std::vector<std::uint8_t> v(8, 0);
    put32(&v[0], 4);
    const std::uint32_t from = get32(&rq.cdb[2]) / kDefectCluster;
    const std::uint32_t clusters = (d->capacity + kDefectCluster - 1) / kDefectCluster;
    // A set, since several defective sectors can share a cluster and must count once, and since
    // its first element is then the lowest defective cluster.
    std::set<std::uint32_t> defective;
    for (std::uint32_t lsn : d->defects) {
      const std::uint32_t c = lsn / kDefectCluster;
      if (c >= from && c < clusters) defective.insert(c);
    }
    // The header alone is the answer for other types, for a request of zero descriptors and when
    // no defect lies at or after the starting address. It is a success, and the host recognises it
    // by the length of 4.
    if (cdb(10) != 2 || get16(&rq.cdb[8]) == 0 || defective.empty()) return data(v, rq.dxfer_len);
    constexpr std::uint32_t kStatusBytes = 2038;
    const std::uint32_t first = *defective.begin();
    // One descriptor covers at most 2038 * 8 = 16304 clusters, or fewer where the disc ends
    // sooner. Defects beyond that are left out, and the host finds them by asking again from a
    // later address.
    const std::uint32_t span = std::min(kStatusBytes * 8, clusters - first);
    v.resize(8 + 10 + kStatusBytes, 0);
    put32(&v[0], static_cast<std::uint32_t>(v.size() - 4));
    std::uint8_t* desc = &v[8];
    put32(&desc[0], first * kDefectCluster);
    put32(&desc[4], (first + span) * kDefectCluster - 1);
    desc[8] = kDefectCluster;
    desc[9] = 0;  // first bit offset
    // Bits count from the first defective cluster. Defects at sectors 100 and 170 lie in clusters
    // 3 and 5, so the descriptor starts at sector 96 and its first status byte is 0x05, bits 0 and
    // 2.
    for (std::uint32_t c : defective)
      if (c - first < span) desc[10 + (c - first) / 8] |= static_cast<std::uint8_t>(1u << ((c - first) % 8));
    data(v, rq.dxfer_len);
  }

  // Layers of a disc: 1, 2 or 3, with the sectors each holds.
  static int layers_of(std::uint8_t t) {
    switch (t) {
      case 0xE3: case 0xE4: return 2;
      case 0xE5: case 0xE6: case 0xE7: case 0xE8: case 0xF1: case 0xF2: return 3;
      default: return 1;
    }
  }
  static std::uint32_t faa(int layer) { return 0x20000 + static_cast<std::uint32_t>(layer) * 0x1000000; }
  // Layers are cut to whole clusters of 32 sectors and the last one takes the remainder, so the
  // sum is exactly the capacity. With 1000 sectors on three layers, 333 is rounded down to 320 and
  // the last layer holds 360.
  static std::uint32_t layer_sectors(const Disc& d, int layer) {
    const int n = layers_of(d.medium_type);
    const std::uint32_t per = (d.capacity / n) & ~31u;
    return layer == n - 1 ? d.capacity - per * (n - 1) : per;
  }
  // Walks through the layers, taking off the sectors of each one passed, then adds the rest to the
  // start of the layer reached. With 1000 sectors on three layers, sector 400 is number 80 on
  // layer 1: 0x1020000 * 8 + 80 = 0x8100050.
  static std::uint32_t lsn_to_psn(const Disc& d, std::uint32_t lsn) {
    int layer = 0;
    while (layer < layers_of(d.medium_type) - 1 && lsn >= layer_sectors(d, layer)) lsn -= layer_sectors(d, layer++);
    return faa(layer) * 8 + lsn;
  }

  void read_disc_structure() {
    Disc* d = disc_ready();
    if (d == nullptr) return;
    const size_t alloc = get16(&rq.cdb[8]);
    const std::uint8_t format = cdb(7);
    if (format == 0x00) {  // disc information, one frame per layer
      const int n = layers_of(d->medium_type);
      std::vector<std::uint8_t> v(4 + 112 * n, 0);
      put16(&v[0], static_cast<std::uint32_t>(v.size() - 2));
      for (int k = 0; k < n; ++k) {
        std::uint8_t* f = &v[4 + 112 * k];
        f[0] = 'D';
        f[1] = 'I';
        f[2] = 1;
        f[3] = static_cast<std::uint8_t>(k);
        f[4] = static_cast<std::uint8_t>(n);
        std::memcpy(&f[8], is_write_once(d->medium_type) ? "BDR" : "BDW", 3);
        put32(&f[24], faa(k));
        put32(&f[28], faa(k) + layer_sectors(*d, k) / 8 - 2);
      }
      return data(v, alloc);
    }
    // These two structures are created by formatting, so a blank disc has none to return. The disc
    // information above is available on blank discs too.
    if (format == 0x08 || format == 0x12) {
      if (blank_refusal(*d)) return;
    }
    if (format == 0x08) {  // disc definition structure
      std::vector<std::uint8_t> v(4 + 100, 0);
      put16(&v[0], 102);
      std::uint8_t* s = &v[4];
      s[0] = 'D';
      s[1] = 'S';
      put32(&s[4], d->dfl_updates);
      put32(&s[32], faa(0) * 8);  // PSN of LSN 0
      put32(&s[36], d->capacity - 1);
      return data(v, alloc);
    }
    if (format == 0x12) {  // defect list: one unit, on two-sided media one per side
      // Side A holds the first half of the sectors, side B the rest.
      const bool two_sided = d->medium_type == 0xF1 || d->medium_type == 0xF2;
      const std::uint32_t unit = get32(&rq.cdb[2]);
      // The address field of the CDB selects the list: 0 on one-sided media, 0 or 1 on two-sided.
      if (unit > (two_sided ? 1u : 0u)) return invalid_cdb();
      std::vector<std::uint32_t> defects;
      for (std::uint32_t lsn : d->defects)
        if (!two_sided || (lsn >= d->capacity / 2) == (unit == 1)) defects.push_back(lsn);
      // The list is returned in ascending order of sectors, whatever order the model holds its
      // defects in.
      std::sort(defects.begin(), defects.end());
      std::vector<std::uint8_t> v(4 + 64 + 8 * defects.size(), 0);
      put16(&v[0], static_cast<std::uint32_t>(2 + 64 + 8 * defects.size()));
      v[3] = two_sided ? 2 : 1;
      v[4] = 'D';
      v[5] = 'L';
      put32(&v[8], d->dfl_updates);
      put32(&v[16], static_cast<std::uint32_t>(defects.size()));
      put32(&v[20], static_cast<std::uint32_t>(defects.size()));  // of them replaced (RAD)
      for (size_t i = 0; i < defects.size(); ++i) {
        const std::uint64_t psn = lsn_to_psn(*d, defects[i]) & 0x0FFFFFFF;
        // Spare addresses are invented, counting down one cluster per entry so that they stay
        // distinct: the first is 0x0FFFFF00, the second 0x0FFFFEE0.
        const std::uint64_t spare = (0x0FFFFF00u - 32 * i) & 0x0FFFFFFF;
        const std::uint64_t e = (psn << 32) | spare;  // status 0: one replaced sector
        // Stores the 64-bit entry most significant byte first. Entries start at 68, after the
        // 4-byte answer header and the 64-byte list header.
        for (int b = 0; b < 8; ++b) v[68 + 8 * i + b] = static_cast<std::uint8_t>(e >> (56 - 8 * b));
      }
      return data(v, alloc);
    }
    invalid_cdb();
  }

  // ---- cartridge memory ----

  void read_attribute() {
    if (!cartridge_ready()) return;
    const bool vendor = cdb(0) == 0xDA;
    const std::uint8_t sa = cdb(1) & 0x1F;
    // The two command sets hold the same fields at different places: the vendor CDB has the first
    // attribute id at byte 4 and the length at 6, the standard one at 8 and 10.
    const std::uint16_t first = vendor ? get16(&rq.cdb[4]) : get16(&rq.cdb[8]);
    const size_t alloc = vendor ? get32(&rq.cdb[6]) : get32(&rq.cdb[10]);
    for (auto it = m.faults_.begin(); it != m.faults_.end(); ++it) {
      if (it->kind == Fault::Kind::AttributeReadError && (it->attribute < 0 || it->attribute == first)) {
        consume(&*it);
        return check(0x03, 0x11, 0x00);
      }
    }
    std::vector<std::uint8_t> v(4, 0);
    if (sa == 0x00) {
      // Returns the attributes from the requested id upwards, in ascending order, so an id that
      // does not exist starts the list at the next higher one. The id list of service action 01h
      // ignores the starting id.
      for (auto it = m.attrs_.lower_bound(first); it != m.attrs_.end(); ++it) {
        const Attribute& a = it->second;
        const size_t at = v.size();
        v.resize(at + 5 + a.value.size());
        put16(&v[at], it->first);
        v[at + 2] = static_cast<std::uint8_t>((a.read_only ? 0x80 : 0) | (a.format & 3));
        put16(&v[at + 3], static_cast<std::uint32_t>(a.value.size()));
        std::copy(a.value.begin(), a.value.end(), v.begin() + static_cast<long>(at + 5));
      }
    } else if (sa == 0x01) {
      for (const auto& [id, a] : m.attrs_) {
        v.push_back(static_cast<std::uint8_t>(id >> 8));
        v.push_back(static_cast<std::uint8_t>(id));
      }
    } else {
      return invalid_cdb();
    }
    // The space for the length was set aside at the start and is filled in now that the size is
    // known. It leaves out its own 4 bytes, so an empty list reports 0.
    put32(&v[0], static_cast<std::uint32_t>(v.size() - 4));
    data(v, alloc);
  }

  void write_attribute() {
    if (!cartridge_ready() || !writing_enabled()) return;
    const bool vendor = cdb(0) == 0xDB;
    const size_t len = std::min<size_t>(vendor ? get32(&rq.cdb[6]) : get32(&rq.cdb[10]), rq.data_out.size());
    if (len < 4) return invalid_param();
    const std::uint8_t* p = rq.data_out.data();
    // The list ends at the length in its header or at the end of the data received, whichever
    // comes first. The header's own 4 bytes are not part of the length, hence 4 +.
    const size_t end = std::min<size_t>(len, 4 + size_t{get32(p)});
    struct Change {
      std::uint16_t id;
      std::uint8_t format;
      std::vector<std::uint8_t> value;
    };
    // Changes are collected and checked in full before the first one is applied, so a refused
    // command leaves the cartridge memory as it was.
    std::vector<Change> changes;
    for (size_t off = 4; off + 5 <= end;) {
      const std::uint16_t id = get16(p + off);
      const std::uint16_t n = get16(p + off + 3);
      if (off + 5 + n > end) return invalid_param();
      // Zeros up to the end are padding, not a request to delete attribute 0. The whole rest is
      // tested, so a zero entry followed by real data is still taken as an entry and then refused
      // by the id check below.
      if (id == 0 && n == 0 && std::all_of(p + off, p + end, [](std::uint8_t b) { return b == 0; })) break;
      changes.push_back(Change{id, static_cast<std::uint8_t>(p[off + 2] & 3), std::vector<std::uint8_t>(p + off + 5, p + off + 5 + n)});
      off += 5 + n;
    }
    // A non-zero first byte in attribute 0D03h locks the cartridge memory. The attribute itself
    // stays writable, since otherwise the host could not lift the lock again; a list that mixes it
    // with other ids is refused as a whole.
    const auto wp = m.attrs_.find(0x0D03);
    const bool cm_protected = wp != m.attrs_.end() && !wp->second.value.empty() && wp->second.value[0] != 0;
    for (const auto& ch : changes) {
      if ((ch.id < 0x0800) || (ch.id >= 0x1100 && ch.id < 0x1200) || ch.id == 0x0D12) return invalid_param();
      auto it = m.attrs_.find(ch.id);
      if (it != m.attrs_.end() && it->second.read_only) return invalid_param();
      if (cm_protected && ch.id != 0x0D03) return check(0x07, 0x27, 0x00);
    }
    for (auto& ch : changes) {
      // An attribute of length 0 deletes the stored one, and deleting an id that does not exist is
      // not an error. Changes are applied in the order received, so for a repeated id the last
      // entry wins.
      if (ch.value.empty())
        m.attrs_.erase(ch.id);
      else
        m.attrs_[ch.id] = Attribute{ch.format, false, std::move(ch.value)};
    }
    m.dirty_ = true;
  }

  // ---- write enabling ----

  void report_protect_key() {
    if (!cartridge_ready()) return;
    // A fresh challenge: a counter mixed with the clock, never repeated in a run.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::uint64_t x = now ^ (std::uint64_t{++m.challenge_counter_} * 0x9E3779B97F4A7C15ULL);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 29;
    // The challenge has to be remembered because send_protect_key() computes the expected answer
    // from it. Each new request replaces the previous challenge.
    m.challenge_ = static_cast<std::uint32_t>(x);
    std::vector<std::uint8_t> v(8, 0);
    put16(&v[0], 6);
    put32(&v[4], *m.challenge_);
    data(v, rq.dxfer_len);
  }

  void send_protect_key() {
    if (!cartridge_ready()) return;
    // The host must ask for a challenge first. A drive reset clears it, so the sequence starts
    // over after drive_control().
    if (!m.challenge_) return sequence_error();
    jex::platform::ProtectKey ch;
    put32(ch.data(), *m.challenge_);
    const auto want = jex::platform::write_enable_answer(ch);
    if (!std::equal(want.begin(), want.end(), rq.cdb.begin() + 6)) return check(0x05, 0x6F, 0x00);
    // The same answer is needed to switch writing off as to switch it on; this bit selects which.
    // When the validity is 0 the expiry time set below is not looked at.
    if (cdb(1) & 1) {
      m.write_enabled_ = false;
    } else {
      m.write_enabled_ = true;
      m.auth_expiry_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(m.auth_validity_ms_);
    }
  }

  // ---- vendor ----

  void set_clock() {
    if (rq.data_out.size() < 4) return invalid_param();
    m.clock_seconds_ = get32(rq.data_out.data());
    m.dirty_ = true;
  }

  void reserve_write() {
    Disc* d = disc_ready();
    if (d == nullptr) return;
    if (!may_record(*d)) return;
    const std::uint32_t start = get32(&rq.cdb[4]), count = get32(&rq.cdb[8]);
    if (count == 0 || std::uint64_t{start} + count > d->capacity) return check(0x05, 0x21, 0x00);
    // The drive reserves whole recording units (128 sectors on third-generation media, else 32).
    const std::uint32_t unit = d->medium_type == 0xF2 ? 128 : 32;
    // Rounds the range outwards to whole units, in 64 bits, and cuts it at the end of the disc.
    // With units of 128, 50 blocks at 100 become 0 to 255; with units of 32 they become 96 to 159.
    // A new reservation replaces the old one.
    const std::uint64_t first = start / unit * unit;
    const std::uint64_t end = std::min<std::uint64_t>((std::uint64_t{start} + count + unit - 1) / unit * unit, d->capacity);
    m.reserved_range_ = std::make_pair(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end - first));
  }

  void opc_resource() {
    Disc* d = disc_ready();
    if (d == nullptr) return;
    if (!is_write_once(d->medium_type)) return check(0x05, 0x30, 0x00);
    std::vector<std::uint8_t> v(16, 0);
    v[0] = 0xFF;
    v[1] = static_cast<std::uint8_t>(d->opc_remaining);
    data(v, rq.dxfer_len);
  }

  void maintenance_error() {
    std::vector<std::uint8_t> v(336, 0);
    v[0] = m.alarm_main_;
    // The sub code has 12 bits spread over two bytes: 0x123 is stored as 0x01 and 0x23.
    v[1] = static_cast<std::uint8_t>((m.alarm_sub_ >> 8) & 0x0F);
    v[2] = static_cast<std::uint8_t>(m.alarm_sub_);
    v[3] = m.alarm_level_;
    data(v, rq.dxfer_len);
  }

  void hours_meter() {
    if (cdb(1) != 0x04) return invalid_cdb();
    // The length of the page depends on the product; the counters sit at the same offsets in both
    // sizes and what follows them is zero.
    const size_t total = m.product_ == "QRS-K61U" ? 56 : 120;
    std::vector<std::uint8_t> v(total, 0);
    put16(&v[0], static_cast<std::uint32_t>(total - 2));
    const std::uint32_t counters[] = {static_cast<std::uint32_t>(m.clock_seconds_ / 3600),
                                      static_cast<std::uint32_t>(m.loads_), static_cast<std::uint32_t>(m.reads_),
                                      static_cast<std::uint32_t>(m.writes_), m.resets_};
    for (size_t i = 0; i < std::size(counters); ++i) put32(&v[4 + 4 * i], counters[i]);
    data(v, get16(&rq.cdb[8]));
  }

  void update_count() {
    if (cdb(1) != 0x12) return invalid_cdb();
    Disc* d = disc_ready();
    if (d == nullptr) return;
    ++d->dfl_updates;
    m.dirty_ = true;
  }

  void drive_control() {
    if (cdb(1) != 1) return invalid_cdb();
    switch (cdb(2)) {
      // The reset also ends a firmware update in progress and takes back what the host had
      // obtained: write enabling, challenge and reserved range. The disc stays loaded, and the
      // alarm is left for code 2 to clear.
      case 0:  // reset
        m.fw_ = DriveModel::Fw::Idle;
        m.log_cursor_ = 0;
        m.write_enabled_ = false;
        m.challenge_.reset();
        m.reserved_range_.reset();
        ++m.resets_;
        break;
      case 1:  // set alarm
        m.alarm_main_ = cdb(3);
        m.alarm_sub_ = 0;
        m.alarm_level_ = 5;
        break;
      case 2:  // clear alarm
        m.alarm_main_ = 0;
        m.alarm_sub_ = 0;
        m.alarm_level_ = 0;
        break;
      default: return invalid_cdb();
    }
    m.dirty_ = true;
  }

  void log_size() {
    // Asking for the size also rewinds the log, so a host reads it by calling this once and then
    // log_data() as many times as there are blocks.
    m.log_cursor_ = 0;
    std::vector<std::uint8_t> v(8, 0);
    put16(&v[2], m.log_blocks_);
    data(v, rq.dxfer_len);
  }

  void log_data() {
    // Each call delivers the next block. After the last one the command is refused until
    // log_size() or a reset rewinds the cursor.
    if (m.log_cursor_ >= m.log_blocks_) return sequence_error();
    std::vector<std::uint8_t> v(65536, 0);
    const int block = m.log_cursor_++;
    std::string text;
    // A line is at most 95 characters long, so the text ends below 65,100 bytes, fits the 64 KiB
    // block and leaves zeros at its end.
    for (int line = 0; text.size() < 65000; ++line) {
      char b[96];
      std::snprintf(b, sizeof b, "%s %s block %d line %d\n", m.product_.c_str(), m.serial_.c_str(), block, line);
      text += b;
    }
    std::memcpy(v.data(), text.data(), std::min(text.size(), v.size()));
    data(v, rq.dxfer_len);
  }

  // Firmware update as a small state machine: mode 04h prepares, 02h takes the image in pieces,
  // 05h starts the update and 01h polls it. The image bytes are only counted, not kept. While the
  // state is Updating, cartridge_ready() turns away the commands that need the cartridge.
  void write_buffer() {
    const std::uint8_t mode = cdb(1) & 0x1F;
    switch (mode) {
      case 0x04:
        m.fw_ = DriveModel::Fw::Prepared;
        m.fw_bytes_ = 0;
        return;
      case 0x02: {
        if (m.fw_ != DriveModel::Fw::Prepared) return sequence_error();
        // The offset has 27 bits, with its top three in the upper bits of CDB byte 1 beside the
        // mode. A byte 1 of 0x22 means mode 2 with 0x1000000 added to the offset.
        const std::uint32_t off = get24(&rq.cdb[3]) | (std::uint32_t{static_cast<std::uint8_t>(cdb(1) >> 5)} << 24);
        const std::uint32_t len = get24(&rq.cdb[6]);
        // Pieces must follow each other without gap or overlap, so the offset has to equal the
        // bytes counted so far. A refused piece does not change the count, and the host can send
        // it again.
        if (cdb(2) != 1 || off != m.fw_bytes_ || rq.data_out.size() < len) return invalid_cdb();
        m.fw_bytes_ += len;
        return;
      }
      case 0x05:
        if (m.fw_ != DriveModel::Fw::Prepared || m.fw_bytes_ == 0) return sequence_error();
        m.fw_ = DriveModel::Fw::Updating;
        m.fw_current_ = 0;
        return;
      case 0x01: {
        if (m.fw_ != DriveModel::Fw::Updating) return;  // nothing running: done
        for (auto it = m.faults_.begin(); it != m.faults_.end(); ++it) {
          if (it->kind == Fault::Kind::FirmwareError) {
            const std::uint32_t code = it->code;
            consume(&*it);
            m.fw_ = DriveModel::Fw::Idle;
            // The four hex digits of the error code go into the information field one per byte:
            // code 0x1234 is reported as 1, 2, 3, 4.
            std::uint8_t info[4] = {static_cast<std::uint8_t>((code >> 12) & 0xF), static_cast<std::uint8_t>((code >> 8) & 0xF),
                                    static_cast<std::uint8_t>((code >> 4) & 0xF), static_cast<std::uint8_t>(code & 0xF)};
            return check(0x03, 0x73, 0x04, info);
          }
        }
        // Progress is made by polling, not by time: each poll advances one step and reports the
        // total and the current step. With fw_steps_ = 3, three polls answer that the update is
        // running and the fourth completes it and puts the new revision in place.
        if (m.fw_current_ < m.fw_steps_) {
          ++m.fw_current_;
          std::uint8_t info[4] = {1, m.fw_steps_, m.fw_current_, 0};
          return check(0x02, 0x80, 0x00, info);
        }
        m.fw_ = DriveModel::Fw::Idle;
        if (!m.fw_revision_after_.empty()) m.revision_ = m.fw_revision_after_;
        m.dirty_ = true;
        return;
      }
      default: return invalid_cdb();
    }
  }
};

// Takes the request by value because the CDB is padded below; the command log gets the CDB as the
// host sent it. The order matters at the end: data size sets the delay, the delay decides on a
// timeout, and saving comes last, for changes made by the command whatever its reply became.
ScsiReply DriveModel::execute(ScsiRequest rq) {
  ScsiReply r;
  ++command_count_;
  if (rq.cdb.empty()) {
    r.status = kCheck;
    r.sense = make_sense(0x05, 0x20, 0x00);
    return r;
  }
  ++op_counts_[rq.cdb[0]];
  command_log_.push_back(rq.cdb);
  // Keeps the latest 4096 commands so that a long run does not grow the log without limit.
  if (command_log_.size() > 4096) command_log_.pop_front();
  const std::uint8_t opcode = rq.cdb[0];
  // Fields past the CDB length read as zero.
  rq.cdb.resize(16, 0);
  Commands cmd{*this, rq, r};
  cmd.run();
  // In both cases the command failed before reaching the drive, so there can be neither data nor
  // sense to hand back.
  if (r.sys_errno != 0 || r.vanish) {
    r.data.clear();
    r.sense.clear();
  }
  // Time the command takes: its own, per-command latency, and the data at the drive's rate.
  std::uint64_t delay = r.delay_us + latency_us_;
  if (mb_per_s_ > 0) {
    const std::uint64_t bytes = r.data.size() + ((opcode == 0x2A) ? rq.data_out.size() : 0);
    // Bytes divided by MB/s gives microseconds directly, as 1 MB/s is one byte per microsecond:
    // 65536 bytes at 32 MB/s take 2048.
    delay += static_cast<std::uint64_t>(static_cast<double>(bytes) / mb_per_s_);
  }
  // A command that would take longer than the host waits is answered at the time limit, with an
  // empty reply and the timeout status. What it did to the model remains, as with a real command
  // whose answer is lost. A timeout of 0 means no limit.
  if (delay > std::uint64_t{rq.timeout_ms} * 1000 && rq.timeout_ms != 0) {
    delay = std::uint64_t{rq.timeout_ms} * 1000;
    r = ScsiReply{};
    r.host_status = kDidTimeOut;
  }
  r.delay_us = delay;
  if (dirty_) {
    const auto now = std::chrono::steady_clock::now();
    // The command has been carried out whatever becomes of its record: a
    // state file that cannot be written is tried again at the next command
    // (and at the stop) instead of ending the drive.
    if (opcode != 0x2A || now - last_save_ > std::chrono::milliseconds(250)) {
      try {
        save();
      } catch (const std::exception& e) {
        // Reports only the first of a run of failures, so a full disk does not flood the output
        // with one message per command.
        if (!save_failing_) std::fprintf(stderr, "jex-vdrive: %s\n", e.what());
        save_failing_ = true;
        last_save_ = now;
      }
    }
  }
  return r;
}

}  // namespace jex::sim
