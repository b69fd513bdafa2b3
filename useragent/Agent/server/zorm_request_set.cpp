// The request set: each request's payload decoded into its operation, and
// the operation's result encoded into the answer. Every length the core
// sends is checked against the payload before a byte of it is read.
#include <cstring>
#include <new>

#include "ua_log.h"
#include "win_shims.h"
#include "zorm_object.h"

namespace {

// The bytes ahead of the name: the record length in the first four, then the attributes.
constexpr uint32_t kDirentFixed = offsetof(kvx_zorm_dirent_t, name);

// Header and payload must lie in one block, as MainLoop reads them. The bytes behind the header
// carry no promise of alignment for wider fields, which is a reason to copy them out with memcpy.
const uint8_t* payloadOf(const kvx_req_header_t* request) { return reinterpret_cast<const uint8_t*>(request + 1); }

// The NUL-terminated path that begins at `offset`; false when the payload
// holds no terminated text there.
bool pathAt(const kvx_req_header_t* request, uint64_t offset, std::wstring& out) {
  // The offset is 64 bits wide, so a caller's sum of two 32-bit values can't wrap before this
  // test. With size 8 and offset 5, memchr looks at three bytes. The conversion takes a bare
  // pointer and depends on the terminator found here.
  const uint32_t size = request->payload_size;
  if (offset >= size) return false;
  const char* text = reinterpret_cast<const char*>(payloadOf(request)) + offset;
  if (std::memchr(text, '\0', size - offset) == nullptr) return false;
  out = zorm_conv::to_utf32(text);
  return true;
}

// Allocates the answer with a zeroed payload of `payloadSize` bytes; false
// (and an empty answer) when there is no memory for it.
bool allocAnswer(CZORMObject::Answer& answer, uint32_t payloadSize) {
  try {
    // The zeros matter: a decoder that refuses its request after this call returns the payload as
    // it stands. Whatever the answer held before is dropped.
    answer.assign(sizeof(kvx_ans_header_t) + payloadSize, 0);
  } catch (const std::bad_alloc&) {
    answer.clear();
    return false;
  }
  reinterpret_cast<kvx_ans_header_t*>(answer.data())->payload_size = payloadSize;
  return true;
}

uint8_t* answerPayload(CZORMObject::Answer& answer) { return answer.data() + sizeof(kvx_ans_header_t); }

void badRequest(const kvx_req_header_t* request) {
  UA_LOG_JEXC(UaLog::ERR, L"(tid=%08x)malformed request reqid=%d payload=%d\n", UaLog::threadTag(), request->req_id,
              request->payload_size);
}

}  // namespace

// Dispatch scans by id up to the last row, so the order of the others is free, but the 0xFFFFFFFF
// row must stay at the end; without it the scan would run past the table.
// OnRequestGetWritePolicyInfo has no row here.
const CZORMObject::HandlerRow CZORMObject::m_HandlerTbl[] = {
    {KVX_ZORM_REQ_CREATE, &CZORMObject::OnRequestCreate},
    {KVX_ZORM_REQ_OPEN, &CZORMObject::OnRequestOpen},
    {KVX_ZORM_REQ_CLOSE, &CZORMObject::OnRequestClose},
    {KVX_ZORM_REQ_READ, &CZORMObject::OnRequestRead},
    {KVX_ZORM_REQ_WRITE, &CZORMObject::OnRequestWrite},
    {KVX_ZORM_REQ_RENAME, &CZORMObject::OnRequestRename},
    {KVX_ZORM_REQ_REMOVE, &CZORMObject::OnRequestRemove},
    {KVX_ZORM_REQ_SET_FILE_ATTR, &CZORMObject::OnRequestSetFileAttr},
    {KVX_ZORM_REQ_GET_FILE_ATTR, &CZORMObject::OnRequestGetFileAttr},
    {KVX_ZORM_REQ_IOCTL, &CZORMObject::OnRequestIoctl},
    {KVX_ZORM_REQ_READ_CACHE, &CZORMObject::OnRequestReadCache},
    {KVX_ZORM_REQ_WRITE_CACHE, &CZORMObject::OnRequestWriteCache},
    {KVX_ZORM_REQ_DELETE_CACHE, &CZORMObject::OnRequestDeleteCache},
    {KVX_ZORM_REQ_FLUSH_BUFFERS, &CZORMObject::OnRequestFlushBuffers},
    {KVX_ZORM_REQ_VOLUME_SIZE_INFO, &CZORMObject::OnRequestGetVolumeSizeInfo},
    {0xFFFFFFFFu, nullptr},
};

