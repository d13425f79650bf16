// What the fuzz targets share: a property that fails stops the run with a
// message (libFuzzer keeps the input as a crash artifact), inputs turned into
// files for readers that take a file name, and the PER round trip.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "h323/asn/per.h"

#define FUZZ_CHECK(condition)                                                                   \
  do {                                                                                          \
    if (!(condition)) ::kelto::fuzz::Fail(#condition, __FILE__, __LINE__);                     \
  } while (0)

namespace kelto::fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

// The bytes as a file in memory, named through /proc/self/fd, so that each
// run costs no disk and leaves nothing behind.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) : fd(memfd_create("fuzz-input", MFD_CLOEXEC)) {
    FUZZ_CHECK(fd >= 0);
    for (size_t done = 0; done < size;) {
      ssize_t n = ::write(fd, data + done, size - done);
      FUZZ_CHECK(n > 0);
      done += size_t(n);
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemoryFile() { ::close(fd); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  const std::string& Path() const { return path; }

 private:
  int fd;
  std::string path;
};

// Reads the fields of a structured input in order (big-endian); past the
// end every field reads as zero and every block as empty.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data(data), size(size) {}

  bool Empty() const { return pos >= size; }
  uint8_t U8() { return pos < size ? data[pos++] : 0; }
  uint16_t U16() { return uint16_t(U8() << 8 | U8()); }
  uint32_t U32() { return uint32_t(U16()) << 16 | U16(); }
  // Up to n octets.
  std::span<const uint8_t> Block(size_t n) {
    n = std::min(n, size - std::min(pos, size));
    std::span<const uint8_t> block(data + pos, n);
    pos += n;
    return block;
  }
  std::span<const uint8_t> Rest() { return Block(size); }

 private:
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};

// Whatever decodes must encode (unless the strict encoder refuses a value the
// lenient decoder took), and our own encoding must decode to the same value.
// Returns whether the input decoded.
template <class T>
bool PerRoundTrip(std::span<const uint8_t> data, T& value) {
  if (!asn::Decode(data, value).ok) return false;
  asn::Bytes again;
  try {
    again = asn::Encode(value);
  } catch (const asn::EncodeError&) {
    return true;
  }
  T back;
  FUZZ_CHECK(asn::Decode(again, back).ok);
  FUZZ_CHECK(back == value);
  FUZZ_CHECK(asn::Encode(back) == again);
  (void)asn::Dump(value);
  return true;
}

template <class T>
bool PerRoundTrip(std::span<const uint8_t> data) {
  T value;
  return PerRoundTrip(data, value);
}

}  // namespace kelto::fuzz
