// Sends CDBs to a drive through the system's SCSI transport.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jex/sim/virtual_drive.h"

namespace vdt {

// What one command left behind, in layers: rc and err tell whether the call went through, the
// status fields how the command ended. A refused command can therefore have rc 0 and still carry
// sense.
struct Result {
  int rc = 0;          // sg_io() result
  int err = 0;         // errno when rc != 0
  int status = 0;
  int masked_status = 0;
  int host_status = 0;
  int driver_status = 0;
  unsigned info = 0;
  int resid = 0;
  std::vector<std::uint8_t> sense;
  std::vector<std::uint8_t> data;

  // Needs both the call and the command to succeed; driver_status is not looked at.
  bool good() const { return rc == 0 && status == 0 && host_status == 0; }
  // Reads the fixed sense format: key in the low half of byte 2, ASC in byte 12, ASCQ in byte 13.
  // Sense too short for a field gives -1, which no real value can equal.
  int key() const { return sense.size() > 2 ? sense[2] & 0x0F : -1; }
  int asc() const { return sense.size() > 12 ? sense[12] : -1; }
  int ascq() const { return sense.size() > 13 ? sense[13] : -1; }
  std::string kcq() const;  // "5/24/00"
};

// Owns its descriptor. Copying is deleted because two destructors would close the same one.
class Scsi {
 public:
  explicit Scsi(const std::string& node);
  ~Scsi();
  Scsi(const Scsi&) = delete;
  Scsi& operator=(const Scsi&) = delete;
  // Lent out only: the destructor still closes it.
  int fd() const { return fd_; }

  // len sizes the buffer alone; the allocation length inside the CDB is the caller's to set.
  Result in(std::vector<std::uint8_t> cdb, std::uint32_t len, std::uint8_t sense_len = 32);
  Result out(std::vector<std::uint8_t> cdb, const std::vector<std::uint8_t>& data);
  Result none(std::vector<std::uint8_t> cdb);

  // Common commands.
  Result read10(std::uint32_t lba, std::uint16_t n);
  Result write10(std::uint32_t lba, const std::vector<std::uint8_t>& data);
  Result load(int slot);
  bool enable_writes();

 private:
  // buf must hold len bytes until the call returns, or be null with len 0.
  Result run(std::vector<std::uint8_t> cdb, int dir, std::uint8_t* buf, std::uint32_t len, std::uint8_t sense_len);
  int fd_ = -1;
};

std::vector<std::uint8_t> cdb12(std::initializer_list<std::uint8_t> head);
std::vector<std::uint8_t> sectors(std::uint32_t n, std::uint8_t fill);
std::uint32_t be32(const std::vector<std::uint8_t>& v, size_t off);
std::uint16_t be16(const std::vector<std::uint8_t>& v, size_t off);
void put_be32(std::vector<std::uint8_t>& v, size_t off, std::uint32_t x);
void put_be16(std::vector<std::uint8_t>& v, size_t off, std::uint32_t x);
std::string text(const std::vector<std::uint8_t>& v, size_t off, size_t n);
// The whole content of a file ("" when it cannot be read).
std::string slurp(const std::string& path);

// A drive of a small capacity for tests.
jex::sim::VirtualDrive::Options small_drive(const std::string& product = "QRS-K740U", std::uint8_t medium = 0xE1,
                                            bool formatted = false);

}  // namespace vdt