void CZORMObject::GetZORMStat(const file_attr_t& a, kvx_stat_t* out) {
  // The record is built in a local and copied out as bytes, so the destination inside an answer
  // needs no particular alignment.
  kvx_stat_t s;
  s.active = a.ActiveAttributes;
  s.type = a.Type;
  s.uid = a.Uid;
  s.gid = a.Gid;
  s.mode = a.Mode;
  s.flags = a.Flags;
  s.objid = a.ObjectId;
  s.atime = {a.AccessTime.tv_sec, a.AccessTime.tv_nsec};
  s.crtime = {a.CreationTime.tv_sec, a.CreationTime.tv_nsec};
  s.mtime = {a.ModificationTime.tv_sec, a.ModificationTime.tv_nsec};
  // On the wire ctime is the last change of the attributes; the creation time travels as crtime.
  // The two have the same form, so the compiler would not notice a swap.
  s.ctime = {a.AttributeModificationTime.tv_sec, a.AttributeModificationTime.tv_nsec};
  s.size = a.Size;
  std::memcpy(out, &s, sizeof s);
}

void CZORMObject::GetFileAttr(const kvx_stat_t& in, file_attr_t* a) {
  kvx_stat_t s;
  std::memcpy(&s, &in, sizeof s);
  // All fields are copied whether or not their bit in ActiveAttributes is set; it is for the
  // operation to look at the bits before it uses a value.
  a->ActiveAttributes = s.active;
  a->Type = s.type;
  a->Uid = s.uid;
  a->Gid = s.gid;
  a->Mode = s.mode;
  a->Flags = s.flags;
  a->ObjectId = s.objid;
  a->AccessTime = {s.atime.sec, s.atime.nsec};
  a->CreationTime = {s.crtime.sec, s.crtime.nsec};
  a->ModificationTime = {s.mtime.sec, s.mtime.nsec};
  a->AttributeModificationTime = {s.ctime.sec, s.ctime.nsec};
  a->Size = s.size;
}

// Returns the number of entries written, so a caller can carry on at index plus that number. 0
// means bad arguments, no entries left, or a buffer too small for the next one.
int CZORMObject::CDirHandleWrapper::Pack(int index, uint8_t* buffer, uint32_t size) const {
  if (index < 0 || buffer == nullptr) return 0;
  int packed = 0;
  uint32_t used = 0;
  for (size_t i = static_cast<size_t>(index); i < entries.size(); ++i) {
    const std::string name = zorm_conv::to_utf8(entries[i].name.c_str());
    const uint32_t reclen = kvx_zorm_dirent_reclen(static_cast<uint32_t>(name.size()));
    // used never passes size, so the subtraction can't wrap. If each record took 80 bytes, a
    // buffer of 200 would hold two: the third needs 80 and 40 are left.
    if (reclen > size - used) break;
    uint8_t* rec = buffer + used;
    std::memset(rec, 0, reclen);
    std::memcpy(rec, &reclen, sizeof reclen);
    kvx_stat_t st;
    GetZORMStat(entries[i].attr, &st);
    std::memcpy(rec + 4, &st, sizeof st);
    // The terminator is copied too, so the record length has to leave room for it behind the name.
    std::memcpy(rec + kDirentFixed, name.c_str(), name.size() + 1);
    used += reclen;
    ++packed;
  }
  return packed;
}

// 1: attributes and path in, attributes out.
errno_t CZORMObject::OnRequestCreate(const kvx_req_header_t* request, Answer& answer) {
  std::wstring path;
  file_attr_t attr{};
  errno_t err = EINVAL;
  // Strictly greater, since at least the path's terminator must follow the attributes. A malformed
  // request is answered with zeroed attributes and EINVAL.
  if (request->payload_size > sizeof(kvx_stat_t) && pathAt(request, sizeof(kvx_stat_t), path)) {
    GetFileAttr(*reinterpret_cast<const kvx_stat_t*>(payloadOf(request)), &attr);
    err = OnCreate(path.c_str(), &attr);
  } else {
    badRequest(request);
  }
  if (allocAnswer(answer, sizeof(kvx_stat_t))) GetZORMStat(attr, reinterpret_cast<kvx_stat_t*>(answerPayload(answer)));
  return err;
}

