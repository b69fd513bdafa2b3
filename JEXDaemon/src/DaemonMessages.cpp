/*
 * Turns drive records and event types into the property trees that travel as JSON, and back again.
 * The report builders put "type" in first and then add either one record's members or a whole
 * list. The readers mirror them with a default for each member, so an absent one gives an empty
 * string, false, an empty list or UNKNOWN instead of an exception. Nothing here keeps state
 * between calls.
 */
#include "jexdaemon/DaemonMessages.h"

#include "TextConvert.h"

namespace JEXDaemon {

using JEXUtility::PTREE_TYPE;

namespace {

// Indexed by the enum value, so the order must follow TYPE from 0 to 6. UNKNOWN (7) has no entry,
// and both conversions stop at GET_DRIVE_LIST_RESULT for that reason.
const wchar_t* const kTypeText[] = {L"connectedDrive", L"addDrive",     L"removeDrive",       L"changeDrive",
                                    L"updateDrive",    L"getDriveList", L"getDriveListResult"};

}  // namespace

DeviceInfo::TYPE DeviceInfo::string2type(const std::wstring& text) {
  for (int i = 0; i <= GET_DRIVE_LIST_RESULT; ++i)
    if (text == kTypeText[i]) return static_cast<TYPE>(i);
  return UNKNOWN;
}

std::wstring DeviceInfo::type2string(TYPE type) {
  // The range check keeps UNKNOWN from reading past the seven texts. It yields "", which
  // string2type turns back into UNKNOWN.
  return type >= CONNECTED_DRIVE && type <= GET_DRIVE_LIST_RESULT ? kTypeText[type] : L"";
}

PTREE_TYPE drive_record_tree(const DriveRecord& drive, bool withMediaInsert) {
  PTREE_TYPE t;
  t.put(L"blockDevice", JEXUtility::c2w(drive.blockDevice));
  t.put(L"characterDevice", JEXUtility::c2w(drive.characterDevice));
  if (withMediaInsert) t.put(L"isMediaInsert", drive.isMediaInsert ? L"true" : L"false");
  return t;
}

DriveRecord drive_record_from(const PTREE_TYPE& tree) {
  DriveRecord d;
  d.blockDevice = JEXUtility::w2c(tree.get<std::wstring>(L"blockDevice", L""));
  d.characterDevice = JEXUtility::w2c(tree.get<std::wstring>(L"characterDevice", L""));
  d.isMediaInsert = tree.get<std::wstring>(L"isMediaInsert", L"false") == L"true";
  return d;
}

PTREE_TYPE drive_report(DeviceInfo::TYPE type, const DriveRecord& drive) {
  PTREE_TYPE t;
  t.put(L"type", DeviceInfo::type2string(type));
  const PTREE_TYPE record = drive_record_tree(drive, false);
  // The record's members are copied beside "type", not nested under a key, so drive_record_from
  // can read them from the message itself.
  for (const auto& member : record) t.push_back(member);
  return t;
}

PTREE_TYPE update_report() {
  PTREE_TYPE t;
  t.put(L"type", DeviceInfo::type2string(DeviceInfo::UPDATE_DRIVE));
  return t;
}

PTREE_TYPE connected_report(const std::vector<DriveRecord>& drives) {
  PTREE_TYPE t;
  t.put(L"type", DeviceInfo::type2string(DeviceInfo::CONNECTED_DRIVE));
  put_drive_list(t, L"infos", drives, false);
  return t;
}

void put_drive_list(PTREE_TYPE& message, const std::wstring& key, const std::vector<DriveRecord>& drives,
                    bool withMediaInsert) {
  if (drives.empty()) {
    message.put(key, L"");
    return;
  }
  PTREE_TYPE list;
  // Children with an empty name are how a property tree represents a JSON array.
  for (const auto& d : drives) list.push_back({L"", drive_record_tree(d, withMediaInsert)});
  // Unlike put, add_child appends a second member when the key is already there, so a list is to
  // be added once per message.
  message.add_child(key, list);
}

std::vector<DriveRecord> get_drive_list(const PTREE_TYPE& message, const std::wstring& key) {
  std::vector<DriveRecord> out;
  const auto list = message.get_child_optional(key);
  if (!list) return out;
  // An empty list arrives as a plain "" value without children, so the loop adds nothing. Named
  // children belong to an object, not an array, and are passed over.
  for (const auto& [name, item] : *list)
    if (name.empty()) out.push_back(drive_record_from(item));
  return out;
}

DeviceInfo::TYPE message_type(const PTREE_TYPE& message) {
  return DeviceInfo::string2type(message.get<std::wstring>(L"type", L""));
}

}  // namespace JEXDaemon
