/*
 * Converts between H.245 Capability and DataType choices and capability objects. Each audio
 * subclass writes and reads its own AudioCapability form through BuildAudio and ParseAudio, while
 * the base class chooses the outer receive, transmit or both choice from the direction and
 * supplies the frames per packet. Create recognises a peer's entry by trying known prototypes in a
 * fixed order, then user-input subtypes, and otherwise keeps the PDU verbatim as an unknown
 * capability. Frames per packet are kept at least one internally and clamped to 1 to 256 on the
 * wire.
 */
#include "h323/h245/capability.h"

#include <algorithm>
#include <typeinfo>

#include "h323/asn/gen/h245.h"

namespace {

using AudioTag = H245::AudioCapability::Tag;
using CapTag = H245::Capability::Tag;

// Frames per packet are at least one.
unsigned AtLeastOne(int64_t frames) { return frames < 1 ? 1u : static_cast<unsigned>(frames); }

// The most frames per packet a parameter may carry (INTEGER (1..256)).
int64_t ClampFrames(unsigned frames) { return std::clamp<int64_t>(frames, 1, 256); }

// Unwraps whichever of the three audio directions the choice holds; null for any other choice.
const H245::AudioCapability* AudioOf(const H245::Capability& pdu) {
  switch (pdu.tag()) {
    case CapTag::receiveAudioCapability: return &pdu.receiveAudioCapability();
    case CapTag::transmitAudioCapability: return &pdu.transmitAudioCapability();
    case CapTag::receiveAndTransmitAudioCapability: return &pdu.receiveAndTransmitAudioCapability();
    default: return nullptr;
  }
}

// The user-input counterpart of AudioOf; the RTP telephony-event choice is not among them.
const H245::UserInputCapability* UserInputOf(const H245::Capability& pdu) {
  switch (pdu.tag()) {
    case CapTag::receiveUserInputCapability: return &pdu.receiveUserInputCapability();
    case CapTag::transmitUserInputCapability: return &pdu.transmitUserInputCapability();
    case CapTag::receiveAndTransmitUserInputCapability: return &pdu.receiveAndTransmitUserInputCapability();
    default: return nullptr;
  }
}

// The audio capabilities we know, one prototype each, for recognising a
// peer's entries.
std::unique_ptr<H323AudioCapability> KnownAudio(const H245::AudioCapability& audio) {
  // The first prototype whose ParseAudio accepts the form wins. The G.723.1 prototype takes its
  // annex A flag from the peer's form so that it builds the same flag back.
  std::unique_ptr<H323AudioCapability> candidates[] = {
      std::make_unique<H323_G711Capability>(H323_G711Capability::muLaw, H323_G711Capability::At64k),
      std::make_unique<H323_G711Capability>(H323_G711Capability::ALaw, H323_G711Capability::At64k),
      std::make_unique<H323_G711Capability>(H323_G711Capability::muLaw, H323_G711Capability::At56k),
      std::make_unique<H323_G711Capability>(H323_G711Capability::ALaw, H323_G711Capability::At56k),
      std::make_unique<H323_G7231Capability>(audio.is_g7231() && audio.g7231().silenceSuppression),
      std::make_unique<H323_GSM0610Capability>(),
      std::make_unique<MicrosoftGSMAudioCapability>(),
  };
  for (auto& c : candidates) {
    unsigned frames = 0;
    // The frame count found here is discarded; the caller's ParseCapability or ParseDataType reads
    // it again and stores it.
    if (c->ParseAudio(audio, frames)) return std::move(c);
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// H323Capability

void H323Capability::SetTxFramesInPacket(unsigned frames) { txFramesInPacket = AtLeastOne(frames); }

// Both setters turn zero into one frame.
void H323Capability::SetRxFramesInPacket(unsigned frames) { rxFramesInPacket = AtLeastOne(frames); }

// Defaults for capabilities that have no DataType form or cannot be parsed; subclasses override
// them.
bool H323Capability::BuildDataType(H245::DataType&) const { return false; }

bool H323Capability::ParseCapability(const H245::Capability&) { return false; }

bool H323Capability::ParseDataType(const H245::DataType&) { return false; }

// The dynamic type must match as well as main and subtype. G.711 A-law and µ-law differ in
// subtype, while G.723.1 with and without annex A are the same format.
bool H323Capability::IsSameFormat(const H323Capability& other) const {
  return typeid(*this) == typeid(other) && GetMainType() == other.GetMainType() &&
         GetSubType() == other.GetSubType();
}

// The RTP telephony-event choice exists only for receiving; every tag not listed here leaves the
// capability without a direction.
void H323Capability::SetDirectionFrom(const H245::Capability& pdu) {
  switch (pdu.tag()) {
    case CapTag::receiveAudioCapability:
    case CapTag::receiveUserInputCapability:
    case CapTag::receiveVideoCapability:
    case CapTag::receiveDataApplicationCapability:
    case CapTag::receiveRTPAudioTelephonyEventCapability:
      direction = e_Receive;
      break;
    case CapTag::transmitAudioCapability:
    case CapTag::transmitUserInputCapability:
    case CapTag::transmitVideoCapability:
    case CapTag::transmitDataApplicationCapability:
      direction = e_Transmit;
      break;
    case CapTag::receiveAndTransmitAudioCapability:
    case CapTag::receiveAndTransmitUserInputCapability:
    case CapTag::receiveAndTransmitVideoCapability:
    case CapTag::receiveAndTransmitDataApplicationCapability:
      direction = e_ReceiveAndTransmit;
      break;
    default:
      direction = e_NoDirection;
      break;
  }
}

// Never returns null: a form that no known audio prototype or user-input subtype accepts becomes
// an unknown capability.
std::unique_ptr<H323Capability> H323Capability::Create(const H245::Capability& pdu) {
  if (const H245::AudioCapability* audio = AudioOf(pdu)) {
    if (std::unique_ptr<H323AudioCapability> known = KnownAudio(*audio)) {
      // Parsing again stores the direction and receive frames that KnownAudio's trial parse
      // discarded.
      known->ParseCapability(pdu);
      return known;
    }
  }
  // An audio form that no prototype accepts also reaches this loop; every subtype rejects it, and
  // it ends up unknown.
  for (int s = 0; s < H323_UserInputCapability::NumSubTypes; ++s) {
    auto ui = std::make_unique<H323_UserInputCapability>(static_cast<H323_UserInputCapability::SubTypes>(s));
    if (ui->ParseCapability(pdu)) return ui;
  }
  return std::make_unique<H323UnknownCapability>(pdu);
}

// Only audio data types are recognised; anything else, or audio that no prototype accepts, gives
// null.
std::unique_ptr<H323Capability> H323Capability::Create(const H245::DataType& pdu) {
  if (!pdu.is_audioData()) return nullptr;
  std::unique_ptr<H323AudioCapability> known = KnownAudio(pdu.audioData());
  if (known) known->ParseDataType(pdu);
  return known;
}

// ---------------------------------------------------------------------------
// H323AudioCapability

bool H323AudioCapability::BuildCapability(H245::Capability& pdu) const {
  // A transmit-only capability announces its transmit frames. Receive, receive-and-transmit and no
  // direction all announce receive frames, and no direction is sent as receive.
  unsigned frames = GetRxFramesInPacket();
  switch (GetCapabilityDirection()) {
    case e_Transmit:
      BuildAudio(pdu.set_transmitAudioCapability(), GetTxFramesInPacket());
      break;
    case e_ReceiveAndTransmit:
      BuildAudio(pdu.set_receiveAndTransmitAudioCapability(), frames);
      break;
    default:
      BuildAudio(pdu.set_receiveAudioCapability(), frames);
      break;
  }
  return true;
}

// A data type describes what we send on a channel, so it carries the transmit frames.
bool H323AudioCapability::BuildDataType(H245::DataType& pdu) const {
  BuildAudio(pdu.set_audioData(), GetTxFramesInPacket());
  return true;
}

bool H323AudioCapability::ParseCapability(const H245::Capability& pdu) {
  const H245::AudioCapability* audio = AudioOf(pdu);
  // The count is preset to the current value, so a format whose ParseAudio leaves it untouched, as
  // the Microsoft GSM one does, keeps its receive frames.
  unsigned frames = GetRxFramesInPacket();
  if (!audio || !ParseAudio(*audio, frames)) return false;
  SetDirectionFrom(pdu);
  SetRxFramesInPacket(frames);
  return true;
}

// The same pattern as ParseCapability, but for transmit frames and without touching the direction.
bool H323AudioCapability::ParseDataType(const H245::DataType& pdu) {
  unsigned frames = GetTxFramesInPacket();
  if (!pdu.is_audioData() || !ParseAudio(pdu.audioData(), frames)) return false;
  SetTxFramesInPacket(frames);
  return true;
}

// The default only matches the choice index against the subtype and leaves the frames alone.
bool H323AudioCapability::ParseAudio(const H245::AudioCapability& pdu, unsigned&) const {
  return pdu.index() == GetSubType();
}

std::unique_ptr<h323::AudioEngine> H323AudioCapability::CreateEngine() const {
  return h323::CreateAudioEngine(GetAudioFormat());
}

// The codec's frames per packet come from GetEngineFramesInPacket, not directly from the
// capability's transmit or receive count.
std::unique_ptr<H323AudioCodec> H323AudioCapability::CreateCodec(H323Codec::Direction direction) const {
  auto codec = std::make_unique<H323AudioCodec>(direction, CreateEngine());
  codec->SetTxFramesInPacket(GetEngineFramesInPacket());
  return codec;
}

// ---------------------------------------------------------------------------
// H323_G711Capability

H323_G711Capability::H323_G711Capability(Mode mode, Speed speed)
    : H323AudioCapability(30, 20), mode(mode), speed(speed) {}

// The member-wise copy keeps the capability number, direction and frame counts.
std::unique_ptr<H323Capability> H323_G711Capability::Clone() const {
  return std::make_unique<H323_G711Capability>(*this);
}

// Mode and speed select one of four AudioCapability choices, so each combination is a distinct
// subtype.
unsigned H323_G711Capability::GetSubType() const {
  if (mode == ALaw) return static_cast<unsigned>(speed == At64k ? AudioTag::g711Alaw64k : AudioTag::g711Alaw56k);
  return static_cast<unsigned>(speed == At64k ? AudioTag::g711Ulaw64k : AudioTag::g711Ulaw56k);
}

std::string H323_G711Capability::GetFormatName() const {
  return std::string(mode == ALaw ? "G.711-ALaw-" : "G.711-uLaw-") + (speed == At64k ? "64k" : "56k");
}

void H323_G711Capability::BuildAudio(H245::AudioCapability& pdu, unsigned frames) const {
  // Out-of-range counts are clamped rather than refused: 0 is sent as 1 and 300 as 256.
  int64_t value = ClampFrames(frames);
  if (mode == ALaw) {
    speed == At64k ? pdu.set_g711Alaw64k(value) : pdu.set_g711Alaw56k(value);
  } else {
    speed == At64k ? pdu.set_g711Ulaw64k(value) : pdu.set_g711Ulaw56k(value);
  }
}

// The index check comes first, so the switch only ever sees one of the four G.711 choices; the
// default branch handles µ-law at 56k.
bool H323_G711Capability::ParseAudio(const H245::AudioCapability& pdu, unsigned& frames) const {
  if (pdu.index() != GetSubType()) return false;
  switch (pdu.tag()) {
    case AudioTag::g711Alaw64k: frames = AtLeastOne(pdu.g711Alaw64k()); break;
    case AudioTag::g711Alaw56k: frames = AtLeastOne(pdu.g711Alaw56k()); break;
    case AudioTag::g711Ulaw64k: frames = AtLeastOne(pdu.g711Ulaw64k()); break;
    default: frames = AtLeastOne(pdu.g711Ulaw56k()); break;
  }
  return true;
}

h323::AudioFormat H323_G711Capability::GetAudioFormat() const {
  return mode == ALaw ? h323::AudioFormat::G711Alaw : h323::AudioFormat::G711Ulaw;
}

// The engine is sized by the transmit frames, in samples per frame unit times frames.
std::unique_ptr<h323::AudioEngine> H323_G711Capability::CreateEngine() const {
  return h323::CreateG711Engine(GetAudioFormat(), GetSamplesPerFrameUnit() * GetTxFramesInPacket());
}

// ---------------------------------------------------------------------------
// H323_G7231Capability

H323_G7231Capability::H323_G7231Capability(bool annexA) : H323AudioCapability(8, 1), annexA(annexA) {}

std::unique_ptr<H323Capability> H323_G7231Capability::Clone() const {
  return std::make_unique<H323_G7231Capability>(*this);
}

unsigned H323_G7231Capability::GetSubType() const { return static_cast<unsigned>(AudioTag::g7231); }

// The annex A flag is sent as the silence-suppression field.
void H323_G7231Capability::BuildAudio(H245::AudioCapability& pdu, unsigned frames) const {
  H245::AudioCapability_g7231& g = pdu.set_g7231();
  g.maxAl_sduAudioFrames = ClampFrames(frames);
  g.silenceSuppression = annexA;
}

bool H323_G7231Capability::ParseAudio(const H245::AudioCapability& pdu, unsigned& frames) const {
  // Silence suppression does not make another format: our decoder takes
  // either kind of stream.
  if (!pdu.is_g7231()) return false;
  // A count of zero from the peer is read as one frame.
  frames = AtLeastOne(pdu.g7231().maxAl_sduAudioFrames);
  return true;
}

// ---------------------------------------------------------------------------
// H323_GSM0610Capability

namespace {
// Converts between frames and the audioUnitSize field, which counts bytes.
constexpr unsigned kGsmFrameBytes = 33;
}

H323_GSM0610Capability::H323_GSM0610Capability() : H323AudioCapability(7, 1) {}

std::unique_ptr<H323Capability> H323_GSM0610Capability::Clone() const {
  return std::make_unique<H323_GSM0610Capability>(*this);
}

unsigned H323_GSM0610Capability::GetSubType() const { return static_cast<unsigned>(AudioTag::gsmFullRate); }

void H323_GSM0610Capability::BuildAudio(H245::AudioCapability& pdu, unsigned frames) const {
  H245::GSMAudioCapability& g = pdu.set_gsmFullRate();
  // Four frames give 132 bytes. Eight frames would give 264, which is capped at 256.
  g.audioUnitSize = std::min<int64_t>(ClampFrames(frames) * kGsmFrameBytes, 256);
  g.comfortNoise = false;
  g.scrambled = false;
}

bool H323_GSM0610Capability::ParseAudio(const H245::AudioCapability& pdu, unsigned& frames) const {
  if (!pdu.is_gsmFullRate()) return false;
  // Integer division: 256 bytes read back as 7 frames, and any size below 33 as 1 frame.
  frames = AtLeastOne(pdu.gsmFullRate().audioUnitSize / kGsmFrameBytes);
  return true;
}

// ---------------------------------------------------------------------------
// MicrosoftGSMAudioCapability

namespace {

// What H.323 endpoints send as the data of their Microsoft GSM capability:
// a 20-byte header as they send it (it repeats the 320 samples of a block)
// followed by the codec's WAVEFORMATEX with its 2 extra bytes and 2 bytes of
// padding. All values little-endian.
const asn::Bytes kMsGsmFormatData = {
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00,  //
    0x40, 0x01, 0x02, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x31, 0x00,              // format tag: GSM 6.10 (WAV49)
    0x01, 0x00,              // one channel
    0x40, 0x1f, 0x00, 0x00,  // 8000 samples per second
    0x59, 0x06, 0x00, 0x00,  // 1625 bytes per second
    0x41, 0x00,              // blocks of 65 bytes
    0x00, 0x00,              // bits per sample (none for a compressed format)
    0x02, 0x00,              // 2 extra bytes:
    0x40, 0x01,              //   320 samples per block
    0x00, 0x00,
};
// Where the format tag begins in the data, just past the 20-byte header.
constexpr size_t kMsGsmFormatTagOffset = 20;

// Only H.221 identifiers can match; every other kind of identifier is rejected.
bool IsMicrosoftIdentity(const H245::NonStandardParameter& p) {
  if (!p.nonStandardIdentifier.is_h221NonStandard()) return false;
  const auto& id = p.nonStandardIdentifier.h221NonStandard();
  return id.t35CountryCode == MicrosoftGSMAudioCapability::kCountryCode &&
         id.t35Extension == MicrosoftGSMAudioCapability::kExtension &&
         id.manufacturerCode == MicrosoftGSMAudioCapability::kManufacturerCode;
}

}  // namespace

MicrosoftGSMAudioCapability::MicrosoftGSMAudioCapability() : H323AudioCapability(1, 1) {}

std::unique_ptr<H323Capability> MicrosoftGSMAudioCapability::Clone() const {
  return std::make_unique<MicrosoftGSMAudioCapability>(*this);
}

const asn::Bytes& MicrosoftGSMAudioCapability::FormatData() { return kMsGsmFormatData; }

unsigned MicrosoftGSMAudioCapability::GetSubType() const { return static_cast<unsigned>(AudioTag::nonStandard); }

// The frame count is ignored: the data is always the fixed block.
void MicrosoftGSMAudioCapability::BuildAudio(H245::AudioCapability& pdu, unsigned) const {
  H245::NonStandardParameter& p = pdu.set_nonStandard();
  auto& id = p.nonStandardIdentifier.set_h221NonStandard();
  id.t35CountryCode = kCountryCode;
  id.t35Extension = kExtension;
  id.manufacturerCode = kManufacturerCode;
  p.data = kMsGsmFormatData;
}

bool MicrosoftGSMAudioCapability::ParseAudio(const H245::AudioCapability& pdu, unsigned&) const {
  // The same maker announces other codecs the same way; the format tag in
  // the WAVEFORMATEX tells them apart.
  if (!pdu.is_nonStandard() || !IsMicrosoftIdentity(pdu.nonStandard())) return false;
  const asn::Bytes& data = pdu.nonStandard().data;
  // Data that equals our block exactly is accepted. Otherwise only the two format-tag bytes are
  // compared, and data too short to hold them is rejected.
  if (data == kMsGsmFormatData) return true;
  return data.size() >= kMsGsmFormatTagOffset + 2 &&
         data[kMsGsmFormatTagOffset] == kMsGsmFormatData[kMsGsmFormatTagOffset] &&
         data[kMsGsmFormatTagOffset + 1] == kMsGsmFormatData[kMsGsmFormatTagOffset + 1];
}


// ---------------------------------------------------------------------------
// H323_UserInputCapability

namespace {

// Indexed by subtype, in the order of the SubTypes values.
const char* const kUserInputNames[] = {"basicString", "iA5String", "generalString",
                                       "dtmf",        "hookflash", "rfc2833"};

}  // namespace

H323_UserInputCapability::H323_UserInputCapability(SubTypes subType) : H323Capability(1, 1), subType(subType) {}

std::unique_ptr<H323Capability> H323_UserInputCapability::Clone() const {
  return std::make_unique<H323_UserInputCapability>(*this);
}

std::string H323_UserInputCapability::GetFormatName() const {
  // A subtype out of range falls back to the first name rather than reading past the array.
  return std::string("UserInput/") + kUserInputNames[subType < NumSubTypes ? subType : 0];
}

bool H323_UserInputCapability::BuildCapability(H245::Capability& pdu) const {
  // RFC 2833 is always announced as the receive telephony-event choice, whatever the direction,
  // and carries the payload type and the event list.
  if (subType == SignalToneRFC2833) {
    H245::AudioTelephonyEventCapability& events = pdu.set_receiveRTPAudioTelephonyEventCapability();
    events.dynamicRTPPayloadType = telephoneEventPayloadType;
    events.audioTelephoneEvent = kTelephoneEvents;
    return true;
  }
  H245::UserInputCapability* ui = nullptr;
  switch (GetCapabilityDirection()) {
    case e_Transmit: ui = &pdu.set_transmitUserInputCapability(); break;
    case e_ReceiveAndTransmit: ui = &pdu.set_receiveAndTransmitUserInputCapability(); break;
    default: ui = &pdu.set_receiveUserInputCapability(); break;
  }
  // The RFC 2833 case returned earlier, so the default branch here covers only hook flash.
  switch (subType) {
    case BasicString: ui->set_basicString(); break;
    case IA5String: ui->set_iA5String(); break;
    case GeneralString: ui->set_generalString(); break;
    case SignalToneH245: ui->set_dtmf(); break;
    default: ui->set_hookflash(); break;
  }
  return true;
}

bool H323_UserInputCapability::ParseCapability(const H245::Capability& pdu) {
  // RFC 2833 accepts only the receive telephony-event choice, takes the peer's payload type from
  // it, and always becomes receive-only.
  if (subType == SignalToneRFC2833) {
    if (!pdu.is_receiveRTPAudioTelephonyEventCapability()) return false;
    telephoneEventPayloadType = static_cast<int>(pdu.receiveRTPAudioTelephonyEventCapability().dynamicRTPPayloadType);
    SetCapabilityDirection(e_Receive);
    return true;
  }
  const H245::UserInputCapability* ui = UserInputOf(pdu);
  if (!ui) return false;
  bool match = false;
  switch (subType) {
    case BasicString: match = ui->is_basicString(); break;
    case IA5String: match = ui->is_iA5String(); break;
    case GeneralString: match = ui->is_generalString(); break;
    case SignalToneH245: match = ui->is_dtmf(); break;
    default: match = ui->is_hookflash(); break;
  }
  // The direction is only taken from the PDU when it matches, so a failed trial in Create leaves
  // the prototype unchanged.
  if (match) SetDirectionFrom(pdu);
  return match;
}

// ---------------------------------------------------------------------------
// H323UnknownCapability

H323UnknownCapability::H323UnknownCapability(const H245::Capability& pdu)
    : H323Capability(1, 1), pdu(std::make_shared<const H245::Capability>(pdu)), mainType(e_Other),
      subType(pdu.index()) {
  // The main type starts as other and the subtype as the outer choice index; the checks below
  // refine them.
  SetDirectionFrom(pdu);
  // For audio and user input, the subtype becomes the inner choice index; video and data keep the
  // outer index.
  if (const H245::AudioCapability* audio = AudioOf(pdu)) {
    mainType = e_Audio;
    subType = audio->index();
  } else if (const H245::UserInputCapability* ui = UserInputOf(pdu)) {
    mainType = e_UserInput;
    subType = ui->index();
  } else if (pdu.is_receiveVideoCapability() || pdu.is_transmitVideoCapability() ||
             pdu.is_receiveAndTransmitVideoCapability()) {
    mainType = e_Video;
  } else if (pdu.is_receiveDataApplicationCapability() || pdu.is_transmitDataApplicationCapability() ||
             pdu.is_receiveAndTransmitDataApplicationCapability()) {
    mainType = e_Data;
  }
}

// The copy shares the same immutable PDU through the shared pointer instead of duplicating it.
std::unique_ptr<H323Capability> H323UnknownCapability::Clone() const {
  return std::make_unique<H323UnknownCapability>(*this);
}

std::string H323UnknownCapability::GetFormatName() const {
  static const char* const kMain[] = {"Audio", "Video", "Data", "UserInput", "Other"};
  // The main type indexes the name array directly, and the subtype is appended as a number.
  return std::string("Unknown ") + kMain[mainType] + "/" + std::to_string(subType);
}

bool H323UnknownCapability::BuildCapability(H245::Capability& out) const {
  // The PDU is written back exactly as it was received, so even forms this code does not
  // understand are announced unchanged.
  out = *pdu;
  return true;
}

// Two unknown capabilities are the same format only when their whole PDUs are equal; any other
// class never matches.
bool H323UnknownCapability::IsSameFormat(const H323Capability& other) const {
  const auto* o = dynamic_cast<const H323UnknownCapability*>(&other);
  return o && *o->pdu == *pdu;
}