// 2: flags and path in, handle out.
errno_t CZORMObject::OnRequestOpen(const kvx_req_header_t* request, Answer& answer) {
  std::wstring path;
  handle_t handle = 0;
  errno_t err = EINVAL;
  if (request->payload_size > offsetof(kvx_zorm_open_req_t, path) &&
      pathAt(request, offsetof(kvx_zorm_open_req_t, path), path)) {
    uint32_t flags;
    std::memcpy(&flags, payloadOf(request), sizeof flags);
    err = OnOpen(path.c_str(), flags, &handle);
  } else {
    badRequest(request);
  }
  if (allocAnswer(answer, sizeof(kvx_zorm_open_ans_t)))
    std::memcpy(answerPayload(answer), &handle, sizeof handle);
  return err;
}

// 3: handle and flags in.
errno_t CZORMObject::OnRequestClose(const kvx_req_header_t* request, Answer& answer) {
  errno_t err = EINVAL;
  if (request->payload_size >= sizeof(kvx_zorm_close_req_t)) {
    kvx_zorm_close_req_t r;
    std::memcpy(&r, payloadOf(request), sizeof r);
    err = OnClose(r.handle, r.flags);
  } else {
    badRequest(request);
  }
  // A close has nothing to return but its status, which travels in the header; the payload is a
  // single zero byte.
  allocAnswer(answer, 1);
  return err;
}

// 7: at most KVX_ZORM_READ_CAP bytes; the answer declares the capped length.
errno_t CZORMObject::OnRequestRead(const kvx_req_header_t* request, Answer& answer) {
  if (request->payload_size < sizeof(kvx_zorm_read_req_t)) {
    badRequest(request);
    allocAnswer(answer, sizeof(uint32_t));
    return EINVAL;
  }
  kvx_zorm_read_req_t r;
  std::memcpy(&r, payloadOf(request), sizeof r);
  // Capped before the allocation, so the length in the request alone does not decide how much
  // memory is taken.
  const uint32_t capped = r.length > KVX_ZORM_READ_CAP ? KVX_ZORM_READ_CAP : r.length;
  if (!allocAnswer(answer, capped + sizeof(uint32_t))) return ENOMEM;
  uint32_t count = capped;
  // The operation writes straight into the answer, behind the 4-byte count. count goes in as the
  // room available; if the operation leaves it alone, the full capped length is reported, and a
  // larger value is cut back below.
  const errno_t err = OnRead(r.handle, r.offset, capped, answerPayload(answer) + sizeof(uint32_t), &count);
  if (count > capped) count = capped;
  std::memcpy(answerPayload(answer), &count, sizeof count);
  return err;
}

// 8: the data follow the fixed part.
errno_t CZORMObject::OnRequestWrite(const kvx_req_header_t* request, Answer& answer) {
  // Allocated before OnWrite runs, so a lack of memory ends the request before any data are
  // written.
  if (!allocAnswer(answer, sizeof(kvx_zorm_write_ans_t))) return ENOMEM;
  constexpr uint32_t fixed = offsetof(kvx_zorm_write_req_t, data);
  kvx_zorm_write_req_t r;
  if (request->payload_size < fixed) {
    badRequest(request);
    return EINVAL;
  }
  std::memcpy(&r, payloadOf(request), fixed);
  // The test above made payload_size at least fixed, so this subtraction can't wrap, whereas
  // adding fixed to a length near the 32-bit limit could. Bytes beyond r.length are ignored.
  if (r.length > request->payload_size - fixed) {
    badRequest(request);
    return EINVAL;
  }
  uint32_t count = 0;
  // The data are not copied: the pointer leads into the request buffer, which MainLoop reuses, so
  // OnWrite must be done with them when it returns.
  const errno_t err = OnWrite(r.handle, r.offset, r.length, payloadOf(request) + fixed, &count);
  std::memcpy(answerPayload(answer), &count, sizeof count);
  return err;
}

// 9: two offsets, counted from payload byte 8, then the two paths.
errno_t CZORMObject::OnRequestRename(const kvx_req_header_t* request, Answer& answer) {
  if (!allocAnswer(answer, 1)) return ENOMEM;
  constexpr uint32_t fixed = offsetof(kvx_zorm_rename_req_t, paths);
  if (request->payload_size <= fixed) {
    badRequest(request);
    return EINVAL;
  }
  // For "/a" and "/b" packed one after the other the offsets are 0 and 3: the old path starts at
  // payload byte 8, the new one at 11, and the payload is 14 bytes long.
  uint32_t offsets[2];
  std::memcpy(offsets, payloadOf(request), sizeof offsets);
  std::wstring oldPath, newPath;
  // Widened before the addition: an offset of 0xFFFFFFFF gives 4294967303 and is refused by
  // pathAt, where a 32-bit sum would wrap to 7 and land inside the payload.
  if (!pathAt(request, uint64_t{fixed} + offsets[0], oldPath) || !pathAt(request, uint64_t{fixed} + offsets[1], newPath)) {
    badRequest(request);
    return EINVAL;
  }
  return OnRename(oldPath.c_str(), newPath.c_str());
}

