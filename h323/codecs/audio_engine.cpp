/*
 * Holds the state every engine shares, plus the factories. Decoders pass each decoded piece to
 * RememberDecoded, which keeps a rolling window of the newest samples and resets the loss count.
 * Conceal then replays that window at falling gains for each lost frame in a row, and after that
 * writes silence. CreateAudioEngine picks the engine class by format and sends both G.711 laws
 * through CreateG711Engine at 160 samples.
 */
#include "h323/codecs/audio_engine.h"

#include <algorithm>
#include <cstring>

#include "h323/codecs/g711.h"
#include "h323/codecs/g7231_engine.h"
#include "h323/codecs/gsm_engine.h"

namespace h323 {

namespace {
// A lost frame repeats the last audio at these gains; after them, silence.
constexpr float kConcealGains[] = {0.8f, 0.5f, 0.25f};
}  // namespace

AudioEngine::AudioEngine(AudioFormat format, const char* name, unsigned samplesPerFrame, unsigned bytesPerFrame,
                         int payloadType)
    : format(format),
      name(name),
      samplesPerFrame(samplesPerFrame),
      bytesPerFrame(bytesPerFrame),
      payloadType(payloadType),
      lastFrame(samplesPerFrame, 0) {}

size_t AudioEngine::GetFrameLength(const uint8_t*, size_t size) const {
  return size >= bytesPerFrame ? bytesPerFrame : 0;
}

void AudioEngine::RememberDecoded(const int16_t* pcm, size_t samples) {
  // With 160-sample frames and an 80-sample piece, the older 80 samples shift to the front and the
  // piece fills the back. A piece longer than a frame is cut to its first samplesPerFrame samples.
  samples = std::min<size_t>(samples, samplesPerFrame);
  // Keep the newest samplesPerFrame samples, whatever size the pieces have.
  std::memmove(lastFrame.data(), lastFrame.data() + samples, (samplesPerFrame - samples) * sizeof(int16_t));
  std::memcpy(lastFrame.data() + samplesPerFrame - samples, pcm, samples * sizeof(int16_t));
  concealedInRow = 0;
}

void AudioEngine::Conceal(int16_t* pcm) {
  // There are three gains, so the fourth lost frame in a row and every later one is silence until
  // a successful decode resets the count.
  if (concealedInRow >= std::size(kConcealGains)) {
    std::fill_n(pcm, samplesPerFrame, int16_t(0));
    return;
  }
  float gain = kConcealGains[concealedInRow++];
  for (unsigned i = 0; i < samplesPerFrame; ++i) pcm[i] = int16_t(float(lastFrame[i]) * gain);
}

std::unique_ptr<AudioEngine> CreateAudioEngine(AudioFormat format) {
  switch (format) {
    case AudioFormat::G711Ulaw:
    case AudioFormat::G711Alaw:
      return CreateG711Engine(format, 160);
    case AudioFormat::Gsm0610:
      return std::make_unique<Gsm0610Engine>();
    case AudioFormat::MsGsm:
      return std::make_unique<MsGsmEngine>();
    case AudioFormat::G7231:
      return std::make_unique<G7231Engine>();
  }
  return nullptr;
}

std::unique_ptr<AudioEngine> CreateG711Engine(AudioFormat law, unsigned samplesPerFrame) {
  if (law != AudioFormat::G711Ulaw && law != AudioFormat::G711Alaw) return nullptr;
  if (samplesPerFrame == 0) return nullptr;
  return std::make_unique<G711Engine>(law, samplesPerFrame);
}

}  // namespace h323
