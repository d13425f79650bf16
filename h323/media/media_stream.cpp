#include "h323/media/media_stream.h"

#include <sys/prctl.h>

#include <chrono>

#include "h323/rtp/telephone_event.h"
#include "platform/thread.h"

namespace h323 {

namespace {
using Clock = std::chrono::steady_clock;
// A receive thread more than this behind its frame clock (a stalled raw
// channel) starts its clock again instead of rushing the frames out.
constexpr auto kMaxReceiveLag = std::chrono::milliseconds(200);
// Reports come every few seconds; the receive thread looks for them every
// tenth frame.
constexpr unsigned kFramesBetweenReportReads = 10;
// Media threads let the system merge their wake-ups within this time, which
// saves timer interrupts when thousands of them run.
constexpr unsigned long kTimerSlackNs = 200000;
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
  if (thread->Resume()) return true;
  running = false;
  return false;
}

void MediaStream::RequestStop() {
  stopRequested = true;
  frameWait.Wake();
  config.codec->CloseRawDataChannel();
}

bool MediaStream::Stop(unsigned waitMs) {
  RequestStop();
  if (!thread) return true;
  return thread->WaitForTermination(long(waitMs));
}

bool MediaStream::HasEnded() const { return !thread || thread->IsTerminated(); }

bool MediaStream::SendTone(char tone, unsigned durationMs) {
  if (config.direction != Direction::Transmit || config.telephoneEventPayloadType < 0) return false;
  if (TelephoneEventCode(tone) < 0) return false;
  std::lock_guard lock(mutex);
  if (pendingTones.size() >= kMaxPendingTones) return false;
  pendingTones.push_back(PendingTone{tone, durationMs * (AudioEngine::kSampleRate / 1000)});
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
  prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
  EndReason reason = config.direction == Direction::Transmit ? RunTransmit() : RunReceive();
  if (stopRequested.load()) reason = EndReason::Stopped;
  if (config.onFinalStatistics) config.onFinalStatistics(GetStatistics());
  running = false;
  if (config.onEnd) config.onEnd(reason);
}

MediaStream::EndReason MediaStream::RunTransmit() {
  H323AudioCodec& codec = *config.codec;
  RtpSession& session = *config.session;
  const unsigned framesPerPacket = codec.GetTxFramesInPacket();
  const uint32_t packetSamples = codec.GetFrameSamples() * framesPerPacket;
  TelephoneEventEncoder events;
  uint32_t timestamp = session.GetStreamStartTimestamp(AudioEngine::kSampleRate, packetSamples);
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
      // The next tone starts once the one before has sent its end packets.
      if (!events.IsActive() && !pendingTones.empty()) {
        events.Start(pendingTones.front().tone, pendingTones.front().samples, timestamp);
        pendingTones.pop_front();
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
  std::optional<Clock::time_point> tick;
  unsigned framesSinceReports = 0;

  // One wake-up per frame: sleep until the frame is due, take every packet
  // that arrived meanwhile (the system keeps them, with their arrival times),
  // then hand out one frame. The clock starts when the first write returns,
  // so a raw channel that paces itself on the same rhythm never waits again.
  while (!stopRequested.load()) {
    if (tick && !frameWait.SleepUntil(*tick)) break;
    for (;;) {
      auto status = session.TryReceive(packet);
      if (status == RtpSession::ReceiveStatus::Closed) return EndReason::SessionClosed;
      if (status == RtpSession::ReceiveStatus::Timeout) break;
      TakePacket(packet, buffer, events);
    }
    if (++framesSinceReports >= kFramesBetweenReportReads) {
      framesSinceReports = 0;
      if (!session.ReadReports()) return EndReason::SessionClosed;
    }

    bool audio = buffer.Pull(pcm.data());
    if (!codec.WriteFrame(pcm.data())) return EndReason::ChannelFailed;
    {
      std::lock_guard lock(mutex);
      stats.framesWritten++;
      stats.framesWithAudio += audio ? 1 : 0;
      stats.jitter = buffer.GetStatistics();
    }
    auto now = Clock::now();
    tick = tick ? *tick + period : now + period;
    if (now - *tick > kMaxReceiveLag) tick = now;  // stalled: start the clock again
    session.SendReportIfDue(now);
  }
  return EndReason::Stopped;
}

void MediaStream::TakePacket(const RtpPacket& packet, JitterBuffer& buffer, TelephoneEventDecoder& events) {
  if (packet.payloadType == config.payloadType) {
    config.session->NoteAudioArrival(packet);
    buffer.Insert(packet);
  } else if (int(packet.payloadType) == config.telephoneEventPayloadType) {
    auto tone = events.Process(packet.ssrc, packet.timestamp, packet.payload.data(), packet.payload.size());
    if (!tone) return;
    {
      std::lock_guard lock(mutex);
      stats.tonesReceived++;
    }
    if (config.onTone) config.onTone(tone->tone, tone->durationMs, config.channelNumber, tone->timestamp);
  } else {
    std::lock_guard lock(mutex);
    stats.packetsOtherType++;
  }
}

}  // namespace h323
