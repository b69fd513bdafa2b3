// The driver's per-drive state file: read for the mount state and the medium
// unique ID, rewritten for the rollback point of the next rollback mount.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "DriveControlLog.h"
#include "DriveCtrl.h"
#include "jex/platform/paths.h"

namespace WqdUtilityLib {

namespace {

// A value is present only when at least one character converted.
bool parseNumber(const std::string& text, unsigned long& value) {
  // Base 0 lets the prefix pick the radix: "0x10" gives 16, "010" gives 8 and "10" gives 10. Text
  // after the digits is ignored, and `value` keeps its old content on failure.
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (end == text.c_str()) return false;
  value = v;
  return true;
}

// Writes `text` to `path` through a private temporary file and one rename,
// so the path always names either the old or the new whole file.
bool replaceFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary name sits beside the target, so the rename stays within one directory. mkostemp
  // overwrites the X characters in place, which makes `tmp` the real name for the later rename and
  // unlink.
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates the file readable by its owner only, so the wanted permission bits are set
  // explicitly; unlike a mode given at creation, fchmod is not cut down by the umask.
  bool ok = ::fchmod(fd, mode & 0777) == 0;
  // A write may take only part of the text, so the loop goes on from `done`. An interrupted call
  // is repeated, while a zero return counts as failure so that the loop cannot spin.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false; else done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released even when an earlier
  // step failed.
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  // unlink may change errno, and the caller logs the value after this function returns.
  const int e = errno;
  ::unlink(tmp.c_str());
  errno = e;
  return false;
}

}  // namespace

std::string DriveCtrl::stateFileName(const std::string& sgName) {
  return jex::platform::host_path("/etc/qorv/jexudf/jexudf_" + sgName + ".conf");
}

// True means only that the file could be read. Which fields were found is told by the has...
// flags; a field without a usable line keeps what the caller put there, and a repeated key takes
// its last usable value.
bool DriveCtrl::getMountInformationFromIO(MountInfo& info) {
  const std::string name = stateFileName(m_deviceSgName);
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    DC_LOG(LEVEL_I, L"stat(%hs) error errno=%d", name.c_str(), errno);
    return false;
  }
  std::ifstream in(name);
  if (!in) {
    DC_LOG(LEVEL_I, L"%hs cannot open", name.c_str());
    return false;
  }
  for (std::string line, value; std::getline(in, line);) {
    unsigned long v = 0;
    if (getVal(line, "Mount Status=", value)) {
      // The comma puts both assignments under the one `if`, so the value and its flag change
      // together or not at all.
      if (parseNumber(value, v)) info.mountStatus = static_cast<uint32_t>(v), info.hasMountStatus = true;
    } else if (getVal(line, "Write Protect Reason=", value)) {
      if (parseNumber(value, v)) info.writeProtectReason = static_cast<uint32_t>(v), info.hasWriteProtectReason = true;
    } else if (getVal(line, "Access Mode=", value)) {
      if (parseNumber(value, v)) info.accessMode = static_cast<uint32_t>(v), info.hasAccessMode = true;
    } else if (getVal(line, "Medium Type=", value)) {
      if (parseNumber(value, v)) info.mediumType = static_cast<uint8_t>(v), info.hasMediumType = true;
    } else if (getVal(line, "Volume Status=", value)) {
      if (parseNumber(value, v)) info.volumeStatus = static_cast<uint8_t>(v), info.hasVolumeStatus = true;
    } else if (getVal(line, "Information Version=", value)) {
      // Only bits 4 to 7 are kept: 0x25 gives a volume type of 2.
      if (parseNumber(value, v)) info.volumeType = static_cast<uint8_t>((v >> 4) & 0xF), info.hasVolumeType = true;
    }
  }
  return true;
}

// Fills `info` in stages: the drive's own answer, then the serial number, then the medium ID from
// the state file. A late failure returns the error code with the earlier stages already written.
UTIL_RESULT DriveCtrl::getDeviceInformation(wqd_get_devinfo& info) {
  nullCheck();
  if (m_pSptiCtrl->getDeviceInformation(info) != 0) return 0x00150100;
  std::string product, serial;
  if (m_pSptiCtrl->getProductIDFromINQUIRY(product) != 0 || m_pSptiCtrl->getSerialNoFromINQUIRY(serial) != 0)
    return 0x00150100;
  auto* bytes = reinterpret_cast<uint8_t*>(&info);
  // The serial takes bytes 31 to 46 at most, without a terminator; a shorter one leaves the rest
  // of that range as it was.
  std::memcpy(bytes + 31, serial.data(), std::min<size_t>(serial.size(), 16));

  const std::string name = stateFileName(m_deviceSgName);
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    DC_LOG(LEVEL_I, L"%hs not exist", name.c_str());
    return 0x00150100;
  }
  std::ifstream in(name);
  if (!in) {
    DC_LOG(LEVEL_I, L"%hs open error errno=%d", name.c_str(), errno);
    return 0x00150100;
  }
  std::string value;
  bool found = false;
  for (std::string line; std::getline(in, line);)
    if (getVal(line, "Medium Unique ID=", value)) {
      found = true;
      break;
    }
  if (!found) {
    DC_LOG(LEVEL_I, L"%hs not find Medium Unique ID=", name.c_str());
    return 0x00150100;
  }
  uint8_t* id = bytes + 48;
  const char* p = value.c_str();
  for (int i = 0; i < 32; ++i) {
    char* end = nullptr;
    // strtoul skips leading blanks, so "0A 1B" yields the bytes 0x0A and 0x1B. The digits need
    // separators: "0A1B" would be one number, cut to 0x1B. Parsing ends at the first text that is
    // not hex, and the remaining ID bytes stay unchanged.
    const unsigned long v = std::strtoul(p, &end, 16);
    if (end == p) break;
    id[i] = static_cast<uint8_t>(v);
    p = end;
  }
  DC_LOG(LEVEL_D, L"Medium Unique ID=\"%.32hs\"", std::string(reinterpret_cast<const char*>(id), 32).c_str());
  return 0;
}

