// Defect management of rewritable discs (DDS, DI, DFL, the PSN to LSN map,
// the defect bitmap and the NWA search) and the maintenance commands of the
// same family.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "drv_bytes.h"
#include "drv_log.h"
#include "jexconfig_setting.h"
#include "storage_scsi.h"

using namespace jex::driver;

namespace {

// One bit stands for a cluster of 32 sectors, so 0x200000 clusters cover 0x4000000 sectors, the
// limit below. The two constants must be changed together.
constexpr std::uint32_t kBitmapClusters = 0x200000;
constexpr std::uint32_t kBitmapLsnLimit = 0x4000000;
// 4096 bytes of disc information and the 4-byte reply header.
constexpr std::uint32_t kDiCacheSize = 4100;
constexpr std::uint32_t kDflUnitSize = 0x8000;


// The offsets count from the start of the record, including its first four bytes. Offsets 36 to 48
// are those convertPSNtoLSN reads as host values.
void convert_dds(std::uint8_t* rec) {
  for (int off : {8, 20, 28, 36, 40, 44, 48, 52, 60}) swap32_at(rec + off);
}

// The offsets are relative to one frame. 24 and 28 hold the first and last address that
// updateMediaInformation takes for a layer.
void convert_di_frame(std::uint8_t* f) {
  for (int off : {18, 20, 22}) swap16_at(f + off);
  for (int off : {24, 28, 32, 36, 40}) swap32_at(f + off);
  for (int off : {48, 56, 64}) swap64_at(f + off);
}

// Keeps users of the bitmap counted for the warning about overlapping use.
class BitmapUser {
 public:
  // The count only produces a warning; m_dfl_lock is what keeps the users apart. Objects of this
  // class are therefore created before that lock is taken, so that a caller still waiting for it
  // is already counted.
  BitmapUser(std::atomic<std::uint32_t>& users, const char* what) : users_(users) {
    const std::uint32_t before = users_.fetch_add(1);
    if (before != 0) DRV_WARN("%s Count = %d\n", what, before + 1);
  }
  ~BitmapUser() { users_.fetch_sub(1); }

 private:
  std::atomic<std::uint32_t>& users_;
};

}  // namespace

// rec is input and output: rec[0] must hold the medium type, and bytes 0 to 3 are kept while the
// rest, up to kDdsRecordSize, is replaced. Success sets the DDS state to 0.
int storage_scsi::get_dds(std::uint8_t* rec) {
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(rec));
    return EINVAL;
  }
  const bool e6 = rec[0] == 0xE6;
  std::uint8_t reply[kDdsRecordSize] = {};
  // The cache holds the reply in the drive's byte order, so convert_dds runs on hits as well as on
  // fresh replies. readDI does the opposite and caches converted frames.
  if (!cache_get(CACHE_READ_STRUCT_DDS, reply, sizeof reply)) {
    std::uint8_t cdb[12] = {0xAD, 0x01};
    cdb[7] = 0x08;
    put_be16(cdb + 8, kDdsRecordSize);
    CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_FROM_DEV, reply, sizeof reply);
    if (r.err != 0 || r.rc != 0 || r.masked != 0) {
      DRV_ERR("READ_DISC_STRUCTURE failed. err(%d), masked_status(%d)\n", r.rc, r.masked);
      // Only a check condition comes with sense data worth decoding; otherwise the transport error
      // is returned as it is.
      if (!r.check_condition()) return r.err;
      std::uint32_t io = 0;
      const int err = get_err_from_sensekey_with_ioreturn(r.sense, &io);
      // An unformatted disc gets a state of its own, which lets updateMediaInformation tell it
      // from a read failure.
      if (io == IORETURN_UNFORMATTED_MEDIA) {
        DRV_WARN("READ_DISC_STRUCTURE. Result(%d) kIOReturnUnformattedMedia\n", err);
        set_dds_state(kDdsStateNotRead);
      }
      return err;
    }
    cache_put(CACHE_READ_STRUCT_DDS, reply, e6 ? 100 : 68);
  }
  const std::size_t take = e6 ? 100 : 68;
  // Clears what the shorter record form does not fill, so no bytes from the caller's buffer are
  // left behind the copied part.
  std::memset(rec + 4, 0, kDdsRecordSize - 4);
  std::memcpy(rec + 4, reply + 4, take - 4);
  convert_dds(rec);
  set_dds_state(0);
  return 0;
}

