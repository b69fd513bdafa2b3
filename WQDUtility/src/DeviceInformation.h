// One drive as the daemon reports it.
#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

struct DeviceInformation {
  QString blockDevice;
  QString characterDevice;
  QString serialNumber;
};

Q_DECLARE_METATYPE(DeviceInformation)
