// Media and user-input capabilities: what an endpoint can receive or send,
// as it appears in a capability table, in a logical channel's data type and
// as the codec that carries it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "h323/codecs/audio_engine.h"
#include "h323/media/h323_codec.h"

namespace H245 {
class Capability;
class DataType;
class AudioCapability;
}  // namespace H245

// One capability: a media format (or a user-input form) with its parameters.
// Our own capabilities live in an H323Capabilities table; the peer's
// capabilities are parsed into objects of the same classes (formats we do not
// know become H323UnknownCapability, kept as they came).
class H323Capability {
 public:
  enum MainTypes { e_Audio, e_Video, e_Data, e_UserInput, e_Other, e_NumMainTypes };
  enum CapabilityDirection { e_Unknown, e_Receive, e_Transmit, e_ReceiveAndTransmit, e_NoDirection };

  // RTP payload type of a format without a static one, until negotiated.
  static constexpr int kDynamicPayloadType = h323::AudioEngine::kDynamicPayloadType;
  // Where dynamic payload types start (RFC 3551).
  static constexpr int kFirstDynamicPayloadType = 96;

  virtual ~H323Capability() = default;
  virtual std::unique_ptr<H323Capability> Clone() const = 0;

  virtual MainTypes GetMainType() const = 0;
  // The sub type within the main type: the alternative's tag of
  // H245::AudioCapability for audio, H323_UserInputCapability::SubTypes for
  // user input, the H245::Capability tag for others.
  virtual unsigned GetSubType() const = 0;
  // A readable name of the format, such as "G.711-uLaw-64k".
  virtual std::string GetFormatName() const = 0;

  // The number of this capability in its table (0 until it is in one).
  unsigned GetCapabilityNumber() const { return capabilityNumber; }
  void SetCapabilityNumber(unsigned number) { capabilityNumber = number; }

  // Whether a table entry says "can receive", "can transmit" or both. Our
  // own capabilities are announced for receiving (the peer's receive
  // capabilities decide what we send).
  CapabilityDirection GetCapabilityDirection() const { return direction; }
  void SetCapabilityDirection(CapabilityDirection d) { direction = d; }

  // Frames per packet: what we send (tx) and the most we accept (rx). For a
  // peer's capability the rx value is the most the peer accepts.
  unsigned GetTxFramesInPacket() const { return txFramesInPacket; }
  virtual void SetTxFramesInPacket(unsigned frames);
  unsigned GetRxFramesInPacket() const { return rxFramesInPacket; }
  virtual void SetRxFramesInPacket(unsigned frames);

  // The static RTP payload type, or kDynamicPayloadType.
  virtual int GetPayloadType() const { return kDynamicPayloadType; }
  // The dynamic payload type we put into our channel proposals for such a format.
  virtual int GetDefaultDynamicPayloadType() const { return kFirstDynamicPayloadType; }

  // The capability-table form; false for something that cannot be announced.
  virtual bool BuildCapability(H245::Capability& pdu) const = 0;
  // The data type of a logical channel carrying this format (what we send:
  // txFramesInPacket); false when no channel carries it.
  virtual bool BuildDataType(H245::DataType& pdu) const;

  // True when the peer's table entry (or channel data type) is this format;
  // then the parameters are taken over into this object.
  virtual bool ParseCapability(const H245::Capability& pdu);
  virtual bool ParseDataType(const H245::DataType& pdu);

  // Same format (class, main type and sub type; a peer's unknown format only
  // matches the very same entry), whatever the frames and the direction.
  virtual bool IsSameFormat(const H323Capability& other) const;

  // A capability object for a peer's table entry: one of our classes when the
  // format is known, else an H323UnknownCapability.
  static std::unique_ptr<H323Capability> Create(const H245::Capability& pdu);
  // The same for the data type of a channel the peer opens; null for a data
  // type that no capability class describes.
  static std::unique_ptr<H323Capability> Create(const H245::DataType& pdu);

 protected:
  H323Capability(unsigned rxFrames, unsigned txFrames) : rxFramesInPacket(rxFrames), txFramesInPacket(txFrames) {}
  H323Capability(const H323Capability&) = default;
  H323Capability& operator=(const H323Capability&) = delete;

