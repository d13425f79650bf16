#include "h323/codecs/g7231_engine.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>

namespace h323 {

namespace {

constexpr unsigned kSamples = 240;
constexpr unsigned kBytes = 24;
constexpr size_t kFrameLengths[4] = {24, 20, 4, 1};  // 6.3k, 5.3k, SID, untransmitted

AVCodecContext* OpenContext(bool encode) {
  const AVCodec* codec = encode ? avcodec_find_encoder(AV_CODEC_ID_G723_1) : avcodec_find_decoder(AV_CODEC_ID_G723_1);
  if (codec == nullptr) return nullptr;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (context == nullptr) return nullptr;
  context->sample_rate = AudioEngine::kSampleRate;
  context->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&context->ch_layout, 1);
  if (encode) context->bit_rate = 6300;
  if (avcodec_open2(context, codec, nullptr) < 0) {
    avcodec_free_context(&context);
    return nullptr;
  }
  return context;
}

// A frame of one encoder input's samples, with its buffer.
AVFrame* AllocateInput() {
  AVFrame* input = av_frame_alloc();
  if (input == nullptr) return nullptr;
  input->nb_samples = kSamples;
  input->format = AV_SAMPLE_FMT_S16;
  input->sample_rate = AudioEngine::kSampleRate;
  av_channel_layout_default(&input->ch_layout, 1);
  if (av_frame_get_buffer(input, 0) < 0) av_frame_free(&input);
  return input;
}

}  // namespace

G7231Engine::G7231Engine() : AudioEngine(AudioFormat::G7231, "G.723.1", kSamples, kBytes, 4) {
  // The library would report damaged frames from peers on standard error.
  av_log_set_level(AV_LOG_QUIET);
  encoder = OpenContext(true);
  decoder = OpenContext(false);
  input = AllocateInput();
  frame = av_frame_alloc();
  packet = av_packet_alloc();
  if (input == nullptr || frame == nullptr || packet == nullptr) {
    avcodec_free_context(&encoder);
    avcodec_free_context(&decoder);
  }
}

G7231Engine::~G7231Engine() {
  av_packet_free(&packet);
  av_frame_free(&frame);
  av_frame_free(&input);
  avcodec_free_context(&encoder);
  avcodec_free_context(&decoder);
}

size_t G7231Engine::Encode(const int16_t* pcm, uint8_t* out) {
  std::memset(out, 0, kBytes);
  // The encoder lets go of the buffer before it answers, so it is written
  // in place (a new one comes only if a reference were still held).
  if (!IsUsable() || av_frame_make_writable(input) < 0) return kBytes;
  std::memcpy(input->data[0], pcm, kSamples * sizeof(int16_t));
  if (avcodec_send_frame(encoder, input) < 0) return kBytes;
  if (avcodec_receive_packet(encoder, packet) == 0) {
    std::memcpy(out, packet->data, std::min<size_t>(size_t(packet->size), kBytes));
    av_packet_unref(packet);
  }
  return kBytes;
}

size_t G7231Engine::GetFrameLength(const uint8_t* data, size_t size) const {
  if (size == 0) return 0;
  size_t length = kFrameLengths[data[0] & 3];
  return size >= length ? length : 0;
}

size_t G7231Engine::RunDecoder(const uint8_t* data, size_t size, int16_t* pcm) {
  if (!IsUsable() || av_new_packet(packet, int(size)) < 0) return 0;
  std::memcpy(packet->data, data, size);
  int sent = avcodec_send_packet(decoder, packet);
  av_packet_unref(packet);
  if (sent < 0) return 0;
  size_t samples = 0;
  while (avcodec_receive_frame(decoder, frame) == 0) {
    size_t count = std::min<size_t>(size_t(frame->nb_samples), kSamples - samples);
    std::memcpy(pcm + samples, frame->data[0], count * sizeof(int16_t));
    samples += count;
    av_frame_unref(frame);
  }
  return samples;
}

size_t G7231Engine::Decode(const uint8_t* data, size_t size, int16_t* pcm) {
  size_t length = GetFrameLength(data, size);
  if (length == 0) return 0;
  size_t samples = RunDecoder(data, length, pcm);
  if (samples != kSamples) return 0;
  RememberDecoded(pcm, samples);
  return samples;
}

void G7231Engine::Conceal(int16_t* pcm) {
  // A frame shorter than its type says is an erased frame to the decoder,
  // which then extrapolates from the frames before it.
  const uint8_t erased[1] = {0};
  if (RunDecoder(erased, sizeof erased, pcm) != kSamples) AudioEngine::Conceal(pcm);
}

}  // namespace h323
