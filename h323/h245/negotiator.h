// The H.245 side of one call: master/slave determination, capability
// exchange, the audio logical channels (by H.245 or fast start) with their
// media, user input, round-trip delay and the end of the session. The
// negotiator is a thin dispatcher: each procedure is a class of its own
// (master_slave.h, capability_exchange.h, logical_channels.h, fast_start.h,
// round_trip.h, user_input.h) sharing an H245Session.
//
// The negotiator owns no socket and no thread. Its owner (the connection)
// hands it every H.245 message that arrives (HandlePdu), sends what it asks
// to send (Owner::WriteH245Pdu, tunnelled or on an H.245 connection), lets it
// act on its timers (HandleTimeouts when GetNextTimeout is due) and hears
// about events through the Owner hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "h323/asn/per.h"
#include "h323/h245/capabilities.h"
#include "h323/h245/channel.h"
#include "h323/net/port_range.h"
#include "h323/rtp/rtp_session.h"
#include "platform/socket.h"

namespace H245 {
class MultimediaSystemControlMessage;
class RequestMessage;
class ResponseMessage;
class CommandMessage;
class IndicationMessage;
class FunctionNotUnderstood;
}  // namespace H245

namespace h323 {
class H245Session;
class MasterSlaveDetermination;
class CapabilityExchange;
class LogicalChannels;
class FastStart;
class RoundTripDelay;
class UserInputProcedure;
}  // namespace h323

class H245Negotiator {
 public:
  using Clock = std::chrono::steady_clock;
  using Milliseconds = std::chrono::milliseconds;

  enum class MasterSlaveStatus { Indeterminate, Master, Slave };

  // Procedures that can fail; the owner decides what a failure means for
  // the call.
  enum class Failure {
    MasterSlave,         // no decision after the retries, a timeout or a release
    CapabilityExchange,  // the peer rejected our capabilities or did not answer
    TransmitChannel,     // no format the peer receives, or every one refused
    RoundTrip,           // the peer did not answer a round-trip request in time
    // Our side could not open its audio: no RTP port free, or no media
    // thread could take a channel.
    MediaResources,
  };

  struct Settings {
    // Our terminal type for master/slave determination (an MCU with audio
    // processing is 180, a terminal 50).
    unsigned terminalType = 50;
    // Open our audio channel by H.245 once capabilities and master/slave
    // are settled (unless fast start opened it).
    bool openAudioChannels = true;
    Milliseconds masterSlaveTimeout{15000};
    unsigned masterSlaveRetries = 3;
    Milliseconds capabilityExchangeTimeout{15000};
    Milliseconds logicalChannelTimeout{15000};
    Milliseconds requestCloseTimeout{15000};
    Milliseconds roundTripTimeout{10000};
  };

  // What the negotiator needs from its connection. Hooks run with the
  // negotiator's lock held (see the lock rules below), except OnUserInputTone
  // for tones from the media stream, which runs on the receive media thread.
  class Owner {
   public:
    virtual ~Owner() = default;

    // Sends one encoded MultimediaSystemControlMessage; false when it could
    // not be sent.
    virtual bool WriteH245Pdu(const asn::Bytes& pdu) = 0;

    // The RTP port range of the endpoint and the local address that media
    // binds to and announces (the address the call's signalling uses).
    virtual h323::PortRange& GetRtpPortRange() = 0;
    virtual platform::IpAddress GetLocalMediaAddress() = 0;
    // The RTP session of a new call's media; the default binds a plain pair
    // of the range on the local media address (an endpoint behind a NAT
    // binds it through its STUN server instead).
    virtual std::shared_ptr<h323::RtpSession> OpenRtpSession(const h323::RtpSession::Options& options) {
      return h323::RtpSession::Open(GetRtpPortRange(), GetLocalMediaAddress(), options);
    }

    // A channel is about to start; false keeps it closed.
    virtual bool OnStartLogicalChannel(H323Channel& /*channel*/) { return true; }
    // An audio direction opens (isEncoding: transmit): attach the raw channel
    // to the codec; false keeps the channel closed. bufferSize: bytes of one
    // frame between codec and raw channel.
    virtual bool OpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) = 0;
    // A channel closed; its media thread is being stopped.
    virtual void OnClosedLogicalChannel(H323Channel& /*channel*/) {}