  // Sets the direction from the kind of a capability-table entry.
  void SetDirectionFrom(const H245::Capability& pdu);

 private:
  unsigned capabilityNumber = 0;
  CapabilityDirection direction = e_Receive;
  unsigned rxFramesInPacket;
  unsigned txFramesInPacket;
};

// An audio format: the table entry is receive/transmit audio, the channel
// data type is audioData, and the codec is one of our audio engines.
class H323AudioCapability : public H323Capability {
 public:
  MainTypes GetMainType() const override { return e_Audio; }

  bool BuildCapability(H245::Capability& pdu) const override;
  bool BuildDataType(H245::DataType& pdu) const override;
  bool ParseCapability(const H245::Capability& pdu) override;
  bool ParseDataType(const H245::DataType& pdu) override;

  // The form inside AudioCapability with the given frames per packet.
  virtual void BuildAudio(H245::AudioCapability& pdu, unsigned frames) const = 0;
  // True when pdu is this format; frames gets its frames per packet (left
  // alone for a format without such a parameter).
  virtual bool ParseAudio(const H245::AudioCapability& pdu, unsigned& frames) const;

  // The engine format this capability's codec uses.
  virtual h323::AudioFormat GetAudioFormat() const = 0;
  // Samples in one frame as the frames-per-packet parameter counts them
  // (G.711 counts milliseconds: 8 samples).
  virtual unsigned GetSamplesPerFrameUnit() const = 0;
  // A new engine for one direction of one stream.
  virtual std::unique_ptr<h323::AudioEngine> CreateEngine() const;
  // Engine frames in one transmitted packet.
  virtual unsigned GetEngineFramesInPacket() const { return GetTxFramesInPacket(); }
  // The codec of one direction (encoder: what we send, with our frames per packet).
  std::unique_ptr<H323AudioCodec> CreateCodec(H323Codec::Direction direction) const;

 protected:
  using H323Capability::H323Capability;
};

// G.711 at 64 or 56 kbit/s, µ-law or A-law. Frames are milliseconds:
// 20 per packet sent, up to 30 received.
class H323_G711Capability : public H323AudioCapability {
 public:
  enum Mode { ALaw, muLaw };
  enum Speed { At64k, At56k };

  explicit H323_G711Capability(Mode mode = muLaw, Speed speed = At64k);
  std::unique_ptr<H323Capability> Clone() const override;

  Mode GetMode() const { return mode; }
  Speed GetSpeed() const { return speed; }

  unsigned GetSubType() const override;
  std::string GetFormatName() const override;
  int GetPayloadType() const override { return mode == muLaw ? 0 : 8; }
  void BuildAudio(H245::AudioCapability& pdu, unsigned frames) const override;
  bool ParseAudio(const H245::AudioCapability& pdu, unsigned& frames) const override;
  h323::AudioFormat GetAudioFormat() const override;
  unsigned GetSamplesPerFrameUnit() const override { return 8; }
  // One engine frame is one packet (G.711 has no frame of its own).
  std::unique_ptr<h323::AudioEngine> CreateEngine() const override;
  unsigned GetEngineFramesInPacket() const override { return 1; }

 private:
  Mode mode;
  Speed speed;
};

// G.723.1 at 6.3 kbit/s, 24-byte frames of 30 ms; annexA announces silence
// suppression (our decoder takes the SID frames of Annex A).
class H323_G7231Capability : public H323AudioCapability {
 public:
  explicit H323_G7231Capability(bool annexA = true);
  std::unique_ptr<H323Capability> Clone() const override;

  unsigned GetSubType() const override;
  std::string GetFormatName() const override { return "G.7231-6.3k"; }
  int GetPayloadType() const override { return 4; }
  void BuildAudio(H245::AudioCapability& pdu, unsigned frames) const override;
  bool ParseAudio(const H245::AudioCapability& pdu, unsigned& frames) const override;
  h323::AudioFormat GetAudioFormat() const override { return h323::AudioFormat::G7231; }
  unsigned GetSamplesPerFrameUnit() const override { return 240; }

 private:
  bool annexA;
};

