// Finds the anchor of a disc and collects the descriptors of a volume
// descriptor sequence.
#pragma once

#include <cstdint>
#include <memory>

#include "FormatData.h"
#include "UdfDescriptors.h"
#include "UtilResult.h"

namespace WqdUtilityLib {

class DriveCtrl;

// Keeps no disc data of its own: results go into the caller's holders, and the drive is held by
// reference, so it must outlive the reader.
class UDFReader {
 public:
  UDFReader(DriveCtrl& drive, bool bothSequences, uint8_t slot);
  virtual ~UDFReader() = default;

  bool readAVDP1(std::unique_ptr<KWD_EXTENT_ADR>& main, std::unique_ptr<KWD_EXTENT_ADR>& reserve, uint16_t& serial);
  UTIL_RESULT readAVDPN(std::unique_ptr<KWD_EXTENT_ADR>& main, std::unique_ptr<KWD_EXTENT_ADR>& reserve,
                        uint16_t& serial);
  bool chekAVDP(AVDPDescriptor& avdp);
  bool checkVDS(DataArray& buffer, uint32_t first, uint32_t count, std::unique_ptr<PVDDescriptor>& pvd,
                std::unique_ptr<LVDDescriptor>& lvd, std::unique_ptr<PDDescriptor>* pd = nullptr);

 private:
  DriveCtrl& drive_;
  // Whether an anchor read also returns the other sequence's extent.
  bool both_;
  // Counted from zero; checkVDS expects volume sequence number slot_ + 1.
  uint8_t slot_;
};

}  // namespace WqdUtilityLib
