/*
 * Wraps each SCSI command of the tests in an sg_io_hdr_t request and returns the outcome as a
 * Result. Callers build a CDB with cdb12 and the put helpers, then send it through in, out or
 * none; read10, write10 and load build their own. These paths all meet in run, which uses the one
 * descriptor the Scsi object holds from construction to destruction.
 */
#include "scsi_helpers.h"

#include <errno.h>
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "jex/platform/scsi_transport.h"

namespace vdt {

std::string Result::kcq() const {
  char b[16];
  // Missing ASC or ASCQ (-1) prints as 00, but a missing key stays -1 and prints as FFFFFFFF, so
  // empty sense gives "FFFFFFFF/00/00": 14 characters, which still fit b.
  std::snprintf(b, sizeof b, "%X/%02X/%02X", key(), asc() < 0 ? 0 : asc(), ascq() < 0 ? 0 : ascq());
  return b;
}

Scsi::Scsi(const std::string& node) {
  fd_ = jex::platform::sg_open(node, O_RDWR);
  if (fd_ < 0) throw std::runtime_error("sg_open " + node + ": " + std::strerror(errno));
}

Scsi::~Scsi() {
  if (fd_ >= 0) jex::platform::sg_close(fd_);
}

Result Scsi::run(std::vector<std::uint8_t> cdb, int dir, std::uint8_t* buf, std::uint32_t len, std::uint8_t sense_len) {
  Result r;
  std::vector<std::uint8_t> sense(sense_len, 0);
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.cmd_len = static_cast<unsigned char>(cdb.size());
  h.cmdp = cdb.data();
  h.dxfer_direction = dir;
  h.dxfer_len = len;
  h.dxferp = buf;
  h.sbp = sense.data();
  h.mx_sb_len = sense_len;
  h.timeout = 60000;
  r.rc = jex::platform::sg_io(fd_, &h);
  // errno is read straight after the call, before anything can overwrite it, and a success reports
  // 0 rather than a stale value.
  r.err = r.rc != 0 ? errno : 0;
  r.status = h.status;
  r.masked_status = h.masked_status;
  r.host_status = h.host_status;
  r.driver_status = h.driver_status;
  r.info = h.info;
  r.resid = h.resid;
  // Cut to the bytes really written, so that key(), asc() and ascq() see absent sense as absent
  // and not as zeros.
  sense.resize(h.sb_len_wr);
  r.sense = sense;
  return r;
}

Result Scsi::in(std::vector<std::uint8_t> cdb, std::uint32_t len, std::uint8_t sense_len) {
  // The 0xEE fill makes bytes the drive never wrote stand out from real zeros.
  std::vector<std::uint8_t> buf(len, 0xEE);
  Result r = run(std::move(cdb), SG_DXFER_FROM_DEV, buf.data(), len, sense_len);
  // With len 36 and resid 4, 32 bytes remain. When the call itself fails, the buffer keeps its
  // full length.
  if (r.rc == 0) buf.resize(len - static_cast<std::uint32_t>(r.resid));
  r.data = std::move(buf);
  return r;
}

Result Scsi::out(std::vector<std::uint8_t> cdb, const std::vector<std::uint8_t>& data) {
  // A copy, because run takes a pointer to non-const bytes.
  std::vector<std::uint8_t> buf = data;
  return run(std::move(cdb), SG_DXFER_TO_DEV, buf.data(), static_cast<std::uint32_t>(buf.size()), 32);
}

Result Scsi::none(std::vector<std::uint8_t> cdb) { return run(std::move(cdb), SG_DXFER_NONE, nullptr, 0, 32); }

Result Scsi::read10(std::uint32_t lba, std::uint16_t n) {
  auto c = cdb12({0x28});
  put_be32(c, 2, lba);
  put_be16(c, 7, n);
  return in(c, n * 2048u);
}

Result Scsi::write10(std::uint32_t lba, const std::vector<std::uint8_t>& data) {
  auto c = cdb12({0x2A});
  put_be32(c, 2, lba);
  // The block count follows from the data, which must be whole 2048-byte sectors: 65536 bytes give
  // 32.
  put_be16(c, 7, static_cast<std::uint32_t>(data.size() / 2048));
  return out(c, data);
}

Result Scsi::load(int slot) {
  auto c = cdb12({0xA6});
  c[4] = 3;
  c[8] = static_cast<std::uint8_t>(slot);
  return none(c);
}

bool Scsi::enable_writes() { return jex::sim::enable_writes(fd_); }

std::vector<std::uint8_t> cdb12(std::initializer_list<std::uint8_t> head) {
  std::vector<std::uint8_t> c(head);
  // Pads with zeros, and cuts a head longer than 12. run takes the command length from the vector,
  // so ten-byte commands go out as 12 bytes too.
  c.resize(12, 0);
  return c;
}

std::vector<std::uint8_t> sectors(std::uint32_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n * 2048u, fill); }

std::uint32_t be32(const std::vector<std::uint8_t>& v, size_t o) {
  // at() throws on a reply that is too short. The first bytes are widened before the shift, as a
  // byte of 0x80 or more shifted by 24 would overflow int.
  return (std::uint32_t{v.at(o)} << 24) | (std::uint32_t{v.at(o + 1)} << 16) | (std::uint32_t{v.at(o + 2)} << 8) | v.at(o + 3);
}
std::uint16_t be16(const std::vector<std::uint8_t>& v, size_t o) {
  return static_cast<std::uint16_t>((v.at(o) << 8) | v.at(o + 1));
}
// Unlike the readers this does not check bounds: v must already reach o + 3. 65248 (0xFEE0) is
// stored as 00 00 FE E0.
void put_be32(std::vector<std::uint8_t>& v, size_t o, std::uint32_t x) {
  v[o] = static_cast<std::uint8_t>(x >> 24);
  v[o + 1] = static_cast<std::uint8_t>(x >> 16);
  v[o + 2] = static_cast<std::uint8_t>(x >> 8);
  v[o + 3] = static_cast<std::uint8_t>(x);
}
void put_be16(std::vector<std::uint8_t>& v, size_t o, std::uint32_t x) {
  v[o] = static_cast<std::uint8_t>(x >> 8);
  v[o + 1] = static_cast<std::uint8_t>(x);
}
std::string text(const std::vector<std::uint8_t>& v, size_t off, size_t n) {
  return std::string(v.begin() + static_cast<long>(off), v.begin() + static_cast<long>(off + n));
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

jex::sim::VirtualDrive::Options small_drive(const std::string& product, std::uint8_t medium, bool formatted) {
  jex::sim::VirtualDrive::Options o;
  o.spec.product = product;
  o.spec.medium_type = medium;
  // In 2048-byte blocks, so 128 MiB.
  o.spec.capacity = 65536;
  o.spec.formatted = formatted;
  o.spec.serial = "VD123456";
  return o;
}

}  // namespace vdt