// GSM 06.10 full rate, 33-byte frames of 20 ms (the table counts octets).
class H323_GSM0610Capability : public H323AudioCapability {
 public:
  H323_GSM0610Capability();
  std::unique_ptr<H323Capability> Clone() const override;

  unsigned GetSubType() const override;
  std::string GetFormatName() const override { return "GSM-06.10"; }
  int GetPayloadType() const override { return 3; }
  void BuildAudio(H245::AudioCapability& pdu, unsigned frames) const override;
  bool ParseAudio(const H245::AudioCapability& pdu, unsigned& frames) const override;
  h323::AudioFormat GetAudioFormat() const override { return h323::AudioFormat::Gsm0610; }
  unsigned GetSamplesPerFrameUnit() const override { return 160; }
};

// Microsoft GSM (WAV49) as H.323 endpoints announce it: a non-standard audio
// capability with the H.221 identity of its maker (country 181, extension 0,
// manufacturer 21324) and, as data, the codec description those endpoints
// send (a channel header and the WAVEFORMATEX of GSM 6.10: format tag 0x31,
// mono, 8000 Hz, 1625 bytes/s, blocks of 65 bytes holding 320 samples).
// One 65-byte frame per packet, dynamic payload type.
class MicrosoftGSMAudioCapability : public H323AudioCapability {
 public:
  static constexpr unsigned kCountryCode = 181;
  static constexpr unsigned kExtension = 0;
  static constexpr unsigned kManufacturerCode = 21324;

  MicrosoftGSMAudioCapability();
  std::unique_ptr<H323Capability> Clone() const override;

  unsigned GetSubType() const override;
  std::string GetFormatName() const override { return "MS-GSM"; }
  void BuildAudio(H245::AudioCapability& pdu, unsigned frames) const override;
  bool ParseAudio(const H245::AudioCapability& pdu, unsigned& frames) const override;
  h323::AudioFormat GetAudioFormat() const override { return h323::AudioFormat::MsGsm; }
  unsigned GetSamplesPerFrameUnit() const override { return 320; }

  // The non-standard data we announce.
  static const std::vector<uint8_t>& FormatData();
};

// One form of user input: the H.245 user-input capabilities and the RFC 2833
// telephone events in the media stream.
class H323_UserInputCapability : public H323Capability {
 public:
  enum SubTypes {
    BasicString,
    IA5String,
    GeneralString,
    SignalToneH245,
    HookFlashH245,
    SignalToneRFC2833,
    NumSubTypes
  };

  // The payload type we announce for telephone events.
  static constexpr int kDefaultTelephoneEventPayloadType = 101;
  // The events we take: the DTMF digits, * and #, A-D and flash.
  static constexpr const char* kTelephoneEvents = "0-16";

  explicit H323_UserInputCapability(SubTypes subType);
  std::unique_ptr<H323Capability> Clone() const override;

  MainTypes GetMainType() const override { return e_UserInput; }
  unsigned GetSubType() const override { return subType; }
  std::string GetFormatName() const override;
  // RFC 2833: the telephone-event payload type (ours, or the peer's as it
  // announced it).
  int GetPayloadType() const override { return subType == SignalToneRFC2833 ? telephoneEventPayloadType : kDynamicPayloadType; }

  bool BuildCapability(H245::Capability& pdu) const override;
  bool ParseCapability(const H245::Capability& pdu) override;

 private:
  SubTypes subType;
  int telephoneEventPayloadType = kDefaultTelephoneEventPayloadType;
};

// A peer's capability of a format we do not handle (video, data, other audio
// codecs...), kept as it came.
class H323UnknownCapability : public H323Capability {
 public:
  explicit H323UnknownCapability(const H245::Capability& pdu);
  std::unique_ptr<H323Capability> Clone() const override;

  MainTypes GetMainType() const override { return mainType; }
  unsigned GetSubType() const override { return subType; }
  std::string GetFormatName() const override;
  bool BuildCapability(H245::Capability& pdu) const override;
  bool IsSameFormat(const H323Capability& other) const override;

 private:
  std::shared_ptr<const H245::Capability> pdu;  // as it came; copies share it
  MainTypes mainType;
  unsigned subType;
};
