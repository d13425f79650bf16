#include "h323/codecs/gsm_engine.h"

#include <gsm.h>

#include <new>

namespace h323 {

namespace {
constexpr unsigned kGsmSamples = 160;
constexpr unsigned kGsmBytes = 33;
constexpr unsigned kWav49Bytes = 65;  // a 32-byte and a 33-byte half, packed together
}  // namespace

GsmEngineBase::GsmEngineBase(AudioFormat format, const char* name, unsigned samplesPerFrame, unsigned bytesPerFrame,
                             int payloadType, bool wav49)
    : AudioEngine(format, name, samplesPerFrame, bytesPerFrame, payloadType), handle(gsm_create()) {
  if (handle == nullptr) throw std::bad_alloc();
  int on = 1;
  if (wav49) gsm_option(handle, GSM_OPT_WAV49, &on);
}

GsmEngineBase::~GsmEngineBase() { gsm_destroy(handle); }

Gsm0610Engine::Gsm0610Engine()
    : GsmEngineBase(AudioFormat::Gsm0610, "GSM-06.10", kGsmSamples, kGsmBytes, 3, false) {}

size_t Gsm0610Engine::Encode(const int16_t* pcm, uint8_t* out) {
  gsm_encode(handle, const_cast<gsm_signal*>(pcm), out);
  return kGsmBytes;
}

size_t Gsm0610Engine::Decode(const uint8_t* data, size_t size, int16_t* pcm) {
  // libgsm refuses a frame without the 0xD signature nibble.
  if (size < kGsmBytes || gsm_decode(handle, const_cast<gsm_byte*>(data), pcm) != 0) return 0;
  RememberDecoded(pcm, kGsmSamples);
  return kGsmSamples;
}

MsGsmEngine::MsGsmEngine()
    : GsmEngineBase(AudioFormat::MsGsm, "MS-GSM", 2 * kGsmSamples, kWav49Bytes, kDynamicPayloadType, true) {}

size_t MsGsmEngine::Encode(const int16_t* pcm, uint8_t* out) {
  // In WAV49 mode libgsm writes the first half as 32 bytes and keeps its last
  // half-byte, which the second call puts in front of its 33 bytes.
  gsm_encode(handle, const_cast<gsm_signal*>(pcm), out);
  gsm_encode(handle, const_cast<gsm_signal*>(pcm + kGsmSamples), out + 32);
  return kWav49Bytes;
}

size_t MsGsmEngine::Decode(const uint8_t* data, size_t size, int16_t* pcm) {
  if (size < kWav49Bytes) return 0;
  // Decoding reads 33 bytes per half; the second half starts at byte 33.
  if (gsm_decode(handle, const_cast<gsm_byte*>(data), pcm) != 0 ||
      gsm_decode(handle, const_cast<gsm_byte*>(data + 33), pcm + kGsmSamples) != 0)
    return 0;
  RememberDecoded(pcm, 2 * kGsmSamples);
  return 2 * kGsmSamples;
}

}  // namespace h323
