// The controller's SCSI operations: open checks and result codes around the
// command set, sector reads through a one-chunk cache, RUB-sized reads.
#include <algorithm>
#include <cstring>

#include "DriveControlLog.h"
#include "DriveCtrl.h"

namespace WqdUtilityLib {

namespace {
// Puts each drive command behind a precondition check and turns the sender's integer or boolean
// outcome into a UTIL_RESULT. A missing sender or a drive that is not open is thrown as an
// exception, whereas a failed command comes back as a code. Sector transfers go out in units of 32
// sectors, and readSector keeps the last unit it read in members that open and close invalidate.
// Some commands first hand the product ID to the sender, which getProductID fetches once and
// remembers. The larger operations, such as LogicalOverWrite and loadSlotAndCheck, are sequences
// of these wrappers.
constexpr uint32_t kSector = 2048;
constexpr uint32_t kChunk = 32;  // sectors per READ(10)/WRITE(10)
}  // namespace

// Results -1 to -3 have fixed codes of their own, and flag picks which of two sets; any other
// nonzero result becomes the caller's code. For example, -2 gives 0x00210009 with flag set and
// 0x0021000C without, whatever code was passed.
UTIL_RESULT DriveCtrl::resultCheck(int result, UTIL_RESULT code, bool flag) {
  switch (result) {
    case 0: return 0;
    case -1: return flag ? 0x00210008 : 0x0021000B;
    case -2: return flag ? 0x00210009 : 0x0021000C;
    case -3: return flag ? 0x0021000A : 0x0021000D;
    default: return code;
  }
}

void DriveCtrl::nullCheck() const {
  if (!m_pSptiCtrl) {
    DC_LOG(LEVEL_I, L"pSptiCtrl is NULL");
    DC_THROW(0x00FF0002);
  }
}

// The null test comes first so that isOpend is never called through an empty pointer; both cases
// throw the same code.
void DriveCtrl::openCheck() const {
  if (!m_pSptiCtrl || !m_pSptiCtrl->isOpend()) {
    DC_LOG(LEVEL_I, L"Drive not opend");
    DC_THROW(0x00FF0001);
  }
}

UTIL_RESULT DriveCtrl::open() {
  nullCheck();
  // Without this, the first readSector after a reopen could be answered from a chunk read before
  // it.
  m_readCacheFilled = false;
  return m_pSptiCtrl->open(m_serialNumber, false) ? 0 : 0x00210001;
}

UTIL_RESULT DriveCtrl::openReadOnly() {
  nullCheck();
  return m_pSptiCtrl->open(m_serialNumber, true) ? 0 : 0x00210002;
}

UTIL_RESULT DriveCtrl::close() {
  nullCheck();
  // The cache is dropped before the close is tried, so it is gone even when the close fails.
  m_readCacheFilled = false;
  return m_pSptiCtrl->close() ? 0 : 0x00210004;
}

bool DriveCtrl::isOpend() {
  nullCheck();
  return m_pSptiCtrl->isOpend();
}

// Only the first successful call sends the INQUIRY; later calls answer from m_productID. The
// sender is still given the ID on each successful call. On failure product stays unchanged and
// nothing is remembered, so the next call asks the drive again.
UTIL_RESULT DriveCtrl::getProductID(std::string& product) {
  nullCheck();
  if (m_productID.empty()) {
    std::string id;
    const int r = m_pSptiCtrl->getProductIDFromINQUIRY(id);
    if (r != 0) return resultCheck(r, 0x00110200, false);
    m_productID = id;
  }
  product = m_productID;
  m_pSptiCtrl->setProductID(m_productID);
  return 0;
}

// Asks the drive each time: it neither uses nor fills m_productID, and it does not pass the ID to
// the sender.
UTIL_RESULT DriveCtrl::getProductID(std::string& product, std::string& revision) {
  nullCheck();
  return resultCheck(m_pSptiCtrl->getProductIDFromINQUIRY(product, revision), 0x00110200, false);
}

UTIL_RESULT DriveCtrl::getProductID_preexec() {
  std::string scratch;
  return getProductID(scratch);
}

// Differs from checkMediaExist only in its precondition: a sender must exist, but the drive is not
// required to be open.
UTIL_RESULT DriveCtrl::checkMediaExistIO(bool& present) {
  nullCheck();
  return resultCheck(m_pSptiCtrl->checkMediaExist(present), 0x00110100, true);
}

UTIL_RESULT DriveCtrl::checkMediaExist(bool& present) {
  openCheck();
  return resultCheck(m_pSptiCtrl->checkMediaExist(present), 0x00110100, true);
}

UTIL_RESULT DriveCtrl::checkBlankDisc(bool& blank) {
  openCheck();
  return resultCheck(m_pSptiCtrl->checkBlankDisc(blank), 0x00110300, true);
}

UTIL_RESULT DriveCtrl::getN(uint32_t& n) {
  openCheck();
  return resultCheck(m_pSptiCtrl->getN(n), 0x00110400, true);
}

// Copies the request out of aligned 32-sector chunks. For lsn 40 and count 60 the first chunk is
// 32 with offset 8, so 24 sectors come from it, then 32 from chunk 64 and 4 from chunk 96. The
// drive is always asked for whole chunks, even where the request ends inside one. A count of 0
// reads nothing and succeeds.
UTIL_RESULT DriveCtrl::readSector(uint32_t lsn, uint32_t count, DataArray& buffer) {
  openCheck();
  buffer = DataArray(size_t{count} * kSector);
  uint32_t chunk = lsn / kChunk * kChunk;
  uint32_t offset = lsn - chunk;
  uint32_t done = 0;
  while (done < count) {
    if (!m_readCacheFilled || m_readCacheLSN != chunk) {
      if (m_readCache.size() != kChunk * kSector) m_readCache = DataArray(kChunk * kSector);
      // Cleared before the read overwrites the cache, so that a failed read cannot leave a partly
      // filled chunk marked as valid.
      m_readCacheFilled = false;
      const int r = m_pSptiCtrl->read(chunk, kChunk, m_readCache.getArray(0, kChunk * kSector), kChunk * kSector);
      if (r != 0) return resultCheck(r, 0x00110500, true);
      m_readCacheLSN = chunk;
      m_readCacheFilled = true;
    }
    const uint32_t take = std::min(count - done, kChunk - offset);
    std::memcpy(buffer.getArray(size_t{done} * kSector, size_t{take} * kSector),
                m_readCache.getArray(size_t{offset} * kSector, size_t{take} * kSector), size_t{take} * kSector);
    done += take;
    chunk += kChunk;
    // Only the first chunk can start in its middle; the following ones are copied from their
    // beginning.
    offset = 0;
  }
  return 0;
}

// Writes whole aligned units of 32 sectors. For lsn 40 and count 60 the units are 32, 64 and 96,
// carrying 24, 32 and 4 sectors of data. The rest of a partly used unit is sent from the block,
// not read from the disc first, so neighbouring sectors do not keep their content. The first unit
// goes out before count is looked at, so count must be at least 1.
UTIL_RESULT DriveCtrl::writeSector(uint32_t lsn, uint32_t count, DataArray& data) {
  DC_LOG(LEVEL_D, L"[####]startLSN=0x%08x, sectorNum=%u)", lsn, count);
  openCheck();
  uint32_t unit = lsn / kChunk * kChunk;
  const uint32_t offset = lsn - unit;
  DataArray block(kChunk * kSector);
  uint32_t taken = std::min(count, kChunk - offset);
  std::memcpy(block.getArray(size_t{offset} * kSector, size_t{taken} * kSector),
              data.getArray(0, size_t{taken} * kSector), size_t{taken} * kSector);
  for (;;) {
    DC_LOG(LEVEL_D,
           L"[####]m_pSptiCtrl->write(ulStart=writeStartLSN=0x%08x, wWriteLen=writeSectorNum=%u, pucWriteBuf, "
           L"ulWriteLenBytes=writeSize=%u)",
           unit, kChunk, kChunk * kSector);
    const int r = m_pSptiCtrl->write(unit, kChunk, block.getArray(0, kChunk * kSector), kChunk * kSector);
    // Units written before the failing one stay written; the caller learns only the code, not how
    // far the write got.
    if (r != 0) return resultCheck(r, 0x00110600, true);
    if (taken >= count) return 0;
    block.reset();
    const uint32_t next = std::min(kChunk, count - taken);
    std::memcpy(block.getArray(0, size_t{next} * kSector), data.getArray(size_t{taken} * kSector, size_t{next} * kSector),
                size_t{next} * kSector);
    taken += next;
    unit += kChunk;
  }
}

// Reads from the start of the RUB that holds lsn, past the readSector cache, and returns in offset
// how many sectors into the buffer lsn lies. With 32-sector RUBs, lsn 40 gives a start of 32 and
// an offset of 8.
UTIL_RESULT DriveCtrl::readBuffer(uint32_t lsn, uint32_t count, DataArray& buffer, uint32_t& offset) {
  openCheck();
  const uint32_t rub = getRUBSectorNum();
  const uint32_t top = getRUBTopLSN(lsn);
  offset = lsn - top;
  // Rounds count up to whole RUBs: 33 becomes 64 with 32-sector RUBs and 128 with 128-sector ones.
  // Both RUB sizes are multiples of kChunk, so the loop ends exactly at total.
  const uint32_t total = (count + rub - 1) / rub * rub;
  buffer = DataArray(size_t{total} * kSector);
  for (uint32_t done = 0; done < total; done += kChunk) {
    const int r = m_pSptiCtrl->read(top + done, kChunk, buffer.getArray(size_t{done} * kSector, kChunk * kSector),
                                    kChunk * kSector);
    if (r != 0) {
      // The caller must not scan bytes that were never read.
      DC_LOG(LEVEL_I, L"Drive(%hs) read error LSN=0x%X", m_serialNumber.c_str(), top + done);
      return resultCheck(r, 0x00110500, true);
    }
  }
  return 0;
}

UTIL_RESULT DriveCtrl::doVerify(uint32_t lsn, uint32_t count) {
  openCheck();
  return resultCheck(m_pSptiCtrl->verify(lsn, static_cast<uint16_t>(count)), 0x00110700, true);
}

UTIL_RESULT DriveCtrl::doSynchronizeCache() {
  openCheck();
  return resultCheck(m_pSptiCtrl->synchronizeCache(), 0x00110800, true);
}

// Like the three calls after it, this needs only a sender, not an open drive, and takes its codes
// for -1 to -3 from the second set of resultCheck.
UTIL_RESULT DriveCtrl::writeBufferDoPolling(bool& finished, uint8_t& phase, uint8_t& finishNumber,
                                            uint8_t& currentNumber) {
  nullCheck();
  return resultCheck(m_pSptiCtrl->writeBufferDoPolling(finished, phase, finishNumber, currentNumber), 0x00110901,
                     false);
}

UTIL_RESULT DriveCtrl::writeBufferWriteData(const uint8_t* data, uint32_t size) {
  nullCheck();
  return resultCheck(m_pSptiCtrl->writeBufferWriteData(data, size), 0x00110902, false);
}

UTIL_RESULT DriveCtrl::writeBufferSetPolling() {
  nullCheck();
  return resultCheck(m_pSptiCtrl->writeBufferSetPolling(), 0x00110904, false);
}

UTIL_RESULT DriveCtrl::writeBufferStartPolling() {
  nullCheck();
  return resultCheck(m_pSptiCtrl->writeBufferStartPolling(), 0x00110905, false);
}

UTIL_RESULT DriveCtrl::getDiscStatus(DiscStatus& status) {
  openCheck();
  uint8_t value = 0;
  const UTIL_RESULT r = resultCheck(m_pSptiCtrl->getDiscStatus(value), 0x00110A00, true);
  // Assigned only on success, so the caller's status keeps its earlier value after an error.
  if (r == 0) status = static_cast<DiscStatus>(value);
  return r;
}

// A disc counts as uninitialized when it is empty or has fewer than two tracks. The track query is
// skipped for an empty disc, and after an error the output is left unset.
UTIL_RESULT DriveCtrl::checkUninitialized(bool& uninitialized) {
  DiscStatus status = DISC_OTHER;
  if (UTIL_RESULT r = getDiscStatus(status)) return r;
  if (status == DISC_EMPTY) {
    uninitialized = true;
    return 0;
  }
  uint16_t tracks = 0;
  if (UTIL_RESULT r = getTrackInformation(tracks)) return r;
  uninitialized = tracks < 2;
  return 0;
}

// Makes up to ten attempts of reserving (gen3 media only), writing and synchronizing, where a
// failed step skips the rest of its attempt. Exceptions from openCheck are not retried.
UTIL_RESULT DriveCtrl::LogicalOverWrite(uint32_t lsn, uint32_t count, DataArray& data) {
  DC_LOG(LEVEL_I, L"startLSN=0x%08x, sectorNum=%u", lsn, count);
  // 0xF2 is the same 242 for which getRUBSectorNum returns 128. m_mediumType starts at 0, and with
  // that value no reservation is made.
  const bool gen3 = m_mediumType == 0xF2;
  DC_LOG(LEVEL_D, L"[####]getMediumType()=0x%02x, isGEN3Media()=%d\n", m_mediumType, gen3 ? 1 : 0);
  UTIL_RESULT failed = 0, retrySync = 0;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    failed = gen3 ? reserveWrite(lsn, count) : 0;
    if (failed == 0) failed = writeSector(lsn, count, data);
    if (failed == 0) failed = doSynchronizeCache();
    if (failed == 0) return 0;
    DC_LOG(LEVEL_I, L"[####]doSynchronizeCache() for retry");
    // The outcome of this extra synchronize does not stop the retries. It is overwritten on each
    // attempt, so after the loop it speaks for the last attempt only.
    retrySync = doSynchronizeCache();
    if (retrySync != 0) DC_LOG(LEVEL_I, L"doSynchronizeCache() for retry:resultSync=0x%08x", retrySync);
    DC_LOG(LEVEL_I, L"RETRY(retry_cnt=%d)", attempt);
  }
  DC_LOG(LEVEL_I, L"RETRY OUT(result=0x%08x, retrySync=0x%08x)", failed, retrySync);
  // An error of the last extra synchronize takes precedence over the error of the attempt itself.
  return retrySync != 0 ? retrySync : failed;
}

