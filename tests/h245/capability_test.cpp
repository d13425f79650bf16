// Capabilities and the capability table: our TerminalCapabilitySet on the
// wire (checked by tshark), the peers' sets from the captures, the codec we
// choose against each of them, and the table's update rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "h323/asn/gen/h245.h"
#include "h323/h245/capabilities.h"
#include "tests/h245/h245_test_util.h"
#include "tests/support/capture.h"

namespace kelto::test {
namespace {

// Wraps a capability set in a request, because asn::Encode, asn::Decode and the tshark helpers all
// work on whole MultimediaSystemControlMessage PDUs, not on a bare set.
H245::MultimediaSystemControlMessage AsRequest(const H245::TerminalCapabilitySet& tcs) {
  H245::MultimediaSystemControlMessage m;
  m.set_request().set_terminalCapabilitySet(tcs);
  return m;
}

// AddServerCapabilities puts the codecs in descriptor 0, simultaneous set 0, and the user-input
// kinds in set 1. So the eleven names are expected to split 5 + 6 across the two alternative sets,
// with the codecs first and in the server's order.
TEST(ServerCapabilities, TableHoldsTheServerOrderWithTwoSimultaneousSets) {
  H323Capabilities table;
  AddServerCapabilities(table);
  std::vector<std::string> names;
  for (size_t i = 0; i < table.GetSize(); ++i) names.push_back(table[i].GetFormatName());
  EXPECT_EQ(names, (std::vector<std::string>{"G.7231-6.3k", "MS-GSM", "GSM-06.10", "G.711-uLaw-64k", "G.711-ALaw-64k",
                                             "UserInput/basicString", "UserInput/iA5String", "UserInput/generalString",
                                             "UserInput/dtmf", "UserInput/hookflash", "UserInput/rfc2833"}));
  // GSM-06.10 is the one codec whose transmit frame count is pinned here. The expected value is 4
  // frames per packet.
  EXPECT_EQ(table.FindCapability("GSM-06.10")->GetTxFramesInPacket(), 4u);
  ASSERT_EQ(table.GetDescriptors().size(), 1u);
  ASSERT_EQ(table.GetDescriptors()[0].simultaneous.size(), 2u);
  EXPECT_EQ(table.GetDescriptors()[0].simultaneous[0].size(), 5u);
  EXPECT_EQ(table.GetDescriptors()[0].simultaneous[1].size(), 6u);
}

// The set is first encoded, decoded and compared field for field, so that part is checked even on
// machines where the tshark step is skipped.
TEST(ServerCapabilities, TerminalCapabilitySetRoundTripsAndTsharkReadsIt) {
  H323Capabilities table;
  AddServerCapabilities(table);
  H245::TerminalCapabilitySet tcs = table.BuildTerminalCapabilitySet(1);
  asn::Bytes pdu = asn::Encode(AsRequest(tcs));

  H245::MultimediaSystemControlMessage back;
  ASSERT_TRUE(asn::Decode(pdu, back).ok);
  EXPECT_EQ(back.request().terminalCapabilitySet(), tcs);

  std::string verbose = TsharkDecodeH245({pdu});
  if (verbose.empty()) GTEST_SKIP() << "tshark is not installed";
  EXPECT_EQ(TsharkProblems(verbose), std::vector<std::string>{});
  std::string missing;
  // ContainsInOrder resumes each search after the previous match. The entry numbers 1 to 5 must
  // therefore be followed by the codec of that position, which ties the wire table to the order
  // checked in the previous test.
  EXPECT_TRUE(ContainsInOrder(
      verbose,
      {"terminalCapabilitySet", "sequenceNumber: 1", "protocolIdentifier: 0.0.8.245.0.13", "h2250Capability",
       "maximumAudioDelayJitter: 250", "capabilityTable: 11 items",
       // G.723.1, one frame sent, up to 8 received, silence suppression (Annex A)
       "capabilityTableEntryNumber: 1", "receiveAudioCapability: g7231 (8)", "maxAl-sduAudioFrames: 8",
       "silenceSuppression: True",
       // Microsoft GSM as the other endpoints announce it
       "capabilityTableEntryNumber: 2", "receiveAudioCapability: nonStandard (0)", "t35CountryCode: United States (181)",
       "t35Extension: 0", "manufacturerCode: 21324",
       "data: 020000000000400100004001020008000000000031000100401f00005906000041000000",
       "capabilityTableEntryNumber: 3", "receiveAudioCapability: gsmFullRate (17)", "audioUnitSize: 231",
       "capabilityTableEntryNumber: 4", "receiveAudioCapability: g711Ulaw64k (3)", "g711Ulaw64k: 30",
       "capabilityTableEntryNumber: 5", "receiveAudioCapability: g711Alaw64k (1)", "g711Alaw64k: 30",
       "receiveUserInputCapability: basicString (1)", "receiveUserInputCapability: iA5String (2)",
       "receiveUserInputCapability: generalString (3)", "receiveUserInputCapability: dtmf (4)",
       "receiveUserInputCapability: hookflash (5)", "receiveRTPAudioTelephonyEventCapability",
       "dynamicRTPPayloadType: 101", "audioTelephoneEvent: 0-16",
       "capabilityDescriptors: 1 item", "capabilityDescriptorNumber: 0", "simultaneousCapabilities: 2 items",
       "AlternativeCapabilitySet: 5 items", "AlternativeCapabilitySet: 6 items"},
      missing))
      << "missing or out of order: " << missing << "\n"
      << verbose;
}

// The table holds three copies of every format. The two encodings are still expected to be
// byte-identical, so building the set must leave repeated formats out.
TEST(ServerCapabilities, HandingTheCapabilitiesOverAgainKeepsThemButNotOnTheWire) {
  H323Capabilities once;
  AddServerCapabilities(once);
  H323Capabilities thrice;
  for (int run = 0; run < 3; ++run) AddServerCapabilities(thrice);

  EXPECT_EQ(thrice.GetSize(), 3 * once.GetSize());
  H245::TerminalCapabilitySet a = once.BuildTerminalCapabilitySet(7);
  H245::TerminalCapabilitySet b = thrice.BuildTerminalCapabilitySet(7);
  EXPECT_EQ(asn::Encode(AsRequest(a)), asn::Encode(AsRequest(b)));

  // Many restarts would otherwise overflow a set's 256 alternatives.
  H323Capabilities many;
  // Sixty runs put 300 codec entries into set 0 (5 per run) and 360 into set 1 (6 per run). Both
  // exceed the 256 alternatives, so the encode only stays within bounds if repeats are dropped.
  for (int run = 0; run < 60; ++run) AddServerCapabilities(many);
  EXPECT_NO_THROW(asn::Encode(AsRequest(many.BuildTerminalCapabilitySet(1))));
}

// Each of our capabilities survives its table form and its channel data type.
TEST(CapabilityForms, EachOfOursParsesBackAsTheSameFormat) {
  // Every capability form the server can offer: G.711 in both laws at both rates, G.723.1 with and
  // without silence suppression, both GSM variants, and every user-input sub-type.
  std::vector<std::unique_ptr<H323Capability>> ours;
  ours.push_back(std::make_unique<H323_G711Capability>(H323_G711Capability::muLaw, H323_G711Capability::At64k));
  ours.push_back(std::make_unique<H323_G711Capability>(H323_G711Capability::ALaw, H323_G711Capability::At64k));
  ours.push_back(std::make_unique<H323_G711Capability>(H323_G711Capability::muLaw, H323_G711Capability::At56k));
  ours.push_back(std::make_unique<H323_G711Capability>(H323_G711Capability::ALaw, H323_G711Capability::At56k));
  ours.push_back(std::make_unique<H323_G7231Capability>(true));
  ours.push_back(std::make_unique<H323_G7231Capability>(false));
  ours.push_back(std::make_unique<H323_GSM0610Capability>());
  ours.push_back(std::make_unique<MicrosoftGSMAudioCapability>());
  // Walks the enum from 0 up to NumSubTypes and casts back. Any sub-type placed before NumSubTypes
  // is therefore covered without editing the test.
  for (int s = 0; s < H323_UserInputCapability::NumSubTypes; ++s) {
    ours.push_back(std::make_unique<H323_UserInputCapability>(static_cast<H323_UserInputCapability::SubTypes>(s)));
  }
  for (const auto& cap : ours) {
    SCOPED_TRACE(cap->GetFormatName());
    // Setting 3 transmit frames lets the channel-form check further down see whether the frame
    // count survives BuildDataType and Create.
    cap->SetTxFramesInPacket(3);
    H245::Capability form;
    ASSERT_TRUE(cap->BuildCapability(form));
    // Create on a table entry must give back an object of the same format whichever direction
    // IsSameFormat is asked. Each side runs its own class's comparison.
    std::unique_ptr<H323Capability> parsed = H323Capability::Create(form);
    EXPECT_TRUE(parsed->IsSameFormat(*cap));
    EXPECT_TRUE(cap->IsSameFormat(*parsed));
    EXPECT_EQ(parsed->GetFormatName(), cap->GetFormatName());
    EXPECT_EQ(parsed->GetPayloadType(), cap->GetPayloadType());
    // Only audio entries carry frame counts and a channel data type, so user-input entries stop
    // after the table-form checks.
    if (cap->GetMainType() != H323Capability::e_Audio) continue;
    // MS-GSM travels as a non-standard block built from FormatData, and its frame counts are not
    // expected to survive parsing. Both frame-count comparisons skip it.
    if (cap->GetFormatName() != "MS-GSM") {
      EXPECT_EQ(parsed->GetRxFramesInPacket(), cap->GetRxFramesInPacket());
    }
    H245::DataType type;
    ASSERT_TRUE(cap->BuildDataType(type));
    // Create also accepts the DataType of an OpenLogicalChannel. A null result would mean a
    // channel in this format could not be recognised, hence the ASSERT before it is used.
    std::unique_ptr<H323Capability> channel = H323Capability::Create(type);
    ASSERT_TRUE(channel);
    EXPECT_TRUE(channel->IsSameFormat(*cap));
    if (cap->GetFormatName() != "MS-GSM") {
      EXPECT_EQ(channel->GetTxFramesInPacket(), 3u);
    }
  }
}

TEST(CapabilityForms, DifferentFormatsDoNotMatch) {
  H323_G711Capability ulaw(H323_G711Capability::muLaw), alaw(H323_G711Capability::ALaw);
  H323_G711Capability ulaw56(H323_G711Capability::muLaw, H323_G711Capability::At56k);
  H323_UserInputCapability basic(H323_UserInputCapability::BasicString);
  EXPECT_FALSE(ulaw.IsSameFormat(alaw));
  // The same law at 56k is a different format from 64k, so rate counts as well as law.
  EXPECT_FALSE(ulaw.IsSameFormat(ulaw56));
  EXPECT_FALSE(ulaw.IsSameFormat(basic));
  // A peer's non-standard user input is not our basic string, though both
  // come first in their lists.
  H245::Capability nonStandardInput;
  // Builds a receiveUserInputCapability whose nonStandard list holds one element with an h221
  // identifier left at default values.
  nonStandardInput.set_receiveUserInputCapability().set_nonStandard().emplace_back().nonStandardIdentifier.set_h221NonStandard();
  std::unique_ptr<H323Capability> unknown = H323Capability::Create(nonStandardInput);
  // An unrecognised form must be kept as H323UnknownCapability rather than mapped to the nearest
  // known sub-type.
  EXPECT_NE(dynamic_cast<H323UnknownCapability*>(unknown.get()), nullptr);
  EXPECT_FALSE(basic.IsSameFormat(*unknown));
  EXPECT_FALSE(unknown->IsSameFormat(basic));
  // G.723.1 with and without silence suppression is one format.
  EXPECT_TRUE(H323_G7231Capability(true).IsSameFormat(H323_G7231Capability(false)));
}

TEST(CapabilityForms, MicrosoftGsmIsToldApartFromTheMakersOtherCodecs) {
  // Every entry carries the same country 181, extension 0 and manufacturer 21324 that tshark shows
  // for our MS-GSM, and only the data block varies. Matching therefore depends on both the
  // identifier and the exact data bytes.
  auto entry = [](asn::Bytes data) {
    H245::Capability c;
    H245::NonStandardParameter& p = c.set_receiveAudioCapability().set_nonStandard();
    auto& id = p.nonStandardIdentifier.set_h221NonStandard();
    id.t35CountryCode = 181;
    id.t35Extension = 0;
    id.manufacturerCode = 21324;
    p.data = std::move(data);
    return c;
  };
  // IMA ADPCM as the captured endpoints announce it: format tag 0x11.
  asn::Bytes ima = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf9, 0x01, 0x00, 0x00, 0xf9, 0x01, 0x01, 0x00, 0x04,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x01, 0x00, 0x40, 0x1f, 0x00, 0x00, 0xd7, 0x0f,
                    0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x02, 0x00, 0xf9, 0x01, 0x00, 0x00};
  MicrosoftGSMAudioCapability msgsm;
  EXPECT_TRUE(H323Capability::Create(entry(MicrosoftGSMAudioCapability::FormatData()))->IsSameFormat(msgsm));
  EXPECT_FALSE(H323Capability::Create(entry(ima))->IsSameFormat(msgsm));
  // A one-byte block under the right identifier is rejected, so a partial or prefix match of the
  // data is not enough.
  EXPECT_FALSE(H323Capability::Create(entry({0x31}))->IsSameFormat(msgsm));
  H245::Capability other = entry(MicrosoftGSMAudioCapability::FormatData());
  // The correct data under another manufacturer code is rejected too.
  other.receiveAudioCapability().nonStandard().nonStandardIdentifier.h221NonStandard().manufacturerCode = 61;
  EXPECT_FALSE(H323Capability::Create(other)->IsSameFormat(msgsm));
}

// Every TerminalCapabilitySet in the captures parses; what we would send to
// that peer follows our order.
TEST(PeerCapabilities, EveryCapturedSetParsesAndTheCodecFollowsOurOrder) {
  // Maps each capture's file stem to the codec we are expected to pick against its sets. Captures
  // of the same call are seen from both sides.
  const std::map<std::string, std::string> expected = {
      {"codec-g7231-nofaststart-h245tcp", "G.7231-6.3k"},
      {"codec-gsm0610-nofaststart-h245tcp", "G.7231-6.3k"},  // the peer lists GSM first, we prefer G.723.1
      {"codec-msgsm-nofaststart-h245tcp", "G.7231-6.3k"},
      {"codec-rich-tcs-video-nofaststart-h245tcp", "G.7231-6.3k"},
      {"codec-rich-tcs-video-nofaststart-tunnel", "G.7231-6.3k"},
      {"faststart-tunnel-h245-rfc2833", "G.711-uLaw-64k"},
      {"h245-in-setup", "G.711-uLaw-64k"},
      {"nofaststart-separate-h245-rfc2833", "G.711-uLaw-64k"},
      {"nofaststart-tunnel-inband-dtmf", "G.711-uLaw-64k"},
      {"nofaststart-tunnel-uii-string", "G.711-uLaw-64k"},
      {"ooh323c-to-h323plus", "G.711-uLaw-64k"},
  };
  H323Capabilities ours;
  AddServerCapabilities(ours);
  std::map<std::string, std::string> chosen;
  size_t richEntries = 0, richUnknown = 0;
  // Every capture and every capability set in it is parsed. Both sides of a call send a set, so a
  // stem can be visited more than once.
  for (const std::string& file : CaptureFiles()) {
    std::string name = std::filesystem::path(file).stem().string();
    for (const CapturedH245& m : CapturedH245Messages(file)) {
      if (!m.message.is_request() || !m.message.request().is_terminalCapabilitySet()) continue;
      SCOPED_TRACE(m.where);
      const H245::TerminalCapabilitySet& tcs = m.message.request().terminalCapabilitySet();
      H323Capabilities peer;
      std::string error;
      ASSERT_TRUE(peer.MergePDU(tcs, error)) << error;
      ASSERT_TRUE(tcs.capabilityTable.has_value());
      // Known and unknown entries alike land in the peer table, so its size must equal the number
      // of entries on the wire.
      EXPECT_EQ(peer.GetSize(), tcs.capabilityTable->size());
      const H323Capability* peerEntry = nullptr;
      // Our table is walked in our order, and the first capability the peer can receive is taken.
      // The peer's matching entry is reported through peerEntry. This is why the GSM-first peer
      // still gets G.723.1.
      H323Capability* codec = ours.SelectTransmitCapability(peer, H323Capability::e_Audio, &peerEntry);
      ASSERT_NE(codec, nullptr);
      ASSERT_NE(peerEntry, nullptr);
      EXPECT_TRUE(peerEntry->IsSameFormat(*codec));
      if (chosen.count(name)) {
        EXPECT_EQ(chosen[name], codec->GetFormatName()) << "both sides of one call agree";
      }
      chosen[name] = codec->GetFormatName();
      // The counts are reset and overwritten for each rich-tcs set, so the checks at the end see
      // the last such set read: 38 entries, more than 20 of them unknown.
      if (name.find("rich-tcs") != std::string::npos) {
        richEntries = peer.GetSize();
        richUnknown = 0;
        for (size_t i = 0; i < peer.GetSize(); ++i) {
          if (dynamic_cast<H323UnknownCapability*>(&peer[i])) ++richUnknown;
        }
      }
    }
  }
  EXPECT_EQ(chosen, expected);
  EXPECT_EQ(richEntries, 38u);
  EXPECT_GT(richUnknown, 20u);  // video, data, control and the audio codecs we lack are kept as they came
}

TEST(PeerCapabilities, TelephoneEventsAndUserInputOfAPeerAreRecognised) {
  H323Capabilities peer;
  std::string error;
  for (const std::string& file : CaptureFiles()) {
    // Only the one capture is read, and only its first capability set. If that capture is absent
    // the peer table stays empty and the next ASSERT fails.
    if (file.find("nofaststart-separate-h245-rfc2833") == std::string::npos) continue;
    for (const CapturedH245& m : CapturedH245Messages(file)) {
      if (m.message.is_request() && m.message.request().is_terminalCapabilitySet()) {
        ASSERT_TRUE(peer.MergePDU(m.message.request().terminalCapabilitySet(), error)) << error;
        break;
      }
    }
  }
  H323_UserInputCapability rfc2833(H323_UserInputCapability::SignalToneRFC2833);
  // The result is the peer's own entry. Its payload type 101 therefore comes from the peer's set,
  // not from our capability.
  const H323Capability* events = peer.FindReceiveCapability(rfc2833);
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(events->GetPayloadType(), 101);
  EXPECT_NE(peer.FindReceiveCapability(H323_UserInputCapability(H323_UserInputCapability::SignalToneH245)), nullptr);
}

// A peer's later sets change its table entry by entry.
TEST(PeerCapabilities, LaterSetsReplaceAndRemoveEntries) {
  // An entry with no capability withdraws that entry number from the peer's table.
  auto entry = [](int number, std::optional<H245::Capability> c) {
    H245::CapabilityTableEntry e;
    e.capabilityTableEntryNumber = number;
    e.capability = std::move(c);
    return e;
  };
  auto audio = [](H323AudioCapability&& cap) {
    H245::Capability c;
    cap.BuildCapability(c);
    return c;
  };
  // A descriptor lists simultaneous sets, and each set lists entry numbers that are alternatives
  // to each other.
  auto descriptor = [](int number, std::vector<std::vector<int64_t>> sets) {
    H245::CapabilityDescriptor d;
    d.capabilityDescriptorNumber = number;
    d.simultaneousCapabilities = std::move(sets);
    return d;
  };

  H323Capabilities peer;
  std::string error;
  H245::TerminalCapabilitySet first;
  first.capabilityTable = {entry(1, audio(H323_G711Capability(H323_G711Capability::ALaw))),
                           entry(2, audio(H323_GSM0610Capability()))};
  first.capabilityDescriptors = {descriptor(0, {{1, 2}})};
  ASSERT_TRUE(peer.MergePDU(first, error));
  H323Capabilities ours;
  AddServerCapabilities(ours);
  // The peer offers A-law and GSM. Our order lists GSM-06.10 before G.711, so GSM wins.
  EXPECT_EQ(ours.SelectTransmitCapability(peer, H323Capability::e_Audio)->GetFormatName(), "GSM-06.10");

  // Entry 2 withdrawn, entry 1 replaced by µ-law; the descriptor keeps naming 1.
  H245::TerminalCapabilitySet second;
  // Entry 2 is removed and entry 1 is replaced in place, leaving one entry, µ-law, which is now
  // the only codec left to choose.
  second.capabilityTable = {entry(2, std::nullopt), entry(1, audio(H323_G711Capability(H323_G711Capability::muLaw)))};
  ASSERT_TRUE(peer.MergePDU(second, error));
  EXPECT_EQ(peer.GetSize(), 1u);
  EXPECT_EQ(ours.SelectTransmitCapability(peer, H323Capability::e_Audio)->GetFormatName(), "G.711-uLaw-64k");

  // An entry that no descriptor names is not used.
  H245::TerminalCapabilitySet third;
  // G.723.1 comes first in our order, yet it is not chosen while no descriptor names entry 3. The
  // table still grows to 2 entries.
  third.capabilityTable = {entry(3, audio(H323_G7231Capability()))};
  ASSERT_TRUE(peer.MergePDU(third, error));
  EXPECT_EQ(ours.SelectTransmitCapability(peer, H323Capability::e_Audio)->GetFormatName(), "G.711-uLaw-64k");

  // A descriptor naming an entry that does not exist is refused; nothing changes.
  H245::TerminalCapabilitySet bad;
  // Entry 9 does not exist. The error text must name it, and the table keeps entries 1 and 3
  // untouched.
  bad.capabilityDescriptors = {descriptor(0, {{1, 9}})};
  EXPECT_FALSE(peer.MergePDU(bad, error));
  EXPECT_NE(error.find("9"), std::string::npos);
  EXPECT_EQ(peer.GetSize(), 2u);

  // An empty set: the peer receives nothing.
  ASSERT_TRUE(peer.MergePDU(H245::TerminalCapabilitySet{}, error));
  // An empty set clears the whole table, so selection finds nothing and returns null.
  EXPECT_EQ(peer.GetSize(), 0u);
  EXPECT_EQ(ours.SelectTransmitCapability(peer, H323Capability::e_Audio), nullptr);
}

// All three entries go into descriptor 0, set 0, so every one counts as receivable unless its
// direction says otherwise.
TEST(PeerCapabilities, TransmitOnlyEntriesAndExcludedFormatsAreNotChosen) {
  H323Capabilities peer;
  auto* sendOnly = new H323_G7231Capability;
  sendOnly->SetCapabilityDirection(H323Capability::e_Transmit);
  peer.SetCapability(0, 0, sendOnly);
  peer.SetCapability(0, 0, new H323_GSM0610Capability);
  peer.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw));
  H323Capabilities ours;
  AddServerCapabilities(ours);
  // G.723.1 comes first in our order but is transmit-only at the peer, so the choice falls to
  // GSM-06.10.
  EXPECT_EQ(ours.SelectTransmitCapability(peer, H323Capability::e_Audio)->GetFormatName(), "GSM-06.10");
  H323_GSM0610Capability gsm;
  // The fourth argument lists formats to skip. Excluding GSM by format, through a local object,
  // moves the choice on to A-law.
  EXPECT_EQ(ours.SelectTransmitCapability(peer, H323Capability::e_Audio, nullptr, {&gsm})->GetFormatName(),
            "G.711-ALaw-64k");
}

}  // namespace
}  // namespace kelto::test
