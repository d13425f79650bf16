// Byte channels: the raw audio channel interface between a codec and the
// code that produces or consumes linear audio.
#pragma once

#include <cstddef>

// A channel that data is read from and written to in blocks. Read and Write
// report success; the number of bytes they moved is kept in the last read and
// last write counts, which the caller reads afterwards.
class PChannel {
 public:
  virtual ~PChannel() = default;

  virtual bool IsOpen() const { return false; }
  virtual bool Read(void* /*buffer*/, size_t /*length*/) { lastReadCount = 0; return false; }
  virtual bool Write(const void* /*buffer*/, size_t /*length*/) { lastWriteCount = 0; return false; }
  virtual bool Close() { return true; }

  size_t GetLastReadCount() const { return lastReadCount; }
  size_t GetLastWriteCount() const { return lastWriteCount; }

 protected:
  size_t lastReadCount = 0;
  size_t lastWriteCount = 0;
};

// The base of channels that produce or consume the data themselves: they
// override the channel operations.
class PIndirectChannel : public PChannel {
 public:
  PIndirectChannel() = default;
  PIndirectChannel(const PIndirectChannel&) = delete;
  PIndirectChannel& operator=(const PIndirectChannel&) = delete;
};
