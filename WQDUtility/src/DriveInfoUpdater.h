// Reads one drive's information with the tool's "getinfo" and reports the
// map, or an error, exactly once.
#pragma once

#include <QVariantMap>
#include <string>

#include "JEXOperatorBase.h"

class DriveInfoUpdater : public JEXOperatorBase {
  Q_OBJECT
 public:
  explicit DriveInfoUpdater(const std::string& devicePath);
  static const CompositeInterpreter::line_type& jtype_map_();

  void on_cout_receive(const std::string& line) override;
  void operationError(const std::string& text) override;
  const std::string& devicePath() const { return devicePath_; }
  // Ends a read that is still waiting for the daemon (program end).
  void abort();

 signals:
  void onUpdateDriveInfo(DriveInfoUpdater* updater, QVariantMap info);
  void onOperationError(JEXOperatorBase* aOperation, std::string errmsg);

 public slots:
  void run() override;

 private:
  CompositeInterpreter interpreter_;
  QVariantMap driveInfo_;
  std::string devicePath_;
};
