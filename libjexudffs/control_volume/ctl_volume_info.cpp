// Control commands that report the volume and the drive: file-system
// version, device identity, volume set identifier, volume identity, write
// policy, statfs figures, cache-file state, salvage status, performance and
// the cartridge memory's attribute list.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <jexkern/kern_utf8.h>
#include <jexkern/kern_vfs.h>

#include "cm_internal.h"
#include "ctl_handlers.h"
#include "internal.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/unicode.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume_ops.h"
#include "log.h"
#include "wqd_client.h"
#include "wqd_ioctl.h"

// Bound by name in the mount process, like the other driver calls.
#pragma weak set_cartridge_svg_flg

using namespace kvxudfsr;

namespace {

constexpr uint8_t kFsVersionMajor = 0x0B;
constexpr uint32_t kStatfsTransferSize = 0x10000;
// Longest text in bytes, without the terminator. Arrays that hold such text are declared one byte
// larger.
constexpr uint32_t kUtf8Max = 512;
// Covers the list's four-byte length header too, so at most 4092 bytes of attribute ids fit. The
// value is also sent as a 16-bit allocation length and has to stay below 0x10000.
constexpr uint32_t kAttributeListBytes = 4096;
constexpr uint8_t kAttributeListService = 0x01;
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;
// Write policy figures.
constexpr uint32_t kBlocksPerUnit = 32;
constexpr uint32_t kDefaultOptimalUnits = 1;
// 528 units of 32 blocks are 0x4200 blocks, the same as kDefaultReserveBlocks, so the default acts
// as a floor under the drive's own figure. Change the two together.
constexpr uint32_t kMinReserveUnits = 528;
constexpr uint32_t kDefaultReserveBlocks = 0x4200;
constexpr uint32_t kClusterClearBits = 0x3000;
constexpr uint32_t kMinWriteCluster = 0x4000;

// 1 when the medium carries volume type 1.
bool volume_type_1(const kvxudfsr_mount* mp) { return (mp->volume_type_code >> 4) != 0; }

// Bytes 1-8 of the volume set identifier read as a hexadecimal number.
uint32_t volume_time_value(const kvxudfsr_mount* mp) {
  const char* id = mp->vds.pvd.volset_id;
  char text[8];
  // Byte 0 is the compression id of the OSTA string. With 16 each character takes two bytes, high
  // byte first, so the digits are the low bytes at 2, 4, ... 16; otherwise they are bytes 1 to 8.
  const bool wide = static_cast<uint8_t>(id[0]) == 16;
  for (int i = 0; i < 8; ++i) text[i] = wide ? id[2 + 2 * i] : id[1 + i];
  return kvxudfsr_timevalue_ascii2int(text, 8);
}

// Clears bits 12 and 13 and leaves the lower bits alone, so this is not plain rounding: 0x7200
// becomes 0x4200, while 0x3000 becomes 0 and is raised to the 0x4000 minimum.
uint32_t write_cluster_of(uint32_t blocks) { return std::max(blocks & ~kClusterClearBits, kMinWriteCluster); }

}  // namespace

