// Memory buffers of the write engine: raw storage, the user-data buffer a
// ring of buffers is made of, and the ring-area buffer with its write
// position and boundary (the Brelun pointer).
#pragma once

#include <cstdint>
#include <mutex>

namespace BrelunFileIO {

// Raw storage, owned or referring to someone else's bytes.
class BinaryBuffer {
 public:
  enum Mode { OWNED = 0, REFERENCE_AREA = 1 };

  explicit BinaryBuffer(Mode mode = OWNED);
  BinaryBuffer(int64_t size, Mode mode = OWNED);
  virtual ~BinaryBuffer();
  BinaryBuffer(const BinaryBuffer&) = delete;
  BinaryBuffer& operator=(const BinaryBuffer&) = delete;

  virtual uint8_t* begin() const { return m_begin; }
  // Only for REFERENCE_AREA storage.
  virtual void setBegin(uint8_t* begin);
  virtual int64_t size() const { return m_size; }
  // Owned: new storage of `size` bytes (contents undefined). Reference:
  // records the size only.
  virtual void setSize(int64_t size);
  Mode mode() const { return m_mode; }

 private:
  Mode m_mode;
  uint8_t* m_begin = nullptr;
  int64_t m_size = 0;
};

// Owned storage that only grows: a smaller size keeps the larger storage.
class AdjestBinaryBuffer {
 public:
  AdjestBinaryBuffer() = default;
  virtual ~AdjestBinaryBuffer();
  AdjestBinaryBuffer(const AdjestBinaryBuffer&) = delete;
  AdjestBinaryBuffer& operator=(const AdjestBinaryBuffer&) = delete;

  virtual uint8_t* begin() const { return m_begin; }
  virtual int64_t size() const { return m_size; }
  virtual void setSize(int64_t size);
  void release();

 private:
  uint8_t* m_begin = nullptr;
  int64_t m_size = 0;
};

template <class T>
class BufferBase {
 public:
  BufferBase() = default;
  virtual ~BufferBase() = default;
  BufferBase(const BufferBase&) = delete;
  BufferBase& operator=(const BufferBase&) = delete;

  virtual bool isUsed() = 0;
  // Sets the storage's size, then resets.
  virtual void setSize(int64_t size) {
    m_buffer.setSize(size);
    reset();
  }
  virtual void reset() = 0;
  T& storage() { return m_buffer; }
  const T& storage() const { return m_buffer; }

 protected:
  T m_buffer;
};

// One buffer of a file writer's ring. Filled by the thread that writes the
// file, written by the writer thread; setUse/reset hand it over.
class BufferUserData : public BufferBase<AdjestBinaryBuffer> {
 public:
  BufferUserData();
  // Storage of `length` bytes holding exactly the data, full.
  BufferUserData(const void* data, int64_t length);
  ~BufferUserData() override;

  bool isUsed() override;
  void reset() override;
  void setUse();

  uint8_t* getData() const { return m_buffer.begin(); }
  int64_t getDataSize() const { return m_bufferUsedSize; }
  uint64_t getBufferSize() const { return m_remainsForBufferFlush; }
  void setUsedSize(int64_t size);
  bool isBufferFull() const { return static_cast<uint64_t>(m_bufferUsedSize) == m_remainsForBufferFlush; }
  uint64_t getRemainingSize() const { return m_remainsForBufferFlush - static_cast<uint64_t>(m_bufferUsedSize); }
  bool hasData() const { return m_hasData; }
  // Bytes at the head re-read from the disc (the partial last RUB of a
  // reopened file); not new data. Cleared by reset.
  int64_t getPreReadSize() const { return m_value; }
  void setPreReadSize(int64_t size) { m_value = size; }

  // Copies what fits after the used bytes; `added` = the bytes taken.
  void addData(const void* data, int64_t length, int64_t& added);
  void addDataZero(int64_t length, int64_t& added);
  // Zeros the whole storage; the used size stays.
  void zeroClear();

  // The first buffer of an append ends where later buffers start on
  // multiples of the storage size (cluster bytes: data bytes of one parity
  // cluster).
  void setupAsInitialIncompleteBuffer(uint64_t fileOffset, uint64_t clusterBytes);
  void unsetAsInitialIncompleteBuffer();

  bool m_isWhenClose = false;

 private:
  int64_t m_bufferUsedSize = 0;
  bool m_inUse = false;
  std::mutex m_lock;
  int64_t m_value = 0;
  bool m_hasData = false;
  uint64_t m_remainsForBufferFlush = 0;
};

// A buffer of the ring area: a write position (completed bytes), the area
// being written now, and a boundary (the Brelun pointer).
class Buffer : public BufferBase<BinaryBuffer> {
 public:
  struct Area {
    uint8_t* m_begin = nullptr;
    int64_t m_size = 0;
  };

  Buffer();
  ~Buffer() override;

  bool isUsed() override { return m_currentPoint.m_size != 0; }
  void reset() override;
  bool isCleanBuffer() const;

  // False when the write size plus n passes the storage.
  bool setWriteSize(int64_t n);
  bool completeWriteSize();
  bool cancelWriteSize();
  void getCurrentWriteArea(Area& area) const { area = m_currentPoint; }
  int64_t totalCompleteWriteSize() const { return m_writeSize; }

  bool setBrelunPointer(int64_t offset);
  bool isSetBrelunPointer() const { return m_pointerSet; }
  bool isBrelunComplete() const { return m_pointerSet && m_writeSize >= m_brelunPointer; }
  bool isExistAfterBrelunArea() const { return isBrelunComplete() && m_brelunPointer < m_writeSize; }
  // Both need a complete Brelun.
  void getBrelunArea(Area& area) const;
  void getAfterBrelunArea(Area& area) const;
  // Copies the area to the start of an untouched buffer.
  void setFirstBrelunArea(const Area& area);

 private:
  Area m_currentPoint;
  Area m_savedPoint;
  int64_t m_brelunPointer = 0;
  int64_t m_writeSize = 0;
  bool m_pointerSet = false;
};

}  // namespace BrelunFileIO
