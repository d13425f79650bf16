/*
 * Ties an RTP audio channel to its media stream. StartMedia builds the stream configuration from
 * the channel's direction, its RTP session and its payload types, and StopMedia or the destructor
 * ends the stream.
 */
#include "h323/h245/channel.h"

H323_RTPChannel::H323_RTPChannel(unsigned number, Directions direction,
                                 std::unique_ptr<H323AudioCapability> capability,
                                 std::shared_ptr<h323::RtpSession> session, int payloadType)
    : H323Channel(number, direction, session->GetSessionId(), std::move(capability)),
      session(std::move(session)),
      payloadType(payloadType) {}

H323_RTPChannel::~H323_RTPChannel() { StopMedia(); }

const H323AudioCapability& H323_RTPChannel::GetAudioCapability() const {
  // The constructor accepts only an H323AudioCapability, so this downcast holds for every
  // H323_RTPChannel.
  return static_cast<const H323AudioCapability&>(GetCapability());
}

bool H323_RTPChannel::IsRunning() const { return stream && stream->IsRunning(); }

bool H323_RTPChannel::SendTone(char tone, unsigned durationMs) {
  return IsTransmitting() && stream && stream->SendTone(tone, durationMs);
}

std::shared_ptr<H323AudioCodec> H323_RTPChannel::CreateCodec() const {
  return GetAudioCapability().CreateCodec(IsTransmitting() ? H323Codec::Encoder : H323Codec::Decoder);
}

bool H323_RTPChannel::StartMedia(std::shared_ptr<H323AudioCodec> newCodec, int events,
                                 h323::MediaStream::ToneHandler onTone) {
  // A channel does not start its media while a stream exists.
  if (stream) return false;
  h323::MediaStream::Config config;
  // Only IsTransmitter counts as transmitting, so a bidirectional channel is configured as
  // Receive.
  config.direction = IsTransmitting() ? h323::MediaStream::Direction::Transmit : h323::MediaStream::Direction::Receive;
  config.session = session;
  config.codec = newCodec;
  config.payloadType = payloadType;
  config.telephoneEventPayloadType = events;
  config.channelNumber = GetNumber();
  config.onTone = std::move(onTone);
  config.onFinalStatistics = statisticsHandler;
  stream = h323::MediaStream::Create(std::move(config));
  // The codec and the event payload type are stored even if the start below fails, so GetCodec can
  // return a codec while no stream runs.
  codec = std::move(newCodec);
  telephoneEventPayloadType = events;
  if (!stream || !stream->Start()) {
    stream.reset();
    return false;
  }
  return true;
}

void H323_RTPChannel::RequestStopMedia() {
  if (stream) stream->RequestStop();
}

void H323_RTPChannel::StopMedia() {
  if (stream) stream->Stop();
  // The stream is reset after it stops, so IsRunning reports false and StartMedia may be called
  // again.
  stream.reset();
}