// Takes the sg name as an argument instead of using the member, so the file of another drive can
// be checked. False covers a missing file, an unreadable one and a different serial alike.
bool DriveCtrl::compareSerialNoFromIO(const std::string& sgName, const std::string& serialNumber) {
  const std::string name = stateFileName(sgName);
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return false;
  std::ifstream in(name);
  if (!in) return false;
  std::string value;
  for (std::string line; std::getline(in, line);)
    if (getVal(line, "Product Serial Number=", value) && value == serialNumber) return true;
  return false;
}

// Edits the file in memory, then writes the backup and the new file. Errors go through DC_THROW
// with a code that depends on `backtrack`; the only value returned is 0.
UTIL_RESULT DriveCtrl::setRollbackPointIO(const wqd_rollback_point& point, bool backtrack) {
  const UTIL_RESULT code = backtrack ? 0x00150600 : 0x00150500;
  const std::string name = stateFileName(m_deviceSgName);
  std::ifstream in(name);
  struct stat st {};
  if (!in || ::stat(name.c_str(), &st) != 0) {
    DC_LOG(LEVEL_I, L"DriveCtrl::setRollbackPointIO open file error. errno=%u ", static_cast<unsigned>(errno));
    DC_THROW(code);
  }
  struct Key {
    const char* name;
    uint32_t value;
    bool seen;
  } keys[] = {{"Rollback Slot Number=", point.slot, false},
              {"Rollback Metadata FE LSN=", point.metadata_fe_lsn, false},
              {"Rollback FSD LSN=", point.fsd_lsn, false}};
  const auto keyLine = [](const Key& k) {
    char text[64];
    // Slot 26 becomes "Rollback Slot Number=0x0000001A". The longest key with its number needs 36
    // bytes including the terminator, so 64 is enough.
    std::snprintf(text, sizeof(text), "%s0x%08X", k.name, k.value);
    return std::string(text);
  };

  std::vector<std::string> lines;
  std::string old;
  for (std::string line, value; std::getline(in, line);) {
    // The line is saved for the backup before the loop below may replace it.
    old += line + "\n";
    for (Key& k : keys)
      if (getVal(line, k.name, value)) {
        line = keyLine(k);
        k.seen = true;
        break;
      }
    lines.push_back(line);
  }
  in.close();

  // Keys the file lacks are added to its [qrs_property] section, so the next
  // rollback mount never starts from a stale point.
  std::vector<std::string> missing;
  for (const Key& k : keys)
    if (!k.seen) missing.push_back(keyLine(k));
  if (!missing.empty()) {
    size_t section = lines.size();
    // There is no break, so the last matching header wins; `section` stays at lines.size() when
    // none matches exactly.
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == "[qrs_property]") section = i;
    size_t at = lines.size();
    if (section == lines.size()) {
      lines.push_back("[qrs_property]");
      at = lines.size();
    } else {
      // The new keys go to the end of the section, before the first blank line or next header.
      // With the header at index 4, keys at 5 and 6 and a blank line at 7, they are inserted at 7.
      at = section + 1;
      while (at < lines.size() && !lines[at].empty() && lines[at][0] != '[') ++at;
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), missing.begin(), missing.end());
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";

  // The old contents stay as ".back"; the file itself is replaced in one rename.
  if (!replaceFile(name + ".back", old, st.st_mode)) {
    DC_LOG(LEVEL_I, L"DriveCtrl::setRollbackPointIO rename backup file error. errno=%u ", static_cast<unsigned>(errno));
    DC_THROW(code);
  }
  // This runs only after the backup is complete, so a failure here leaves the old file in place
  // and a copy of its contents in ".back".
  if (!replaceFile(name, text, st.st_mode)) {
    DC_LOG(LEVEL_I, L"DriveCtrl::setRollbackPointIO rename temp file error. errno=%u ", static_cast<unsigned>(errno));
    DC_THROW(code);
  }
  return 0;
}

}  // namespace WqdUtilityLib
