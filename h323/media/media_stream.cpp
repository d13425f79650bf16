#include "h323/media/media_stream.h"

#include <chrono>

#include "h323/rtp/telephone_event.h"
#include "platform/thread.h"

namespace h323 {

namespace {
using Clock = std::chrono::steady_clock;
// A receive thread more than this behind its frame clock (a stalled raw
// channel) starts its clock again instead of rushing the frames out.
constexpr auto kMaxReceiveLag = std::chrono::milliseconds(200);
}  // namespace

class MediaStream::Thread : public PThread {
 public:
  Thread(MediaStream& stream, const char* name)
      : PThread(0, NoAutoDeleteThread, HighestPriority, name), stream(stream) {}

 protected:
  void Main() override { stream.Run(); }

 private:
  MediaStream& stream;
};

std::unique_ptr<MediaStream> MediaStream::Create(Config config) {
  if (!config.session || !config.codec || config.payloadType < 0 || config.payloadType > 127) return nullptr;
  auto wanted = config.direction == Direction::Transmit ? H323Codec::Encoder : H323Codec::Decoder;
  if (config.codec->GetDirection() != wanted) return nullptr;
  if (config.telephoneEventPayloadType > 127) config.telephoneEventPayloadType = -1;
  return std::unique_ptr<MediaStream>(new MediaStream(std::move(config)));
}

MediaStream::MediaStream(Config config) : config(std::move(config)) {}

MediaStream::~MediaStream() {
  Stop();
  thread.reset();  // waits for the thread if Stop's wait ran out
}

bool MediaStream::Start() {
  if (thread) return false;
  running = true;
  thread = std::make_unique<Thread>(*this, config.direction == Direction::Transmit ? "Media Tx" : "Media Rx");
  thread->Resume();
  return true;
}

bool MediaStream::Stop(unsigned waitMs) {
  stopRequested = true;
  config.codec->CloseRawDataChannel();
  if (!thread) return true;
  return thread->WaitForTermination(long(waitMs));
}

bool MediaStream::SendTone(char tone, unsigned durationMs) {
  if (config.direction != Direction::Transmit || config.telephoneEventPayloadType < 0) return false;
  if (TelephoneEventCode(tone) < 0) return false;
  std::lock_guard lock(mutex);
  pendingTone = PendingTone{tone, durationMs * (AudioEngine::kSampleRate / 1000)};
  return true;
}

MediaStreamStatistics MediaStream::GetStatistics() const {
  MediaStreamStatistics result;
  {
    std::lock_guard lock(mutex);
    result = stats;
  }
  result.rtp = config.session->GetStatistics();
  return result;
}

void MediaStream::Run() {
  EndReason reason = config.direction == Direction::Transmit ? RunTransmit() : RunReceive();
  if (stopRequested.load()) reason = EndReason::Stopped;
  running = false;
  if (config.onEnd) config.onEnd(reason);
}

MediaStream::EndReason MediaStream::RunTransmit() {
  H323AudioCodec& codec = *config.codec;
  RtpSession& session = *config.session;
  const unsigned framesPerPacket = codec.GetTxFramesInPacket();
  const uint32_t packetSamples = codec.GetFrameSamples() * framesPerPacket;
  TelephoneEventEncoder events;
  uint32_t timestamp = session.GetInitialTimestamp();
  bool marker = true;  // the first packet starts a talkspurt
  std::vector<uint8_t> payload;
  payload.reserve(size_t(codec.GetEngine().GetBytesPerFrame()) * framesPerPacket);

  while (!stopRequested.load()) {
    payload.clear();
    for (unsigned frame = 0; frame < framesPerPacket; ++frame) {
      if (!codec.EncodeFrame(payload)) return EndReason::ChannelFailed;
    }
    if (stopRequested.load()) break;
    if (!session.IsOpen()) return EndReason::SessionClosed;

    uint64_t tonesStarted = 0;
    {
      std::lock_guard lock(mutex);
      stats.framesRead += framesPerPacket;
      if (pendingTone) {
        events.Start(pendingTone->tone, pendingTone->samples, timestamp);
        pendingTone.reset();
        tonesStarted = 1;
      }
    }
    bool audioSent = false;
    if (events.IsActive()) {
      // The tone replaces the audio while it lasts.
      for (const auto& packet : events.Next(packetSamples))
        session.Send(uint8_t(config.telephoneEventPayloadType), packet.timestamp, packet.marker, packet.payload.data(),
                     packet.payload.size());
    } else {
      audioSent = session.Send(uint8_t(config.payloadType), timestamp, marker, payload.data(), payload.size());
      if (audioSent) marker = false;
    }
    timestamp += packetSamples;
    {
      std::lock_guard lock(mutex);
      stats.tonesSent += tonesStarted;
      stats.packetsSent += audioSent ? 1 : 0;
    }
    session.SendReportIfDue();
  }
  return EndReason::Stopped;
}

MediaStream::EndReason MediaStream::RunReceive() {
  H323AudioCodec& codec = *config.codec;
  RtpSession& session = *config.session;
  JitterBuffer buffer(codec.GetEngine(), config.jitter);
  TelephoneEventDecoder events;
  const auto period = std::chrono::microseconds(1000000ull * codec.GetFrameSamples() / AudioEngine::kSampleRate);
  std::vector<int16_t> pcm(codec.GetFrameSamples());
  RtpPacket packet;
  auto tick = Clock::now();

  while (!stopRequested.load()) {
    // Take packets until the next frame is due.
    auto now = Clock::now();
    if (now < tick) {
      int waitMs = int(std::chrono::ceil<std::chrono::milliseconds>(tick - now).count());
      switch (session.Receive(packet, waitMs)) {
        case RtpSession::ReceiveStatus::Closed:
          return EndReason::SessionClosed;
        case RtpSession::ReceiveStatus::Timeout:
          break;
        case RtpSession::ReceiveStatus::Packet:
          if (packet.payloadType == config.payloadType) {
            session.NoteAudioArrival(packet);
            buffer.Insert(packet);
          } else if (int(packet.payloadType) == config.telephoneEventPayloadType) {
            auto tone = events.Process(packet.ssrc, packet.timestamp, packet.payload.data(), packet.payload.size());
            if (tone) {
              {
                std::lock_guard lock(mutex);
                stats.tonesReceived++;
              }
              if (config.onTone) config.onTone(tone->tone, tone->durationMs, config.channelNumber, tone->timestamp);
            }
          } else {
            std::lock_guard lock(mutex);
            stats.packetsOtherType++;
          }
          continue;
      }
    }
    if (stopRequested.load()) break;

    bool audio = buffer.Pull(pcm.data());
    if (!codec.WriteFrame(pcm.data())) return EndReason::ChannelFailed;
    {
      std::lock_guard lock(mutex);
      stats.framesWritten++;
      stats.framesWithAudio += audio ? 1 : 0;
      stats.jitter = buffer.GetStatistics();
    }
    tick += period;
    now = Clock::now();
    if (now - tick > kMaxReceiveLag) tick = now;
    session.SendReportIfDue(now);
  }
  return EndReason::Stopped;
}

}  // namespace h323