UTIL_RESULT DriveCtrl::getTrackInformation(uint16_t& tracks) {
  openCheck();
  return resultCheck(m_pSptiCtrl->getTrackInformation(tracks), 0x00110A01, true);
}

UTIL_RESULT DriveCtrl::getPowInformation(uint32_t& a, uint32_t& b) {
  openCheck();
  return resultCheck(m_pSptiCtrl->getPowInformation(a, b), 0x00110A02, true);
}

UTIL_RESULT DriveCtrl::readTrackInformation(uint32_t track, uint32_t& a, uint32_t& b) {
  openCheck();
  return resultCheck(m_pSptiCtrl->readTrackInformation(track, a, b), 0x00110B00, true);
}

UTIL_RESULT DriveCtrl::doReserveTrack(uint32_t value) {
  openCheck();
  return resultCheck(m_pSptiCtrl->reserveTrack(value), 0x00110C00, true);
}

UTIL_RESULT DriveCtrl::discFinalize() {
  openCheck();
  return resultCheck(m_pSptiCtrl->discFinalize(), 0x00110D00, true);
}

// Expands to the open check plus getProductID, so that the sender holds the product ID before the
// command. The return inside leaves the calling method, not just the block, when the ID cannot be
// read; it therefore fits only methods that return UTIL_RESULT.
#define DC_PRODUCT_FIRST()                                     \
  do {                                                         \
    openCheck();                                               \
    std::string product_;                                      \
    if (UTIL_RESULT r_ = getProductID(product_)) return r_;   \
  } while (0)

