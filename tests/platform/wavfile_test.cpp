/*
 * Builds RIFF/WAVE files byte by byte and checks that PWAVFile reads their header fields, confines
 * reads to the data chunk, writes a complete 44-byte header, and refuses names that are not
 * regular files. Le16, Le32, Chunk, Fmt and Riff nest into whole files. Audio gives recognisable
 * payloads. Each test writes its bytes into a TempDir and reopens them through PWAVFile. Reads
 * always go through SetPosition, Read and GetLastReadCount, so the tests compare exactly the bytes
 * the last call delivered. The FIFO test runs each open on a helper thread so that an open which
 * blocks cannot hang the whole run.
 */
#include "platform/wavfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/temp_dir.h"

namespace {

// Low byte first, as RIFF stores integers: 1000 (0x3E8) becomes the bytes E8 03 00 00.
std::string Le32(uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
std::string Le16(uint16_t v) { return {char(v), char(v >> 8)}; }

// The size field counts only the body, never the pad byte. For example, Chunk("LIST", "abc") is
// the id, then 03 00 00 00, then "abc" and a NUL, 12 bytes in all. The write test passes pad=false
// so that its expected bytes match a writer's output with no pad.
std::string Chunk(const std::string& id, const std::string& body, bool pad = true) {
  std::string c = id + Le32(static_cast<uint32_t>(body.size())) + body;
  if (pad && body.size() % 2 == 1) c += '\0';
  return c;
}

// The byte rate and block align are derived from the other fields: 8000 Hz, 1 channel and 16 bits
// give 16000 bytes per second and a 2-byte block. Any extra bytes go inside the body after the
// standard 16, so the chunk size grows with them, as the "longer fmt chunk" case needs.
std::string Fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, std::string extra = "") {
  return Chunk("fmt ", Le16(format) + Le16(channels) + Le32(rate) + Le32(rate * channels * bits / 8) +
                           Le16(static_cast<uint16_t>(channels * bits / 8)) + Le16(bits) + extra);
}

// The RIFF size counts "WAVE" plus every chunk, that is, the file length minus 8. A 24-byte fmt
// chunk plus an empty data header (8 bytes) gives 36, and the whole file is 44 bytes, which is the
// header length the write tests expect.
std::string Riff(const std::string& chunks) { return "RIFF" + Le32(uint32_t(4 + chunks.size())) + "WAVE" + chunks; }

// Byte i is i*7+1 truncated to a char. Because 7 and 256 share no factor, the pattern repeats only
// every 256 bytes, so a read taken from a wrong offset or a wrong chunk shows up as a mismatch.
std::string Audio(size_t n) {
  std::string a(n, '\0');
  for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>(i * 7 + 1);
  return a;
}

// The expected header values for one input. Inputs that are not WAV files expect zeros, and an
// empty audio string means a read delivers nothing.
struct HeaderCase {
  const char* name;
  std::string file;
  unsigned format, channels, rate, bits;
  std::string audio;  // what reading the whole data gives
};

TEST(PWAVFileTest, ParsesHeadersAndBoundsReadsToTheDataChunk) {
  const std::string pcm = Fmt(1, 1, 8000, 16);
  // The cut-off case declares 1000 data bytes but holds only 50, so reading stops at the end of
  // the file. In the "nothing after" case, a LIST chunk follows the data but must not be read as
  // audio.
  const std::vector<HeaderCase> cases = {
      {"plain", Riff(pcm + Chunk("data", Audio(100))), 1, 1, 8000, 16, Audio(100)},
      {"odd chunks skipped", Riff(Chunk("LIST", "abc") + pcm + Chunk("junk", "x") + Chunk("data", Audio(64))),
       1, 1, 8000, 16, Audio(64)},
      {"longer fmt chunk", Riff(Fmt(1, 1, 8000, 16, "\0\0") + Chunk("data", Audio(10))), 1, 1, 8000, 16,
       Audio(10)},
      {"nothing after the data chunk plays", Riff(pcm + Chunk("data", Audio(33)) + Chunk("LIST", "tail!")), 1,
       1, 8000, 16, Audio(33)},
      {"cut-off data chunk", Riff(pcm) + "data" + Le32(1000) + Audio(50), 1, 1, 8000, 16, Audio(50)},
      {"other formats reported", Riff(Fmt(6, 2, 16000, 8) + Chunk("data", Audio(4))), 6, 2, 16000, 8,
       Audio(4)},
      {"no data chunk", Riff(pcm), 1, 1, 8000, 16, ""},
      {"not a WAV file", "Hello, this is text with a .wav name\n", 0, 0, 0, 0, ""},
      {"empty file", "", 0, 0, 0, 0, ""},
  };
  TempDir dir;
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    PWAVFile wav(dir.Write("in.wav", c.file), PWAVFile::ReadOnly);
    // Every case, including text and empty files, is expected to open; only the header fields and
    // the readable bytes differ.
    ASSERT_TRUE(wav.IsOpen());
    EXPECT_EQ(wav.GetFormat(), c.format);
    EXPECT_EQ(wav.GetChannels(), c.channels);
    EXPECT_EQ(wav.GetSampleRate(), c.rate);
    EXPECT_EQ(wav.GetSampleSize(), c.bits);
    ASSERT_TRUE(wav.SetPosition(0));
    // The 4096-byte buffer is larger than any case's audio, so a single Read shows exactly where
    // reading stops. The '?' filler beyond the read count is never compared.
    std::string all(4096, '?');
    wav.Read(all.data(), all.size());
    EXPECT_EQ(all.substr(0, wav.GetLastReadCount()), c.audio);
  }
}