// Delivers the frames without the reply header and in host byte order. At most 4096 bytes can be
// asked for. The full reply is read and cached whatever len is, so a later call for more bytes can
// be served from the cache.
int storage_scsi::readDI(std::uint8_t* frames, std::uint32_t len) {
  if (frames == nullptr || len > kDiCacheSize - 4) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(frames));
    return EINVAL;
  }
  std::vector<std::uint8_t> cache(kDiCacheSize);
  if (cache_get(CACHE_READ_STRUCT_DI, cache.data(), cache.size())) {
    std::memcpy(frames, cache.data(), len);
    return 0;
  }
  std::vector<std::uint8_t> reply(kDiCacheSize);
  std::uint8_t cdb[12] = {0xAD, 0x01};
  cdb[7] = 0x00;
  put_be16(cdb + 8, kDiCacheSize);
  CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_FROM_DEV, reply.data(), reply.size());
  if (r.err != 0 || r.rc != 0 || r.masked != 0) {
    DRV_ERR("READ_DISC_STRUCTURE failed. err=%d masked_status=%d\n", r.rc, r.masked);
    return r.err;
  }
  std::fill(cache.begin(), cache.end(), 0);
  // Dropping the 4-byte header moves the first frame to offset 0, and the last four bytes of the
  // cache stay zero. Only whole frames are converted, and this must happen before the copy to the
  // caller and before cache_put.
  std::memcpy(cache.data(), reply.data() + 4, kDiCacheSize - 4);
  for (std::uint32_t off = 0; off + kDiFrameSize <= kDiCacheSize - 4; off += kDiFrameSize)
    convert_di_frame(cache.data() + off);
  std::memcpy(frames, cache.data(), len);
  cache_put(CACHE_READ_STRUCT_DI, cache.data(), cache.size());
  return 0;
}

// Reads one unit of the defect list. rec must hold len + 4 bytes, with the medium type in rec[0];
// its first four bytes are not overwritten. units receives the unit count from the reply, and
// entries the number of 8-byte entries converted to host order.
int storage_scsi::get_dfl(std::uint8_t* rec, std::uint32_t len, std::uint32_t address, std::uint32_t* units,
                          std::uint32_t* entries, bool) {
  if (rec == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<void*>(rec));
    return EINVAL;
  }
  std::vector<std::uint8_t> reply;
  try {
    // The sum is made in size_t, so a len near the 32-bit limit does not wrap to a tiny buffer.
    reply.resize(std::size_t{len} + 4);
  } catch (...) {
    DRV_ERR("DFL data buffer alloc failed. err=%d\n", ENOMEM);
    return ENOMEM;
  }
  std::uint8_t cdb[12] = {0xAD, 0x01};
  put_be32(cdb + 2, address);
  cdb[7] = 0x12;
  // The command has a 16-bit length field, so len must not exceed 65531. makeDefectBitmap asks for
  // 0x8000, which gives 0x8004.
  put_be16(cdb + 8, static_cast<std::uint16_t>(len + 4));
  CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_FROM_DEV, reply.data(), static_cast<std::uint32_t>(reply.size()));
  if (r.err != 0 || r.rc != 0 || r.masked != 0) {
    DRV_ERR("READ_DISC_STRUCTURE failed. err=%d masked_status=%d\n", r.rc, r.masked);
    return r.err;
  }
  std::memcpy(rec + 4, reply.data() + 4, len);
  const std::uint8_t type = rec[0];
  const bool e6 = type == 0xE6;
  const bool wo_like = kvxfs_medium_type_is_write_once(type) || type == 0xC2 || type == 0xD2;
  std::uint32_t header = 0;
  // Only unit 0 starts with a list header, of 128 bytes for type 0xE6 and 64 otherwise; later
  // units hold entries from the start. The offsets below include the four bytes in front of the
  // data, and the ones past a short len are skipped.
  if (address == 0) {
    std::vector<int> words;
    if (wo_like)
      words = {8, 16, 20, 24};
    else if (e6)
      words = {8, 16, 20, 24, 28, 32, 36, 68, 72, 76, 80, 84, 88};
    else
      words = {8, 16, 20, 24, 28, 32, 36};
    for (int off : words)
      if (static_cast<std::uint32_t>(off) + 4 <= len + 4) swap32_at(rec + off);
    header = e6 ? 128 : 64;
  }
  std::uint32_t count = 0;
  // For write-once types and the two handled like them no entries are counted or converted, so
  // entries is 0.
  if (!wo_like) {
    // The reply's length does not count its own two bytes but does count the two after them, hence
    // the - 2. A first unit with ten entries reports 2 + 64 + 80 = 146, and (146 - 2 - 64) / 8 =
    // 10. The second bound keeps to what was asked for, (32768 - 64) / 8 = 4088 entries, and a
    // reply shorter than its header gives 0.
    const std::int64_t data_len = get_be16(reply.data());
    const std::int64_t a = (data_len - 2 - static_cast<std::int64_t>(header)) / 8;
    const std::int64_t b = (static_cast<std::int64_t>(len) - static_cast<std::int64_t>(header)) / 8;
    const std::int64_t n = std::max<std::int64_t>(0, std::min(a, b));
    count = static_cast<std::uint32_t>(n);
    for (std::uint32_t i = 0; i < count; ++i) swap64_at(rec + 4 + header + 8 * i);
  }
  if (units != nullptr) *units = reply[3];
  if (entries != nullptr) *entries = count;
  return 0;
}