UTIL_RESULT DriveCtrl::getLastWrittenDisc(uint8_t& slot) {
  DC_PRODUCT_FIRST();
  return resultCheck(m_pSptiCtrl->getLastWrittenDisc(slot), 0x00110E01, true);
}

// The serial number is passed through trim with a space before it becomes the ID; on failure id is
// not touched.
UTIL_RESULT DriveCtrl::getMediaUniqueID(std::string& id) {
  DC_PRODUCT_FIRST();
  std::string raw;
  const UTIL_RESULT r = resultCheck(m_pSptiCtrl->getMediumSerialNumber(raw), 0x00110E02, true);
  if (r == 0) id = trim(raw, ' ');
  return r;
}

// The 12 is not enforced by the compiler, as an array parameter is just a pointer; the caller must
// provide room for 12 counts.
UTIL_RESULT DriveCtrl::getMediumRewriteCountInformation(uint16_t counts[12]) {
  DC_PRODUCT_FIRST();
  return resultCheck(m_pSptiCtrl->getMediumRewriteCountInformation(counts), 0x00110E03, true);
}

UTIL_RESULT DriveCtrl::getWriteProtect(uint8_t& value) {
  DC_PRODUCT_FIRST();
  return resultCheck(m_pSptiCtrl->getWriteProtect(value), 0x00110E04, true);
}