TEST(PWAVFileTest, MissingFileIsNotOpen) {
  TempDir dir;
  PWAVFile wav(dir.File("nope.wav"), PWAVFile::ReadOnly);
  EXPECT_FALSE(wav.IsOpen());
  char buffer[4];
  // Reading an unopened file fails and leaves the last read count at zero.
  EXPECT_FALSE(wav.Read(buffer, sizeof buffer));
  EXPECT_EQ(wav.GetLastReadCount(), 0u);
}

TEST(PWAVFileTest, ReadsFramesUpToTheEndThenZero) {
  TempDir dir;
  const std::string audio = Audio(1000);
  PWAVFile wav(dir.Write("p.wav", Riff(Fmt(1, 1, 8000, 16) + Chunk("data", audio))), PWAVFile::ReadOnly);
  ASSERT_TRUE(wav.SetPosition(0));
  std::string got;
  std::vector<size_t> counts;
  for (int i = 0; i < 5; ++i) {
    char frame[320];
    wav.Read(frame, sizeof frame);
    counts.push_back(wav.GetLastReadCount());
    got.append(frame, wav.GetLastReadCount());
  }
  // 1000 bytes read in 320-byte frames: three full frames make 960, then 40 remain, and the fifth
  // read returns 0 rather than wrapping or repeating.
  EXPECT_EQ(counts, (std::vector<size_t>{320, 320, 320, 40, 0}));
  EXPECT_EQ(got, audio);

  // Offset 990 is relative to the data chunk, so 10 bytes remain to be read.
  ASSERT_TRUE(wav.SetPosition(990));  // positions count from the first audio byte
  char tail[320];
  wav.Read(tail, sizeof tail);
  EXPECT_EQ(std::string(tail, wav.GetLastReadCount()), audio.substr(990));
}

TEST(PWAVFileTest, WrittenFileHasCompleteHeaderAndReadsBack) {
  TempDir dir;
  const std::string path = dir.File("rec.wav");
  // 977 bytes, so the last of four writes carries only 17 bytes and the data length is odd.
  const std::string audio = Audio(3 * 320 + 17);
  {
    PWAVFile out(path, PWAVFile::WriteOnly);
    ASSERT_TRUE(out.IsOpen());
    for (size_t at = 0; at < audio.size(); at += 320) {
      const size_t n = std::min<size_t>(320, audio.size() - at);
      ASSERT_TRUE(out.Write(audio.data() + at, n));
      EXPECT_EQ(out.GetLastWriteCount(), n);
    }
    EXPECT_TRUE(out.Close());
  }
  const std::string bytes = TempDir::Read(path);
  // The whole file must equal a header for format 1, mono, 8000 Hz, 16 bits, followed by the
  // audio. This means Close left the RIFF size at 4+24+8+977 = 1013 and the data size at 977.
  EXPECT_EQ(bytes, Riff(Fmt(1, 1, 8000, 16) + Chunk("data", audio, false)));

  PWAVFile in(path, PWAVFile::ReadOnly);
  EXPECT_EQ(in.GetDataLength(), static_cast<off_t>(audio.size()));
  std::string back(audio.size(), '\0');
  in.Read(back.data(), back.size());
  EXPECT_EQ(back, audio);
}