// 10: the path alone.
errno_t CZORMObject::OnRequestRemove(const kvx_req_header_t* request, Answer& answer) {
  if (!allocAnswer(answer, 1)) return ENOMEM;
  std::wstring path;
  // An empty payload is refused as well, because offset 0 is not below size 0.
  if (!pathAt(request, 0, path)) {
    badRequest(request);
    return EINVAL;
  }
  return OnRemove(path.c_str());
}

// 11: as create.
errno_t CZORMObject::OnRequestSetFileAttr(const kvx_req_header_t* request, Answer& answer) {
  if (!allocAnswer(answer, sizeof(kvx_stat_t))) return ENOMEM;
  std::wstring path;
  file_attr_t attr{};
  errno_t err = EINVAL;
  if (request->payload_size > sizeof(kvx_stat_t) && pathAt(request, sizeof(kvx_stat_t), path)) {
    GetFileAttr(*reinterpret_cast<const kvx_stat_t*>(payloadOf(request)), &attr);
    err = OnSetFileAttr(path.c_str(), &attr);
  } else {
    badRequest(request);
  }
  GetZORMStat(attr, reinterpret_cast<kvx_stat_t*>(answerPayload(answer)));
  return err;
}

// 12: the path in, attributes out.
errno_t CZORMObject::OnRequestGetFileAttr(const kvx_req_header_t* request, Answer& answer) {
  if (!allocAnswer(answer, sizeof(kvx_stat_t))) return ENOMEM;
  std::wstring path;
  if (!pathAt(request, 0, path)) {
    badRequest(request);
    return EINVAL;
  }
  // Zeroed, so an operation that fails before it fills the record sends zeros rather than leftover
  // stack bytes.
  file_attr_t attr{};
  const errno_t err = OnGetFileAttr(path.c_str(), &attr);
  GetZORMStat(attr, reinterpret_cast<kvx_stat_t*>(answerPayload(answer)));
  return err;
}

// 13: code, 4096-byte data area, path; the area comes back for codes with
// bit 31 set.
errno_t CZORMObject::OnRequestIoctl(const kvx_req_header_t* request, Answer& answer) {
  if (!allocAnswer(answer, KVX_ZORM_IOCTL_DATA_SIZE)) return ENOMEM;
  constexpr uint32_t pathOffset = offsetof(kvx_zorm_ioctl_req_t, path);
  std::wstring path;
  // The path lies behind the code and the data area, so finding a terminated one there proves that
  // both are present in full; the two copies below need no length test of their own.
  if (request->payload_size <= pathOffset || !pathAt(request, pathOffset, path)) {
    badRequest(request);
    return EINVAL;
  }
  uint32_t code;
  std::memcpy(&code, payloadOf(request), sizeof code);
  uint8_t* area = answerPayload(answer);
  // The request is const, so the area is copied into the answer and the operation reads its input
  // and leaves its output in the same place.
  std::memcpy(area, payloadOf(request) + offsetof(kvx_zorm_ioctl_req_t, data), KVX_ZORM_IOCTL_DATA_SIZE);
  const errno_t err = OnIoctl(path.c_str(), code, area);
  // Without this, the caller's own input would be sent back. Code 0x80000001 keeps the area, code
  // 0x00000001 clears it; the payload size is the same for both.
  if ((code & 0x80000000u) == 0) std::memset(area, 0, KVX_ZORM_IOCTL_DATA_SIZE);
  return err;
}

// 14: at most KVX_ZORM_READ_CACHE_CAP bytes.
errno_t CZORMObject::OnRequestReadCache(const kvx_req_header_t* request, Answer& answer) {
  constexpr uint32_t fixed = offsetof(kvx_zorm_cache_read_ans_t, data);
  if (request->payload_size < sizeof(kvx_zorm_cache_read_req_t)) {
    badRequest(request);
    // Even a refused request gets the fixed part, with an invalid status and a zero count, so that
    // the zeroed status field is not taken for a result.
    if (allocAnswer(answer, fixed)) {
      const uint32_t status = KVX_ZORM_CACHE_INVALID;
      std::memcpy(answerPayload(answer), &status, sizeof status);
    }
    return EINVAL;
  }
  kvx_zorm_cache_read_req_t r;
  std::memcpy(&r, payloadOf(request), sizeof r);
  const uint32_t capped = r.length > KVX_ZORM_READ_CACHE_CAP ? KVX_ZORM_READ_CACHE_CAP : r.length;
  if (!allocAnswer(answer, fixed + capped)) return ENOMEM;
  // Set in advance, so an operation that fails before it decides on a status reports the cache
  // entry as invalid.
  uint32_t status = KVX_ZORM_CACHE_INVALID;
  uint32_t count = capped;
  const errno_t err = OnReadCache(r.unique_id, r.offset, capped, &status, &count, answerPayload(answer) + fixed);
  if (count > capped) count = capped;
  std::memcpy(answerPayload(answer), &status, sizeof status);
  std::memcpy(answerPayload(answer) + 4, &count, sizeof count);
  return err;
}

