// The constant tables of the user agent's errors, and their look-ups.
#include <cerrno>
#include <cstring>
#include <map>
#include <unistd.h>

#include "ua_assert.h"
#include "ua_log.h"
#include "writer_errors.h"

// Full message table behind getZormErrorMessage. Codes must be unique: the map is filled with
// emplace, which keeps the first row of a repeated code and silently drops later ones. Most codes
// are negative, but 1000 is a positive one, so a test for values below zero does not catch every
// error here.
const ZORM_ERROR_ITEM error_item[] = {
    {0, L""},
    {-1, L"Internal SDK error."},
    {-2, L"Unexpected error. Unrecognized internal error."},
    {-3, L"General error."},
    {-4, L"API call was passed an invalid handle."},
    {-5, L"API call was passed some other invalid parameter."},
    {-6, L"API call was not supported on the supplied handle."},
    {-7, L"API call was called while another operation was in progress on the supplied handle."},
    {-8, L"API call was denied because volume is corrupt"},
    {-9, L"API call was passed a invalid filename"},
    {-1000, L"Input/output error."},
    {-1099, L"API call was denied because IO retry over"},
    {-1100, L"File open error."},
    {-1200, L"File close error."},
    {-1300, L"File read error."},
    {-1400, L"File write error."},
    {-1500, L"File seek error."},
    {-2000, L"error in data content"},
    {-3001, L"Volume is already created"},
    {-3002, L"Disc Corrupted"},
    {-3003, L"No free space on the disc"},
    {-3004, L"Drive is busy"},
    {-3005, L"API call is invalid operation"},
    {-3006, L"File system driver error"},
    {-3007, L"Unsupported Files"},
    {-3008, L"File is already existed"},
    {-3009, L"Meta file parse error"},
    {-3010, L"file sharing violation"},
    {-3011, L"Invalid file access"},
    {-3012, L"Media write protected"},
    {-3101, L"File System driver's command error"},
    {-3201, L"CreateDirectory error"},
    {-3202, L"MoveFile error"},
    {-3203, L"DeleteFile error"},
    {-3204, L"RemoveDirectory error"},
    {-3205, L"SetFileAttributes error"},
    {-3206, L"SetFilePointer error"},
    {-3207, L"GetFileSize error"},
    {-3208, L"SetEndOfFile error"},
    {-3209, L"File is a directory."},
    {-9999, L"Not implemented."},
    {1000, L"No object found in searching."},
};
// Follows the table by itself when a row is added, while the number in the assert below has to be
// changed by hand.
const size_t error_item_count = sizeof error_item / sizeof error_item[0];
static_assert(sizeof error_item / sizeof error_item[0] == 42);

namespace KVXCOREAPI_LOG {
// Shorter, differently worded texts for a few of the codes in error_item. A code left out here has
// no reason text at all, and getErrorReason answers nullptr for it.
const ZORM_ERROR_ITEM error_items[] = {
    {-3002, L"The volume is corrupted."},
    {-3003, L"The disc has no space to write."},
    {-3005, L"The operation is illegal."},
    {-3007, L"The file is unsupported."},
    {-3008, L"The filename already exists."},
    {-3010, L"File sharing violation error occurred."},
    {-3012, L"The disc is write-protected."},
    {1000, L"The file is not found."},
};
const size_t error_items_count = sizeof error_items / sizeof error_items[0];
static_assert(sizeof error_items / sizeof error_items[0] == 8);
}  // namespace KVXCOREAPI_LOG

