// The SCSI command sender of one drive: one SG_IO per command, the
// unit-attention retry, and the command builders and getters of the drive.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wqd_records.h"

namespace WqdUtilityLib {

// Sense summary of one command.
struct SF_SENSE_DATA {
  // Holds the low four bits of sense byte 2; the value 6 makes ExecCommand try again.
  uint8_t SenseKey;
  // ASC and its qualifier ASCQ come from sense bytes 12 and 13 and narrow down the sense key.
  uint8_t ASC;
  uint8_t ASCQ;
};
// ExecCommandSub fills the struct by position, so the field order matters as well as the size;
// this check would not notice two swapped fields.
static_assert(sizeof(SF_SENSE_DATA) == 3);

// ExecCommandSub tests only for SCSI_DATA_OUT and treats other values as a read from the device,
// which is why commands without data pass SCSI_DATA_IN.
enum : unsigned long { SCSI_DATA_IN = 1, SCSI_DATA_OUT = 2 };

// Getter results beyond the command's own.
enum : int { SCSI_RESULT_NOT_ISSUED = -1, SCSI_RESULT_SHORT = -2, SCSI_RESULT_OTHER_ATTRIBUTE = -3 };

// Cartridge-memory attributes used by the tools.
enum : uint16_t {
  // These identifiers go into the CDB of ExecReadAttribute or the parameter list of
  // ExecWriteAttribute, high byte first. A read also compares the identifier in the answer with
  // the one requested.
  ATTR_MEDIUM_SERIAL_NUMBER = 0x0401,
  ATTR_LAST_WRITTEN_DISC = 0x0D00,
  ATTR_WRITE_PROTECT = 0x0D03,
  ATTR_REWRITE_COUNT = 0x0D12,
  ATTR_VUVI = 0x1500,
};

// Abstract base: a subclass supplies the transport by implementing sendSCSICommand, open, close
// and isOpend, while command building, retries and sense handling are shared here. The stored
// product ID selects between two opcode sets, so it has to match the connected drive.
class SptiCtrl {
 public:
  // Counts the retries after the first attempt, so one command may be issued eleven times.
  static constexpr int kMaxUnitAttentionRetries = 10;
  static constexpr unsigned kFirmwareBlockSize = 32768;

  virtual ~SptiCtrl() = default;
  // A false return is reported as SCSI_RESULT_NOT_ISSUED. On true, the implementation must have
  // filled header.status and, for a command that ended with sense data, the buffer at header.sbp,
  // because ExecCommandSub reads both.
  virtual bool sendSCSICommand(sg_io_hdr& header) = 0;
  virtual bool open(const std::string& driveName, bool readOnly) = 0;
  virtual bool close() = 0;
  virtual bool isOpend() const = 0;

  // One attempt; 0 GOOD, -1 not issued, else the SCSI status.
  int ExecCommandSub(const uint8_t* cdb, uint8_t cdbLength, void* data, const uint32_t& dataLength,
                     SF_SENSE_DATA* sense, uint8_t* information, unsigned long direction);
  // The same with the unit-attention retry; every builder goes through it.
  int ExecCommand(const uint8_t* cdb, uint8_t cdbLength, void* data, const uint32_t& dataLength,
                  SF_SENSE_DATA* sense, uint8_t* information, unsigned long direction);
  // Static, so the mode of a product ID can be asked without a drive object.
  static int getCommandMode(const std::string& productID);
  static uint32_t timeoutFor(uint8_t opcode);

  const std::string& productID() const { return m_productID; }
  // Set this before using ExecReadAttribute, ExecWriteAttribute, ExecGetLogSize or
  // ExecDriveControl: they derive their opcode from the product ID at the time of the call.
  void setProductID(const std::string& id) { m_productID = id; }
  const std::string& driveName() const { return m_driveName; }

