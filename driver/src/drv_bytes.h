// Big-endian fields of CDBs and drive data, and in-place byte swaps.
#pragma once

#include <cstdint>
#include <cstring>

namespace jex::driver {

// The first byte is the high one on any host: 0x12 0x34 gives 0x1234.
inline std::uint16_t get_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get_be24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
inline std::uint32_t get_be32(const std::uint8_t* p) {
  // Each byte is widened to unsigned first; a plain byte of 0x80 or more shifted by 24 would run
  // into the sign bit of an int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t get_be64(const std::uint8_t* p) {
  return (std::uint64_t{get_be32(p)} << 32) | get_be32(p + 4);
}
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Turns a big-endian field at p into host order in place.
inline void swap16_at(std::uint8_t* p) {
  // The value is read out whole before its bytes are overwritten. On a little-endian host a second
  // call would swap the field back, so convert each field once.
  std::uint16_t v = get_be16(p);
  std::memcpy(p, &v, 2);
}
inline void swap32_at(std::uint8_t* p) {
  std::uint32_t v = get_be32(p);
  std::memcpy(p, &v, 4);
}
inline void swap64_at(std::uint8_t* p) {
  std::uint64_t v = get_be64(p);
  std::memcpy(p, &v, 8);
}
// Takes the bytes in host order, so a big-endian field must go through swap32_at first. The memcpy
// lets p be unaligned.
inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace jex::driver