namespace {

// One row of the errno table, with both look-up values folded into a single number. Contexts are
// multiples of 100000 and the error codes in error_item run from -9999 to 1000, so sums from two
// different contexts cannot meet.
struct ErrnoRow {
  // For context 300000 and error -3003 the key is 296997.
  int64_t key;  // call context + file-API error
  int err;
};

// errno of a failed file-API call, by call context. A create refused with
// -8 is refused because another file holds the one writing handle: busy.
const ErrnoRow kErrnoRows[] = {
    {100000 - 3001, EPERM}, {100000 - 3101, EPERM},
    {200000 - 4, EBADF},
    {300000 - 4, EBADF}, {300000 - 5, EINVAL}, {300000 - 3005, EPERM}, {300000 - 1, EINVAL},
    {300000 - 3002, EIO}, {300000 - 3010, EPERM}, {300000 - 3008, EEXIST}, {300000 - 8, EBUSY},
    {300000 + 1000, EIO}, {300000 - 3003, ENOSPC},
    {400000 - 4, EBADF}, {400000 - 3003, ENOSPC}, {400000 - 1, EPERM},
    {500000 - 4, EBADF}, {500000 + 1000, ENOENT},
    {600000 - 4, EBADF},
    {700000 - 4, EBADF},
    {800000 - 4, EBADF}, {800000 - 3005, EPERM}, {800000 - 3002, EROFS}, {800000 - 3012, EROFS},
    {800000 - 3010, EBUSY}, {800000 - 8, EPERM}, {800000 - 3003, ENOSPC},
    {900000 - 4, EBADF}, {900000 - 3005, ENOTSUP}, {900000 - 3002, EROFS}, {900000 - 3012, EROFS},
    {900000 - 3010, EPERM}, {900000 - 8, EPERM},
    {1000000 - 4, EBADF}, {1000000 - 3005, EPERM}, {1000000 - 3002, EROFS}, {1000000 - 3012, EROFS},
    {1000000 - 3010, EPERM}, {1000000 - 8, EPERM},
    {1100000 - 4, EBADF}, {1100000 - 5, EINVAL}, {1100000 - 3002, EROFS}, {1100000 - 3012, EROFS},
    {1100000 - 3010, EPERM}, {1100000 - 8, EPERM},
    {1200000 - 4, EBADF},
    {1300000 - 4, EBADF},
    {1400000 - 4, EBADF},
    {1500000 - 4, EBADF}, {1500000 - 3005, EPERM},
    {1600000 - 4, EBADF},
    {1700000 - 4, EBADF},
    {1800000 - 4, EBADF}, {1800000 - 3003, ENOSPC}, {1800000 - 1, EPERM},
    {1900000 - 4, EBADF},
    {2000000 - 4, EBADF},
    {2100000 - 4, EBADF},
    {2600000 - 4, EBADF},
    {2700000 - 3004, EBUSY}, {2700000 - 3011, ENODATA},
};
// Checks the number of rows only. A repeated key still compiles, and errno_map then keeps the
// first of the two rows.
static_assert(sizeof kErrnoRows / sizeof kErrnoRows[0] == 61);

// One row of the step from a write-engine result to a file-API error. Many results share one
// error, so the step cannot be reversed: keep the original result if the exact cause is still
// needed.
struct WriterRow {
  YWE_RESULT value;
  ZORM_ERROR error;
};

// File-API error of each write-engine result. 0x82000022 (setting a file's
// times failed) is a failure and answers the file API's internal error: a
// row answering 0 would report it as success.
const WriterRow errmap_data[] = {
    {0x82000022, -1},
    {0x81000001, -1}, {0x81000002, -1}, {0x82000001, -1}, {0x82000003, -1}, {0x82000004, -1},
    {0x82000006, -1}, {0x82000007, -1}, {0x82000008, -1}, {0x82000009, -1}, {0x8200000A, -1},
    {0x8200000E, -1}, {0x8200000F, -1}, {0x82000012, -1}, {0x82000013, -1}, {0x8B000002, -1},
    {0x8800001C, -4},
    {0x8B000005, -5},
    {0x8B000006, -8},
    {0x82000033, -1000},
    {0x82000019, -1099},
    {0x82000005, -1100}, {0x8200001A, -1100}, {0x86000001, -1100}, {0x88000010, -1100}, {0x8B000003, -1100},
    {0x81000006, -1300}, {0x8200001F, -1300}, {0x8200002B, -1300}, {0x8600000D, -1300},
    {0x8200000D, -1400}, {0x82000017, -1400}, {0x8200002D, -1400},
    {0x82000010, -1500}, {0x82000018, -1500},
    {0x8600000F, -3002},
    {0x81000005, -3003}, {0x82000002, -3003}, {0x82000023, -3003}, {0x82000028, -3003}, {0x86000013, -3003},
    {0x86000014, -3003},
    {0x81000004, -3004}, {0x86000002, -3004}, {0x8B000008, -3004},
    {0x8B000001, -3005},
    {0x8600000E, -3006},
    {0x8800001E, -3011}, {0x8B000009, -3011},
    {0x88000013, -3012},
    {0x8200000B, -3101}, {0x8200000C, -3101}, {0x82000011, -3101}, {0x82000014, -3101}, {0x82000015, -3101},
    {0x82000016, -3101}, {0x8200001D, -3101}, {0x82000025, -3101}, {0x82000026, -3101}, {0x82000027, -3101},
    {0x8200002A, -3101}, {0x8200002E, -3101}, {0x8200002F, -3101}, {0x82000030, -3101}, {0x82000031, -3101},
    {0x82000032, -3101}, {0x82000034, -3101}, {0x82000035, -3101}, {0x86000012, -3101}, {0x88000011, -3101},
    {0x88000012, -3101}, {0x8800001D, -3101}, {0x8A000006, -3101},
    {0x8A000001, -3201},
    {0x8A000003, -3202},
    {0x82000029, -3203}, {0x8A000004, -3203},
    {0x8A000002, -3204},
    {0x8200002C, -3205}, {0x8A000005, -3205},
    {0x82000020, -3206}, {0x82000021, -3206},
    {0x8200001C, -3207}, {0x8B000004, -3207},
    {0x8200001E, -3208},
    {0x8B000007, -3209},
};
// Counts rows but cannot see a repeated value; the assert in writerError2ZORMError catches that at
// run time.
static_assert(sizeof errmap_data / sizeof errmap_data[0] == 86);

// Built on the first call and kept until the program ends. The language makes other threads wait
// while a local static is being initialised, and after that the map is only read, so look-ups take
// no lock.
const std::map<int64_t, int>& errno_map() {
  static const std::map<int64_t, int> m = [] {
    std::map<int64_t, int> out;
    for (const ErrnoRow& r : kErrnoRows) out.emplace(r.key, r.err);
    return out;
  }();
  return m;
}

// Built once, like errno_map. Its size is compared with the row count on each translation, so
// every row needs a value of its own.
const std::map<YWE_RESULT, ZORM_ERROR>& error_map() {
  static const std::map<YWE_RESULT, ZORM_ERROR> m = [] {
    std::map<YWE_RESULT, ZORM_ERROR> out;
    for (const WriterRow& r : errmap_data) out.emplace(r.value, r.error);
    return out;
  }();
  return m;
}

// Picks one of two maps by the address in rows; n plays no part in the choice. Any pointer other
// than error_item gets the reasons map, so a third table would need its own static map and its own
// branch here. Both maps are built on the first call, whichever table was asked for.
const std::map<ZORM_ERROR, const wchar_t*>& text_map(const ZORM_ERROR_ITEM* rows, size_t n) {
  // One map per table; the two tables are told apart by their address.
  static const std::map<ZORM_ERROR, const wchar_t*> texts = [] {
    // Stores only the pointers to the messages; the texts are string literals and live as long as
    // the program.
    std::map<ZORM_ERROR, const wchar_t*> out;
    for (size_t i = 0; i < error_item_count; ++i) out.emplace(error_item[i].code, error_item[i].message);
    return out;
  }();
  static const std::map<ZORM_ERROR, const wchar_t*> reasons = [] {
    std::map<ZORM_ERROR, const wchar_t*> out;
    for (size_t i = 0; i < KVXCOREAPI_LOG::error_items_count; ++i)
      out.emplace(KVXCOREAPI_LOG::error_items[i].code, KVXCOREAPI_LOG::error_items[i].message);
    return out;
  }();
  (void)n;
  return rows == error_item ? texts : reasons;
}

}  // namespace

