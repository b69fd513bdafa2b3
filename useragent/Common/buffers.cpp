/*
 * Keeps the bytes of the write path in memory and tracks how far each buffer is filled.
 * BinaryBuffer and AdjestBinaryBuffer hold raw storage, the second borrowing it from storage_pool.
 * BufferUserData appends caller data up to a flush limit that may be lower than the storage size,
 * and passes between threads through an in-use flag under a lock. Buffer instead has each write
 * announced with setWriteSize, then completed or cancelled, and splits the completed bytes at the
 * Brelun pointer. Sizing a buffer through BufferBase also resets it, so set the size before any
 * other state.
 */
#include "buffers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "storage_pool.h"
#include "ua_assert.h"
#include "ua_log.h"

namespace BrelunFileIO {

namespace {
// Every user-data write is a whole reserve unit of this many bytes.
constexpr uint64_t kReserveUnitBytes = 65536;
}  // namespace

// ---- BinaryBuffer ----------------------------------------------------------

BinaryBuffer::BinaryBuffer(Mode mode) : m_mode(mode) {}

BinaryBuffer::BinaryBuffer(int64_t size, Mode mode) : m_mode(mode) { setSize(size); }

BinaryBuffer::~BinaryBuffer() {
  if (m_mode == OWNED) delete[] m_begin;
}

// An owned buffer must not take a foreign pointer, because the destructor would delete it.
void BinaryBuffer::setBegin(uint8_t* begin) {
  UA_ASSERT(m_mode == REFERENCE_AREA);
  m_begin = begin;
}

// Nothing is carried over from the old owned storage, and pointers taken from begin() earlier are
// dead afterwards.
void BinaryBuffer::setSize(int64_t size) {
  if (m_mode == OWNED) {
    delete[] m_begin;
    m_begin = size > 0 ? new uint8_t[static_cast<size_t>(size)] : nullptr;
  }
  m_size = size;
}

// ---- AdjestBinaryBuffer ----------------------------------------------------

AdjestBinaryBuffer::~AdjestBinaryBuffer() { release(); }

// Growing drops the old bytes instead of copying them. A request for 4096 after 65536 returns at
// once, so size() stays 65536 and may exceed what was asked for.
void AdjestBinaryBuffer::setSize(int64_t size) {
  if (m_size >= size) return;
  release();
  m_begin = storage_pool::take(static_cast<size_t>(size));
  m_size = size;
  // Debug only: every file sets up and drops its ring, mostly from kept
  // storage, and a record costs the writing thread several system calls.
  UA_LOG_SDKC(UaLog::DEBG, L"alloc %llu 0x%08llX", static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(m_begin)));
}

void AdjestBinaryBuffer::release() {
  if (m_begin == nullptr) return;
  UA_LOG_SDKC(UaLog::DEBG, L"release %llu 0x%08llX", static_cast<unsigned long long>(m_size),
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(m_begin)));
  // The pool gets back the same size that take was asked for, which is why m_size must hold the
  // allocated size and not a smaller request.
  storage_pool::give(m_begin, static_cast<size_t>(m_size));
  m_begin = nullptr;
  m_size = 0;
}

// ---- BufferUserData --------------------------------------------------------

BufferUserData::BufferUserData() { reset(); }

// The storage is fresh, so its size and the flush limit equal length exactly and one addData fills
// it. The length must be positive, since addData asserts a buffer size above zero.
BufferUserData::BufferUserData(const void* data, int64_t length) {
  m_buffer.setSize(length);
  reset();
  int64_t written = 0;
  addData(data, length, written);
  UA_ASSERT(length == written);  // "bytesToWrite_ == bytesWritten"
  UA_ASSERT(isBufferFull());
}

BufferUserData::~BufferUserData() = default;

bool BufferUserData::isUsed() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_inUse;
}

void BufferUserData::setUse() {
  std::lock_guard<std::mutex> g(m_lock);
  m_inUse = true;
}

void BufferUserData::reset() {
  std::lock_guard<std::mutex> g(m_lock);
  m_bufferUsedSize = 0;
  m_inUse = false;
  m_value = 0;
  m_hasData = false;
  // Lifts the limit back to the whole storage, so setupAsInitialIncompleteBuffer has to come after
  // reset or setSize.
  unsetAsInitialIncompleteBuffer();
}

void BufferUserData::setUsedSize(int64_t size) {
  UA_LOG_SDKC(UaLog::DEBG, L"[####]m_bufferUsedSize=%ld", static_cast<long>(size));
  // The bound is the flush limit, not the storage size.
  UA_ASSERT(size >= 0 && static_cast<uint64_t>(size) <= getBufferSize());  // "m_bufferUsedSize <= getBufferSize()"
  m_bufferUsedSize = size;
}

// Takes only what fits, so the caller must carry on with the rest in another buffer. With a limit
// of 65536 and 60000 bytes used, a length of 10000 gives added = 5536.
void BufferUserData::addData(const void* data, int64_t length, int64_t& added) {
  UA_ASSERT(getBufferSize() > 0);
  // Should the used size exceed the limit, the unsigned remainder wraps, turns negative in the
  // cast and is clamped to 0.
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>(length, static_cast<int64_t>(getRemainingSize())));
  if (n > 0) std::memcpy(m_buffer.begin() + m_bufferUsedSize, data, static_cast<size_t>(n));
  m_bufferUsedSize += n;
  m_hasData = true;
  added = n;
}