extern "C" {

KVXUDFSR_CTL_HANDLER(get_volume_fs_version, uint32_t) {
  kvxudfsr_mount* mp = kvxudfsrmp;
  if (mp == nullptr || rec == nullptr) return EINVAL;
  // Only the first two bytes of the caller's word are written; the other two keep what they held.
  auto* record = reinterpret_cast<uint8_t*>(rec);
  // Host order: the u16 reads 0x0B00 plus the set byte.
  record[0] = mp->fs_version[1];
  record[1] = mp->fs_version[0] ? mp->fs_version[0] : kFsVersionMajor;
  return 0;
}

KVXUDFSR_CTL_HANDLER(set_volume_fs_version, uint32_t) {
  kvxudfsr_mount* mp = kvxudfsrmp;
  if (mp == nullptr || rec == nullptr) return EINVAL;
  const auto* record = reinterpret_cast<const uint8_t*>(rec);
  // Only the low byte is taken from the caller. The high byte in record[1] is ignored, so the
  // major version cannot be changed through this command.
  mp->fs_version[1] = record[0];
  const int err = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_OPEN);
  if (err != 0) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

KVXUDFSR_CTL_HANDLER(get_device_information, KVXFS_DEVICE_INFORMATION) {
  kvxudfsr_mount* mp = kvxudfsrmp;
  KVXFS_DEVICE_INFORMATION* info = rec;
  if (mp == nullptr || info == nullptr) return EINVAL;
  wqd_get_devinfo dev{};
  const int err = drive_command(mp->devvp, WQDIOGETDEVINFO, &dev, ctx);
  if (err != 0) {
    // The record stays as it was; the caller learns that nothing came.
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  // The driver's record is read by fixed byte offsets, while each length comes from the
  // destination field. Resizing a field of KVXFS_DEVICE_INFORMATION therefore changes how much of
  // the driver's record is copied.
  const auto* raw = reinterpret_cast<const uint8_t*>(&dev);
  std::memcpy(info->VendorId, raw + 0, sizeof info->VendorId);
  std::memcpy(info->ProductId, raw + 9, sizeof info->ProductId);
  std::memcpy(info->ProductRevision, raw + 26, sizeof info->ProductRevision);
  std::memcpy(info->SerialNumber, raw + 31, sizeof info->SerialNumber);
  std::memcpy(info->DriveIdentifier, raw + 48, sizeof info->DriveIdentifier);
  std::memcpy(info->reserved, raw + 64, sizeof info->reserved);
  return 0;
}

KVXUDFSR_CTL_HANDLER(get_volume_set_identifier, KVXFS_VOLUME_SET_IDENTIFIER) {
  kvxudfsr_mount* mp = kvxudfsrmp;
  if (mp == nullptr || rec == nullptr) return EINVAL;
  // Raw copy of bytes 1 to 127: the compression id is skipped, nothing is decoded, and the last
  // byte copied is the field's own length byte. The string variant below does the decoding.
  std::memcpy(rec->Identifier, mp->vds.pvd.volset_id + 1, 127);
  return 0;
}

KVXUDFSR_CTL_HANDLER(get_volume_set_identifier_string, KVXFS_VOLUME_SET_IDENTIFIER_STRING) {
  kvxudfsr_mount* mp = kvxudfsrmp;
  if (mp == nullptr || rec == nullptr) return EINVAL;
  const auto* id = reinterpret_cast<const uint8_t*>(mp->vds.pvd.volset_id);
  char utf8[kUtf8Max + 1] = {};
  uint32_t len = kUtf8Max;
  // The last byte of the 128-byte field holds its used length. It comes from the disc, so it is
  // capped at 127 to keep the decoder off the length byte and whatever follows the field.
  int err = kvxudfsr_unicode_udf2utf8(id, std::min<uint32_t>(id[127], 127), utf8, &len);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  char normal[kUtf8Max + 1] = {};
  size_t m = 0;
  err = utf8_normalizestr(reinterpret_cast<const uint8_t*>(utf8), len, reinterpret_cast<uint8_t*>(normal), &m,
                          kUtf8Max, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "utf8_normalizestr to NFC failed err:%d\n", err);
    return err;
  }
  // Keeps the terminator index used below inside the array, whatever length the normalizer
  // reports.
  m = std::min<size_t>(m, kUtf8Max);
  const uint32_t n = rec->BufferLength;
  // A zero length asks for the size needed, terminator included. It is answered before the process
  // check, so a caller in another process can still learn the size.
  if (n == 0) {
    rec->BufferLength = static_cast<uint32_t>(m + 1);
    return 0;
  }
  if (n < m) {
    KVX_LOG(kErr, kModFs, "BufferLength is too small\n");
    return EINVAL;
  }
  // The buffer is an address in the caller's memory: only a thread of this
  // process may name one.
  if (pid != static_cast<int>(getpid()) || rec->VolumeSetIdentifierStrBuffer == 0) {
    KVX_COND_FAILED("in-process caller with a buffer");
    return EINVAL;
  }
  // One byte is kept for the terminator. For a text of 10 bytes, a buffer of 11 gets all of it,
  // one of 10 gets 9 bytes and the terminator, and one of 9 was refused above.
  const size_t text = std::min<size_t>(m, n - 1);
  normal[text] = '\0';
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(rec->VolumeSetIdentifierStrBuffer)), normal, text + 1);
  return 0;
}

