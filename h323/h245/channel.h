// Logical channels: one direction of one media session, as H.245 (or fast
// start) opened it, with the codec and the media thread that carry it.
#pragma once

#include <memory>

#include "h323/h245/capability.h"
#include "h323/media/h323_codec.h"
#include "h323/media/media_stream.h"
#include "h323/rtp/rtp_session.h"

namespace h323 {
class LogicalChannels;
}

class H323Channel {
 public:
  enum Directions { IsBidirectional, IsTransmitter, IsReceiver };

  virtual ~H323Channel() = default;
  H323Channel(const H323Channel&) = delete;
  H323Channel& operator=(const H323Channel&) = delete;

  // The logical channel number: ours for a channel we transmit on, the
  // peer's for one we receive on.
  unsigned GetNumber() const { return number; }
  Directions GetDirection() const { return direction; }
  bool IsReceiving() const { return direction == IsReceiver; }
  bool IsTransmitting() const { return direction == IsTransmitter; }
  unsigned GetSessionID() const { return sessionID; }
  // The format the channel carries, with its frames per packet.
  const H323Capability& GetCapability() const { return *capability; }

  // True while the channel's media thread runs.
  virtual bool IsRunning() const = 0;

 protected:
  H323Channel(unsigned number, Directions direction, unsigned sessionID, std::unique_ptr<H323Capability> capability)
      : number(number), direction(direction), sessionID(sessionID), capability(std::move(capability)) {}

 private:
  const unsigned number;
  const Directions direction;
  const unsigned sessionID;
  const std::unique_ptr<H323Capability> capability;
};

// Audio over RTP: the session's RTP session (shared by both directions of
// the session), the payload type on the wire, the codec and its media stream.
class H323_RTPChannel : public H323Channel {
 public:
  H323_RTPChannel(unsigned number, Directions direction, std::unique_ptr<H323AudioCapability> capability,
                  std::shared_ptr<h323::RtpSession> session, int payloadType);
  // Stops the media thread if it still runs.
  ~H323_RTPChannel() override;

  const H323AudioCapability& GetAudioCapability() const;
  h323::RtpSession& GetSession() const { return *session; }
  int GetPayloadType() const { return payloadType; }
  // The telephone-event payload type of the media stream, or -1.
  int GetTelephoneEventPayloadType() const { return telephoneEventPayloadType; }
  // The codec, once the channel has started.
  H323AudioCodec* GetCodec() const { return codec.get(); }

  bool IsRunning() const override;
  // Transmit channels with negotiated telephone events: sends a tone in the
  // media stream (RFC 2833). False otherwise.
  bool SendTone(char tone, unsigned durationMs);
  // Set before the media starts (OnStartLogicalChannel): called once on the
  // media thread when the channel's media ends, with its final counts (for
  // a receive channel: packets, loss, late packets, interarrival jitter).
  void SetStatisticsHandler(h323::MediaStream::StatisticsHandler handler) { statisticsHandler = std::move(handler); }

 private:
  friend class h323::LogicalChannels;  // starts and stops the media

  // A new codec for the channel's direction; the one that starts the media.
  std::shared_ptr<H323AudioCodec> CreateCodec() const;
  void SetPayloadType(int type) { payloadType = type; }
  // Starts the media thread with the codec, whose raw channel is attached.
  bool StartMedia(std::shared_ptr<H323AudioCodec> codec, int events,
                  h323::MediaStream::ToneHandler onTone);
  // Hands over the media stream, to be stopped where no lock is held; the
  // channel no longer runs.
  std::unique_ptr<h323::MediaStream> TakeMedia() { return std::move(stream); }
  // Asks the media thread to stop, without waiting.
  void RequestStopMedia();
  // Stops the media thread (closing an owned raw channel) and waits for it.
  void StopMedia();

  const std::shared_ptr<h323::RtpSession> session;
  int payloadType;
  int telephoneEventPayloadType = -1;
  std::shared_ptr<H323AudioCodec> codec;
  std::unique_ptr<h323::MediaStream> stream;
  h323::MediaStream::StatisticsHandler statisticsHandler;
};