void BufferUserData::addDataZero(int64_t length, int64_t& added) {
  UA_ASSERT(getBufferSize() > 0);
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>(length, static_cast<int64_t>(getRemainingSize())));
  if (n > 0) std::memset(m_buffer.begin() + m_bufferUsedSize, 0, static_cast<size_t>(n));
  m_bufferUsedSize += n;
  m_hasData = true;
  added = n;
}

void BufferUserData::zeroClear() {
  if (m_buffer.begin() != nullptr) std::memset(m_buffer.begin(), 0, static_cast<size_t>(m_buffer.size()));
}

// Shortens the first buffer so that its end falls on a multiple of the storage size. Offset 200000
// rounds down to 196608; with storage 131072 and a cluster of 1048576, r is 65536 and the limit
// becomes 65536, which ends the buffer at 262144, twice the storage size.
void BufferUserData::setupAsInitialIncompleteBuffer(uint64_t fileOffset, uint64_t clusterBytes) {
  const uint64_t storage = static_cast<uint64_t>(m_buffer.size());
  m_remainsForBufferFlush = storage;
  if (clusterBytes == 0 || storage == 0) return;
  const uint64_t remains = (fileOffset / kReserveUnitBytes * kReserveUnitBytes) % clusterBytes;
  UA_LOG_SDKC(UaLog::DEBG, L"[####]remains_by_K=%lu", static_cast<unsigned long>(remains));
  if (remains != 0) {
    if (remains < storage) {
      m_remainsForBufferFlush = storage - remains;
    } else {
      const uint64_t r = remains % storage;
      UA_LOG_SDKC(UaLog::DEBG, L"[####]incomplete_for_bufflen=%lu", static_cast<unsigned long>(storage - r));
      m_remainsForBufferFlush = r == 0 ? storage : storage - r;
    }
  }
  UA_LOG_SDKC(UaLog::DEBG, L"m_remainsForBufferFlush=%u", static_cast<unsigned>(m_remainsForBufferFlush));
}

void BufferUserData::unsetAsInitialIncompleteBuffer() { m_remainsForBufferFlush = static_cast<uint64_t>(m_buffer.size()); }

// ---- Buffer ----------------------------------------------------------------

Buffer::Buffer() { reset(); }

Buffer::~Buffer() = default;

// The points hold raw addresses into the storage, so they must be taken again whenever the storage
// is replaced.
void Buffer::reset() {
  m_currentPoint = Area{m_buffer.begin(), 0};
  m_savedPoint = m_currentPoint;
  m_brelunPointer = 0;
  m_writeSize = 0;
  m_pointerSet = false;
}

bool Buffer::isCleanBuffer() const { return m_currentPoint.m_size == 0 && m_brelunPointer == 0 && !m_pointerSet; }

// Announces the next n bytes without moving the write position. With 60 of 100 bytes complete, n =
// 50 is refused and nothing changes.
bool Buffer::setWriteSize(int64_t n) {
  if (n < 0 || m_writeSize + n > m_buffer.size()) return false;
  m_savedPoint = m_currentPoint;
  m_currentPoint.m_size = n;
  return true;
}

// Call it once for each setWriteSize: the area's size is kept, so a second call would count the
// same bytes again.
bool Buffer::completeWriteSize() {
  m_currentPoint.m_begin += m_currentPoint.m_size;
  m_writeSize += m_currentPoint.m_size;
  m_savedPoint = m_currentPoint;
  return true;
}

bool Buffer::cancelWriteSize() {
  m_currentPoint = m_savedPoint;
  return true;
}

// The offset may lie ahead of the completed bytes; the Brelun becomes complete once they reach it.
// Offset 0 is valid, hence the separate m_pointerSet flag.
bool Buffer::setBrelunPointer(int64_t offset) {
  if (offset < 0 || offset > m_buffer.size()) return false;
  m_brelunPointer = offset;
  m_pointerSet = true;
  return true;
}

void Buffer::getBrelunArea(Area& area) const {
  UA_ASSERT(isBrelunComplete());
  area = Area{m_buffer.begin(), m_brelunPointer};
}

// With 100 bytes complete and the pointer at 70, the area is the 30 bytes from offset 70. It
// points into this storage and lasts only as long as that does.
void Buffer::getAfterBrelunArea(Area& area) const {
  UA_ASSERT(isBrelunComplete());
  if (m_brelunPointer < m_writeSize) area = Area{m_buffer.begin() + m_brelunPointer, m_writeSize - m_brelunPointer};
  else area = Area{nullptr, 0};
}

void Buffer::setFirstBrelunArea(const Area& area) {
  UA_ASSERT(area.m_begin != 0 && area.m_size != 0);
  UA_ASSERT(m_currentPoint.m_begin == m_buffer.begin() && m_currentPoint.m_size == 0);
  UA_ASSERT(m_writeSize == 0);
  UA_ASSERT(area.m_size <= m_buffer.size());
  std::memmove(m_buffer.begin(), area.m_begin, static_cast<size_t>(area.m_size));
  m_currentPoint.m_begin += area.m_size;
  m_writeSize += area.m_size;
  // Leaves the same state as setWriteSize followed by completeWriteSize, so isUsed answers true.
  m_currentPoint.m_size = area.m_size;
  m_savedPoint = m_currentPoint;
}

}  // namespace BrelunFileIO