    // User input from the peer: alphanumeric text; a tone (H.245 signal,
    // RFC 2833 event) with its duration in ms; a signal update as ' '.
    virtual void OnUserInputString(const std::string& value) = 0;
    virtual void OnUserInputTone(char tone, unsigned duration, unsigned logicalChannel, unsigned rtpTimestamp) = 0;

    // The peer ended the H.245 session: the call is over.
    virtual void OnEndSession() = 0;
    virtual void OnNegotiationFailed(Failure /*failure*/, const std::string& /*detail*/) {}
    virtual void OnRoundTripDelay(Milliseconds /*delay*/) {}
    // A line for the application's log (a channel whose media could not start).
    virtual void Log(const std::string& /*line*/) {}
  };

  // The local capabilities are copied.
  H245Negotiator(Owner& owner, const H323Capabilities& localCapabilities, const Settings& settings);
  H245Negotiator(Owner& owner, const H323Capabilities& localCapabilities)
      : H245Negotiator(owner, localCapabilities, Settings{}) {}
  // Stops the media of every channel and waits for it, without calling the
  // owner (nothing is sent). Call CloseAllChannels before the owner starts to
  // go: a receive thread may report a tone to the owner until it stops.
  ~H245Negotiator();
  H245Negotiator(const H245Negotiator&) = delete;
  H245Negotiator& operator=(const H245Negotiator&) = delete;

  // ---- Starting the control procedures
  // Sends our capabilities and starts master/slave determination, each
  // unless already done or running. Call it when the H.245 channel is up
  // (also after a fast-start call connected: some peers wait for us).
  void Start();
  bool StartCapabilityExchange();
  bool StartMasterSlaveDetermination();

  // ---- Input
  // One received MultimediaSystemControlMessage; false when it cannot be
  // decoded (it is then ignored).
  bool HandlePdu(std::span<const uint8_t> pdu);
  void HandleMessage(const H245::MultimediaSystemControlMessage& message);
  // Acts on every timer due at `now`.
  void HandleTimeouts(Clock::time_point now = Clock::now());
  std::optional<Clock::time_point> GetNextTimeout() const;

  // ---- Fast start
  // Caller: our proposals for the SETUP, each an encoded OpenLogicalChannel:
  // for every audio capability, in our order, one to receive (with our RTP
  // address) and one to transmit. False when no RTP session could be opened.
  bool BuildFastStartProposals(std::vector<asn::Bytes>& proposals);
  // Caller: the peer's answer (the first message carrying fastStart). Opens
  // and starts the channels it accepted; false when it accepted none.
  // Later answers are ignored.
  bool HandleFastStartAnswer(const std::vector<asn::Bytes>& answer);
  // Caller: the peer answered without fast start; channels open by H.245.
  void AbandonFastStart();
  // Callee: chooses from the peer's proposals, per direction, the first of
  // our capabilities in our order that the peer proposes; fills the answer
  // and prepares those channels. False when nothing fits (answer empty).
  bool SelectFastStartChannels(const std::vector<asn::Bytes>& proposals, std::vector<asn::Bytes>& answer);
  // Callee: the answer is on its way; starts the prepared channels.
  bool StartFastStartChannels();
  bool IsFastStartActive() const;

  // ---- Channels
  // Our audio channel by H.245 now (it opens by itself when allowed by the
  // settings); false when one is open or opening or nothing fits.
  bool OpenAudioChannel();
  // Closes a channel we transmit on (CloseLogicalChannel) or asks the peer
  // to close one it transmits on (RequestChannelClose).
  bool CloseChannel(unsigned number, bool fromRemote);
  // Asks the media thread of every channel to stop, without waiting and
  // without closing anything: the call is about to end (CloseAllChannels
  // follows).
  void StopAllMedia();
  // The end of the call's media: closes every channel (with notifyPeer ours
  // by H.245 too), waits until their media threads have ended and closes the
  // RTP sessions; no channel opens afterwards. Call it without the
  // connection's lock: a media thread may be waiting for that lock.
  void CloseAllChannels(bool notifyPeer);
  // A channel by its number and direction; valid until it is closed.
  H323Channel* FindChannel(unsigned number, bool fromRemote) const;
  // The running audio channel of one direction, or null.
  H323_RTPChannel* FindAudioChannel(bool transmit) const;

  // ---- User input to the peer
  bool SendUserInputString(const std::string& value);
  // An H.245 signal: one of 0-9 * # A-D and ! (flash).
  bool SendUserInputTone(char tone, unsigned durationMs = 0, unsigned logicalChannel = 0,
                         unsigned rtpTimestamp = 0);
  bool SendUserInputSignalUpdate(unsigned durationMs, unsigned logicalChannel = 0);
  // A tone as telephone events in our audio stream; false when the peer did
  // not announce them or no transmit channel runs.
  bool SendUserInputToneInBand(char tone, unsigned durationMs);

  // ---- Round trip and end of session
  bool StartRoundTripDelay();
  // Sends a round-trip request every interval (0 stops); an unanswered one
  // is reported as Failure::RoundTrip.
  void SetRoundTripProbe(Milliseconds interval);
  std::optional<Milliseconds> GetRoundTripDelay() const;
  // Sends endSessionCommand (disconnect), once.
  bool SendEndSession();
  bool IsEndSessionSent() const;
  bool IsEndSessionReceived() const;

  // ---- State
  MasterSlaveStatus GetMasterSlaveStatus() const;
  // Our set acknowledged and the peer's received.
  bool IsCapabilityExchangeComplete() const;
  const H323Capabilities& GetLocalCapabilities() const { return localCapabilities; }
  // Telephone events: the payload type the peer announced for receiving
  // them (we send with it), or -1; and the one we announced.
  int GetRemoteTelephoneEventPayloadType() const;
  int GetLocalTelephoneEventPayloadType() const;

  // Lock rules: every public operation takes the negotiator's mutex
  // (recursive), which guards the state of every procedure: a procedure's
  // step often decides on another's state (our channel opens once master/
  // slave is settled, the peer's capabilities are in and no fast-start
  // answer is pending), so each step runs whole under the one lock. Owner
  // hooks other than media-stream tones run with it held. A hook may call
  // back into the negotiator; it must not wait for another thread that calls
  // into this negotiator, nor take a lock that such a thread holds while it
  // calls in (the connection's lock comes before the negotiator's). Media
  // threads are never waited for under the lock: a channel closed in the
  // middle of a call (by the peer, or because its capabilities changed) only
  // asks its media thread to stop; the stream is deleted once that thread
  // has ended, and CloseAllChannels and the destructor wait for every such
  // thread without the lock.
  // Channel pointers from FindChannel/FindAudioChannel stay valid until the
  // channel closes: use them from hooks or on the thread that closes channels.

 private:
  void HandleRequest(const H245::RequestMessage& request);
  void HandleResponse(const H245::ResponseMessage& response);
  void HandleCommand(const H245::CommandMessage& command);
  void HandleIndication(const H245::IndicationMessage& indication);
  // The answers to requests and commands we do not carry out.
  void RejectRequest(const H245::RequestMessage& request);
  void SendFunctionNotUnderstood(H245::FunctionNotUnderstood what);
  void OnEndSessionCommand();
  // Opens our transmit channel when everything it needs is known: the
  // peer's capabilities, master/slave settled, no fast-start answer pending.
  void MaybeOpenAudioChannel();

  const H323Capabilities localCapabilities;
  const Settings settings;
  mutable std::recursive_mutex mutex;

  // The procedures, each with its own state (see the lock rules above).
  std::unique_ptr<h323::H245Session> session;
  std::unique_ptr<h323::MasterSlaveDetermination> masterSlave;
  std::unique_ptr<h323::CapabilityExchange> capabilities;
  std::unique_ptr<h323::LogicalChannels> channels;
  std::unique_ptr<h323::FastStart> fastStart;
  std::unique_ptr<h323::RoundTripDelay> roundTrip;
  std::unique_ptr<h323::UserInputProcedure> userInput;
};
