// Vendor maintenance commands of the controller: hours meter, alarm code and
// the reallocation control mode page.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "DriveControlLog.h"
#include "DriveCtrl.h"

namespace WqdUtilityLib {

namespace {
// Asks the drive for its usage counters and its alarm code and decodes the big-endian replies into
// the caller's structures, and also passes a reallocation mode page setting down to the sender.
// Both queries clear the output first, send one command, log the sense bytes on failure and let
// resultCheck choose the returned code. They need only a sender, while the mode page call needs an
// open drive. The byte helpers here do the decoding at fixed reply offsets.
uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
}  // namespace

// The meter is cleared before the command, so a failed or short reply leaves it zeroed rather than
// holding old counters.
UTIL_RESULT DriveCtrl::getHoursMeter(WQDUtility::HoursMeter& meter, WQDUtility::HMKind kind) {
  nullCheck();
  meter = WQDUtility::HoursMeter{};
  // 56 bytes are the 4-byte header plus 13 counters of 4 bytes; 120 bytes also hold the later
  // groups. A K61 request can therefore never get past kind 0 below.
  const uint16_t asked = kind == WQDUtility::K61 ? 56 : 120;
  uint8_t data[120] = {};
  SF_SENSE_DATA sense{};
  const int r = m_pSptiCtrl->ExecMainteHoursMeterInfo(data, asked, &sense);
  if (r != 0) {
    DC_LOG(LEVEL_I, L"Drive(%hs) ExecMainteHoursMeterInfo error %02X/%02X/%02X", m_serialNumber.c_str(),
           sense.SenseKey, sense.ASC, sense.ASCQ);
    return resultCheck(r, 0x00111200, false);
  }
  // The reply's own length field tells how much of it the drive filled.
  const uint32_t total = std::min<uint32_t>(be16(data) + 2u, asked);
  // Below 56 bytes the 13 base counters would be incomplete, so nothing is decoded.
  if (total < 56) {
    DC_LOG(LEVEL_I, L"Drive(%hs) ExecMainteHoursMeterInfo return data length=%u less than %u",
           m_serialNumber.c_str(), total, 56u);
    return 0x00111201;
  }
  meter.dataStructureLength = be16(data);
  meter.dataStructureFormatType = data[3];
  // The order of this table is the order of the counters in the reply: entry i is read from offset
  // 4 + 4 * i, so injectCount, entry 12, comes from offset 52. Moving an entry changes which
  // counter it receives.
  uint32_t* const base[] = {&meter.operationTime,       &meter.spindleTime,         &meter.laser,
                            &meter.selectCount,         &meter.seekCount,           &meter.carryCount,
                            &meter.resetableOperationTime, &meter.resetableSpindleTime, &meter.resetableLaser,
                            &meter.resetableSelectCount, &meter.resetableSeekCount, &meter.resetableCarryCount,
                            &meter.injectCount};
  for (size_t i = 0; i < std::size(base); ++i) *base[i] = be32(data + 4 + 4 * i);
  // Each threshold is the end of one more group: 56 + 4 * 4 = 72, 72 + 8 * 4 = 104, then one value
  // to 108 and three to 120. A length field of 102 gives a total of 104 and so kind 2. The groups
  // are cumulative, hence the >= tests that follow.
  meter.kind = total >= 120 ? 4 : total >= 108 ? 3 : total >= 104 ? 2 : total >= 72 ? 1 : 0;
  if (meter.kind >= 1) {
    uint32_t* const more[] = {&meter.laser1, &meter.seekCount1, &meter.resetableLaser1, &meter.resetableSeekCount1};
    for (size_t i = 0; i < std::size(more); ++i) *more[i] = be32(data + 56 + 4 * i);
  }
  if (meter.kind >= 2) {
    uint32_t* const more[] = {&meter.laser2, &meter.seekCount2, &meter.resetableLaser2, &meter.resetableSeekCount2,
                              &meter.laser3, &meter.seekCount3, &meter.resetableLaser3, &meter.resetableSeekCount3};
    for (size_t i = 0; i < std::size(more); ++i) *more[i] = be32(data + 72 + 4 * i);
  }
  if (meter.kind >= 3) meter.airFilterParameter = be32(data + 104);
  if (meter.kind >= 4) {
    meter.discGuideCounter = be32(data + 108);
    meter.carryMotorHCounter = be32(data + 112);
    meter.carryMotorVCounter = be32(data + 116);
  }
  return 0;
}

UTIL_RESULT DriveCtrl::getAlarmCode(WQDUtility::AlarmCode& code) {
  nullCheck();
  code = WQDUtility::AlarmCode{};
  uint8_t data[336] = {};
  SF_SENSE_DATA sense{};
  const int r = m_pSptiCtrl->ExecMainteReadErrorInfo(data, sizeof(data), &sense);
  if (r != 0) {
    DC_LOG(LEVEL_I, L"Drive(%hs) ExecMainteReadErrorInfo error %02X/%02X/%02X", m_serialNumber.c_str(),
           sense.SenseKey, sense.ASC, sense.ASCQ);
    return resultCheck(r, 0x00111100, false);
  }
  code.mainCode = data[0];
  // The sub code has 12 bits: bytes 0x12 and 0x34 give 0x234, the upper four bits of the first
  // being dropped.
  code.subCode = static_cast<uint16_t>(((data[1] & 0x0F) << 8) | data[2]);
  code.ErrorLevel = data[3];
  return 0;
}

UTIL_RESULT DriveCtrl::setReallocationControlModePage(bool flag1, bool flag2, uint32_t a, uint32_t b, uint32_t c,
                                                      uint32_t d) {
  openCheck();
  return resultCheck(m_pSptiCtrl->setReallocationControlModePage(flag1, flag2, a, b, c, d), 0x00111520, true);
}

}  // namespace WqdUtilityLib