UTIL_RESULT DriveCtrl::getVUVI(uint8_t* vuvi) {
  DC_PRODUCT_FIRST();
  return resultCheck(m_pSptiCtrl->getVUVI(vuvi), 0x00110E05, true);
}

// Shares its failure code with enableMediaWrite, so the code alone does not tell which direction
// failed.
UTIL_RESULT DriveCtrl::disableMediaWrite() {
  DC_PRODUCT_FIRST();
  return resultCheck(m_pSptiCtrl->setWriteProtect(1), 0x00111404, true);
}

UTIL_RESULT DriveCtrl::enableMediaWrite() {
  DC_PRODUCT_FIRST();
  return resultCheck(m_pSptiCtrl->setWriteProtect(0), 0x00111404, true);
}

UTIL_RESULT DriveCtrl::loadSlot(uint8_t slot) {
  openCheck();
  return resultCheck(m_pSptiCtrl->loadSlot(slot), 0x00110F00, true);
}

UTIL_RESULT DriveCtrl::getMechanismStatus(uint8_t& slot, uint8_t& slots, uint8_t& state) {
  openCheck();
  return resultCheck(m_pSptiCtrl->getMechanismStatus(slot, slots, state), 0x00111000, true);
}

UTIL_RESULT DriveCtrl::getOpcResourceCount(uint32_t& count) {
  openCheck();
  return resultCheck(m_pSptiCtrl->getOpcResourceCount(count), 0x00111300, true);
}

