// Audio codec engines: one frame of 16-bit linear PCM at 8000 Hz in, the
// codec's bytes out, and back. One engine object serves one direction of one
// stream (encoders and decoders keep state between frames).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace h323 {

enum class AudioFormat {
  G711Ulaw,  // G.711 µ-law, payload type 0
  G711Alaw,  // G.711 A-law, payload type 8
  Gsm0610,   // GSM 06.10 full rate, 160 samples in 33 bytes, payload type 3
  MsGsm,     // Microsoft GSM (WAV49): two GSM frames, 320 samples in 65 bytes, dynamic payload type
  G7231,     // G.723.1 6.3 kbit/s, 240 samples in 24 bytes, payload type 4
};

class AudioEngine {
 public:
  static constexpr unsigned kSampleRate = 8000;
  static constexpr int kDynamicPayloadType = -1;

  virtual ~AudioEngine() = default;

  AudioFormat GetFormat() const { return format; }
  const char* GetName() const { return name; }
  unsigned GetSamplesPerFrame() const { return samplesPerFrame; }
  // Bytes of one encoded frame as this engine writes it (the largest frame).
  unsigned GetBytesPerFrame() const { return bytesPerFrame; }
  // The static RTP payload type, or kDynamicPayloadType.
  int GetPayloadType() const { return payloadType; }

  // Encodes one frame of GetSamplesPerFrame() samples into out, which holds
  // GetBytesPerFrame() bytes; returns the number of bytes written.
  virtual size_t Encode(const int16_t* pcm, uint8_t* out) = 0;

  // Length of the encoded frame that starts the data, for splitting a
  // payload into frames; 0 when the data holds no whole frame. Sample-based
  // codecs (G.711) accept a shorter last piece.
  virtual size_t GetFrameLength(const uint8_t* data, size_t size) const;

  // Decodes one frame of GetFrameLength() bytes into pcm, which holds
  // GetSamplesPerFrame() samples; returns the number of samples written
  // (0 when the frame is not valid).
  virtual size_t Decode(const uint8_t* data, size_t size, int16_t* pcm) = 0;

  // Writes one frame of samples in place of a frame that was lost: a fading
  // repeat of the last decoded audio, then silence.
  virtual void Conceal(int16_t* pcm);

 protected:
  AudioEngine(AudioFormat format, const char* name, unsigned samplesPerFrame, unsigned bytesPerFrame,
              int payloadType);

  // Decoders call this with every frame they decode, for Conceal.
  void RememberDecoded(const int16_t* pcm, size_t samples);

 private:
  const AudioFormat format;
  const char* const name;
  const unsigned samplesPerFrame;
  const unsigned bytesPerFrame;
  const int payloadType;

  std::vector<int16_t> lastFrame;
  unsigned concealedInRow = 0;
};

// An engine for the format; G.711 frames are 160 samples (20 ms).
std::unique_ptr<AudioEngine> CreateAudioEngine(AudioFormat format);

// A G.711 engine with frames of the given number of samples (G.711 has no
// frame of its own; the packet size decides).
std::unique_ptr<AudioEngine> CreateG711Engine(AudioFormat law, unsigned samplesPerFrame);

}  // namespace h323