KVXUDFSR_CTL_HANDLER(get_volume_identity_information, KVXFS_VOLUME_IDENTITY_INFORMATION) {
  kvxudfsr_mount* mp = kvxudfsrmp;
  KVXFS_VOLUME_IDENTITY_INFORMATION* info = rec;
  if (mp == nullptr || info == nullptr) return EINVAL;
  // Copied as stored, without decoding. The time digits end before offset 17 in both the one-byte
  // and the two-byte form of the identifier.
  std::memcpy(info->MediumSerial, mp->vds.pvd.volset_id + 17, sizeof info->MediumSerial);
  info->DescriptorSerialNumber = mp->avdp.tag.serial_num;
  std::vector<uint8_t> raw(KVXUDFSR_CM_RECORD_SIZE, 0);
  const int err = kvxudfsr_read_attribute(mp, raw.data(), KVXUDFSR_CM_RECORD_SIZE, 1, 1, ctx, 0);
  // Taken from the volume descriptor held in the mount, so it is available even when the cartridge
  // memory could not be read.
  const uint32_t time_value = volume_time_value(mp);
  if (err == 0) {
    info->VolumeTime = time_value;
    info->MetadataLocation = reinterpret_cast<const wqd_attribute_data*>(raw.data())->vuvi.vuvi_word;
    return 0;
  }
  KVX_LOG(kWarn, kModFs, "read attribute is failed Status:%d\n", err);
  // Without the cartridge memory the location is rebuilt from the last written slot and the
  // metadata partition's file entry. If the time is zero as well, neither field is written.
  if (time_value != 0) {
    info->VolumeTime = time_value;
    info->MetadataLocation = kvxudfsr_make_vuvi(mp->last_written_slot, mp->partition[KVXUDFSR_PART_METADATA].efe_loc);
  } else {
    KVX_LOG(kWarn, kModFs, "read attribute is failed and PVD VOLUME INITIALIZATION TIME err \n");
  }
  // The read error is returned even when the fallback filled the record, so a caller that gets an
  // error may still hold usable values.
  return err;
}

