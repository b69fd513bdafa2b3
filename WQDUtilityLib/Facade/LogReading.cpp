// Log dates and messages over the process-wide current log reader.
#include <memory>

#include "FacadeLog.h"
#include "LogReader.h"
#include "WQDUtilityImpl.h"
#include "jex/platform/paths.h"

namespace WqdUtilityLib {

namespace {

constexpr UTIL_RESULT kDatesFailed = 0x0B000001;
constexpr UTIL_RESULT kMessagesFailed = 0x0B000002;
constexpr UTIL_RESULT kNoDatesYet = 0x0B000101;

// Replaced by each date listing, kept for the messages that follow it.
std::shared_ptr<LogReader> logReader;

// Appends to the caller's own list through a reference, so that list must outlive the handler.
class MyHandle : public WQDUtility::LogHandler {
 public:
  explicit MyHandle(std::vector<WQDUtility::LogMessage>& out) : out_(out) {}
  void operator()(const STRING& level, const boost::posix_time::ptime& time, const STRING& message) override {
    out_.push_back(WQDUtility::LogMessage{level, time, message});
  }

 private:
  std::vector<WQDUtility::LogMessage>& out_;
};

}  // namespace

// Builds a new reader for these levels and sources and makes it the process-wide one, so the next
// getLogMessage reads from the latest listing's sources.
UTIL_RESULT WQDUtilityImpl::getLogDateList(const std::vector<STRING>& levels, const W::VecLogFile& sources,
                                           W::LogDateSet& dates) {
  // The folders as the system names them, found where this host keeps them.
  W::VecLogFile resolved = sources;
  for (auto& s : resolved) s.folder = jex::platform::host_path(s.folder);
  auto reader = std::make_shared<LogReader>(levels, resolved);
  // Stored before the listing runs, so the earlier reader is given up even when this listing
  // fails.
  logReader = reader;
  if (!reader->getLogDateList(dates)) {
    UL_LOG(2, L"LogReader::getLogDateList error");
    UL_THROW(kDatesFailed);
  }
  return 0;
}

UTIL_RESULT WQDUtilityImpl::getLogMessage(const W::LogDate& date, const STRING& levels, W::LogHandler& handler) {
  // The local copy shares ownership: a listing started while the handler runs may replace the
  // global pointer, but this reader stays alive until the call ends.
  const std::shared_ptr<LogReader> reader = logReader;
  if (!reader) {
    UL_LOG(2, L"not called getLogDateList before getLogMessage");
    UL_THROW(kNoDatesYet);
  }
  if (!reader->getLogMessage(handler, date, levels)) {
    UL_LOG(2, L"LogReader::getLogMessage error");
    UL_THROW(kMessagesFailed);
  }
  return 0;
}

UTIL_RESULT WQDUtilityImpl::getLogMessage(const W::LogDate& date, const STRING& levels,
                                          std::vector<W::LogMessage>& messages) {
  // Emptied first, so messages of an earlier call are gone even when this one fails for want of a
  // date listing.
  messages.clear();
  MyHandle handle(messages);
  return getLogMessage(date, levels, handle);
}

}  // namespace WqdUtilityLib
