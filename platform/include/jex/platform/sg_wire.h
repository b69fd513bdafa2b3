// Frames that carry one SG_IO exchange over a Unix-domain stream socket.
//
// The SCSI transport (scsi_transport.h) writes an SgWireRequest followed by
// the data-out bytes, and reads an SgWireReply followed by `din_len` data-in
// bytes. The virtual drive serves the other end. Both ends are on one host,
// so the fields are in host byte order, and times are on the one monotonic
// clock (std::chrono::steady_clock, in nanoseconds).
#pragma once

#include <cstddef>
#include <cstdint>

namespace jex::platform {

constexpr std::uint32_t kSgWireRequestMagic = 0x4753584a;  // "JXSG"
constexpr std::uint32_t kSgWireReplyMagic = 0x5253584a;    // "JXSR"
constexpr std::uint16_t kSgWireVersion = 2;
constexpr std::size_t kSgWireMaxCdb = 16;
constexpr std::size_t kSgWireMaxSense = 64;
// Largest data transfer one frame may carry (the sg driver's own limit is lower).
constexpr std::uint32_t kSgWireMaxData = 64u << 20;

struct SgWireRequest {
  std::uint32_t magic;
  std::uint16_t version;
  std::uint8_t cmd_len;
  std::uint8_t mx_sb_len;
  std::int32_t dxfer_direction;  // SG_DXFER_NONE / _TO_DEV / _FROM_DEV
  std::uint32_t dxfer_len;       // bytes of data out (TO_DEV) or room for data in
  std::uint32_t timeout_ms;
  std::uint32_t flags;
  std::uint8_t cdb[kSgWireMaxCdb];
  // When the host issued the command: the drive's time for it runs from
  // here, not from when the drive got round to reading it.
  std::uint64_t issued_ns;
};
static_assert(sizeof(SgWireRequest) == 48);
static_assert(offsetof(SgWireRequest, cdb) == 24);
static_assert(offsetof(SgWireRequest, issued_ns) == 40);

struct SgWireReply {
  std::uint32_t magic;
  // Non-zero: the exchange could not be carried out; sg_io() fails with this errno
  // and fills nothing else.
  std::int32_t sys_errno;
  std::uint8_t status;         // SCSI status byte (0 GOOD, 2 CHECK CONDITION, ...)
  std::uint8_t sense_len;      // valid bytes in `sense`
  std::uint16_t host_status;   // DID_* of the host adapter
  std::uint16_t driver_status; // DRIVER_* of the mid layer
  std::uint16_t reserved;
  std::uint32_t din_len;       // data-in bytes that follow this reply
  std::uint32_t duration_ms;
  std::uint8_t sense[kSgWireMaxSense];
  // The command is complete at this time (0: at once). The drive answers as
  // soon as it has carried the command out and the host hands the answer on
  // no earlier, so that the drive's own turnaround is not added to the time
  // it models.
  std::uint64_t done_ns;
};
static_assert(sizeof(SgWireReply) == 96);
static_assert(offsetof(SgWireReply, sense) == 24);
static_assert(offsetof(SgWireReply, done_ns) == 88);

// Sends or receives exactly n bytes on a stream socket, riding out EINTR and
// short transfers. False on an error or a closed peer.
bool wire_send_all(int fd, const void* p, std::size_t n);
// A head and its body in one go: the peer wakes once, to both, instead of
// once for each.
bool wire_send_all(int fd, const void* head, std::size_t head_n, const void* body, std::size_t body_n);
bool wire_recv_all(int fd, void* p, std::size_t n);

}  // namespace jex::platform
