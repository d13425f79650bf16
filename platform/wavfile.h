// WAV files: reading any RIFF/WAVE file's audio data, writing 16-bit PCM.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/channel.h"

// A WAV file as a channel of its audio data.
//
// Opened for reading, the header is parsed: the "fmt " chunk gives format,
// channels, rate and sample size, unknown chunks are skipped, and reads cover
// the "data" chunk only (positions count from its first byte; a read at its
// end gives 0 bytes). A file that opens but is not RIFF/WAVE reports format 0
// and has no audio data. A missing or unreadable file leaves the object closed.
//
// Created for writing, the file gets a header for 8000 Hz, one channel, 16-bit
// PCM; Close completes its lengths.
//
// Either way only a regular file (or a symbolic link to one) is opened: a
// FIFO, a device or a directory leaves the object closed, and the open never
// waits for a FIFO's other end. A refused name is not created or emptied.
class PWAVFile : public PChannel {
 public:
  enum OpenMode { ReadOnly, WriteOnly };
  enum Format : unsigned { fmt_PCM = 1 };

  PWAVFile() = default;
  PWAVFile(const std::string& fileName, OpenMode mode, Format format = fmt_PCM);
  ~PWAVFile() override;
  PWAVFile(const PWAVFile&) = delete;
  PWAVFile& operator=(const PWAVFile&) = delete;

  bool Open(const std::string& fileName, OpenMode mode, Format format = fmt_PCM);
  bool IsOpen() const override { return fd >= 0; }
  bool Read(void* buffer, size_t length) override;
  bool Write(const void* buffer, size_t length) override;
  bool Close() override;

  // Position within the audio data, in bytes.
  bool SetPosition(off_t position);
  off_t GetPosition() const { return position; }

  unsigned GetFormat() const { return format; }
  unsigned GetChannels() const { return channels; }
  unsigned GetSampleRate() const { return sampleRate; }
  unsigned GetSampleSize() const { return sampleSize; }  // bits per sample
  off_t GetDataLength() const { return dataLength; }
  // The one form of audio the system plays and records: PCM, 8000 Hz, one
  // channel, 16 bits a sample.
  bool IsPcm8kMono16() const {
    return format == fmt_PCM && channels == 1 && sampleRate == 8000 && sampleSize == 16;
  }

 private:
  void ParseHeader();
  bool WriteHeader();

  int fd = -1;
  OpenMode mode = ReadOnly;
  unsigned format = 0;
  unsigned channels = 0;
  unsigned sampleRate = 0;
  unsigned sampleSize = 0;
  off_t dataOffset = 0;  // file offset of the first audio byte
  off_t dataLength = 0;  // bytes of audio data
  off_t position = 0;    // within the audio data
};