UTIL_RESULT DriveCtrl::getLogSize(uint16_t& size) {
  nullCheck();
  // The result is ignored on purpose of going on: a failed product query does not keep the log
  // size command from being sent.
  getProductID_preexec();
  return resultCheck(m_pSptiCtrl->getLogSize(size), 0x00111600, false);
}

UTIL_RESULT DriveCtrl::getLogData(uint8_t* buffer, uint32_t& length) {
  nullCheck();
  return resultCheck(m_pSptiCtrl->getLogData(buffer, length), 0x00111700, false);
}

UTIL_RESULT DriveCtrl::driveControl(const std::string& text, uint8_t p1, uint8_t p2) {
  nullCheck();
  getProductID_preexec();
  // p1 selects the failure code: 2 gives 0x00111802 and any other value 0x00111800. Results -1 to
  // -3 get their fixed codes in either case.
  return resultCheck(m_pSptiCtrl->driveControl(p1, p2, text), p1 == 2 ? 0x00111802 : 0x00111800, false);
}

// The medium type is used only for the check below and is not stored in m_mediumType.
UTIL_RESULT DriveCtrl::getCartridgeType(uint8_t& type) {
  nullCheck();
  // Set before the command, so the caller does not see its earlier value after a failure.
  type = 0xFF;
  uint8_t mediumType = 0;
  const UTIL_RESULT r = resultCheck(m_pSptiCtrl->getCartridgeType(type, mediumType), 0x00111901, false);
  // The command itself worked, but a medium type of 0 is reported as an error of its own; type may
  // already have been filled by then.
  if (r == 0 && mediumType == 0) return 0x00220003;
  return r;
}

