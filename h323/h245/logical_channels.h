// Logical channels: our audio channel opened and closed by H.245 (format
// choice, refusals, master/slave conflicts), the peer's channels checked and
// acked, close requests both ways, the RTP sessions, and the media of each
// channel. Fast start makes and starts its channels through the same table.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "h323/h245/channel.h"
#include "h323/h245/session.h"

namespace h323 {

class CapabilityExchange;
class MasterSlaveDetermination;

class LogicalChannels {
 public:
  using Clock = H245Session::Clock;
  using ChannelKey = std::pair<unsigned, bool>;  // number, fromRemote
  enum class ChannelState { AwaitingAck, Established, AwaitingRelease };

  // One logical channel with its H.245 state.
  struct LogicalChannel {
    std::unique_ptr<H323_RTPChannel> channel;
    ChannelState state = ChannelState::AwaitingAck;
    bool started = false;
    H245Timer timer;
    // Remote addresses, known from the OLC (receive) or its ack (transmit).
    platform::SocketAddress remoteData;
    platform::SocketAddress remoteControl;
    std::optional<H245Timer> requestClose;  // our RequestChannelClose awaiting an answer
  };

  // mayOpen: our transmit channel may be due (a refusal, a timeout or a new
  // capability set of the peer's); the negotiator decides.
  LogicalChannels(H245Session& session, const MasterSlaveDetermination& masterSlave,
                  const CapabilityExchange& capabilities, std::function<void()> mayOpen);
  ~LogicalChannels();

  // ---- H.245 procedures
  void OnOpenLogicalChannel(const H245::OpenLogicalChannel& pdu);
  void OnOpenLogicalChannelAck(const H245::OpenLogicalChannelAck& pdu);
  void OnOpenLogicalChannelReject(const H245::OpenLogicalChannelReject& pdu);
  void OnCloseLogicalChannel(const H245::CloseLogicalChannel& pdu);
  void OnCloseLogicalChannelAck(const H245::CloseLogicalChannelAck& pdu);
  void OnRequestChannelClose(const H245::RequestChannelClose& pdu);
  void OnRequestChannelCloseResponse(unsigned number, bool accepted);
  // The peer sent a new capability set: a transmit channel in a format it no
  // longer receives closes, and refused formats get another chance.
  void OnRemoteCapabilities();
  // Our transmit channel, unless one is open or opening or none could be found.
  bool OpenTransmitChannelIfNone();
  bool OpenTransmitChannel();
  bool CloseChannel(unsigned number, bool fromRemote);

  // ---- Timers
  void HandleTimeouts(Clock::time_point now);
  // Nothing follows the end of the session: no releases, no close requests.
  void StopTimers();
  void ConsiderTimers(std::optional<Clock::time_point>& next) const;

  // ---- The end of the media
  void StopAllMedia();
  // Closes every channel (ours by H.245 too with notifyPeer); no channel
  // opens afterwards. Returns the streams asked to stop, for the caller to
  // drop without the lock (which waits for their threads).
  std::vector<std::unique_ptr<MediaStream>> CloseAll(bool notifyPeer);
  // Every stream, asked to stop without a hook (the owner may be half gone).
  std::vector<std::unique_ptr<MediaStream>> TakeAllMedia();
  void CloseRtpSessions();
  bool IsClosing() const { return closing; }

  // ---- Look-ups
  H323Channel* Find(unsigned number, bool fromRemote) const;
  H323_RTPChannel* FindAudio(bool transmit) const;
  bool HasAudioChannel(bool transmit) const;  // open, opening or prepared

  // ---- For fast start
  std::shared_ptr<RtpSession> GetRtpSession(unsigned sessionID);
  unsigned NextChannelNumber();
  std::unique_ptr<H323_RTPChannel> MakeChannel(unsigned number, bool transmit,
                                               std::unique_ptr<H323AudioCapability> capability, int payloadType);
  // H.225.0 parameters of an audio channel of ours: the control address,
  // the media address when asked, the dynamic payload type when needed.
  H245::H2250LogicalChannelParameters ChannelParameters(const H323Capability& format, int payloadType,
                                                        bool withMediaChannel, bool forward);
  H245::TransportAddress LocalControlAddress(unsigned sessionID);
  H245::TransportAddress LocalDataAddress(unsigned sessionID);
  void Add(ChannelKey key, LogicalChannel channel) { channels[key] = std::move(channel); }
  // Starts a prepared channel; one that cannot start is removed.
  bool StartOrRemove(ChannelKey key);
  void Remove(ChannelKey key);
  // The channels not started yet (with all: every channel).
  std::vector<ChannelKey> Keys(bool onlyNotStarted) const;

 private:
  // The format a transmit channel should carry; null when none fits.
  const H323AudioCapability* ChooseTransmitFormat(const H323Capability** remoteEntry) const;
  // What we know of where the peer receives a session's media and reports.
  void SetSessionRemote(unsigned sessionID, const platform::SocketAddress& data, const platform::SocketAddress& control);
  // OnStartLogicalChannel, codec, OpenAudioChannel hook and media thread.
  bool Start(LogicalChannel& lc);
  // Closes the channel's media: its stream is asked to stop and kept until
  // its thread has ended.
  void Stop(LogicalChannel& lc);
  // Stops our transmit channel and closes it by H.245.
  void CloseTransmitChannel(ChannelKey key);
  void OnChannelTimeout(ChannelKey key, Clock::time_point now);
  void RejectOpenLogicalChannel(int64_t number, H245::OpenLogicalChannelReject_cause cause);
  void SendOpenLogicalChannelAck(const LogicalChannel& lc);

  H245Session& session;
  const MasterSlaveDetermination& masterSlave;
  const CapabilityExchange& capabilities;
  std::function<void()> mayOpen;

  bool closing = false;  // CloseAll: no channel opens any more
  // Media streams asked to stop, deleted once their threads have ended (at
  // the latest by CloseAll or TakeAllMedia's caller, without the lock).
  std::vector<std::unique_ptr<MediaStream>> stoppedStreams;
  std::map<ChannelKey, LogicalChannel> channels;
  struct RtpSessionInfo {
    std::shared_ptr<RtpSession> session;
    platform::SocketAddress remoteData;
    platform::SocketAddress remoteControl;
  };
  std::map<unsigned, RtpSessionInfo> rtpSessions;
  unsigned lastChannelNumber = 0;
  // Formats the peer refused for our transmit channel.
  std::vector<std::unique_ptr<H323Capability>> refusedFormats;
  bool transmitFailed = false;
};

}  // namespace h323
