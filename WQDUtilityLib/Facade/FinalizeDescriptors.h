// The descriptors of one disc that finalize rewrites, read in whole RUBs.
#pragma once

#include <cstdint>
#include <memory>

#include "UDFReader.h"
#include "UdfDescriptors.h"
#include "Util.h"

namespace WqdUtilityLib {

// Holds the descriptors of a disc between the steps of a finalize. readDescriptors works on a
// DescriptorData through a DriveCtrl, layoutSequences derives the RUB ranges of the main and
// reserve sequences from their two extents, and setLVIDFinalize changes a descriptor of the kind
// kept in lvid.
class DriveCtrl;

struct DescriptorData {
  DescriptorData() = default;
  ~DescriptorData();
  // Deleting the copies also suppresses the implicit moves, so a DescriptorData stays where it was
  // made and is passed by reference.
  DescriptorData(const DescriptorData&) = delete;
  DescriptorData& operator=(const DescriptorData&) = delete;

  bool sharedVDSRUB = false;
  uint32_t ulMVDSRUBTop = 0;
  uint32_t ulMVDSRUBSize = 0;
  std::unique_ptr<DataArray> mvdsRUB;
  uint32_t ulRVDSRUBTop = 0;
  uint32_t ulRVDSRUBSize = 0;
  std::unique_ptr<DataArray> rvdsRUB;
  std::unique_ptr<PVDDescriptor> mvdsPVD;
  std::unique_ptr<LVDDescriptor> mvdsLVD;
  std::unique_ptr<PVDDescriptor> rvdsPVD;
  std::unique_ptr<LVDDescriptor> rvdsLVD;
  uint32_t ulLVISRUBTop = 0;
  uint32_t ulLVISRUBSize = 0;
  std::unique_ptr<DataArray> lvisRUB;
  std::unique_ptr<LVIDDescriptor> lvid;
};

// RUB ranges of the two sequences (exposed for the layout rules' tests).
struct SequenceLayout {
  bool shared = false;
  uint32_t mainTop = 0, mainSize = 0, mainOffset = 0, mainCount = 0;
  uint32_t reserveTop = 0, reserveSize = 0, reserveOffset = 0, reserveCount = 0;
};
SequenceLayout layoutSequences(uint32_t rub, const KWD_EXTENT_ADR& main, const KWD_EXTENT_ADR& reserve);

void readDescriptors(DriveCtrl& drive, DescriptorData& data, uint8_t slot);
void setLVIDFinalize(LVIDDescriptor& lvid, uint32_t integrityType, uint8_t operationalStatus);

}  // namespace WqdUtilityLib
