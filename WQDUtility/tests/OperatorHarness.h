// Runs one operator through an operation bridge, as the page does, and
// collects what the page would see.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <memory>
#include <string>
#include <vector>

#include "OperationBridge.h"
#include "QtTestSupport.h"

namespace jexutility_testing {

// Hooks itself up to a bridge and its operator before starting them, then gathers notices, errors
// and the end of the run while the waits pump the event loop. Call start once, wait, then read the
// vectors. The finished flag follows the operator, while waitGone follows the deletion of the
// bridge object.
struct OperatorRun {
  QPointer<JEXSpecificOperationBridge> bridge;
  std::vector<QVariantMap> notices;
  std::vector<std::string> errors;
  bool finished = false;
  QObject context;

  // Takes `bridge` (already initialised, not started) and starts it.
  void start(JEXSpecificOperationBridge* b) {
    bridge = b;
    QObject::connect(b, &JEXSpecificOperationBridge::onReceivedNotify, &context,
                     [this](QVariantMap m) { notices.push_back(m); });
    // Queued, so the lambda runs in the thread that owns context, even when the operator emits
    // from another one.
    QObject::connect(b->operation(), &JEXSpecificOperator::onOperationError, &context,
                     [this](JEXOperatorBase*, std::string e) { errors.push_back(e); }, Qt::QueuedConnection);
    QObject::connect(b->operation(), &JEXSpecificOperator::onOperationFinished, &context,
                     [this] { finished = true; }, Qt::QueuedConnection);
    b->operationRun();
  }
  void answer(const QVariantMap& m) { bridge->operationBridgeSlot(m); }
  bool waitFinished(int seconds = 60) { return waitUntil([&] { return finished; }, seconds); }
  bool waitGone(int seconds = 60) { return waitUntil([&] { return bridge.isNull(); }, seconds); }
  bool waitNotices(size_t n, int seconds = 60) { return waitUntil([&] { return notices.size() >= n; }, seconds); }
  bool has(const char* key) const {
    for (const auto& n : notices)
      if (n.contains(key)) return true;
    return false;
  }
  // The connected lambdas write through this object, so a bridge still alive gets up to 60 seconds
  // to go first.
  ~OperatorRun() {
    if (bridge) {
      waitGone(60);
    }
  }
};

}  // namespace jexutility_testing