// Converts a physical sector number to a logical one, or returns 0xFFFFFFFF when it has none. The
// optional outputs describe the layer borders and are set even if the number turns out invalid,
// but not on the two early failures, so callers should initialise them.
std::uint32_t storage_scsi::convertPSNtoLSN(std::uint32_t psn, std::uint32_t* layer1_start,
                                            std::uint32_t* layer1_last, std::uint32_t* layer2_start) {
  std::uint8_t rec[kDdsRecordSize] = {};
  rec[0] = medium_type();
  const bool fresh = get_dds(rec) == 0;
  std::uint8_t dds[sizeof m_dds];
  std::uint32_t faa[3], laa[3];
  {
    std::lock_guard<std::recursive_mutex> g(m_state_lock);
    if (fresh) std::memcpy(m_dds, rec, sizeof m_dds);
    // A failed refresh alone does not stop the conversion: while the state is still 0, the DDS
    // stored earlier is used.
    if (m_dds_state != 0) {
      DRV_ERR("Can't Get DDS[%08X]\n", m_dds_state);
      return 0xFFFFFFFF;
    }
    // Working on copies taken under the lock keeps the DDS and the layer addresses consistent with
    // each other without holding the lock during the arithmetic.
    std::memcpy(dds, m_dds, sizeof dds);
    std::memcpy(faa, m_FAA, sizeof faa);
    std::memcpy(laa, m_LAA, sizeof laa);
  }
  // Signed 64-bit values let the differences below go negative and be rejected, where unsigned
  // ones would wrap into plausible sector numbers.
  const std::int64_t L0 = load32(dds + 36), MAX = load32(dds + 40);
  const std::int64_t I = load32(dds + 44), O = load32(dds + 48);
  const std::int64_t F0 = faa[0], L0A = laa[0], F1 = faa[1], L1A = laa[1], F2 = faa[2];
  if (psn < L0) {
    DRV_ERR("PSN < LocationOfLsn0\n");
    return 0xFFFFFFFF;
  }
  const std::int64_t D0 = (L0A - F0 + 2 - 4 * (I + O)) * 8;
  std::int64_t S1 = (F1 + 4 * O) * 8;
  std::int64_t S2 = (F2 + 4 * I) * 8;
  const std::uint8_t t = medium_type();
  const bool one_layer = t == 0x00 || (t >= 0x50 && t <= 0x53) || t == 0xE2;
  const bool two_layers = (t >= 0x55 && t <= 0x57) || t == 0xE4;
  // A layer the medium type does not have starts at 0xFFFFFFFF, so real sector numbers stay below
  // it. makeDefectBitmap receives these values too.
  if (one_layer) S1 = S2 = 0xFFFFFFFF;
  if (two_layers) S2 = 0xFFFFFFFF;
  const std::int64_t last1 = (L1A - 4 * I) * 8 + 15;
  if (layer1_start) *layer1_start = static_cast<std::uint32_t>(S1);
  if (layer1_last) *layer1_last = static_cast<std::uint32_t>(last1);
  if (layer2_start) *layer2_start = static_cast<std::uint32_t>(S2);
  const std::int64_t p = psn;
  std::int64_t lsn;
  if (p < S1) {
    const std::int64_t last0 = (L0A - 4 * O) * 8 + 15;
    DRV_DEBG("PSN=0x%08X, LastPSN_L0=0x%08X\n", psn, static_cast<std::uint32_t>(last0));
    // Numbers between the end of layer 0's user area and the start of layer 1 belong to no logical
    // sector.
    if (p > last0) {
      DRV_ERR("PSN invalid PSN=0x%08X, LastPSN_L0=0x%08X\n", psn, static_cast<std::uint32_t>(last0));
      return 0xFFFFFFFF;
    }
    lsn = p - L0;
  } else if (p < S2) {
    // Layer 1 continues the logical numbers where layer 0 ends: p = S1 gives D0.
    lsn = p - S1 + D0;
  } else {
    // Adds the user sectors of layer 1, worked out in the same way as D0, to those of layer 0, and
    // then the distance from S2.
    lsn = p + (L1A - F1) * 8 + 16 - 32 * (I + O) + D0 - S2;
  }
  if (lsn < 0 || lsn > MAX) return 0xFFFFFFFF;
  return static_cast<std::uint32_t>(lsn);
}

