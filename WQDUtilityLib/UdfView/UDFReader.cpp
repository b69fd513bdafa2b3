/*
 * Locates the volume descriptor sequences of a disc and picks the current descriptors out of them.
 * readAVDP1 and readAVDPN each read one anchor sector, pass it through chekAVDP and hand back
 * extents and the tag serial number; one takes sector 256, the other the sector the drive reports.
 * checkVDS works on a buffer the caller has filled. The views it hands out point into that buffer,
 * so the buffer must outlive them and keep its storage.
 */
#include "UDFReader.h"

#include "DriveCtrl.h"
#include "UdfView.h"

namespace WqdUtilityLib {

UDFReader::UDFReader(DriveCtrl& drive, bool bothSequences, uint8_t slot)
    : drive_(drive), both_(bothSequences), slot_(slot) {}

bool UDFReader::chekAVDP(AVDPDescriptor& avdp) {
  if (!avdp.checkTagId()) {
    UV_LOG(LEVEL_D, L"chekAVDP tagID=%u error", static_cast<unsigned>(avdp.getTagId()));
    return false;
  }
  if (!avdp.checkDescriptorTag()) {
    UV_LOG(LEVEL_D, L"chekAVDP checkDescriptorTag error");
    return false;
  }
  return true;
}

bool UDFReader::readAVDP1(std::unique_ptr<KWD_EXTENT_ADR>& main, std::unique_ptr<KWD_EXTENT_ADR>& reserve,
                          uint16_t& serial) {
  DataArray buffer(2048);
  if (drive_.readSector(256, 1, buffer) != 0) {
    UV_LOG(LEVEL_I, L"read AVDP(LSN=256) error");
    return false;
  }
  // The view after the read: reading replaces the buffer's storage.
  AVDPDescriptor avdp(buffer);
  if (!chekAVDP(avdp)) {
    UV_LOG(LEVEL_D, L"AVDP(LSN=256) chaeck error");
    return false;
  }
  main = std::make_unique<KWD_EXTENT_ADR>(avdp.getMVDS());
  // Without both_, reserve is left as the caller passed it, not cleared.
  if (both_) reserve = std::make_unique<KWD_EXTENT_ADR>(avdp.getRVDS());
  serial = avdp.getTagSerialNo();
  UV_LOG(LEVEL_I, L"MVDS(%u, %u)", main->Location, main->Length);
  if (reserve) UV_LOG(LEVEL_I, L"RVDS(%u, %u)", reserve->Location, reserve->Length);
  return true;
}

// Mirror of readAVDP1: here reserve is set on every success and main depends on both_. Drive
// errors come back unchanged, a sector that fails chekAVDP gives 0x00230001, and the outputs are
// written only on success.
UTIL_RESULT UDFReader::readAVDPN(std::unique_ptr<KWD_EXTENT_ADR>& main, std::unique_ptr<KWD_EXTENT_ADR>& reserve,
                                 uint16_t& serial) {
  uint32_t n = 0;
  UTIL_RESULT r = drive_.getN(n);
  if (r != 0) {
    UV_LOG(LEVEL_I, L"getN error");
    return r;
  }
  UV_LOG(LEVEL_D, L"[####]ulN=%u\n", n);
  DataArray buffer(2048);
  r = drive_.readSector(n, 1, buffer);
  if (r != 0) {
    UV_LOG(LEVEL_I, L"read AVDP(LSN=%u) error", n);
    return r;
  }
  AVDPDescriptor avdp(buffer);
  if (!chekAVDP(avdp)) {
    UV_LOG(LEVEL_I, L"AVDP all error");
    return 0x00230001;
  }
  if (both_) main = std::make_unique<KWD_EXTENT_ADR>(avdp.getMVDS());
  reserve = std::make_unique<KWD_EXTENT_ADR>(avdp.getRVDS());
  serial = avdp.getTagSerialNo();
  if (main) UV_LOG(LEVEL_I, L"MVDS(%u, %u)", main->Location, main->Length);
  UV_LOG(LEVEL_I, L"RVDS(%u, %u)", reserve->Location, reserve->Length);
  return 0;
}

namespace {

// Keeps `view` when it is at least as new as the one held.
template <typename View>
void keepNewest(std::unique_ptr<View>& holder, std::unique_ptr<View> view) {
  // The >= lets the later of two equal serial numbers win: with serials 3, 5, 5 the third view is
  // kept.
  if (!holder || view->getTagSerialNo() >= holder->getTagSerialNo()) holder = std::move(view);
}

}  // namespace

// The holders are not cleared on entry, so a view already in one competes by serial number with
// those found here. They can also be filled when the result is false.
bool UDFReader::checkVDS(DataArray& buffer, uint32_t first, uint32_t count, std::unique_ptr<PVDDescriptor>& pvd,
                         std::unique_ptr<LVDDescriptor>& lvd, std::unique_ptr<PDDescriptor>* pd) {
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t at = (uint64_t{first} + k) * 2048;
    if (at + 2048 > buffer.size()) break;  // the sequence ends with the buffer
    const auto offset = static_cast<uint32_t>(at);
    UnknownDescriptor any(buffer, offset, 2048);
    // A sector with a bad tag is skipped rather than fatal, because a valid descriptor may still
    // follow.
    if (!any.checkDescriptorTag()) continue;
    const uint16_t id = any.getTagId();
    if (id == 8) break;
    if (id == 1) keepNewest(pvd, std::make_unique<PVDDescriptor>(buffer, offset));
    else if (id == 6) keepNewest(lvd, std::make_unique<LVDDescriptor>(buffer, offset));
    else if (id == 5 && pd != nullptr) keepNewest(*pd, std::make_unique<PDDescriptor>(buffer, offset));
  }
  bool complete = true;
  if (!pvd) {
    UV_LOG(LEVEL_D, L"VDS has no PVD");
    complete = false;
  }
  if (!lvd) {
    UV_LOG(LEVEL_D, L"VDS has no LVD");
    complete = false;
  }
  if (pd != nullptr && !*pd) {
    UV_LOG(LEVEL_D, L"VDS has no PD");
    complete = false;
  }
  if (!complete) return false;
  // Slot 0 expects volume sequence number 1 and two partition maps; slot 3 expects 4 and 5.
  if (pvd->getVSN() != slot_ + 1u) {
    UV_LOG(LEVEL_D, L"PVD's Volume Sequence Number=%hu != slotNo(%u) + 1", pvd->getVSN(), unsigned{slot_});
    return false;
  }
  if (lvd->getNumPM() != slot_ + 2u) {
    UV_LOG(LEVEL_D, L"LVD's Number of Partition Maps=%hu != slotNo(%u) + 2",
           static_cast<unsigned short>(lvd->getNumPM()), unsigned{slot_});
    return false;
  }
  return true;
}

}  // namespace WqdUtilityLib