KVXUDFSR_CTL_HANDLER(get_write_policy_information, KVXFS_WRITE_POLICY_INFORMATION) {
  kvxudfsr_mount* mp = kvxudfsrmp;
  KVXFS_WRITE_POLICY_INFORMATION* p = rec;
  if (mp == nullptr || p == nullptr) return EINVAL;
  wqd_read_write_block_size_mode_page sizes{};
  const int size_err = drive_command(mp->devvp, WQDIOGETREADWRITEBLOCKSIZEMODEPAGE, &sizes, ctx);
  if (size_err != 0) KVX_LOG(kErr, kModFs, "WQDIOGETREADWRITEBLOCKSIZEMODEPAGE failed. status=%d\n", size_err);
  const uint32_t reserve_units = sizes.value[0], optimal_units = sizes.value[1];
  // A drive that answers with zero optimal units is treated like one that failed: both get the
  // defaults, and the failure is logged but not returned. With good figures, 600 reserve units
  // become 19200 blocks, while 500 fall back to 0x4200.
  if (size_err == 0 && optimal_units != 0) {
    p->OptimalReadWriteBlocks = optimal_units * kBlocksPerUnit;
    p->ReserveWriteBlocks = reserve_units < kMinReserveUnits ? kDefaultReserveBlocks : reserve_units * kBlocksPerUnit;
  } else {
    KVX_LOG(kNoti, kModFs,
            "Get Read Write Block Size failed. Set default param. ReadWriteBlockSize(0x%x) "
            "ReserveWriteBlockSize(0x%x)\n",
            kDefaultOptimalUnits, kMinReserveUnits);
    p->OptimalReadWriteBlocks = kDefaultOptimalUnits * kBlocksPerUnit;
    p->ReserveWriteBlocks = kDefaultReserveBlocks;
  }
  p->ModeFlags = 0;
  const bool type1 = volume_type_1(mp);
  // Type 0 uses fixed cluster figures. For type 1 the cluster is derived from ReserveWriteBlocks,
  // which therefore has to be settled before this point.
  if (!type1) {
    KVX_LOG(kInfo, kModFs, "VOLTYPE_0\n");
    p->ModeFlags |= 0x2;
    p->WriteClusterBlocks = 0x10200;
    p->ParityInClusterBlocks = 0x200;
    p->DiscFullMarginBlocks =
        (mp->medium_type == kMediumType241 || mp->medium_type == kMediumType242) ? 0x180000 : 0x80000;
  } else {
    KVX_LOG(kInfo, kModFs, "VOLTYPE_1\n");
    p->DiscFullMarginBlocks = 0x80000;
    p->ParityInClusterBlocks = 0;
    p->WriteClusterBlocks = write_cluster_of(p->ReserveWriteBlocks);
  }
  p->DiscFullMarginBlocksForLastDisc =
      mp->medium_type == kMediumType242 ? 0x400000 : mp->medium_type == kMediumType241 ? 0x300000 : 0x80000;
  // Small discs keep a share of themselves instead (see the resource check).
  uint32_t track_sectors = 0;
  // If the track size cannot be read or is zero, the fixed margins chosen above stay in force and
  // the command goes on.
  if (kvxudfsr_get_track_sectors(mp, ctx, &track_sectors) == 0 && track_sectors != 0) {
    p->DiscFullMarginBlocks = kvxudfsr_disc_full_margin(mp->medium_type, track_sectors, p->DiscFullMarginBlocks);
    p->DiscFullMarginBlocksForLastDisc =
        kvxudfsr_disc_full_margin(mp->medium_type, track_sectors, p->DiscFullMarginBlocksForLastDisc);
  }
  // This query also changes the mount: the transfer size follows the figure just reported. It is
  // set before the second drive command, so it holds even when that one fails.
  mp->optimal_transfer_size = p->OptimalReadWriteBlocks * mp->logical_block_size;
  if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_AUTO_VERIFY) {
    KVX_LOG(kInfo, kModFs, "verify mode on\n");
    p->ModeFlags |= 0x1;
  } else {
    KVX_LOG(kInfo, kModFs, "verify mode off\n");
  }
  wqd_read_write_error_recovery_parameters_mode_page recovery{};
  const int err = drive_command(mp->devvp, WQDIOGETREADWRITEERRORRECOVERYPARAMETERSMODEPAGE, &recovery, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "WQDIOGETREADWRITEERRORRECOVERYPARAMETERSMODEPAGE failed. status=%d\n", err);
    KVX_LOG(kNoti, kModFs,
            "Get Read Write Error_Recovery_Parameters failed. Set default param. "
            "ReadWriteErrorReportingThresholdLength(0x%x) \n",
            0);
    // Unlike the block size query, a failure here is returned to the caller, although the other
    // fields are already filled in.
    p->ErrorReportingWindowBlocks = 0;
    return err;
  }
  const uint32_t w = recovery.recovery_value;
  p->ErrorReportingWindowBlocks = w;
  // The reserve must stay below the error reporting window, so it drops to half of it. With w =
  // 0x4000 and a reserve of 0x4200, the reserve becomes 0x2000; a type 1 cluster is then
  // recomputed and ends at the 0x4000 minimum. Type 0 keeps its fixed cluster.
  if (w != 0 && p->ReserveWriteBlocks >= w) {
    p->ReserveWriteBlocks = w / 2;
    if (type1) p->WriteClusterBlocks = write_cluster_of(w / 2 - p->ParityInClusterBlocks);
  }
  return 0;
}