// Loads the layer addresses and then the DDS, which convertPSNtoLSN needs both of. Write-once
// media are skipped, and so is a disc whose two states are already 0. An unformatted disc is no
// error.
int storage_scsi::updateMediaInformation() {
  std::uint8_t t = 0;
  int res = get_medium_type(&t);
  if (res != 0) {
    DRV_ERR("get_medium_type failed. Result=%d\n", res);
    return res;
  }
  {
    const state_view st = state();
    if (kvxfs_medium_type_is_write_once(t) || (st.dds_state == 0 && st.di_state == 0)) return 0;
  }
  std::uint32_t faa[3], laa[3];
  {
    // The lock is held only for copying. The drive commands and the pauses between retries run on
    // local arrays, which are stored together afterwards.
    std::lock_guard<std::recursive_mutex> g(m_state_lock);
    std::memcpy(faa, m_FAA, sizeof faa);
    std::memcpy(laa, m_LAA, sizeof laa);
  }
  // This type uses fixed addresses for its three layers; the others take theirs from the disc
  // information frames.
  if (t == 0xE6) {
    const std::uint32_t faa6[3] = {0x20000, 0x5EEC80, 0x820000}, laa6[3] = {0x21137E, 0x7DFFFE, 0xA1137E};
    std::memcpy(faa, faa6, sizeof faa);
    std::memcpy(laa, laa6, sizeof laa);
  } else {
    std::uint8_t frames[2 * kDiFrameSize] = {};
    // Three attempts with a second between them; the third failure is kept in m_di_state and
    // returned. As that state is then not 0, the next call starts over.
    for (int retry = 0;; ++retry) {
      res = readDI(frames, sizeof frames);
      if (res == 0) break;
      DRV_WARN("readDI. res=%d retry[%d]\n", res, retry);
      if (retry == 2) {
        DRV_ERR("read DI failed. err=%d\n", res);
        std::lock_guard<std::recursive_mutex> g(m_state_lock);
        m_di_state = static_cast<std::uint32_t>(res);
        return res;
      }
      clock().sleep_us(1000000);
    }
    // A frame counts only if it starts with the letters DI. Otherwise the layer gets default
    // addresses, which for layer 0 depend on the medium type.
    if (frames[0] == 'D' && frames[1] == 'I') {
      faa[0] = load32(frames + 24);
      laa[0] = load32(frames + 28);
    } else {
      faa[0] = 0x20000;
      laa[0] = (t >= 0x55 && t <= 0x57) ? 0x194E7E : 0x17B44A;
      DRV_WARN("Disc information for layer 0 is invalid,\n");
    }
    // The second frame is used only if the first one names more than one layer; otherwise the
    // layer 1 addresses keep the values copied from the members.
    if (frames[4] > 1) {
      const std::uint8_t* f1 = frames + kDiFrameSize;
      if (f1[0] == 'D' && f1[1] == 'I') {
        faa[1] = load32(f1 + 24);
        laa[1] = load32(f1 + 28);
      } else {
        faa[1] = 0x26B180;
        laa[1] = 0x3DFFFE;
        DRV_WARN("Disc information for layer 1 is invalid,\n");
      }
    }
  }
  {
    std::lock_guard<std::recursive_mutex> g(m_state_lock);
    std::memcpy(m_FAA, faa, sizeof faa);
    std::memcpy(m_LAA, laa, sizeof laa);
    m_di_state = 0;
  }
  DRV_INFO("m_FAA[0] %x m_LAA[0] %x m_FAA[1] %x m_LAA[1] %xm_FAA[2] %x m_LAA[2] %x \n", faa[0], laa[0], faa[1], laa[1],
           faa[2], laa[2]);
  std::uint8_t rec[kDdsRecordSize] = {};
  rec[0] = t;
  res = get_dds(rec);
  std::lock_guard<std::recursive_mutex> g(m_state_lock);
  if (res == 0) {
    std::memcpy(m_dds, rec, sizeof m_dds);
    m_dds_state = 0;
    DRV_INFO("get DDS success\n");
    return 0;
  }
  // get_dds has set this state for an unformatted disc. It stays non-zero, so convertPSNtoLSN
  // still refuses to convert and a later call here reads the disc again.
  if (m_dds_state == kDdsStateNotRead) {
    DRV_WARN("Defect Unformatted Media. Result=%d\n", res);
    return 0;
  }
  m_dds_state = static_cast<std::uint32_t>(res);
  DRV_ERR("get DDS failed. err=%d\n", res);
  return res;
}