// 15: the data follow the fixed part.
errno_t CZORMObject::OnRequestWriteCache(const kvx_req_header_t* request, Answer& answer) {
  if (!allocAnswer(answer, sizeof(kvx_zorm_cache_write_ans_t))) return ENOMEM;
  constexpr uint32_t fixed = offsetof(kvx_zorm_cache_write_req_t, data);
  uint32_t status = KVX_ZORM_CACHE_INVALID;
  uint32_t count = 0;
  errno_t err = EINVAL;
  kvx_zorm_cache_write_req_t r;
  // A short payload leaves r unset. The next test therefore checks the size first, and r.length is
  // not read in that case.
  if (request->payload_size >= fixed) std::memcpy(&r, payloadOf(request), fixed);
  if (request->payload_size < fixed || r.length > request->payload_size - fixed) {
    badRequest(request);
  } else {
    err = OnWriteCache(r.unique_id, r.offset, r.length, payloadOf(request) + fixed, &status, &count);
  }
  std::memcpy(answerPayload(answer), &status, sizeof status);
  std::memcpy(answerPayload(answer) + 4, &count, sizeof count);
  return err;
}

// 16: the unique id.
errno_t CZORMObject::OnRequestDeleteCache(const kvx_req_header_t* request, Answer& answer) {
  if (!allocAnswer(answer, sizeof(kvx_zorm_cache_status_ans_t))) return ENOMEM;
  // Stays in the answer when the request is too short or the operation sets no status.
  uint32_t status = KVX_ZORM_CACHE_INVALID;
  errno_t err = EINVAL;
  if (request->payload_size >= sizeof(kvx_zorm_cache_delete_req_t)) {
    uint64_t id;
    std::memcpy(&id, payloadOf(request), sizeof id);
    err = OnDeleteCache(id, &status);
  } else {
    badRequest(request);
  }
  std::memcpy(answerPayload(answer), &status, sizeof status);
  return err;
}

// 18: the flags.
errno_t CZORMObject::OnRequestFlushBuffers(const kvx_req_header_t* request, Answer& answer) {
  if (!allocAnswer(answer, 1)) return ENOMEM;
  if (request->payload_size < sizeof(kvx_zorm_flush_buffers_req_t)) {
    badRequest(request);
    return EINVAL;
  }
  uint32_t flags;
  std::memcpy(&flags, payloadOf(request), sizeof flags);
  return OnFlushBuffers(flags);
}

// 19: no payload.
errno_t CZORMObject::OnRequestGetVolumeSizeInfo(const kvx_req_header_t*, Answer& answer) {
  if (!allocAnswer(answer, sizeof(kvx_zorm_volume_size_ans_t))) return ENOMEM;
  kvx_zorm_volume_size_ans_t s{};
  // The operation fills these locals, and the finished record is copied into the payload as bytes;
  // values it does not set are sent as 0.
  uint64_t total = 0, remaining = 0, buffered = 0;
  const errno_t err = OnGetVolumeSizeInfo(&total, &remaining, &buffered);
  s.total_size = total;
  s.remaining_size = remaining;
  s.buffered_size = buffered;
  std::memcpy(answerPayload(answer), &s, sizeof s);
  return err;
}

// 17: the skeleton's encoder; the core never sends the request.
errno_t CZORMObject::OnRequestGetWritePolicyInfo(const kvx_req_header_t*, Answer& answer) {
  if (!allocAnswer(answer, sizeof(kvx_zorm_write_policy_ans_t))) return ENOMEM;
  // The array is copied as it is, so the order of the arguments is the order on the wire: mode
  // flags, write cluster blocks, parity blocks, margin blocks.
  uint32_t v[4] = {0, 0, 0, 0};
  const errno_t err = OnGetWritePolicyInfo(&v[0], &v[1], &v[2], &v[3]);
  std::memcpy(answerPayload(answer), v, sizeof v);
  return err;
}
