#include "platform/wavfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr off_t kHeaderSize = 44;  // RIFF header, 16-byte fmt chunk, data chunk header

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Reads up to length bytes at offset; returns the count, -1 on error.
ssize_t ReadAt(int fd, void* buffer, size_t length, off_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, static_cast<char*>(buffer) + done, length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += n;
  }
  return static_cast<ssize_t>(done);
}

bool WriteAll(int fd, const void* buffer, size_t length, off_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(fd, static_cast<const char*>(buffer) + done, length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// Opens a regular file (a symbolic link to one will do) and nothing else.
// The name may come from a call's script: a FIFO would block the opening
// thread until some writer or reader came, and a device is no prompt or
// recording. A file that is there and is not regular is not opened at all
// (opening some devices does something); the descriptor is checked again,
// since the name may have changed meanwhile. The open never waits for a
// FIFO's other end; reads and writes of a regular file block as usual.
int OpenRegularFile(const std::string& fileName, int flags) {
  struct stat st;
  if (::stat(fileName.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return -1;
  const int fd = ::open(fileName.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const int status = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PWAVFile::PWAVFile(const std::string& fileName, OpenMode openMode, Format fmt) {
  Open(fileName, openMode, fmt);
}

PWAVFile::~PWAVFile() { Close(); }

bool PWAVFile::Open(const std::string& fileName, OpenMode openMode, Format fmt) {
  Close();
  mode = openMode;
  format = channels = sampleRate = sampleSize = 0;
  dataOffset = dataLength = position = 0;

  fd = OpenRegularFile(fileName, mode == ReadOnly ? O_RDONLY : O_WRONLY | O_CREAT);
  if (fd < 0) return false;
  if (mode == ReadOnly) {
    ParseHeader();
    return true;
  }

  format = fmt;
  channels = 1;
  sampleRate = 8000;
  sampleSize = 16;
  dataOffset = kHeaderSize;
  // Emptied only now that it is known to be a regular file.
  if (ftruncate(fd, 0) != 0 || !WriteHeader()) {
    ::close(fd);
    fd = -1;
    return false;
  }
  return true;
}

void PWAVFile::ParseHeader() {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  const off_t fileSize = st.st_size;

  uint8_t riff[12];
  if (ReadAt(fd, riff, sizeof riff, 0) != static_cast<ssize_t>(sizeof riff) ||
      std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return;

  bool haveFormat = false;
  off_t offset = 12;
  while (offset + 8 <= fileSize) {
    uint8_t chunk[8];
    if (ReadAt(fd, chunk, sizeof chunk, offset) != 8) return;
    const off_t size = Le32(chunk + 4);
    const off_t body = offset + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      uint8_t fmt[16];
      if (ReadAt(fd, fmt, sizeof fmt, body) != 16) return;
      format = Le16(fmt);
      channels = Le16(fmt + 2);
      sampleRate = Le32(fmt + 4);
      sampleSize = Le16(fmt + 14);
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) return;  // audio without a format is not a usable WAV file
      dataOffset = body;
      dataLength = std::min(size, fileSize - body);  // a cut-off file plays what it has
      return;
    }
    offset = body + size + (size & 1);  // chunks are padded to even lengths
  }
}

bool PWAVFile::WriteHeader() {
  uint8_t h[kHeaderSize];
  const uint32_t data = static_cast<uint32_t>(dataLength);
  std::memcpy(h, "RIFF", 4);
  PutLe32(h + 4, 36 + data);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  PutLe32(h + 16, 16);
  PutLe16(h + 20, static_cast<uint16_t>(format));
  PutLe16(h + 22, static_cast<uint16_t>(channels));
  PutLe32(h + 24, sampleRate);
  PutLe32(h + 28, sampleRate * channels * sampleSize / 8);
  PutLe16(h + 32, static_cast<uint16_t>(channels * sampleSize / 8));
  PutLe16(h + 34, static_cast<uint16_t>(sampleSize));
  std::memcpy(h + 36, "data", 4);
  PutLe32(h + 40, data);
  return WriteAll(fd, h, sizeof h, 0);
}

bool PWAVFile::Read(void* buffer, size_t length) {
  lastReadCount = 0;
  if (fd < 0 || mode != ReadOnly) return false;
  const off_t left = dataLength - position;
  const size_t wanted = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(length), std::max<off_t>(left, 0)));
  if (wanted == 0) return length == 0;
  const ssize_t n = ReadAt(fd, buffer, wanted, dataOffset + position);
  if (n <= 0) return false;
  position += n;
  lastReadCount = static_cast<size_t>(n);
  return true;
}

bool PWAVFile::Write(const void* buffer, size_t length) {
  lastWriteCount = 0;
  if (fd < 0 || mode != WriteOnly) return false;
  if (!WriteAll(fd, buffer, length, dataOffset + position)) return false;
  position += static_cast<off_t>(length);
  dataLength = std::max(dataLength, position);
  lastWriteCount = length;
  return true;
}

bool PWAVFile::SetPosition(off_t newPosition) {
  if (fd < 0 || newPosition < 0) return false;
  if (mode == ReadOnly && newPosition > dataLength) newPosition = dataLength;
  position = newPosition;
  return true;
}

bool PWAVFile::Close() {
  if (fd < 0) return true;
  bool ok = true;
  if (mode == WriteOnly) ok = WriteHeader();
  if (::close(fd) != 0) ok = false;
  fd = -1;
  return ok;
}