KVXUDFSR_CTL_HANDLER(get_statfs_sizeinfo, KVXFS_STATFS_SIZEINFO) {
  kvxudfsr_mount* mp = kvxudfsrmp;
  KVXFS_STATFS_SIZEINFO* info = rec;
  if (mp == nullptr || info == nullptr) return EINVAL;
  uint32_t total = 0, free_blocks = 0;
  const int err = kvxudfsr_get_volume_size_info(mp, ctx, &total, &free_blocks, nullptr, nullptr, 0);
  if (err != 0) return err;
  info->BlockSize = mp->logical_block_size;
  // A constant 64 KiB, independent of the optimal_transfer_size that the write policy query stores
  // in the mount.
  info->TransferSize = kStatfsTransferSize;
  info->TotalBlocks = total;
  info->FreeBlocks = info->AvailableBlocks = free_blocks;
  return 0;
}

KVXUDFSR_CTL_HANDLER(get_cachefile_state, uint32_t) {
  kvxudfsr_mount* mp = kvxudfsrmp;
  auto* state = reinterpret_cast<int32_t*>(rec);
  if (state == nullptr) {
    KVX_LOG(kErr, kModFs, "cachefile_state NULL status EINVAL \n");
    return EINVAL;
  }
  // A missing mount is an answer here, not an error: the state reads -1 and the command succeeds.
  // That is why the output pointer is checked first.
  if (mp == nullptr) {
    KVX_LOG(kErr, kModFs, "kvxudfsrmp NULL %d \n", -1);
    *state = -1;
    return 0;
  }
  *state = mp->cache_file_state;
  return 0;
}

KVXUDFSR_CTL_HANDLER(get_cartridge_svg_status, uint32_t) {
  kvxudfsr_mount* mp = kvxudfsrmp;
  uint32_t* status = rec;
  if (mp == nullptr || status == nullptr) return EINVAL;
  *status = mp->cartridge_svg_status ? 1 : 0;
  return 0;
}

KVXUDFSR_CTL_HANDLER(set_cartridge_svg_status, uint32_t) {
  kvxudfsr_mount* mp = kvxudfsrmp;
  const uint32_t* status = rec;
  if (mp == nullptr || status == nullptr) return EINVAL;
  // The flag reaches the cartridge memory: root callers only.
  if (!kvxudfsr_caller_may_modify(pid)) return EPERM;
  // The mount's copy is set in every case. For a disc that is rewritable or not finalized, nothing
  // more happens here.
  mp->cartridge_svg_status = *status != 0 ? 1 : 0;
  const uint32_t reasons = __atomic_load_n(&mp->mount_info.WriteProtectReasonFlags, __ATOMIC_ACQUIRE);
  // The value with all bits set would also pass the finalized test, so it is excluded first.
  const bool finalized = reasons != 0xFFFFFFFFu && (reasons & KVXFS_WRITE_PROTECT_FINALIZED_MEDIA);
  if (!finalized || mp->rewritable_media) return 0;
  // A finalized disc takes no more descriptors: the flag goes to the
  // cartridge memory, under the driver's salvage-write allowance.
  std::vector<uint8_t> raw(KVXUDFSR_CM_RECORD_SIZE, 0);
  // The record is read, changed in one byte and written back whole, so its other fields keep their
  // values. If the read fails, nothing may be written.
  int err = kvxudfsr_read_attribute(mp, raw.data(), KVXUDFSR_CM_RECORD_SIZE, 1, 1, ctx, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Read Attribute is failed err:%d\n", err);
    return EIO;
  }
  auto* cm = reinterpret_cast<wqd_attribute_data*>(raw.data());
  cm->vuvi.bytes124[0] = mp->cartridge_svg_status;
  mp->cm_update_flags |= KVXUDFSR_CM_BIT_VUVI;
  // The symbol is weak and null when the process does not provide it, hence the test. The
  // allowance spans just the write and is withdrawn before the result is looked at, so a failed
  // write cannot leave it on.
  if (set_cartridge_svg_flg) set_cartridge_svg_flg(true);
  err = kvxudfsr_write_attribute(mp, raw.data(), KVXUDFSR_CM_RECORD_SIZE, 1, ctx, 0);
  if (set_cartridge_svg_flg) set_cartridge_svg_flg(false);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Failed to WRITE ATTRIBUTE err =  %d. \n", err);
    return EIO;
  }
  return 0;
}