// Sets a bit for each cluster that the defect list reports as unusable, going through the list
// unit by unit. Bits are only added, so the caller must pass a zeroed bitmap. len is its size in
// bytes.
int storage_scsi::makeDefectBitmap(std::uint8_t* bitmap, std::uint32_t len) {
  int res = updateMediaInformation();
  if (res != 0) {
    DRV_ERR("updateMediaInformation err:0x%x\n", res);
    return res;
  }
  // A starting value that only gets the loop to unit 0, whose reply then gives the real number.
  std::uint32_t units = 16;
  std::vector<std::uint8_t> rec;
  for (std::uint32_t u = 0; u < units; ++u) {
    std::uint8_t t = 0;
    res = get_medium_type(&t);
    if (res != 0) {
      DRV_ERR("get MediumType failed err:0x%x\n", res);
      return res;
    }
    try {
      rec.assign(kDflUnitSize + 4, 0);
    } catch (...) {
      return ENOMEM;
    }
    rec[0] = t;
    std::uint32_t reply_units = 0, entries = 0;
    res = get_dfl(rec.data(), kDflUnitSize, u, &reply_units, &entries);
    if (res != 0) {
      DRV_ERR("get_dfl failed err:0x%x\n", res);
      return res;
    }
    if (u == 0) units = reply_units;
    // Entries follow the list header in unit 0, plus the four bytes in front of the data: 128 + 4
    // or 64 + 4. In later units they start right after those four bytes.
    const std::uint32_t start = u == 0 ? (t == 0xE6 ? 132 : 68) : 4;
    for (std::uint32_t i = 0; i < entries; ++i) {
      // The top 4 bits are the status, the next 28 the physical sector and the low part a
      // replacement address or a length. 0x4012345600000003 has status 4, sector 0x123456 and
      // length 3, so f = 96 sectors and g = 3 clusters.
      const std::uint64_t e = load64(rec.data() + start + 8 * i);
      const std::uint32_t status = static_cast<std::uint32_t>(e >> 60);
      const std::uint32_t psn = static_cast<std::uint32_t>((e >> 32) & 0x0FFFFFFF);
      const std::uint32_t repl = static_cast<std::uint32_t>(e & 0x0FFFFFFF);
      std::int64_t f, g;
      if (status == 4) {
        f = static_cast<std::int64_t>(e & 0x7FFFFFF) * 32;
        if (f == 0) continue;
        g = f / 32;
      } else if (status == 0 || status == 1 || status == 8) {
        // These states describe one cluster. Any f below 32 marks exactly one bit further down.
        f = 1;
        g = 0;
      } else {
        continue;
      }
      std::uint32_t s1 = 0, last1 = 0, s2 = 0;
      const std::uint32_t lsn = convertPSNtoLSN(psn, &s1, &last1, &s2);
      DRV_DEBG("Defect:0x%016llx status:%d PSN:0x%08x LSN:0x%08x[len:%d] ReplacePSN:0x%08x\n",
               static_cast<unsigned long long>(e), status, psn, lsn, static_cast<int>(f), repl);
      // A defect outside the user area has no logical sector and so no bit.
      if (lsn == 0xFFFFFFFF) continue;
      // Logical numbers run on from layer 1 to layer 2, but physical ones have a gap. A run that
      // reaches into layer 2 loses the gap: with last1 = 1000 and s2 = 1100 it gets 99 sectors
      // shorter. A run that ends inside the gap is cut at last1.
      if (psn >= s1 && psn < s2) {
        if (static_cast<std::int64_t>(psn) + f > s2)
          f += static_cast<std::int64_t>(last1) - s2 + 1;
        else if (static_cast<std::int64_t>(psn) + f - 1 > last1)
          f = static_cast<std::int64_t>(last1) - psn + 1;
        // The run lay wholly inside the gap, so no user sector is affected.
        if (f <= 0) continue;
        g = f / 32;
      }
      DRV_DEBG("find Defect secter LSN:0x%x lengh:%d\n", lsn, static_cast<int>(f));
      if (static_cast<std::uint64_t>(lsn) + static_cast<std::uint64_t>(f) > 0xFFFFFFFFull) continue;
      if (bitmap == nullptr) {
        DRV_ERR("Invalud parameter. Bitmap=0x%p\n", static_cast<void*>(bitmap));
        return EINVAL;
      }
      const std::uint64_t first = lsn / 32;
      // A length that is no longer a multiple of 32 after the cut is rounded up: 96 sectors mark 3
      // clusters, 40 mark 2.
      const std::uint64_t n = f < 32 ? 1 : static_cast<std::uint64_t>(g) + ((f % 32) != 0 ? 1 : 0);
      for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t c = first + k;
        // Clusters past the end of the bitmap are dropped. The bits are numbered from the lowest
        // in each byte, as searchAndFindNwa reads them: cluster 19 is bit 3 of byte 2.
        if (c / 8 >= len) break;
        bitmap[c / 8] |= static_cast<std::uint8_t>(1u << (c % 8));
      }
    }
  }
  return 0;
}

// Replaces the bitmap from the disc's defect list. A caller that already has the slot information
// passes it to save the query. m_dfl_lock is held throughout and m_state_lock is taken inside it,
// so code holding m_state_lock must not call this.
int storage_scsi::rebuildDefectBitmap(const wqd_slot_info* known) {
  BitmapUser user(m_dfl_users,
                  "rebuildDefectBitmap was called during processing searchAndFindNwa or rebuildDefectBitmap.");
  std::lock_guard<std::mutex> g(m_dfl_lock);
  const std::uint8_t last = state().last_written_slot;
  wqd_slot_info slot{255, last, last, last};
  int res = 0;
  if (known != nullptr)
    slot = *known;
  else
    res = get_slot_info(&slot);
  // EIO is tolerated: the work goes on with the slot values as they stand, and the code is cleared
  // so it is not returned.
  if (res != 0 && res != EIO) {
    DRV_ERR("get_slot_info err=%d\n", res);
    return res;
  }
  res = 0;
  // If the slot test fails, the existing bitmap stays as it is and the result is 0.
  if (slot.current_slot != 255 && slot.current_slot >= slot.last_written_slot) {
    // The old map is dropped first, so after a failed rebuild there is none, and searchAndFindNwa
    // reports that instead of working from outdated defects.
    m_DFLBitmap.reset();
    // The trailing parentheses zero the array, which makeDefectBitmap depends on because it only
    // sets bits.
    std::unique_ptr<std::uint8_t[]> fresh(new (std::nothrow) std::uint8_t[WQD_DEFECT_BITMAP_SIZE]());
    if (!fresh) return ENOMEM;
    res = makeDefectBitmap(fresh.get(), WQD_DEFECT_BITMAP_SIZE);
    if (res == 0) m_DFLBitmap = std::move(fresh);
  }
  return res;
}