TEST(PWAVFileTest, CreatingTruncatesAnOldFileAndFailsInAMissingFolder) {
  TempDir dir;
  const std::string path = dir.Write("old.wav", std::string(5000, 'x'));
  {
    PWAVFile out(path, PWAVFile::WriteOnly);
  }
  // Opening for writing with no Write still cuts the 5000-byte file down to just the 44-byte
  // header.
  EXPECT_EQ(TempDir::Read(path).size(), 44u);
  PWAVFile nowhere(dir.File("missing/rec.wav"), PWAVFile::WriteOnly);
  EXPECT_FALSE(nowhere.IsOpen());
  EXPECT_FALSE(nowhere.Write("ab", 2));
}

// Opens the name as a PWAVFile on another thread and tells whether it opened.
// An open that hangs (on a FIFO nobody has opened at the other end) fails the
// test; the FIFO is then opened at the other end, without waiting, so that the
// thread and the test can end.
bool OpensPromptly(const std::string& path, PWAVFile::OpenMode mode) {
  // The lambda captures by reference; this holds because the function does not return until the
  // future is ready.
  auto opened = std::async(std::launch::async, [&] {
    PWAVFile wav(path, mode);
    return wav.IsOpen();
  });
  if (opened.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return opened.get();
  ADD_FAILURE() << path << " blocked its opener";
  // Every 50 ms the other end of the FIFO is opened without blocking. A failed attempt is simply
  // retried, until the opening thread finishes and its future's result can be taken.
  while (opened.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    const int other = ::open(path.c_str(), (mode == PWAVFile::ReadOnly ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
    if (other >= 0) ::close(other);
  }
  return opened.get();
}

// A prompt or recording name may come from a call's script: only a regular
// file (or a link to one) opens, and nothing else makes the opener wait.
TEST(PWAVFileTest, OpensOnlyRegularFilesAndNeverWaitsForAFifo) {
  TempDir dir;
  const std::string wav = Riff(Fmt(1, 1, 8000, 16) + Chunk("data", Audio(320)));
  const std::string fifo = dir.File("fifo.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A directory with a .wav name, so that only the file type can cause the refusal.
  std::filesystem::create_directory(dir.File("folder.wav"));
  const struct {
    const char* name;
    std::string forReading, forWriting;
    bool opens;
  } cases[] = {
      {"regular file", dir.Write("in.wav", wav), dir.File("out.wav"), true},
      {"link to a regular file", dir.File("in-link.wav"), dir.File("out-link.wav"), true},
      {"FIFO with nobody at the other end", fifo, fifo, false},
      {"directory", dir.File("folder.wav"), dir.File("folder.wav"), false},
      {"character device", "/dev/null", "/dev/null", false},
  };
  // The links are made after the case list, which stores only their names; the links must exist
  // before the loop opens them.
  std::filesystem::create_symlink(dir.Write("target-in.wav", wav), dir.File("in-link.wav"));
  std::filesystem::create_symlink(dir.Write("target-out.wav", "old contents"), dir.File("out-link.wav"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OpensPromptly(c.forReading, PWAVFile::ReadOnly), c.opens);
    EXPECT_EQ(OpensPromptly(c.forWriting, PWAVFile::WriteOnly), c.opens);
    // Both opens of one case together must take under a second, which is much less than the
    // helper's two-second limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  // What was written went into the regular files, through the link too.
  EXPECT_EQ(TempDir::Read(dir.File("out.wav")).size(), 44u);
  EXPECT_EQ(TempDir::Read(dir.File("target-out.wav")).size(), 44u);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo)) << "a refused name is left as it was";
}

}  // namespace
