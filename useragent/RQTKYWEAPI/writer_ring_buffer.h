// The ring of write buffers of one file writer or of the packed-file proxy.
// The request thread fills the current buffer and hands a full one to the
// disc writer, whose writer thread resets it when written; that reset frees
// it for the ring again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include <memory>

#include "buffers.h"
#include "util_thread.h"
#include "ywe_result.h"

namespace RQTKYWE {

class WriterRingBuffer;

class RingBufferUserData : public BrelunFileIO::BufferUserData {
 public:
  explicit RingBufferUserData(WriterRingBuffer* ring) : m_ring(ring) {}
  ~RingBufferUserData() override = default;
  // Frees the buffer and tells the ring that one is usable again.
  void reset() override;

 private:
  WriterRingBuffer* m_ring;
};

class WriterRingBuffer {
 public:
  explicit WriterRingBuffer(int count);
  virtual ~WriterRingBuffer() = default;
  WriterRingBuffer(const WriterRingBuffer&) = delete;
  WriterRingBuffer& operator=(const WriterRingBuffer&) = delete;

  // Called by the writer thread through RingBufferUserData::reset.
  virtual void notifyBufferUsable();

  void setBufferSize(int64_t bytes);
  // The buffer being filled; a free one is taken when there is none. Null
  // when every buffer is in use outside new-write mode. Request thread only.
  std::shared_ptr<BrelunFileIO::BufferUserData> getCurrentBuffer();
  void resetCurrentBuffer();
  int64_t getCurrentBufferUseSize() const;
  // 2048-byte blocks held in the current buffer; `blocks` is left alone when
  // it is empty. Request thread only.
  YWE_RESULT cacheBlocks(int64_t& blocks);
  int bufferCount() const { return m_bufferCount; }
  // The buffer at `index`, for inspection.
  std::shared_ptr<BrelunFileIO::BufferUserData> bufferAt(int index) const;

 private:
  int m_bufferCount;
  std::vector<std::shared_ptr<RingBufferUserData>> m_bufferUserData;
  std::shared_ptr<BrelunFileIO::BufferUserData> m_currentBuffer;
  Util::Event m_bufferFree;
  pid_t m_main_thread;
};

}  // namespace RQTKYWE