UTIL_RESULT DriveCtrl::reserveWrite(uint32_t startLSN, uint32_t count) {
  openCheck();
  return resultCheck(m_pSptiCtrl->reserveWrite(startLSN, count), 0x00111A00, true);
}

UTIL_RESULT DriveCtrl::getLunsListLength(uint32_t& length) {
  openCheck();
  // Passes false although the drive must be open, so -1 here gives 0x0021000B, not 0x00210008.
  return resultCheck(m_pSptiCtrl->getLunsListLength(length), 0x00111B00, false);
}

// A separate sender command from the one behind disableMediaWrite. It reports only success or
// failure, so a single code covers every failure.
UTIL_RESULT DriveCtrl::enableWriteProtect() {
  nullCheck();
  return m_pSptiCtrl->enableWriteProtect() ? 0 : 0x00150402;
}

UTIL_RESULT DriveCtrl::disableWriteProtect() {
  nullCheck();
  return m_pSptiCtrl->disableWriteProtect() ? 0 : 0x00150401;
}

UTIL_RESULT DriveCtrl::loadCheck(uint8_t slot, bool& loaded) {
  uint8_t current = 0, slots = 0, state = 0;
  const UTIL_RESULT r = getMechanismStatus(current, slots, state);
  // True only if the query worked, the state is 1 and the current slot is the wanted one. A query
  // error therefore gives both false and its code, while another slot gives false with result 0.
  loaded = r == 0 && state == 1 && current == slot;
  return r;
}

// A load command that succeeds is not taken as proof: the mechanism is asked afterwards which slot
// it holds and in what state. Asking for slot 3 while the drive reports 2 gives 0x00220005. slots
// is filled by that query, so it stays unchanged when the load itself fails.
UTIL_RESULT DriveCtrl::loadSlotAndCheck(uint8_t slot, uint8_t& slots) {
  if (UTIL_RESULT r = loadSlot(slot)) return r;
  uint8_t current = 0, state = 0;
  if (UTIL_RESULT r = getMechanismStatus(current, slots, state)) return r;
  if (current != slot) {
    DC_LOG(LEVEL_I, L"Drive(%hs) Load failed. (load slotNo=%u current SlotNo=%u)", m_serialNumber.c_str(), slot,
           current);
    return 0x00220005;
  }
  // Returns the same code as the slot mismatch; only the log line tells the two apart.
  if (state != 1) {
    DC_LOG(LEVEL_I, L"Drive(%hs) Load failed. (Mechanism State=%u)", m_serialNumber.c_str(), state);
    return 0x00220005;
  }
  return 0;
}

}  // namespace WqdUtilityLib