// Copies the whole map out. *len is only checked and must equal the bitmap size exactly; EBUSY
// means that no map has been built or set.
int storage_scsi::getDefectBitmap(std::uint8_t* buf, std::uint32_t* len) {
  BitmapUser user(m_dfl_users, "getDefectBitmap was called.");
  std::lock_guard<std::mutex> g(m_dfl_lock);
  if (buf == nullptr || len == nullptr) {
    DRV_ERR("Invalid parameter Bitmap=%p, AllocationLength=%p\n", static_cast<void*>(buf), static_cast<void*>(len));
    return EINVAL;
  }
  if (*len != WQD_DEFECT_BITMAP_SIZE) {
    DRV_ERR("Invalid parameter *AllocationLength=%d(!=%d)\n", *len, WQD_DEFECT_BITMAP_SIZE);
    return EINVAL;
  }
  if (!m_DFLBitmap) {
    DRV_ERR("m_DFLBitmap is invalid\n");
    return EBUSY;
  }
  std::memcpy(buf, m_DFLBitmap.get(), WQD_DEFECT_BITMAP_SIZE);
  return 0;
}

int storage_scsi::setDefectBitmap(const std::uint8_t* buf, std::uint32_t* len) {
  BitmapUser user(m_dfl_users, "setDefectBitmap was called.");
  std::lock_guard<std::mutex> g(m_dfl_lock);
  if (buf == nullptr || len == nullptr) {
    DRV_ERR("Invalid parameter Bitmap=%p, AllocationLength=%p\n", static_cast<const void*>(buf),
            static_cast<void*>(len));
    return EINVAL;
  }
  if (*len != WQD_DEFECT_BITMAP_SIZE) {
    DRV_ERR("Invalid parameter *AllocationLength=%d(!=%d)\n", *len, WQD_DEFECT_BITMAP_SIZE);
    return EINVAL;
  }
  // The new array needs no zeroing, since the copy below fills it completely. An existing one is
  // reused.
  if (!m_DFLBitmap) {
    m_DFLBitmap.reset(new (std::nothrow) std::uint8_t[WQD_DEFECT_BITMAP_SIZE]);
    if (!m_DFLBitmap) {
      DRV_ERR("m_DFLBitmap not allocated\n");
      return ENOMEM;
    }
  }
  std::memcpy(m_DFLBitmap.get(), buf, WQD_DEFECT_BITMAP_SIZE);
  return 0;
}

// Finds the first address from nwa on where len sectors meet no marked cluster. With nwa 64 and
// len 64 clusters 2 and 3 are tested; if 3 is marked the search moves to 128 and tests 4 and 5.
// Success returns 0 and sets both outputs. Without a map, or past its end, the result is -1,
// *new_nwa is the unchanged nwa and *replaced is not written.
int storage_scsi::searchAndFindNwa(std::uint32_t nwa, std::uint32_t len, std::uint32_t* new_nwa, bool* replaced) {
  BitmapUser user(m_dfl_users,
                  "searchAndFindNwa was called during processing searchAndFindNwa or rebuildDefectBitmap.");
  std::lock_guard<std::mutex> g(m_dfl_lock);
  int result = 0;
  if (new_nwa == nullptr || replaced == nullptr) {
    DRV_ERR("Invalid parameter, newNWA=0x%p, replace_nwa=0x%p\n", static_cast<void*>(new_nwa),
            static_cast<void*>(replaced));
    if (new_nwa != nullptr) *new_nwa = nwa;
    result = EINVAL;
  } else if (!m_DFLBitmap) {
    DRV_WARN("no defect map\n");
    *new_nwa = nwa;
    result = -1;
  } else {
    const std::uint8_t* bm = m_DFLBitmap.get();
    // 64 bits wide, so adding len cannot wrap near the top of the 32-bit range.
    std::uint64_t candidate = nwa;
    bool moved = false;
    bool over = false;
    while (!over && candidate / 32 < (candidate + len) / 32) {
      if (candidate >= kBitmapLsnLimit) {
        over = true;
        break;
      }
      const std::uint64_t last = (candidate + len) / 32;
      bool clean = true;
      for (std::uint64_t c = candidate / 32; c < last; ++c) {
        // Keeps the index inside the map when a request begins below the limit but reaches past
        // it.
        if (c >= kBitmapClusters) {
          over = true;
          break;
        }
        if (bm[c / 8] & (1u << (c % 8))) {
          // The search restarts at the cluster after the marked one, because the whole length has
          // to fit in one unbroken stretch.
          const std::uint64_t next = (c + 1) * 32;
          DRV_DEBG("Defect hit and change NWA:0x%x->0x%x\n", static_cast<unsigned>(candidate),
                   static_cast<unsigned>(next));
          candidate = next;
          moved = true;
          clean = false;
          break;
        }
      }
      if (clean) break;
    }
    if (over) {
      DRV_ERR("location is over defectmap\n");
      *new_nwa = nwa;
      result = -1;
    } else {
      *new_nwa = static_cast<std::uint32_t>(candidate);
      *replaced = moved;
    }
  }
  DRV_DEBG("Result=%d\n", result);
  return result;
}