KVXUDFSR_CTL_HANDLER(get_performance, uint32_t) {
  kvxudfsr_mount* mp = kvxudfsrmp;
  uint32_t* defect_position = rec;
  if (mp == nullptr || defect_position == nullptr) return EINVAL;
  // One variable carries both directions: the caller's block number goes in as a sector number,
  // and the drive's answer replaces it.
  uint32_t value = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, *defect_position, nullptr);
  const int err = drive_command(mp->devvp, WQDIOGETPERFORMANCE, &value, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  // The answer is turned back into a number relative to the first physical sector. With start
  // 1000, a value of 1500 gives 500; a value of 900 would wrap around, so it is reported as no
  // position.
  const uint32_t start = mp->first_physical_lsn;
  *defect_position = (value == kNoPosition || value < start) ? kNoPosition : value - start;
  return 0;
}

KVXUDFSR_CTL_HANDLER(enum_attribute, KVXFS_ENUM_ATTRIBUTE) {
  kvxudfsr_mount* mp = kvxudfsrmp;
  if (mp == nullptr || rec == nullptr) return EINVAL;
  std::vector<uint8_t> list;
  // An allocation failure becomes an error code here, because no exception should leave a handler
  // with C linkage.
  try {
    list.assign(kAttributeListBytes, 0);
  } catch (...) {
    KVX_LOG(kErr, kModFs, "failed allocate memory.\n");
    return ENOMEM;
  }
  wqd_attribute_request rq{};
  rq.attribute_id = 0;
  rq.allocation_length = static_cast<uint16_t>(kAttributeListBytes);
  rq.service_action = kAttributeListService;
  rq.buffer = list.data();
  int err = drive_command(mp->devvp, WQDIOREADATTRIBUTE, &rq, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "failed scsi cmd[READ ATTRIBUTE LIST] status=%d\n", err);
    return err;
  }
  const uint32_t d = get_be32(list.data());
  // The length counts the bytes after its own four-byte header. Bounding it keeps the copy below
  // inside the list buffer.
  if (d > kAttributeListBytes - 4) {
    KVX_LOG(kErr, kModFs, "Attribute List size is invalid %d %dStatus %08X\n", d, kAttributeListBytes - 4, EINVAL);
    return EINVAL;
  }
  // Each id takes two bytes. The full count is reported even when the caller's buffer is shorter,
  // and a zero BufferLength asks for the count alone.
  rec->NumberOfAttributes = d / 2;
  if (rec->BufferLength == 0) return 0;
  // Rounded down to whole ids: with 10 bytes available and a buffer of 7, 6 bytes or three ids are
  // copied.
  const uint32_t bytes = std::min(rec->BufferLength, d) & ~1u;
  return kvxudfsr_shm_transfer(rec->shm_name, sizeof rec->shm_name, list.data() + 4, bytes, 1, pid);
}

}  // extern "C"