  // Builders.
  int ExecTestUnitReady(SF_SENSE_DATA* sense);
  // The length is a single byte, so one inquiry returns at most 255 bytes.
  int ExecInquiry(uint8_t* buffer, uint8_t length, bool evpd, uint8_t page, SF_SENSE_DATA* sense);
  // `count` is in blocks and `length` in bytes. The builder does not relate the two, so the caller
  // must keep them in step; the same holds for ExecWrite10.
  int ExecRead10(uint32_t lba, uint16_t count, uint8_t* buffer, uint32_t length, SF_SENSE_DATA* sense);
  int ExecWrite10(uint32_t lba, uint16_t count, const uint8_t* buffer, uint32_t length, SF_SENSE_DATA* sense);
  int ExecReadFormatCapaciteies(uint8_t* buffer, uint16_t length, SF_SENSE_DATA* sense);
  int ExecReadCapacity(uint8_t* buffer, uint16_t length, SF_SENSE_DATA* sense);
  int ExecReadDiscInformation(uint8_t* buffer, uint16_t length, uint8_t type, SF_SENSE_DATA* sense);
  int ExecReadTrackInformation(uint8_t* buffer, uint16_t length, uint32_t track, SF_SENSE_DATA* sense);
  int ExecReserveTrack(uint32_t value, SF_SENSE_DATA* sense);
  int ExecSynchronizeCache(SF_SENSE_DATA* sense);
  int ExecVerify(uint32_t lba, uint16_t count, SF_SENSE_DATA* sense);
  int ExecMechanismStatus(uint8_t* buffer, uint16_t length, SF_SENSE_DATA* sense);
  int ExecLoadUnloadMedium(bool load, uint8_t slot, SF_SENSE_DATA* sense);
  int ExecCloseTrackSession(uint8_t function, uint16_t number, SF_SENSE_DATA* sense);
  int ExecModeSense6(uint8_t* buffer, uint8_t length, SF_SENSE_DATA* sense);
  int ExecModeSelect10(const uint8_t* buffer, uint16_t length, SF_SENSE_DATA* sense);
  int ExecReportLuns(uint8_t* buffer, uint32_t length, SF_SENSE_DATA* sense);
  // `length` is what the CDB announces and `dataLength` is what is transferred. `information` may
  // be null; otherwise it receives four bytes of the sense data.
  int ExecWriteBuffer(uint8_t mode, uint8_t bufferId, uint32_t offset, uint32_t length, const uint8_t* data,
                      uint32_t dataLength, SF_SENSE_DATA* sense, uint8_t* information);
  // value receives valueLength bytes of the attribute.
  int ExecReadAttribute(uint16_t id, uint8_t* value, uint32_t valueLength, SF_SENSE_DATA* sense);
  // `valueLength` is also written into the attribute header as 16 bits, so it must not exceed
  // 65535.
  int ExecWriteAttribute(uint16_t id, const uint8_t* value, uint32_t valueLength, SF_SENSE_DATA* sense);
  // The transfer length is fixed, so `buffer` must have room for 8 bytes.
  int ExecReportProtectKey(uint8_t* buffer, SF_SENSE_DATA* sense);
  int ExecSendProtectKey(bool clear, const uint8_t key[4], SF_SENSE_DATA* sense);
  // `buffer` must have room for 16 bytes, the fixed transfer length.
  int ExecGetOpcResourceData(uint8_t* buffer, SF_SENSE_DATA* sense);
  int ExecReserveWrite(uint32_t startLSN, uint32_t count, SF_SENSE_DATA* sense);
  int ExecMainteReadErrorInfo(uint8_t* buffer, uint32_t length, SF_SENSE_DATA* sense);
  int ExecMainteHoursMeterInfo(uint8_t* buffer, uint16_t length, SF_SENSE_DATA* sense);
  int ExecGetLogSize(uint8_t* buffer, uint32_t length, SF_SENSE_DATA* sense);
  int ExecGetLogData(uint8_t* buffer, uint32_t length, SF_SENSE_DATA* sense);
  // Exactly eight bytes of `text` are copied, with no regard to a terminator, so a shorter text
  // must be padded by the caller.
  int ExecDriveControl(uint8_t p1, uint8_t p2, const char text[8], SF_SENSE_DATA* sense);

  // Getters: one command each; a failure is logged once and returned.
  int checkMediaExist(bool& present);
  int checkBlankDisc(bool& blank);
  int getN(uint32_t& n);
  int read(uint32_t lba, uint16_t count, uint8_t* buffer, uint32_t length);
  int write(uint32_t lba, uint16_t count, const uint8_t* data, uint32_t length);
  int getProductIDFromINQUIRY(std::string& product);
  int getProductIDFromINQUIRY(std::string& product, std::string& revision);
  int getSerialNoFromINQUIRY(std::string& serial);
  int getDeviceInformation(wqd_get_devinfo& info);
  int getDiscStatus(uint8_t& status);
  int getTrackInformation(uint16_t& tracks);
  int getPowInformation(uint32_t& a, uint32_t& b);
  int getOpcResourceCount(uint32_t& count);
  int readTrackInformation(uint32_t track, uint32_t& a, uint32_t& b);
  int reserveTrack(uint32_t value);
  int reserveWrite(uint32_t startLSN, uint32_t count);
  int synchronizeCache();
  int verify(uint32_t lba, uint16_t count);
  int getMechanismStatus(uint8_t& slot, uint8_t& slots, uint8_t& state);
  int getMediumSerialNumber(std::string& serial);
  int getLastWrittenDisc(uint8_t& slot);
  // An array parameter is only a pointer in C++, so the compiler does not check that the caller
  // really passes twelve elements; the same goes for the sized byte arrays in the declarations
  // below.
  int getMediumRewriteCountInformation(uint16_t counts[12]);
  int getWriteProtect(uint8_t& value);
  int getVUVI(uint8_t vuvi[128]);
  int setWriteProtect(uint8_t value);
  int getReportProtectKey(uint8_t key[4]);
  int enableWriteProtectKey(const uint8_t hostKey[4]);
  int disableWriteProtectKey(const uint8_t hostKey[4]);
  int loadSlot(uint8_t slot);
  int discFinalize();
  int writeBufferSetPolling();
  int writeBufferWriteData(const uint8_t* data, uint32_t size);
  int writeBufferStartPolling();
  int writeBufferDoPolling(bool& finished, uint8_t& phase, uint8_t& finishNumber, uint8_t& currentNumber);
  int getLogSize(uint16_t& size);
  int getLogData(uint8_t* buffer, uint32_t& length);
  int setReallocationControlModePage(bool flag1, bool flag2, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  int getCartridgeType(uint8_t& cartridgeType, uint8_t& mediumType);
  int getLunsListLength(uint32_t& length);
  int driveControl(uint8_t p1, uint8_t p2, const std::string& text);

 protected:
  std::string m_productID;
  // Printed in the log lines of the command code. This class has no public setter for it, so
  // filling it is left to the subclass.
  std::string m_driveName;

 private:
  // Worked out afresh on each call, so a changed product ID takes effect with the next command.
  int commandMode() const { return getCommandMode(m_productID); }
  int logFailure(int result, const wchar_t* builder, const SF_SENSE_DATA& sense);
};

}  // namespace WqdUtilityLib
