// How many drives of this family the host holds: the agent keeps one local
// cache folder per drive, and one more, before it sweeps the oldest.
#include <jex/platform/paths.h>

#include <cstdio>
#include <string>

#include "ua_log.h"
#include "zorm_handler.h"

namespace {

#define JEXC_LOG(level, fmt, ...) UA_LOG_JEXC((level), L"(tid=%08x)" fmt, UaLog::threadTag(), ##__VA_ARGS__)

const char* const kAcceptedModels[] = {"QRS-K61U",  "QRS-K62U",  "QRS-K62F",  "QRS-K740U",
                                       "QRS-K740F", "QRS-K850U", "QRS-K850F", "QLX-K960F"};
const char* const kAcceptedVendors[] = {"QORV", "KERDAX"};

bool containsAny(const char* bytes, size_t n, const char* const* texts, size_t count) {
  const std::string hay(bytes, n);
  for (size_t i = 0; i < count; ++i)
    if (hay.find(texts[i]) != std::string::npos) return true;
  return false;
}

}  // namespace

int CZORMHandler::CountJEXDrive() {
  int count = 0;
  for (int n = 0; n < 256; ++n) {
    const std::string base = jex::platform::host_path("/sys/class/scsi_generic/sg" + std::to_string(n) + "/device/");
    if (check_model_name((base + "model").c_str()) && check_vendor_name((base + "vendor").c_str())) ++count;
  }
  JEXC_LOG(UaLog::WARN, "driveCount[%d]", count);
  return count;
}

namespace {
// Reads at most 16 bytes of a sysfs identification file; false when it
// cannot be opened or holds `minimum` bytes or fewer.
bool readIdent(const char* path, size_t minimum, const char* shortText, char (&bytes)[17], size_t& n) {
  FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (f == nullptr) return false;
  n = std::fread(bytes, 1, 16, f);
  std::fclose(f);
  bytes[n] = '\0';
  if (n <= minimum) {
    JEXC_LOG(UaLog::ERR, "%s", shortText);
    return false;
  }
  return true;
}
}  // namespace

bool CZORMHandler::check_model_name(const char* path) {
  char bytes[17];
  size_t n = 0;
  if (!readIdent(path, 7, "expected other model.\n", bytes, n)) return false;
  if (!containsAny(bytes, n, kAcceptedModels, sizeof kAcceptedModels / sizeof kAcceptedModels[0])) return false;
  JEXC_LOG(UaLog::INFO, "path=[%s], model name=[%-8.8s]\n", path, bytes);
  return true;
}

bool CZORMHandler::check_vendor_name(const char* path) {
  char bytes[17];
  size_t n = 0;
  if (!readIdent(path, 3, "expected other vendor.\n", bytes, n)) return false;
  if (!containsAny(bytes, n, kAcceptedVendors, sizeof kAcceptedVendors / sizeof kAcceptedVendors[0])) return false;
  JEXC_LOG(UaLog::INFO, "path=[%s], vendor name=[%-4.4s]\n", path, bytes);
  return true;
}
