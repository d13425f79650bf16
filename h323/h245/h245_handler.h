// The meeting point of a call's signalling and its H.245 side. The call
// signalling carries H.245 messages (tunnelled in H.225.0 messages or on a
// separate TCP connection) and fast-start elements; an H245Handler, one per
// call, gives them meaning. Every call into the handler except StopMedia and
// CloseMedia, and every H245Sender call, happens with the connection locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace h323 {

using H245Octets = std::vector<uint8_t>;

// What the handler uses to send: the PER octets of one
// MultimediaSystemControlMessage. It goes on the separate connection when one
// is up, else tunnelled in the next H.225.0 message (a FACILITY when none is
// due). False when there is no way to send it.
class H245Sender {
 public:
  virtual bool SendH245(const H245Octets& message) = 0;
  // The local address of the call's signalling channel (where media binds).
  virtual platform::IpAddress GetLocalSignallingAddress() const = 0;
  // The peer ended the H.245 session: the call ends with the peer's release
  // (whose cause counts), or after a short wait for it.
  virtual void OnEndSessionReceived() = 0;

 protected:
  ~H245Sender() = default;
};

class H245Handler {
 public:
  virtual ~H245Handler() = default;

  // Outgoing SETUP: our fast-start proposals (OpenLogicalChannel octets);
  // empty for none.
  virtual std::vector<H245Octets> GetFastStartProposals() { return {}; }
  // Incoming SETUP with proposals: our choice (one OpenLogicalChannel per
  // direction); empty refuses fast start.
  virtual std::vector<H245Octets> OnFastStartProposals(const std::vector<H245Octets>& /*proposals*/) { return {}; }
  // Outgoing: the peer's choice, from the first answer that carried one.
  virtual void OnFastStartAccepted(const std::vector<H245Octets>& /*choice*/) {}
  // Outgoing: the peer connected without choosing, or refused.
  virtual void OnFastStartRefused() {}
  // Incoming: our choice went out; the chosen channels may start.
  virtual void OnFastStartAnswerSent() {}

  // H.245 may be sent from now on: in the SETUP (H.245 in SETUP), with the
  // answer (tunnelling), or on the separate connection once it is up. The
  // handler starts its capability exchange and master/slave determination.
  virtual void OnH245Started() = 0;
  // One received H.245 message.
  virtual void OnH245Message(const H245Octets& message) = 0;
  // The call is about to end (the clean-up thread, WITHOUT the connection
  // lock, before the call's clean-up): ask every media thread to stop, and
  // do not wait for them. Calls queued for clearing together end their
  // media together this way.
  virtual void StopMedia() {}
  // The call ends, first step, on the clean-up thread WITHOUT the connection
  // lock (a media thread may be waiting for that lock): stop the media
  // threads and close the logical channels.
  virtual void CloseMedia() = 0;
  // Second step, connection locked: send the end of the session. Messages
  // sent here go out before the release.
  virtual void OnCallEnding() = 0;

  // Timers: the signalling thread calls HandleTimeouts (connection locked)
  // once the time GetNextTimeout gives has come.
  virtual std::optional<std::chrono::steady_clock::time_point> GetNextTimeout() const { return std::nullopt; }
  virtual void HandleTimeouts() {}

  // User input to the peer (connection locked): H.245 alphanumeric, an H.245
  // signal, or a telephone event in the media stream. False when that form
  // cannot be sent.
  virtual bool SendUserInputString(const std::string& /*value*/) { return false; }
  virtual bool SendUserInputTone(char /*tone*/, unsigned /*durationMs*/) { return false; }
  virtual bool SendUserInputToneInBand(char /*tone*/, unsigned /*durationMs*/) { return false; }
};

}  // namespace h323
