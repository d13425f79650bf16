/*
 * Runs one direction of a logical channel's audio as a scheduler job. Create checks the
 * configuration, and Start either takes the transmit timestamp or builds the jitter buffer, then
 * adds the stream with a period of one packet's samples. The scheduler's thread then calls Step,
 * Skip and Finish one at a time. StepTransmit encodes frames and sends audio or a queued tone,
 * while StepReceive drains arrived packets into the jitter buffer or tone decoder and writes one
 * frame. Other threads touch only stopRequested, the entry, and pendingTones and stats under
 * mutex.
 */
#include "h323/media/media_stream.h"

#include "h323/rtp/telephone_event.h"

namespace h323 {

namespace {
// Reports come every few seconds; the receive side looks for them every
// tenth frame.
constexpr unsigned kFramesBetweenReportReads = 10;
}  // namespace

std::unique_ptr<MediaStream> MediaStream::Create(Config config) {
  // The payload type goes into RTP's 7-bit field, so only 0 to 127 are accepted.
  if (!config.session || !config.codec || config.payloadType < 0 || config.payloadType > 127) return nullptr;
  auto wanted = config.direction == Direction::Transmit ? H323Codec::Encoder : H323Codec::Decoder;
  if (config.codec->GetDirection() != wanted) return nullptr;
  // An out-of-range event type does not refuse the stream: it turns tones off.
  if (config.telephoneEventPayloadType > 127) config.telephoneEventPayloadType = -1;
  return std::unique_ptr<MediaStream>(new MediaStream(std::move(config)));
}

MediaStream::MediaStream(Config c) : config(std::move(c)) {
  H323AudioCodec& codec = *config.codec;
  // A receive stream always works one frame per period, whatever the codec's transmit packing
  // says.
  framesPerPacket = config.direction == Direction::Transmit ? codec.GetTxFramesInPacket() : 1;
  // For example, 160-sample frames with 2 frames per packet give 320 samples per period.
  packetSamples = codec.GetFrameSamples() * framesPerPacket;
  pcm.resize(codec.GetFrameSamples());
  payload.reserve(size_t(codec.GetEngine().GetBytesPerFrame()) * framesPerPacket);
}

MediaStream::~MediaStream() {
  Stop();
  // A stream whose step is still running (its raw channel is slow) is waited
  // for: its media thread may touch it until its Finish has returned.
  if (entry) scheduler->WaitFinished(*entry, -1);
}

bool MediaStream::Start(MediaScheduler& s) {
  // The scheduler pointer is set once, so a second Start is refused even after the stream has
  // ended.
  if (scheduler != nullptr) return false;
  scheduler = &s;
  if (config.direction == Direction::Transmit) {
    timestamp = config.session->GetStreamStartTimestamp(AudioEngine::kSampleRate, packetSamples);
  } else {
    jitterBuffer = std::make_unique<JitterBuffer>(config.codec->GetEngine(), config.jitter);
  }
  running = true;
  // For example, 320 samples at 8000 Hz give 1000000 * 320 / 8000 = 40000 µs.
  const auto period = std::chrono::microseconds(1000000ull * packetSamples / AudioEngine::kSampleRate);
  entry = s.Add(*this, period);
  if (entry) return true;
  // Without an entry, Stop returns true at once and HasEnded reports the stream as ended.
  running = false;
  return false;
}

void MediaStream::RequestStop() {
  stopRequested = true;
  if (entry) MediaScheduler::Remove(*entry);
  // Closing an owned channel wakes a step blocked in a read or write, so Finish can run promptly.
  config.codec->CloseRawDataChannel();
}

bool MediaStream::Stop(unsigned waitMs) {
  RequestStop();
  if (!entry) return true;
  // The timeout comes from an unsigned value, so it is never negative and never waits for good.
  return scheduler->WaitFinished(*entry, long(waitMs));
}

bool MediaStream::HasEnded() const { return !entry || MediaScheduler::IsFinished(*entry); }

bool MediaStream::SendTone(char tone, unsigned durationMs) {
  if (config.direction != Direction::Transmit || config.telephoneEventPayloadType < 0) return false;
  if (TelephoneEventCode(tone) < 0) return false;
  std::lock_guard lock(mutex);
  if (pendingTones.size() >= kMaxPendingTones) return false;
  // The duration becomes samples. For example, 100 ms gives 100 * (8000 / 1000) = 800.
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

// ---------------------------------------------------------------------------
// The media thread

bool MediaStream::End(EndReason why) {
  // Returns false so that a step can end itself with `return End(...)` and keep the reason.
  endReason = why;
  return false;
}

bool MediaStream::Step() {
  // Checked before each step, so a stop takes effect on the next tick even if the channel keeps
  // working.
  if (stopRequested.load()) return End(EndReason::Stopped);
  return config.direction == Direction::Transmit ? StepTransmit() : StepReceive();
}

void MediaStream::Skip(unsigned periods) {
  // The skipped time still passes on the wire: the receiver sees a gap.
  if (config.direction == Direction::Transmit) {
    // For example, 3 skipped periods of 320 samples move the timestamp on by 960. The marker flags
    // the resumed audio as a new talkspurt.
    timestamp += packetSamples * periods;
    marker = true;
  }
  std::lock_guard lock(mutex);
  stats.framesSkipped += uint64_t(periods) * framesPerPacket;
}

void MediaStream::Finish() {
  // A stop overrides the reason a step gave, such as ChannelFailed caused by RequestStop closing
  // the channel.
  if (stopRequested.load()) endReason = EndReason::Stopped;
  if (config.onFinalStatistics) config.onFinalStatistics(GetStatistics());
  running = false;
  if (config.onEnd) config.onEnd(endReason);
}

bool MediaStream::StepTransmit() {
  H323AudioCodec& codec = *config.codec;
  RtpSession& session = *config.session;
  payload.clear();
  for (unsigned frame = 0; frame < framesPerPacket; ++frame) {
    // Each frame's encoding is appended to payload, and a failed read ends the stream before
    // anything is sent.
    if (!codec.EncodeFrame(payload)) return End(EndReason::ChannelFailed);
  }
  // Checked again because the reads may have taken most of a frame each.
  if (stopRequested.load()) return End(EndReason::Stopped);
  if (!session.IsOpen()) return End(EndReason::SessionClosed);

  uint64_t tonesStarted = 0;
  {
    std::lock_guard lock(mutex);
    stats.framesRead += framesPerPacket;
    // The next tone starts once the one before has sent its end packets.
    if (!toneEncoder.IsActive() && !pendingTones.empty()) {
      // The tone starts at the timestamp of the packet it replaces.
      toneEncoder.Start(pendingTones.front().tone, pendingTones.front().samples, timestamp);
      pendingTones.pop_front();
      tonesStarted = 1;
    }
  }
  bool audioSent = false;
  if (toneEncoder.IsActive()) {
    // The tone replaces the audio while it lasts.
    for (const auto& packet : toneEncoder.Next(packetSamples))
      session.Send(uint8_t(config.telephoneEventPayloadType), packet.timestamp, packet.marker, packet.payload.data(),
                   packet.payload.size());
  } else {
    audioSent = session.Send(uint8_t(config.payloadType), timestamp, marker, payload.data(), payload.size());
    // The marker is cleared only after a successful send, so the next packet still carries it if
    // this one failed.
    if (audioSent) marker = false;
  }
  // The timestamp advances on every step, whether audio, tone or nothing was sent, so the wire
  // clock keeps real time.
  timestamp += packetSamples;
  {
    std::lock_guard lock(mutex);
    stats.tonesSent += tonesStarted;
    stats.packetsSent += audioSent ? 1 : 0;
  }
  session.SendReportIfDue();
  return true;
}

// Every packet that came since the last frame (the system keeps them, with
// their arrival times, so jitter is measured as they came), then one frame.
bool MediaStream::StepReceive() {
  H323AudioCodec& codec = *config.codec;
  RtpSession& session = *config.session;
  RtpPacket packet;
  for (;;) {
    auto status = session.TryReceive(packet);
    if (status == RtpSession::ReceiveStatus::Closed) return End(EndReason::SessionClosed);
    // Timeout means no packet is waiting now; the loop then stops draining.
    if (status == RtpSession::ReceiveStatus::Timeout) break;
    TakePacket(packet);
  }
  // With 10 frames between reads, report reading costs one step in ten.
  if (++framesSinceReports >= kFramesBetweenReportReads) {
    framesSinceReports = 0;
    if (!session.ReadReports()) return End(EndReason::SessionClosed);
  }
  // A frame is written either way; the result only counts whether it held received audio.
  const bool audio = jitterBuffer->Pull(pcm.data());
  if (!codec.WriteFrame(pcm.data())) return End(EndReason::ChannelFailed);
  {
    std::lock_guard lock(mutex);
    stats.framesWritten++;
    stats.framesWithAudio += audio ? 1 : 0;
    stats.jitter = jitterBuffer->GetStatistics();
  }
  session.SendReportIfDue();
  return true;
}

void MediaStream::TakePacket(const RtpPacket& packet) {
  if (packet.payloadType == config.payloadType) {
    config.session->NoteAudioArrival(packet);
    // The arrival is noted before insertion so the session's jitter measure sees each audio
    // packet.
    jitterBuffer->Insert(packet);
  } else if (int(packet.payloadType) == config.telephoneEventPayloadType) {
    auto tone = toneDecoder.Process(packet.ssrc, packet.timestamp, packet.payload.data(), packet.payload.size());
    // Only a packet from which the decoder reports a tone reaches the counter and the handler.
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
