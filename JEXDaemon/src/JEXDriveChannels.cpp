// The drive report channel (reports of the drive report programs) and the
// drive notice channel (the graphical program's drive list and notices).
#include <boost/asio/post.hpp>

#include "CommonLog.h"
#include "JEXDaemonServer.h"
#include "TextConvert.h"
#include "jex/platform/paths.h"

namespace JEXDaemon {

namespace {

// Device paths from a report: /dev/sd<letters> and /dev/sg<digits> only.
bool block_path(const std::string& p) {
  // The prefix is seven characters long, so a size of 7 means no letter follows it. "/dev/sda"
  // passes, while "/dev/sda1" fails at the digit in the loop.
  if (p.rfind("/dev/sd", 0) != 0 || p.size() == 7) return false;
  for (size_t i = 7; i < p.size(); ++i)
    if (p[i] < 'a' || p[i] > 'z') return false;
  return true;
}

bool generic_path(const std::string& p) {
  // Unlike in block_path(), an empty path passes, so a drive with a block device but no generic
  // one is still accepted.
  if (p.empty()) return true;
  if (p.rfind("/dev/sg", 0) != 0 || p.size() == 7) return false;
  for (size_t i = 7; i < p.size(); ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Messages are logged by an excerpt: rendering a whole message costs more the
// deeper it nests.
std::string json_text(const JEXUtility::PTREE_TYPE& m) { return JEXUtility::w2c(JEXUtility::json_excerpt(m)); }

}  // namespace

JEXDriveConnection::JEXDriveConnection(JEXDaemonServer* server, std::shared_ptr<JEXUtility::TcpConnection> connection)
    : JEXClientBase(server, std::move(connection)) {
  JEXU_LOG(LEVEL_D, L"JEXDriveConnection::JEXDriveConnection()");
}

JEXDriveConnection::~JEXDriveConnection() { JEXU_LOG(LEVEL_D, L"~JEXDriveConnection()"); }

// The full list replaces the table, UPDATE_DRIVE is only passed on, and every other known type is
// handled as a report about one drive.
void JEXDriveConnection::on_json_receive(std::shared_ptr<JEXUtility::PTREE_TYPE> json) {
  JEXU_LOG(LEVEL_D, L"on_json_receive:%hs", json_text(*json).c_str());
  const DeviceInfo::TYPE type = message_type(*json);
  if (type == DeviceInfo::UNKNOWN) {
    JEXU_LOG(LEVEL_E, L"unknown type:%hs", json_text(*json).c_str());
    return;
  }
  if (type == DeviceInfo::CONNECTED_DRIVE)
    update_all_device(*json);
  else if (type == DeviceInfo::UPDATE_DRIVE)
    update_nonspecific_device(type);
  else
    update_specific_device(type, *json);
  DeviceInfo::instance().dump();
}

void JEXDriveConnection::update_all_device(const JEXUtility::PTREE_TYPE& message) {
  JEXU_LOG(LEVEL_D, L"CONNECTED_DRIVE");
  // A report without the list throws: a broken report, the table stays.
  const auto& list = message.get_child(L"infos");
  // The new list is built aside and handed over in one call, so an exception while an entry is
  // read leaves the old table in place.
  std::vector<DeviceInfo::Info> infos;
  for (const auto& [name, item] : list) {
    // A bad entry is skipped and the others still count: of three entries with one lacking
    // blockDevice, the other two can reach the table.
    if (!item.get_optional<std::wstring>(L"blockDevice")) {
      JEXU_LOG(LEVEL_D, L"not found blockDevice :%hs", json_text(message).c_str());
      continue;
    }
    DeviceInfo::Info info = drive_record_from(item);
    // Whatever the report says about a medium is overwritten, so records enter the table from here
    // with false.
    info.isMediaInsert = false;
    if (!block_path(info.blockDevice) || !generic_path(info.characterDevice)) {
      JEXU_LOG(LEVEL_E, L"invalid device path:%hs", json_text(message).c_str());
      continue;
    }
    infos.push_back(info);
  }
  DeviceInfo::instance().replace_all(std::move(infos));
  // Sent even when no entry was usable, because this is what answers a list request. It carries no
  // record: send_all_device_info() reads the table, which must therefore be replaced first.
  server_->delegate_of_send_device_info(DeviceInfo::GET_DRIVE_LIST_RESULT, boost::none);
}

void JEXDriveConnection::update_specific_device(DeviceInfo::TYPE type, const JEXUtility::PTREE_TYPE& message) {
  // With a single record there is nothing to fall back on, so a bad one ends the handling with
  // neither a table change nor a notice.
  if (!message.get_optional<std::wstring>(L"blockDevice")) {
    JEXU_LOG(LEVEL_E, L"not found blockDevice :%hs", json_text(message).c_str());
    return;
  }
  DeviceInfo::Info info = drive_record_from(message);
  info.isMediaInsert = false;
  if (!block_path(info.blockDevice) || !generic_path(info.characterDevice)) {
    JEXU_LOG(LEVEL_E, L"invalid device path:%hs", json_text(message).c_str());
    return;
  }
  // Both pointers look into the strings of info and hold only while info is alive and unchanged.
  const char* sd = info.blockDevice.c_str();
  const char* sg = info.characterDevice.c_str();
  auto& table = DeviceInfo::instance();
  if (type == DeviceInfo::ADD_DRIVE) {
    JEXU_LOG(LEVEL_D, L"ADD_DRIVE sd=%hs, sg=%hs", sd, sg);
    table.insert_info(info);
  } else if (type == DeviceInfo::CHANGE_DRIVE) {
    JEXU_LOG(LEVEL_D, L"CHANGE_DRIVE sd=%hs, sg=%hs", sd, sg);
    // A change goes through the same call as an addition; the two differ here only in the log line
    // and in the type passed on.
    table.insert_info(info);
  } else if (type == DeviceInfo::REMOVE_DRIVE) {
    JEXU_LOG(LEVEL_D, L"REMOVE_DRIVE sd=%hs, sg=%hs", sd, sg);
    table.remove_info(info);
  }
  // Comes after the table edit, so the table is already up to date when the notice goes out. A
  // type that matched no branch above is passed on too, without an edit.
  server_->delegate_of_send_device_info(type, info);
}

void JEXDriveConnection::update_nonspecific_device(DeviceInfo::TYPE type) {
  JEXU_LOG(LEVEL_D, L"UPDATE_DRIVE sd=, sg=");
  // This notice is about no single drive, so there is no record; the notice channel answers it
  // with update_report().
  server_->delegate_of_send_device_info(type, boost::none);
}

void JEXDriveConnection::on_socket_eof() {
  JEXU_LOG(LEVEL_D, L"JEXDriveConnection::on_socket_eof");
  do_connection_close();
}

void JEXDriveConnection::on_receive_error(const boost::system::error_code& error) {
  JEXU_LOG(LEVEL_I, L"JEXDriveConnection:: receive_error:error=%hs", error.message().c_str());
  do_connection_close();
}

// Both the end of the stream and a receive error lead here. shared_from_this() requires that a
// shared pointer already owns this object.
void JEXDriveConnection::do_connection_close() { server_->on_connection_close(shared_from_this()); }

JEXConstantConnection::JEXConstantConnection(JEXDaemonServer* server,
                                             std::shared_ptr<JEXUtility::TcpConnection> connection)
    : JEXClientBase(server, std::move(connection)) {
  JEXU_LOG(LEVEL_I, L"start constant connection class");
}

JEXConstantConnection::~JEXConstantConnection() { JEXU_LOG(LEVEL_I, L"exit constant connection class"); }

void JEXConstantConnection::on_json_receive(std::shared_ptr<JEXUtility::PTREE_TYPE> json) {
  JEXU_LOG(LEVEL_D, L"on_json_receive:%hs", json_text(*json).c_str());
  const DeviceInfo::TYPE type = message_type(*json);
  if (type == DeviceInfo::UNKNOWN) {
    JEXU_LOG(LEVEL_E, L"unknown type:%hs", json_text(*json).c_str());
    return;
  }
  // Of the known types only the list request is acted on; the others are dropped without an
  // answer.
  if (type != DeviceInfo::GET_DRIVE_LIST) return;
  // The scan reports on the report channel; that report is the answer.
  server_->drive_scan().request();
}

// A pending read keeps the runner alive beyond this object, so its pointer back must be cleared or
// it would call into freed memory.
DriveScan::~DriveScan() {
  if (runner_) runner_->handler_ = nullptr;
}

// Requests made during a scan collapse into one: 300 of them set again_ to the same value, and a
// single further scan follows.
void DriveScan::request() {
  if (busy_) {
    again_ = true;
    return;
  }
  start();
}

void DriveScan::start() {
  runner_ = boost::make_shared<JEXUtility::ShellCommand>(io_);
  runner_->handler_ = this;
  // On failure busy_ stays false, so the next request() tries again instead of waiting for an end
  // that would not come.
  if (!runner_->exec_command({jex::platform::host_path("/usr/bin/jex-drive.all")})) {
    JEXU_LOG(LEVEL_E, L"exec_shell_command() error");
    runner_->handler_ = nullptr;
    runner_.reset();
    return;
  }
  busy_ = true;
}

// The lines are only logged, since the drive list arrives on the report channel. Returning true
// makes the runner read the next line.
bool DriveScan::on_cout_receive(const std::string& line) {
  JEXU_LOG(LEVEL_D, L"stdout of command is:%hs", line.c_str());
  return true;
}

void DriveScan::on_command_error(const boost::system::error_code& error) {
  JEXU_LOG(LEVEL_I, L"error occured.:%hs", error.message().c_str());
  finished();
}

void DriveScan::on_command_eof() {
  JEXU_LOG(LEVEL_I, L"stdinput pipe of command is EOF.");
  finished();
}

// The runner is released from the loop (never inside its own callback); its
// release reaps the program, and only then may the next scan start.
void DriveScan::finished() {
  runner_->handler_ = nullptr;
  // Moving empties runner_, so the destructor no longer touches the ended runner; the posted
  // handler now holds it.
  boost::shared_ptr<JEXUtility::ShellCommand> done = std::move(runner_);
  std::weak_ptr<int> alive = alive_;
  boost::asio::post(io_, [this, alive, done]() mutable {
    // Released before the check below, so the program is reaped even if this object has gone. As
    // the last reference it can hold up the loop for about two seconds, the wait in the runner's
    // destructor.
    done.reset();
    // This object may be destroyed before the loop gets here, so no member may be touched ahead of
    // this test.
    if (alive.expired()) return;
    busy_ = false;
    if (again_) {
      again_ = false;
      start();
    }
  });
}

// Only the last case needs a record; a type about one drive that comes without one sends nothing.
void JEXConstantConnection::on_send_device_info(DeviceInfo::TYPE type, const boost::optional<DeviceInfo::Info>& info) {
  if (type == DeviceInfo::GET_DRIVE_LIST_RESULT)
    send_all_device_info();
  else if (type == DeviceInfo::UPDATE_DRIVE)
    send_update_device_info();
  else if (info)
    send_specific_device_info(type, *info);
}

void JEXConstantConnection::send_all_device_info() {
  JEXUtility::PTREE_TYPE m;
  m.put(L"type", DeviceInfo::type2string(DeviceInfo::GET_DRIVE_LIST_RESULT));
  put_drive_list(m, L"result", DeviceInfo::instance().infos(), true);
  connection_->send_json_sync(m);
}

void JEXConstantConnection::send_specific_device_info(DeviceInfo::TYPE type, const DeviceInfo::Info& info) {
  JEXUtility::PTREE_TYPE m;
  m.put(L"type", DeviceInfo::type2string(type));
  // The record's fields are placed beside "type" at the top level, so the receiver can read
  // blockDevice straight from the message.
  for (const auto& member : drive_record_tree(info, true)) m.push_back(member);
  connection_->send_json_sync(m);
}

void JEXConstantConnection::send_update_device_info() { connection_->send_json_sync(update_report()); }

void JEXConstantConnection::on_socket_eof() {
  JEXU_LOG(LEVEL_D, L"JEXConstantConnection::on_socket_eof");
  do_connection_close();
}

void JEXConstantConnection::on_receive_error(const boost::system::error_code& error) {
  JEXU_LOG(LEVEL_I, L"JEXConstantConnection:: receive_error:error=%hs", error.message().c_str());
  do_connection_close();
}

void JEXConstantConnection::do_connection_close() {
  server_->on_constant_connection_closed(shared_from_this());
  JEXUtility::CommonObject::dump_objects_info();
}

}  // namespace JEXDaemon