// Sends two sector ranges in one mode page. The request gives start and count, the page wants
// start and inclusive end: start 0x1000 with count 0x20 ends at 0x101F. A count of 0 is sent with
// end 0.
int storage_scsi::set_realloc_control(const wqd_realloc_control* req) {
  if (req == nullptr) {
    DRV_ERR("Invalid parameter. data=0x%p\n", static_cast<const void*>(req));
    return EINVAL;
  }
  // Taken before the mode select and handed to the restoring call afterwards, whether or not the
  // command succeeded.
  const bool was = auth_needed_around_mode_select();
  std::uint8_t data[28] = {};
  data[1] = 0x14;
  data[8] = 0x20;
  data[9] = 0x12;
  // The page length counts the bytes after this one: 18, from offset 10 to 27. It must change
  // along with the size of data.
  data[10] = req->fvwre;
  data[11] = req->fvwrd;
  put_be32(data + 12, req->first_start);
  put_be32(data + 16, req->first_count ? req->first_start + req->first_count - 1 : 0);
  put_be32(data + 20, req->second_start);
  put_be32(data + 24, req->second_count ? req->second_start + req->second_count - 1 : 0);
  const int res = mode_select_3x(data, sizeof data, "MODE_SELECT_10 failed. err(%d) masked_status(%d)\n");
  if (res == 0) {
    const std::uint32_t end = req->first_count ? req->first_start + req->first_count - 1 : 0;
    if (req->fvwrd == 1)
      DRV_INFO("Mode Select(20h): Verify=On FVWRE=%d FVWRD=%d StartLSN=%08X EndLSN=%08X \n", req->fvwre, req->fvwrd,
               req->first_start, end);
    else
      DRV_INFO("Mode Select(20h): Verify=Off FVWRE=%d FVWRD=%d StartLSN=%08X EndLSN=%08X \n", req->fvwre, req->fvwrd,
               req->first_start, end);
  }
  auth_restore_after_mode_select(was);
  return res;
}

// Sends two settings in one page, each with a flag that says whether it is meant to be set. The
// pointers are inputs only and are not written through.
int storage_scsi::dtaCtrlModePageUseModeSelectSet(bool* msn_flag, std::uint8_t msn_data, bool* wp_flag,
                                                  bool* wp_data) {
  if (msn_flag == nullptr || wp_flag == nullptr || wp_data == nullptr) {
    DRV_ERR("invalid parameter. blIsSetFlgMSN=0x%p, blIsSetFlgWP=0x%p, bSetWPData=0x%p\n",
            static_cast<void*>(msn_flag), static_cast<void*>(wp_flag), static_cast<void*>(wp_data));
    return EINVAL;
  }
  std::uint8_t data[20] = {};
  data[1] = 0x0C;
  data[8] = 0x21;
  data[9] = 0x0A;
  // The flags share one byte: with only the msn flag set it is 2, with both it is 3. The two
  // values are sent even if their flags are off.
  data[10] = static_cast<std::uint8_t>((*msn_flag ? 2 : 0) | (*wp_flag ? 1 : 0));
  data[11] = *wp_data ? 1 : 0;
  data[12] = msn_data;
  DRV_INFO("MSNW_WP:%08x bSetWPData:%08x ucSetMSNData:%08x", data[10], data[11], msn_data);
  // The drive takes a mode page only while writing is enabled.
  const bool was = auth_needed_around_mode_select();
  const int res = mode_select_3x(data, sizeof data, "mode select failed. err(%d) masked_status(%d)");
  auth_restore_after_mode_select(was);
  return res;
}

