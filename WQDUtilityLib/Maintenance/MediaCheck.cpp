/*
 * Scans the allocated blocks of a volume's files and condenses the measurements into a verdict
 * from 0 to 2 that later periods can raise but not lower. doMediaCheck lists the files, plans
 * their pieces through pieces(), then scans them one by one while adding to the sums of the
 * current period. judge() closes a period: it compares the sums with the limits, clears them and
 * stores verdict and position in attribute 0x1505. A resumed check picks up from that record, so
 * its byte layout is shared by both methods.
 */
#include "MediaCheck.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "MaintenanceLog.h"
#include "ParityFile.h"

namespace WqdUtilityLib {

namespace {

constexpr UTIL_RESULT kReadRecord = 0x07000002;
constexpr UTIL_RESULT kShortRecord = 0x07000003;
constexpr UTIL_RESULT kWriteRecord = 0x07000004;
constexpr UTIL_RESULT kReadDevice = 0x07000005;
constexpr UTIL_RESULT kShortDevice = 0x07000006;
constexpr UTIL_RESULT kFileAlloc = 0x07000008;
constexpr UTIL_RESULT kParityName = 0x07000009;
constexpr UTIL_RESULT kParityAlloc = 0x0700000B;
constexpr UTIL_RESULT kCancelled = 0x0700FFFF;
// The one scan result besides 0 that does not stop the check.
constexpr UTIL_RESULT kNeedsRecovery = 0x00121E01;
// Extents with this ZoneId are dropped by pieces() and so are neither scanned nor counted.
constexpr uint32_t kUnallocated = 0xFFFFFFFFu;

// The top byte is widened first, because shifting an int of 0x80 or more by 24 would reach its
// sign bit.
uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
void putBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// sum / rubs * 10000 >= limit, without overflow.
bool atLeast(uint64_t sum, uint32_t rubs, uint32_t limit) {
  // Limits are in ten-thousandths per RUB: a sum of 3 over 200 RUBs meets a limit of 150, as 30000
  // >= 200 * 150. With no RUBs measured nothing is reached.
  return rubs > 0 && static_cast<unsigned __int128>(sum) * 10000 >= static_cast<unsigned __int128>(rubs) * limit;
}

}  // namespace

// ------------------------------------------------------------------ volume

UTIL_RESULT DriveMediaCheckVolume::listFiles(std::vector<std::pair<uint64_t, std::string>>& files) {
  uint32_t count = 0;
  UTIL_RESULT r = drive_.getFileNodeListNum("/", count);
  if (r != 0) return r;
  std::vector<KVXFS_FILE_NODE_INFO> nodes(count);
  if (count != 0) {
    r = drive_.getFileNodeList("/", nodes.data(), count);
    if (r != 0) return r;
    nodes.resize(std::min<size_t>(count, nodes.size()));
  }
  struct Node {
    uint64_t parent;
    std::string name;
  };
  std::map<uint64_t, Node> byId;
  for (const auto& n : nodes) {
    std::string name(n.Name, strnlen(n.Name, sizeof n.Name));
    // The record is packed: its fields are copied out, never bound to references.
    byId[uint64_t{n.UniqueId}] = {n.ParentUniqueId, name};
  }
  files.clear();
  // The first entry is the root itself; paths are built up to it.
  const uint64_t rootId = nodes.empty() ? 0 : nodes.front().UniqueId;
  for (const auto& n : nodes) {
    if (n.Attributes & 0x10) continue;  // folders have no data of their own
    std::string path;
    uint64_t id = n.UniqueId;
    // The walk ends at the root or a node outside the list, and never loops.
    for (size_t depth = 0; depth <= byId.size(); ++depth) {
      auto it = byId.find(id);
      if (id == rootId || it == byId.end() || it->second.parent == id) break;
      // Names are put in front while climbing: file "c" in folder "b" gives "/c", then "/b/c". The
      // root's own name is left out, so the mount path can be prefixed directly.
      path = "/" + it->second.name + path;
      id = it->second.parent;
    }
    files.emplace_back(uint64_t{n.UniqueId}, path);
  }
  return 0;
}

UTIL_RESULT DriveMediaCheckVolume::getParityName(const std::string& path, std::string& name) {
  return DriveParityVolume(drive_).getParityName(path, name);
}

UTIL_RESULT DriveMediaCheckVolume::getFileAlloc(bool bFile, const std::string& path,
                                                std::vector<KVXFS_SPACE_ENTRY>& extents) {
  // The call needs a count to fill in; here the vector's own size is enough.
  uint32_t count = 0;
  return DriveParityVolume(drive_).getFileAlloc(bFile, count, path, extents);
}

// ------------------------------------------------------------------ check

MediaCheck::MediaCheck(DriveCtrl& drive, bool scanParity, ProcessCallback* progress)
    : m_ownVolume(std::make_unique<DriveMediaCheckVolume>(drive)),
      m_volume(*m_ownVolume),
      m_mountPath(drive.mountPath()),
      m_scanParity(scanParity),
      m_progress(progress, ProcessCallback::MEDIA_CHECK) {}

// m_ownVolume stays empty here, so the volume remains the caller's to own.
MediaCheck::MediaCheck(MediaCheckVolume& volume, bool scanParity, ProcessCallback* progress)
    : m_volume(volume),
      m_mountPath(volume.mountPath()),
      m_scanParity(scanParity),
      m_progress(progress, ProcessCallback::MEDIA_CHECK) {}

// Turns extents into sorted pieces of at most pieceBlocks, which must not be 0 or the splitting
// loop would not end. With 1000, extents of 1500 blocks at 0 and 1000 at 1500 in one zone join to
// 2500 and come out as 1000, 1000 and 500.
std::vector<KVXFS_SPACE_ENTRY> MediaCheck::pieces(std::vector<KVXFS_SPACE_ENTRY> extents, uint32_t pieceBlocks) {
  extents.erase(std::remove_if(extents.begin(), extents.end(),
                               [](const KVXFS_SPACE_ENTRY& e) { return e.ZoneId == kUnallocated; }),
                extents.end());
  // Once sorted by zone and offset, an extent can only join the last run, so one comparison each
  // is enough.
  std::stable_sort(extents.begin(), extents.end(), [](const KVXFS_SPACE_ENTRY& a, const KVXFS_SPACE_ENTRY& b) {
    return a.ZoneId != b.ZoneId ? a.ZoneId < b.ZoneId : a.BlockOffset < b.BlockOffset;
  });
  std::vector<KVXFS_SPACE_ENTRY> runs;
  for (const auto& e : extents) {
    if (!runs.empty()) {
      auto& run = runs.back();
      const uint64_t runEnd = uint64_t{run.BlockOffset} + run.NumberOfBlocks;
      // Equality joins extents that merely touch; overlapping ones are merged so that shared
      // blocks are not scanned twice. The end is computed in 64 bits because offset plus length
      // may pass 32.
      if (run.ZoneId == e.ZoneId && e.BlockOffset <= runEnd) {
        const uint64_t end = std::max(runEnd, uint64_t{e.BlockOffset} + e.NumberOfBlocks);
        run.NumberOfBlocks = static_cast<uint32_t>(std::min<uint64_t>(end - run.BlockOffset, UINT32_MAX));
        continue;
      }
    }
    runs.push_back(e);
  }
  std::vector<KVXFS_SPACE_ENTRY> out;
  for (auto run : runs) {
    while (run.NumberOfBlocks > pieceBlocks) {
      out.push_back({run.ZoneId, run.BlockOffset, pieceBlocks});
      run.BlockOffset += pieceBlocks;
      run.NumberOfBlocks -= pieceBlocks;
    }
    // Takes the remainder, including a run of exactly pieceBlocks; empty runs vanish here.
    if (run.NumberOfBlocks != 0) out.push_back(run);
  }
  return out;
}

// Ends the current judging period and saves the state. The two averages and the peak are separate
// criteria, and reaching the limit of one is enough to raise the verdict.
UTIL_RESULT MediaCheck::judge() {
  if (m_verdict <= 1) {
    if (atLeast(m_firstSum, m_firstRUBs, m_firstLimit2) || atLeast(m_secondSum, m_secondRUBs, m_secondLimit2) ||
        m_periodPeak >= m_peakLimit2) {
      m_verdict = 2;
    } else if (m_verdict == 0 &&
               (atLeast(m_firstSum, m_firstRUBs, m_firstLimit1) || atLeast(m_secondSum, m_secondRUBs, m_secondLimit1) ||
                m_periodPeak >= m_peakLimit1)) {
      m_verdict = 1;
    }
  }
  auto ratio = [](uint64_t sum, uint32_t rubs) {
    // Same scale as the limits, so 3 over 200 RUBs gives 150, capped to the 32 bits of the record.
    // Callers must rule out zero RUBs before dividing.
    return static_cast<uint32_t>(std::min<unsigned __int128>(static_cast<unsigned __int128>(sum) * 10000 / rubs, UINT32_MAX));
  };
  if (m_firstRUBs > 0) m_highFirst = std::max(m_highFirst, ratio(m_firstSum, m_firstRUBs));
  if (m_secondRUBs > 0) m_highSecond = std::max(m_highSecond, ratio(m_secondSum, m_secondRUBs));
  m_highPeak = std::max(m_highPeak, m_periodPeak);
  // The next period starts from nothing; only the verdict and the highest values carry over.
  m_T = 0;
  m_firstSum = m_secondSum = 0;
  m_firstRUBs = m_secondRUBs = 0;
  m_periodPeak = 0;

  uint8_t format = 0;
  std::vector<uint8_t> device;
  if (m_volume.readCMAttribute(0x020A, format, device) != 0) {
    MT_LOG(2, L"KVXFSCTL_READ_ATTRIBUTE 0x020A error");
    return kReadDevice;
  }
  if (device.size() < 40) {
    MT_LOG(2, L"KVXFSCTL_READ_ATTRIBUTE 0x020A error size %llu < 40", static_cast<unsigned long long>(device.size()));
    return kShortDevice;
  }
  uint8_t record[kRecordSize] = {};
  // The record opens with the first 40 bytes of attribute 0x020A, read anew for each write. Bytes
  // from 60 onwards stay zero.
  std::copy_n(device.begin(), 40, record);
  // Multi-byte fields are big-endian, so 2024 is stored as 0x07, 0xE8. Moving a field from byte 44
  // on means changing the resume branch of doMediaCheck as well.
  record[40] = static_cast<uint8_t>(m_year >> 8);
  record[41] = static_cast<uint8_t>(m_year);
  record[42] = m_month;
  record[43] = m_day;
  record[44] = static_cast<uint8_t>(m_verdict);
  record[45] = m_zone;
  putBE32(record + 46, m_nextOffset);
  putBE32(record + 50, m_highFirst);
  putBE32(record + 54, m_highSecond);
  record[58] = static_cast<uint8_t>(m_highPeak >> 8);
  record[59] = static_cast<uint8_t>(m_highPeak);
  if (m_volume.writeCMAttribute(0x1505, 0, kRecordSize, record) != 0) {
    MT_LOG(2, L"KVXFSCTL_WRITE_ATTRIBUTE 0x1505 error");
    return kWriteRecord;
  }
  return 0;
}

UTIL_RESULT MediaCheck::doMediaCheck(bool resume, WQDUtility::MediaCheckResult& verdict,
                                     WQDUtility::MediaCheckCallback* callback) {
  if (!resume) {
    // A cleared record has zone 0, which a later resume takes as no saved position. An
    // interruption before the first judge() therefore leads to a full scan.
    const uint8_t zeros[kRecordSize] = {};
    if (m_volume.writeCMAttribute(0x1505, 0, kRecordSize, zeros) != 0) {
      MT_LOG(2, L"KVXFSCTL_WRITE_ATTRIBUTE 0x1505 error");
      return kWriteRecord;
    }
  } else {
    uint8_t format = 0;
    std::vector<uint8_t> rec;
    if (m_volume.readCMAttribute(0x1505, format, rec) != 0) {
      MT_LOG(2, L"KVXFSCTL_READ_ATTRIBUTE 0x1505 error");
      return kReadRecord;
    }
    if (rec.size() < kRecordSize) {
      MT_LOG(2, L"KVXFSCTL_READ_ATTRIBUTE 0x1505 error size %llu < 68", static_cast<unsigned long long>(rec.size()));
      return kShortRecord;
    }
    // Zones are stored one higher than their ZoneId, which frees 0 to mean that nothing was saved.
    m_zone = rec[45];
    if (m_zone != 0) {
      // Limits the stored byte to the highest verdict there is.
      m_verdict = std::min<uint32_t>(rec[44], 2);
      m_nextOffset = be32(&rec[46]);
      m_highFirst = be32(&rec[50]);
      m_highSecond = be32(&rec[54]);
      m_highPeak = static_cast<uint16_t>((rec[58] << 8) | rec[59]);
    }
  }

  std::vector<std::pair<uint64_t, std::string>> files;
  UTIL_RESULT r = m_volume.listFiles(files);
  if (r != 0) {
    MT_LOG(2, L"makeFileList error 0x%08X", r);
    return r;
  }
  for (auto& [id, path] : files) m_files.emplace(id, path);

  m_T = 0;
  m_firstSum = m_secondSum = 0;
  m_firstRUBs = m_secondRUBs = 0;
  m_periodPeak = 0;
  const uint32_t rubSectors = m_volume.rubSectors();
  // One piece covers up to 1000 RUBs, which bounds what a single scanRange call is asked to do.
  const uint32_t pieceBlocks = rubSectors * 1000;
  // Copies are needed because m_zone and m_nextOffset move along with the scan, while skipping
  // must compare with the position the check started from.
  const uint8_t resumeZone = resume ? m_zone : 0;
  const uint32_t resumeOffset = resume ? m_nextOffset : 0;

  // Every file's pieces are gathered before the scan, so that the share of
  // the data scanned is known as it goes; the volume is protected from
  // change meanwhile, so they stay what they were. Reading the allocations
  // is quick beside the scan: the caller can stop the check between the
  // files of the scan.
  struct FilePieces {
    uint64_t uniqueId;
    std::vector<KVXFS_SPACE_ENTRY> pieces;
  };
  std::vector<FilePieces> plan;
  uint64_t totalBlocks = 0;
  for (const auto& [uniqueId, relative] : m_files) {
    const std::string path = m_mountPath + relative;
    std::string parityPath;
    if (m_scanParity) {
      std::string stream;
      r = m_volume.getParityName(path, stream);
      if (r != 0) {
        MT_LOG(2, L"getParityName error 0x%08X", r);
        return kParityName;
      }
      // The parity stream is addressed as the file's path, "#" and the stream name.
      parityPath = path + "#" + stream;
    }
    std::vector<KVXFS_SPACE_ENTRY> extents, parity;
    if (m_volume.getFileAlloc(true, path, extents) != 0) return kFileAlloc;
    if (!parityPath.empty()) {
      if (m_volume.getFileAlloc(false, parityPath, parity) != 0) return kParityAlloc;
      extents.insert(extents.end(), parity.begin(), parity.end());
    }
    // File and parity extents go through pieces() together, so they are scanned in medium order
    // within the file.
    plan.push_back({uniqueId, pieces(std::move(extents), pieceBlocks)});
    for (const auto& p : plan.back().pieces) totalBlocks += p.NumberOfBlocks;
  }
  uint64_t doneBlocks = 0;
  m_progress.setProgress(0);
  const auto advance = [&](uint32_t blocks) {
    doneBlocks += blocks;
    // Progress stops at 99 until the last judge() has succeeded; 100 is set only at the very end.
    // A volume without blocks would otherwise divide by zero.
    if (totalBlocks != 0)
      m_progress.setProgress(static_cast<uint8_t>(std::min<uint64_t>(99, doneBlocks * 100 / totalBlocks)));
  };

  for (const auto& [uniqueId, filePieces] : plan) {
    if (callback != nullptr && callback->isCanceled()) {
      MT_LOG(2, L"Media check canceled");
      // The period in progress is not judged or saved here, so a resume goes back to the position
      // of the last judge().
      return kCancelled;
    }
    for (auto piece : filePieces) {
      // Kept before any trimming: totalBlocks counted the whole piece, so advance() must be given
      // the whole piece too.
      const uint32_t pieceSize = piece.NumberOfBlocks;
      const uint8_t z = static_cast<uint8_t>(piece.ZoneId + 1);
      // A change of zone closes the period, so that one period does not mix zones. This has to
      // come before m_zone is updated, because judge() stores the position reached in the old
      // zone.
      if (m_zone != 0 && m_zone != z && m_T > 0) {
        r = judge();
        if (r != 0) return r;
      }
      if (resume) {
        if (z < resumeZone) {
          advance(pieceSize);
          continue;
        }
        if (z == resumeZone && piece.BlockOffset < resumeOffset) {
          const uint64_t end = uint64_t{piece.BlockOffset} + piece.NumberOfBlocks;
          // A piece that straddles the resume offset loses its front: 50 blocks at 100 with an
          // offset of 120 end at 150, leaving 30 blocks from 120.
          if (end <= resumeOffset) {
            advance(pieceSize);
            continue;
          }
          piece.NumberOfBlocks = static_cast<uint32_t>(end - resumeOffset);
          piece.BlockOffset = resumeOffset;
        }
      }
      MediaCheckVolume::ScanResult scan{};
      r = m_volume.scanRange(piece, scan);
      // The file is registered for recovery and the check goes on, still counting whatever values
      // the scan marked valid.
      if (r == kNeedsRecovery) {
        (void)m_volume.registerRecoveryRequiredFile(uniqueId);
      } else if (r != 0) {
        return r;
      }
      // Moved only after the scan, so that a stored position lies behind blocks that were really
      // read.
      m_zone = z;
      m_nextOffset = piece.BlockOffset + piece.NumberOfBlocks;
      const std::time_t now = std::time(nullptr);
      struct tm local {};
      localtime_r(&now, &local);
      m_year = static_cast<uint16_t>(local.tm_year + 1900);
      m_month = static_cast<uint8_t>(local.tm_mon + 1);
      m_day = static_cast<uint8_t>(local.tm_mday);

      // A partial RUB counts as a whole one: with 100 sectors per RUB, 250 blocks make 3.
      const uint32_t rubs = (piece.NumberOfBlocks + rubSectors - 1) / rubSectors;
      m_T += rubs;
      // Each measurement has its own RUB count, so a scan without a valid value does not dilute
      // the average.
      if (scan.firstValid) {
        m_firstRUBs += rubs;
        m_firstSum += scan.first;
      }
      if (scan.secondValid) {
        m_secondRUBs += rubs;
        m_secondSum += scan.second;
      }
      // The peak is the highest single value of the period, not a sum.
      if (scan.peakValid && scan.peak > m_periodPeak) m_periodPeak = scan.peak;
      if (m_T >= judgeRUB) {
        r = judge();
        if (r != 0) return r;
      }
      advance(pieceSize);
    }
  }
  // The last period counts too: a volume smaller than one judging period
  // would otherwise report its read errors as a clean verdict.
  if (m_T > 0) {
    r = judge();
    if (r != 0) return r;
  }
  // Set only on success; after an error code the caller's value is unchanged.
  verdict = static_cast<WQDUtility::MediaCheckResult>(m_verdict);
  m_progress.setProgress(100);
  return 0;
}

}  // namespace WqdUtilityLib
