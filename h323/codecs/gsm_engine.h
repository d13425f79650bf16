// GSM 06.10 full rate through libgsm: the plain RTP framing (33 bytes per
// 160 samples) and the Microsoft WAV49 framing (65 bytes per 320 samples).
#pragma once

#include "h323/codecs/audio_engine.h"

struct gsm_state;

namespace h323 {

class GsmEngineBase : public AudioEngine {
 public:
  ~GsmEngineBase() override;
  GsmEngineBase(const GsmEngineBase&) = delete;
  GsmEngineBase& operator=(const GsmEngineBase&) = delete;

 protected:
  GsmEngineBase(AudioFormat format, const char* name, unsigned samplesPerFrame, unsigned bytesPerFrame,
                int payloadType, bool wav49);

  gsm_state* handle;
};

class Gsm0610Engine : public GsmEngineBase {
 public:
  Gsm0610Engine();
  size_t Encode(const int16_t* pcm, uint8_t* out) override;
  size_t Decode(const uint8_t* data, size_t size, int16_t* pcm) override;
};

class MsGsmEngine : public GsmEngineBase {
 public:
  MsGsmEngine();
  size_t Encode(const int16_t* pcm, uint8_t* out) override;
  size_t Decode(const uint8_t* data, size_t size, int16_t* pcm) override;
};

}  // namespace h323