// Answers a fixed text for an unknown code, so the result can go to a log or a format call without
// a null check.
const wchar_t* getZormErrorMessage(ZORM_ERROR code) {
  const auto& m = text_map(error_item, error_item_count);
  const auto it = m.find(code);
  return it != m.end() ? it->second : L"not defined error";
}

// Turns a file-API error into an errno value by adding the call context and looking up the sum.
// The context matters: error -8 gives EBUSY under 300000 but EPERM under 800000. Pairs without a
// row, such as 300000 with -9999, become EIO.
int GetErrorZormToPosix(int context, ZORM_ERROR error) {
  if (error == 0) {
    // Copied before anything else runs, because the logging call may itself change errno. With no
    // file-API error this value is the answer, and it may be 0.
    const int err = errno;
    if (err != 0)
      UA_LOG_JEXC(UaLog::DEBG, L"(tid=%08x)ZORM_ERROR_NONE. but errno is %d.", UaLog::threadTag(), err);
    return err;
  }
  const auto& m = errno_map();
  // The context is widened first so that the sum is formed in the key's 64-bit type.
  const auto it = m.find(static_cast<int64_t>(context) + error);
  return it != m.end() ? it->second : EIO;
}

// First half of the way from a write-engine result to errno; GetErrorZormToPosix does the second.
// For example 0x82000023 becomes -3003, which under context 800000 gives key 796997 and so ENOSPC.
// A value without a row answers -1, and that includes 0, as the table has no row for it.
ZORM_ERROR writerError2ZORMError(YWE_RESULT value) {
  const auto& m = error_map();
  // Fails when two rows share a value, since emplace would have dropped one and left the map
  // smaller than the table.
  UA_ASSERT(m.size() == sizeof(errmap_data) / sizeof(errmap_data[0]));
  const auto it = m.find(value);
  return it != m.end() ? it->second : -1;
}

namespace KVXCOREAPI_LOG {
// Unlike getZormErrorMessage this answers nullptr for a code outside its table, so callers must
// test the result. Code -1400, for instance, has a message there but no reason here.
const wchar_t* getErrorReason(ZORM_ERROR code) {
  const auto& m = text_map(error_items, error_items_count);
  const auto it = m.find(code);
  return it != m.end() ? it->second : nullptr;
}
}  // namespace KVXCOREAPI_LOG
