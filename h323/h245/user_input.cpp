/*
 * Translates user input between the owner and H.245 UserInputIndication messages. SendString,
 * SendTone and SendSignalUpdate build alphanumeric, signal and signal update indications, and
 * return false once the end of the session has been sent. OnIndication passes received text,
 * signals and signal updates to the owner's OnUserInputString and OnUserInputTone.
 */
#include "h323/h245/user_input.h"

#include <algorithm>

#include "h323/asn/gen/h245.h"
#include "h323/rtp/telephone_event.h"

namespace h323 {

namespace {

// Caps every duration sent: 70000 ms goes out as 65535.
constexpr int64_t kMaxSignalDuration = 65535;

}  // namespace

bool UserInputProcedure::SendString(const std::string& value) {
  if (session.endSessionSent) return false;
  H245::IndicationMessage i;
  i.set_userInput().set_alphanumeric(value);
  session.SendIndication(std::move(i));
  return true;
}

bool UserInputProcedure::SendTone(char tone, unsigned durationMs, unsigned logicalChannel, unsigned rtpTimestamp) {
  // An H.245 signal carries the same keys as a telephone event, in capitals.
  char upper = TelephoneEventTone(TelephoneEventCode(tone));
  // A '\0' from the lookup marks a key outside the telephone event set; such a key is refused
  // before anything is built.
  if (upper == '\0' || session.endSessionSent) return false;
  H245::IndicationMessage i;
  H245::UserInputIndication_signal& signal = i.set_userInput().set_signal();
  signal.signalType = std::string(1, upper);
  // A zero duration leaves the optional field absent rather than sending 0.
  if (durationMs > 0) signal.duration = std::min<int64_t>(durationMs, kMaxSignalDuration);
  // Channel 0 means no RTP reference. Otherwise the timestamp and the channel tie the key to a
  // point in the media stream.
  if (logicalChannel > 0) {
    H245::UserInputIndication_signal_rtp& rtp = signal.rtp.emplace();
    rtp.timestamp = rtpTimestamp;
    rtp.logicalChannelNumber = logicalChannel;
  }
  session.SendIndication(std::move(i));
  return true;
}

bool UserInputProcedure::SendSignalUpdate(unsigned durationMs, unsigned logicalChannel) {
  if (session.endSessionSent) return false;
  H245::IndicationMessage i;
  H245::UserInputIndication_signalUpdate& update = i.set_userInput().set_signalUpdate();
  // The duration is clamped, never left out: 0 goes out as 1, and 100000 as 65535.
  update.duration = std::clamp<int64_t>(durationMs, 1, kMaxSignalDuration);
  if (logicalChannel > 0) update.rtp.emplace().logicalChannelNumber = logicalChannel;
  session.SendIndication(std::move(i));
  return true;
}

void UserInputProcedure::OnIndication(const H245::UserInputIndication& pdu) {
  using Tag = H245::UserInputIndication::Tag;
  H245Negotiator::Owner& owner = session.owner;
  switch (pdu.tag()) {
    case Tag::alphanumeric: owner.OnUserInputString(pdu.alphanumeric()); return;
    case Tag::extendedAlphanumeric: owner.OnUserInputString(pdu.extendedAlphanumeric().alphanumeric); return;
    case Tag::signal: {
      const H245::UserInputIndication_signal& s = pdu.signal();
      // An empty signal type carries no key, so it is dropped instead of reading its first
      // character.
      if (s.signalType.empty()) return;
      unsigned channel = s.rtp ? static_cast<unsigned>(s.rtp->logicalChannelNumber) : 0;
      unsigned timestamp = s.rtp && s.rtp->timestamp ? static_cast<unsigned>(*s.rtp->timestamp) : 0;
      owner.OnUserInputTone(s.signalType[0], s.duration ? static_cast<unsigned>(*s.duration) : 0, channel, timestamp);
      return;
    }
    case Tag::signalUpdate: {
      const H245::UserInputIndication_signalUpdate& u = pdu.signalUpdate();
      unsigned channel = u.rtp ? static_cast<unsigned>(u.rtp->logicalChannelNumber) : 0;
      // A signal update is reported as the blank tone ' ' with timestamp 0; only its duration and
      // channel carry information.
      owner.OnUserInputTone(' ', static_cast<unsigned>(u.duration), channel, 0);
      return;
    }
    default:
      return;  // support indications, non-standard and encrypted forms
  }
}

}  // namespace h323