// Logs a drive error with medium, serial number and slot, and raises the drive's alarm if the
// conditions allow it. Failed lookups of those details are only warnings, so the error itself is
// still reported. A report that stops at one of the conditions returns 0.
int storage_scsi::report_error(const wqd_report_error* rec) {
  if (rec == nullptr || rec->error_type > 2) {
    DRV_ERR("invalid param.\n");
    return EINVAL;
  }
  // One byte more than is asked for, so the id is terminated even if it uses the full 32. After a
  // failure it is cleared, so that no partial id is logged.
  std::uint8_t id[33] = {};
  int res = getMediumUniqueID(id, 32);
  if (res != 0) {
    DRV_WARN("get Media Unique ID failed. err=%d\n", res);
    std::memset(id, 0, sizeof id);
  }
  std::string media;
  // Unprintable bytes become dots and trailing blanks are removed, which keeps the log line
  // readable.
  for (int i = 0; i < 32 && id[i] != 0; ++i) media += (id[i] >= 0x20 && id[i] < 0x7F) ? static_cast<char>(id[i]) : '.';
  while (!media.empty() && media.back() == ' ') media.pop_back();
  char serial[17] = {};
  if (!get_product_id(serial)) DRV_WARN("get Product ID failed. err=%d\n", EIO);
  wqd_slot_info slot{};
  res = get_slot_info(&slot);
  if (res != 0) DRV_WARN("get Slot Number failed. err=%d\n", res);
  const int type = rec->error_type;
  const int slotno = static_cast<int>(slot.current_slot);
  if (state().error_report_mode == 0) {
    DRV_WARN("Driver detect an error. (Unsupported Drive), ErrorType:0x%02x, DriveSNo:%s, MediaID:%s, ErrorSlotNo:%d\n",
             type, serial, media.c_str(), slotno);
    return 0;
  }
  // Only the low byte of the setting counts, so 0x100 is off as well.
  if ((getGnrcConfigValue32("/etc/qorv/jexudf/jexudf-utility.conf", "Sensitive Alarm Mode", 0) & 0xFF) == 0) {
    DRV_WARN(
        "Driver detect an error. (Disabled By Setting), ErrorType:0x%02x, DriveSNo:%s, MediaID:%s, ErrorSlotNo:%d\n",
        type, serial, media.c_str(), slotno);
    return 0;
  }
  // Once an alarm has been sent successfully, further errors are only logged.
  if (m_alarm_set.load()) {
    DRV_WARN("Driver detect an error. (Already Set Alarm), ErrorType:0x%02x, DriveSNo:%s, MediaID:%s, ErrorSlotNo:%d\n",
             type, serial, media.c_str(), slotno);
    return 0;
  }
  DRV_WARN("Driver detect an error. (Set Alarm To Drive), ErrorType:0x%02x, DriveSNo:%s, MediaID:%s, ErrorSlotNo:%d\n",
           type, serial, media.c_str(), slotno);
  const bool vendor = product_is("QRS-K850U", 9) || product_is("QRS-K850F", 9) || product_is("QLX-K960F", 9);
  std::uint8_t cdb[12] = {static_cast<std::uint8_t>(vendor ? 0xDC : 0xE6), 1, 1, static_cast<std::uint8_t>(type)};
  const std::size_t n = std::strlen(serial);
  // The command carries the last 8 characters of the serial number. A shorter one is set to the
  // right with blanks in front, so "ABC" becomes five blanks and ABC. Together with the 4 bytes
  // before them they fill the 12-byte command.
  const char* tail = serial + (n > 8 ? n - 8 : 0);
  char text[9];
  std::snprintf(text, sizeof text, "%8.8s", tail);
  std::memcpy(cdb + 4, text, 8);
  CmdResult r = send_cmd("DRIVE CONTROL", cdb, SCSI_DIR_NONE, nullptr, 0);
  // Set only when the command went through, so that the next error tries again after a failure.
  if (r.err == 0) m_alarm_set = true;
  return r.err;
}

// Unpacks a 16-byte reply into separate fields; on an error the caller's record is left untouched.
// A third byte of 0x5A becomes 5 in info[2] and 10 in info[3], and value is big-endian in the
// reply.
int storage_scsi::mainte_read_error_info(wqd_mainte_read_error_info* rec) {
  if (rec == nullptr) {
    DRV_ERR("invalid param.\n");
    return EINVAL;
  }
  std::uint8_t cdb[12] = {0xC3};
  std::uint8_t data[16] = {};
  CmdResult r = send_cmd("MAINTE READ ERROR INFO", cdb, SCSI_DIR_FROM_DEV, data, sizeof data);
  if (r.err != 0) return r.err;
  *rec = wqd_mainte_read_error_info{};
  rec->info[0] = data[0];
  rec->info[1] = data[1] & 0x0F;
  rec->info[2] = data[2] >> 4;
  rec->info[3] = data[2] & 0x0F;
  rec->byte3 = data[3];
  rec->value = get_be32(data + 4);
  return 0;
}

// Tries up to three times without a pause, stopping at the first attempt where the device was
// opened and both status values are 0. The result is the error of the last attempt made.
int storage_scsi::increment_dfl_count(void*) {
  int err = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::uint8_t cdb[12] = {0xC6, 0x12};
    CmdResult r = send_cmd(nullptr, cdb, SCSI_DIR_NONE, nullptr, 0);
    // Done after failed attempts too, since replies cached before the command may no longer match
    // the disc.
    scsi_cache_clear();
    err = r.err;
    if (r.opened && r.rc == 0 && r.masked == 0) break;
    DRV_ERR("MAINTE_CHANGE_UPDATE_COUNT failed, err=%d masked_status=%d\n", r.rc, r.masked);
  }
  touch_last_access();
  return err;
}
