/*
 * Lends out a fixed set of write buffers, one current buffer at a time. getCurrentBuffer keeps
 * returning the same buffer until resetCurrentBuffer drops it, and then searches for a free one.
 * In new-write mode the search waits on an event that a buffer's reset sets from the writer
 * thread; otherwise it gives up with null.
 */
#include "writer_ring_buffer.h"

#include <cassert>

#include "front_log.h"
#include "ctrl_volume.h"
#include "ywe_result.h"

namespace RQTKYWE {

// The base reset comes first, so the buffer already counts as free when the waiting thread wakes
// and searches.
void RingBufferUserData::reset() {
  BrelunFileIO::BufferUserData::reset();
  if (m_ring != nullptr) m_ring->notifyBufferUsable();
}

WriterRingBuffer::WriterRingBuffer(int count)
    : m_bufferCount(count), m_bufferFree(true, true), m_main_thread(static_cast<pid_t>(frontThreadId())) {
  m_bufferUserData.reserve(count > 0 ? count : 0);
  for (int i = 0; i < count; ++i) m_bufferUserData.push_back(std::make_shared<RingBufferUserData>(this));
}

// Only new-write mode waits on the event, so only there is it set.
void WriterRingBuffer::notifyBufferUsable() {
  if (TqfsCtrlVolume::getNewWrite()) m_bufferFree.setEvent();
}

void WriterRingBuffer::setBufferSize(int64_t bytes) {
  for (auto& b : m_bufferUserData) b->setSize(bytes);
}

std::shared_ptr<BrelunFileIO::BufferUserData> WriterRingBuffer::bufferAt(int index) const {
  if (index < 0 || index >= m_bufferCount) return {};
  return m_bufferUserData[index];
}

std::shared_ptr<BrelunFileIO::BufferUserData> WriterRingBuffer::getCurrentBuffer() {
  assert(m_main_thread == static_cast<pid_t>(frontThreadId()));
  if (m_currentBuffer) return m_currentBuffer;
  if (!TqfsCtrlVolume::getNewWrite()) {
    for (auto& b : m_bufferUserData) {
      if (!b->isUsed()) {
        m_currentBuffer = b;
        return m_currentBuffer;
      }
    }
    FRONT_WARN(L">>> no buffer(old writer)");
    return {};
  }
  for (int pass = 0;; ++pass) {
    // Reset before the search, so a release during the search is not lost.
    m_bufferFree.resetEvent();
    for (auto& b : m_bufferUserData) {
      if (!b->isUsed()) {
        b->unsetAsInitialIncompleteBuffer();
        m_currentBuffer = b;
        return m_currentBuffer;
      }
    }
    if (pass > 0) FRONT_DEBUG(L"event locked but not empty!!!");
    FRONT_DEBUG(L">>> no buffer(new writer) ");
    FRONT_DEBUG(L">>> buffer wait start");
    // Waits without a time limit. Waking hands out no buffer; it only starts another search.
    m_bufferFree.lock(0xFFFFFFFFu);
    FRONT_DEBUG(L">>> buffer wait end");
  }
}

void WriterRingBuffer::resetCurrentBuffer() {
  assert(m_main_thread == static_cast<pid_t>(frontThreadId()));
  m_currentBuffer.reset();
}

int64_t WriterRingBuffer::getCurrentBufferUseSize() const {
  assert(m_main_thread == static_cast<pid_t>(frontThreadId()));
  if (!m_currentBuffer) return 0;
  return m_currentBuffer->getDataSize();
}

// New-write mode must not call getCurrentBuffer here, as that could block a mere query. Sizes
// round up: 2048 bytes are 1 block, 2049 are 2.
YWE_RESULT WriterRingBuffer::cacheBlocks(int64_t& blocks) {
  int64_t bytes = 0;
  if (TqfsCtrlVolume::getNewWrite()) {
    bytes = getCurrentBufferUseSize();
  } else {
    auto buffer = getCurrentBuffer();
    if (!buffer) {
      FRONT_WARN(L"ring buffer is empty.");
      return BrelunFileIOErrors::YWE_RESULT_ERROR_NO_BUFFER;
    }
    bytes = buffer->getDataSize();
  }
  if (bytes > 0) blocks = (bytes + 2047) / 2048;
  return 0;
}

}  // namespace RQTKYWE
