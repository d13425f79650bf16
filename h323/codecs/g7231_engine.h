// G.723.1 at 6.3 kbit/s through libavcodec: 240 samples (30 ms) in 24 bytes.
// The decoder also takes 5.3 kbit/s (20-byte) and silence description
// (4-byte) frames that peers may send.
#pragma once

#include "h323/codecs/audio_engine.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace h323 {

class G7231Engine : public AudioEngine {
 public:
  G7231Engine();
  ~G7231Engine() override;
  G7231Engine(const G7231Engine&) = delete;
  G7231Engine& operator=(const G7231Engine&) = delete;

  // False when libavcodec lacks the codec; such an engine encodes silence
  // frames and decodes nothing.
  bool IsUsable() const { return encoder != nullptr && decoder != nullptr; }

  size_t Encode(const int16_t* pcm, uint8_t* out) override;
  // 24, 20, 4 or 1 bytes by the frame type in the low two bits of the first byte.
  size_t GetFrameLength(const uint8_t* data, size_t size) const override;
  size_t Decode(const uint8_t* data, size_t size, int16_t* pcm) override;
  // The decoder's own concealment of a lost frame.
  void Conceal(int16_t* pcm) override;

 private:
  size_t RunDecoder(const uint8_t* data, size_t size, int16_t* pcm);

  AVCodecContext* encoder = nullptr;
  AVCodecContext* decoder = nullptr;
  AVFrame* input = nullptr;  // one frame of samples for the encoder, its buffer allocated once
  AVFrame* frame = nullptr;  // what the decoder gives
  AVPacket* packet = nullptr;
};

}  // namespace h323
