// The messages on the daemon's three local sockets: the command channel
// (31400), the drive report channel (31401) and the drive notice channel
// (31402). One definition for the daemon, the drive report programs and the
// graphical program. Every value travels as a JSON string; an empty list is
// written as the empty string and read back as an empty list.
#pragma once

#include <string>
#include <vector>

#include "JsonTree.h"

namespace JEXDaemon {

constexpr int kCommandPort = 31400;
constexpr int kDriveReportPort = 31401;
constexpr int kDriveNoticePort = 31402;

// One drive as the messages carry it: "/dev/sdb", "/dev/sg2" ("" in a
// removal), and whether a volume of it is mounted (only the daemon says).
struct DriveRecord {
  std::string blockDevice;
  std::string characterDevice;
  bool isMediaInsert = false;
  bool operator==(const DriveRecord&) const = default;
};

// The drive event types and, in the daemon, the drive table (one per
// process, kept in report order, keyed by the block device path).
class DeviceInfo {
 public:
  enum TYPE {
    CONNECTED_DRIVE = 0,
    ADD_DRIVE = 1,
    REMOVE_DRIVE = 2,
    CHANGE_DRIVE = 3,
    UPDATE_DRIVE = 4,
    GET_DRIVE_LIST = 5,
    GET_DRIVE_LIST_RESULT = 6,
    UNKNOWN = 7,
  };
  static TYPE string2type(const std::wstring& text);
  static std::wstring type2string(TYPE type);

  // The drive table: daemon only.
  using Info = DriveRecord;
  static DeviceInfo& instance();
  void insert_info(Info& info);
  void remove_info(Info& info);
  void replace_all(std::vector<Info> infos);
  void update_mount_status(Info& info);
  static void update_mount_status(const std::vector<std::wstring>& lines, Info& info);
  void update_mount_status_all();
  static bool read_of_mounts_file(std::vector<std::wstring>& lines);
  const std::vector<Info>& infos() const { return infos_; }
  void dump() const;

 private:
  std::vector<Info> infos_;
};

// The members of a record in a message; `withMediaInsert` only from the daemon.
JEXUtility::PTREE_TYPE drive_record_tree(const DriveRecord& drive, bool withMediaInsert);
DriveRecord drive_record_from(const JEXUtility::PTREE_TYPE& tree);

// Messages of the report programs.
JEXUtility::PTREE_TYPE drive_report(DeviceInfo::TYPE type, const DriveRecord& drive);
JEXUtility::PTREE_TYPE update_report();
JEXUtility::PTREE_TYPE connected_report(const std::vector<DriveRecord>& drives);

// A list member ("infos", "result"): an array of records, or "" when empty.
void put_drive_list(JEXUtility::PTREE_TYPE& message, const std::wstring& key, const std::vector<DriveRecord>& drives,
                    bool withMediaInsert);
std::vector<DriveRecord> get_drive_list(const JEXUtility::PTREE_TYPE& message, const std::wstring& key);

// The message's "type", UNKNOWN when absent or not known.
DeviceInfo::TYPE message_type(const JEXUtility::PTREE_TYPE& message);

}  // namespace JEXDaemon
