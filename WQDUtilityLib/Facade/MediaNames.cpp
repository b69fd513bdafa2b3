/*
 * Works out a cartridge's product name and its short and long identifiers. nameMedia takes them
 * from cartridge-memory attributes where it can, through the caller's reader, and otherwise
 * matches disc count and medium type against two constant tables, provided the policy byte is 1.
 * Both routes to the identifiers end in derive_umpid_formal, so read and tabled values are worded
 * and rounded alike. Name and identifiers are settled separately: one may come from attributes
 * while the other comes from a table.
 */
#include "MediaNames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "FacadeLog.h"
#include "Util.h"

namespace WqdUtilityLib {

namespace {

constexpr const char* kUnknownMedia = "UNKNOWN MEDIA";

bool isK6x(const std::string& p) { return p == "QRS-K61U" || p == "QRS-K62U" || p == "QRS-K62F"; }

// The first byte of an attribute; 0 when it cannot be read or is empty.
uint8_t firstByte(const AttributeReader& read, uint16_t id) {
  auto v = read(id);
  if (!v) return 0;
  if (v->empty()) {
    UL_LOG(2, L"CMAttribute(0x%04X) size==0", id);
    return 0;
  }
  return (*v)[0];
}

// Vendors are padded with blanks to eight characters because they are compared with the raw
// attribute. Medium 0xF2 with 11 discs occurs under two vendors, so the vendor decides the name.
struct Known {
  const char* vendor;
  uint8_t ndiscs;
  uint8_t medium;
  const char* name;
};
constexpr Known kNames[] = {
    {"QORV    ", 12, 0xE1, "QCR101R"},   {"QORV    ", 12, 0xE2, "QCR101RE"}, {"QORV    ", 12, 0xE3, "QCR202R"},
    {"QORV    ", 12, 0xE4, "QCR202RE"},  {"QORV    ", 12, 0xE6, "QCR4040RE"}, {"QORV    ", 12, 0xE7, "QCR5050R"},
    {"QORV    ", 11, 0xF1, "QCR6060R"},  {"QORV    ", 11, 0xF2, "QCR7070R"}, {"KERDAX  ", 11, 0xF2, "QMV8080R"},
};

// Inputs for derive_umpid_formal, found without regard to the vendor; capacity is in bytes.
struct KnownId {
  uint8_t ndiscs;
  uint8_t medium;
  uint8_t generation;
  uint8_t kind;
  uint64_t capacity;
};
constexpr KnownId kIds[] = {
    {12, 0xE1, 1, 0x80, 300303777792ULL},  {12, 0xE2, 1, 0x00, 300303777792ULL},
    {12, 0xE3, 1, 0x80, 600607555584ULL},  {12, 0xE4, 1, 0x00, 600607555584ULL},
    {12, 0xE6, 1, 0x00, 1201240276992ULL}, {12, 0xE7, 1, 0x80, 1536021233664ULL},
    {11, 0xF1, 2, 0x80, 3300062920704ULL}, {11, 0xF2, 3, 0x80, 5500062920704ULL},
};

}  // namespace

void derive_umpid_formal(jexmam_mpid_set_t& set, uint8_t generation, uint8_t kind, uint64_t capacity) {
  const char* longWord = "Unknown-Type";
  const char* shortWord = "??";
  if (kind == 0x01) {
    longWord = "Cleaning";
    shortWord = "CL";
  } else if (kind == 0x80) {
    longWord = "Write-Once";
    shortWord = "WO";
  } else if (kind == 0x00) {
    longWord = "Rewritable";
    shortWord = "RE";
  }
  // Whole gigabytes, rounded half up to two significant digits. With t the first power of ten
  // above g, 1536 gives t = 10000, then 1536 + 50 = 1586, less 86 is 1500. Two-digit values stay
  // as they are, since t / 200 is 0 and t / 100 is 1.
  unsigned long long g = capacity < 1000000000ULL ? 0 : capacity / 1000000000ULL;
  if (g >= 10) {
    unsigned long long t = 1;
    while (t <= g) t *= 10;
    g += t / 200;
    g -= g % (t / 100);
  }
  std::snprintf(set.umpid_short, sizeof set.umpid_short, "QCR%u-%s-%llu", generation, shortWord, g);
  std::snprintf(set.umpid_long, sizeof set.umpid_long, "Lumivault %u %s %lluGB", generation, longWord, g);
}

void nameMedia(const std::string& product, const std::string& vendor, uint8_t mediumType,
               const AttributeReader& read, WQDUtility::Information& info) {
  info.productName = kUnknownMedia;
  bool named = false, derived = false;
  int policy = 0, ndiscs = 0;
  // These products get their names from the tables alone; the text, generation, kind and capacity
  // attributes are not asked for.
  if (isK6x(product)) {
    policy = firstByte(read, 0x1101);
    ndiscs = firstByte(read, 0x1102);
  } else {
    if (auto v = read(0x1104)) {
      // The text ends at the first zero byte, or at the end of the attribute when there is none.
      const size_t end = std::find(v->begin(), v->end(), 0) - v->begin();
      const std::string text = trim(std::string(v->begin(), v->begin() + end), ' ');
      if (!text.empty()) {
        info.productName = text;
        named = true;
      } else {
        std::string hex;
        char b[4];
        for (uint8_t c : *v) {
          std::snprintf(b, sizeof b, "%02X", c);
          hex += b;
        }
        UL_LOG(2, L"CMAttribute(0x1104) return space [%hs]", hex.c_str());
      }
    }
    std::optional<uint8_t> generation, kind;
    std::optional<uint64_t> capacity;
    if (auto v = read(0x1105)) {
      if (v->empty())
        UL_LOG(2, L"CMAttribute(0x1105) size==0");
      else
        generation = (*v)[0];
    }
    if (auto v = read(0x0408)) {
      if (v->empty())
        UL_LOG(2, L"CMAttribute(0x0408) size==0");
      else
        kind = (*v)[0];
    }
    if (auto v = read(0x1103)) {
      if (v->size() < 8) {
        UL_LOG(2, L"CMAttribute(0x1103) size==%llu < 8", static_cast<unsigned long long>(v->size()));
      } else {
        uint64_t c = 0;
        // The capacity is stored with its high byte first; bytes after the eighth are ignored.
        for (int i = 0; i < 8; ++i) c = (c << 8) | (*v)[i];
        capacity = c;
      }
    }
    // A partial set is not used: if one of the three is missing, the identifiers come from the
    // table or stay unknown.
    if (generation && kind && capacity) {
      jexmam_mpid_set_t set{};
      derive_umpid_formal(set, *generation, *kind, *capacity);
      info.umpid_short = std::string(set.umpid_short);
      info.umpid_long = std::string(set.umpid_long);
      derived = true;
    }
    // The table keys are read only while a table may still be needed. Otherwise policy and ndiscs
    // stay 0, which is also what the last log line then shows.
    if (!(named && derived)) {
      policy = firstByte(read, 0x1101);
      ndiscs = firstByte(read, 0x1102);
    }
  }
  if (!named && policy == 1 && vendor.size() == 8) {
    for (const auto& k : kNames)
      if (vendor == k.vendor && ndiscs == k.ndiscs && mediumType == k.medium) info.productName = std::string(k.name);
  }
  if (!derived) {
    info.umpid_short = std::string("UnknownMedia");
    info.umpid_long = std::string("Unknown Media");
    if (policy == 1) {
      for (const auto& k : kIds) {
        if (ndiscs != k.ndiscs || mediumType != k.medium) continue;
        jexmam_mpid_set_t set{};
        derive_umpid_formal(set, k.generation, k.kind, k.capacity);
        info.umpid_short = std::string(set.umpid_short);
        info.umpid_long = std::string(set.umpid_long);
      }
    }
  }
  UL_LOG(1, L"vendor=[%hs] policy=%d ndiscs=%d mph_type=0x%02X", vendor.c_str(), policy, ndiscs, mediumType);
}

}  // namespace WqdUtilityLib
