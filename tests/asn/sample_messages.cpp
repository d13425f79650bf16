/*
 * Builds fixed sample values of H.225 call-signalling, RAS, H.245 and H.450 messages for the
 * round-trip and known-answer tests. Small helpers in the anonymous namespace produce the repeated
 * pieces: addresses, aliases, guids, the endpoint type and the wrappers that pick a top-level
 * alternative. SampleAudioChannel and SampleCapabilitySet feed SampleSetup and SampleH245, and
 * call signalling nests H.245 and H.450 messages as separately encoded octet strings. Every value
 * is deterministic, and tests index some lists by position, so reordering entries or changing
 * field values breaks their expectations.
 */
#include "tests/asn/sample_messages.h"

#include "h323/asn/h450.h"

namespace kelto::test {

namespace {

// Written into the protocolIdentifier of every H.225 message and of the capability set.
const asn::ObjectId kH225Protocol{0, 0, 8, 2250, 0, 4};
const asn::ObjectId kH245Protocol{0, 0, 8, 245, 0, 7};

// Returns 16 octets with octet i = seed + 17*i modulo 256; seed 3 gives 03 14 25 and so on.
// Conference IDs use seed 1 and call identifiers use seed 3, so the two always differ. Sixteen is
// the fixed size that the encoder enforces for a guid.
asn::Bytes Guid(uint8_t seed) {
  asn::Bytes g(16);
  for (size_t i = 0; i < g.size(); ++i) g[i] = uint8_t(seed + 17 * i);
  return g;
}

// Every transport address uses the same IPv4 address, so only the port tells the samples apart.
H225::TransportAddress Ip(uint16_t port) {
  H225::TransportAddress a;
  auto& ip = a.set_ipAddress();
  ip.ip = {192, 168, 7, 21};
  ip.port = port;
  return a;
}

H225::AliasAddress H323Id(const std::u16string& s) {
  H225::AliasAddress a;
  a.set_h323_ID(s);
  return a;
}

H225::AliasAddress Digits(const std::string& s) {
  H225::AliasAddress a;
  a.set_dialedDigits(s);
  return a;
}

// The call identifier's guid comes from seed 3, and its second member is left default-initialised.
H225::CallIdentifier CallId() { return H225::CallIdentifier{Guid(3), {}}; }

// Vendor identity shared by many messages. The RAS samples also copy its vendor on its own into
// endpointVendor.
H225::EndpointType Terminal() {
  H225::EndpointType t;
  H225::VendorIdentifier& v = t.vendor.emplace();
  v.vendor.t35CountryCode = 181;
  v.vendor.t35Extension = 0;
  v.vendor.manufacturerCode = 21324;
  // The two trailing zero octets are part of the data and must survive the round trip unchanged.
  v.productId = asn::Bytes{'K', 'e', 'l', 't', 'o', ' ', 'I', 'V', 'R', 0, 0};
  v.versionId = asn::Bytes{'1', '.', '5', '.', '5', 0, 0};
  // mcu is set present with its default value, which is distinct from being absent.
  t.mcu.emplace();
  t.mc = false;
  t.undefinedNode = false;
  return t;
}

H245::TransportAddress Unicast(uint16_t port) {
  H245::TransportAddress a;
  auto& ip = a.set_unicastAddress().set_iPAddress();
  ip.network = {192, 168, 7, 21};
  ip.tsapIdentifier = port;
  return a;
}

// These four wrappers select one top-level alternative and let the callable fill it. The auto
// parameter makes each one a function template that accepts any lambda.
H245::MultimediaSystemControlMessage Request(auto fill) {
  H245::MultimediaSystemControlMessage m;
  fill(m.set_request());
  return m;
}
H245::MultimediaSystemControlMessage Response(auto fill) {
  H245::MultimediaSystemControlMessage m;
  fill(m.set_response());
  return m;
}
H245::MultimediaSystemControlMessage Command(auto fill) {
  H245::MultimediaSystemControlMessage m;
  fill(m.set_command());
  return m;
}
H245::MultimediaSystemControlMessage Indication(auto fill) {
  H245::MultimediaSystemControlMessage m;
  fill(m.set_indication());
  return m;
}

// Fills the message body through the callable and sets h245Tunneling, which is true unless the
// caller says otherwise. Every other field of h323_uu_pdu keeps its default.
H225::H323_UserInformation Uuie(auto fill, bool tunnelling = true) {
  H225::H323_UserInformation ui;
  fill(ui.h323_uu_pdu.h323_message_body);
  ui.h323_uu_pdu.h245Tunneling = tunnelling;
  return ui;
}

}  // namespace

// Capability entries are numbered 1 to 11 in the order they are added. The single descriptor
// groups them by those numbers: entries 1 to 5 (audio), 6 to 10 (user input) and 11 (telephone
// events). Inserting or reordering an entry shifts the numbers, so the descriptor groups must be
// updated with it.
H245::TerminalCapabilitySet SampleCapabilitySet() {
  H245::TerminalCapabilitySet tcs;
  tcs.sequenceNumber = 1;
  tcs.protocolIdentifier = kH245Protocol;
  auto& table = tcs.capabilityTable.emplace();
  auto add = [&](auto fill) {
    H245::CapabilityTableEntry e;
    // The number is taken before push_back, so the first entry gets 1.
    e.capabilityTableEntryNumber = int64_t(table.size() + 1);
    fill(e.capability.emplace());
    table.push_back(std::move(e));
  };
  add([](H245::Capability& c) {
    auto& g = c.set_receiveAudioCapability().set_g7231();
    g.maxAl_sduAudioFrames = 1;
    g.silenceSuppression = false;
  });
  add([](H245::Capability& c) {
    auto& ns = c.set_receiveAudioCapability().set_nonStandard();
    auto& h221 = ns.nonStandardIdentifier.set_h221NonStandard();
    h221.t35CountryCode = 181;
    h221.t35Extension = 0;
    h221.manufacturerCode = 21324;
    // These non-standard data octets are carried verbatim; only their exact round trip matters.
    ns.data = {0x02, 0x00, 0x01, 0x00, 0x40, 0x1f, 0x00, 0x00, 0x59, 0x06, 0x00, 0x00, 0x41, 0x00,
               0x00, 0x00, 0x02, 0x00, 0x40, 0x01, 0x00, 0x00};
  });
  add([](H245::Capability& c) {
    auto& gsm = c.set_receiveAudioCapability().set_gsmFullRate();
    gsm.audioUnitSize = 132;
    gsm.comfortNoise = false;
    gsm.scrambled = false;
  });
  // For alternatives that carry an integer, the setter takes that integer as its argument.
  add([](H245::Capability& c) { c.set_receiveAudioCapability().set_g711Ulaw64k(240); });
  add([](H245::Capability& c) { c.set_receiveAudioCapability().set_g711Alaw64k(240); });
  add([](H245::Capability& c) { c.set_receiveAndTransmitUserInputCapability().set_basicString(); });
  add([](H245::Capability& c) { c.set_receiveAndTransmitUserInputCapability().set_dtmf(); });
  add([](H245::Capability& c) { c.set_receiveAndTransmitUserInputCapability().set_hookflash(); });
  add([](H245::Capability& c) { c.set_receiveAndTransmitUserInputCapability().set_generalString(); });
  add([](H245::Capability& c) { c.set_receiveAndTransmitUserInputCapability().set_iA5String(); });
  add([](H245::Capability& c) {
    auto& ev = c.set_receiveRTPAudioTelephonyEventCapability();
    ev.dynamicRTPPayloadType = 101;
    ev.audioTelephoneEvent = "0-16";
  });
  // One descriptor, number 0, whose simultaneousCapabilities lists three alternative sets.
  auto& desc = tcs.capabilityDescriptors.emplace().emplace_back();
  desc.capabilityDescriptorNumber = 0;
  auto& sim = desc.simultaneousCapabilities.emplace();
  sim.push_back({1, 2, 3, 4, 5});
  sim.push_back({6, 7, 8, 9, 10});
  sim.push_back({11});
  return tcs;
}

// Builds a forward audio channel with the given number. G.711 µ-law uses the value 20. GSM uses
// audioUnitSize 132 and dynamic payload type 96. Media goes to rtp_port and media control to
// rtp_port + 1, so (2, 5002, false) gives GSM media on 5002, control on 5003 and payload 96.
H245::OpenLogicalChannel SampleAudioChannel(int64_t number, uint16_t rtp_port, bool g711) {
  H245::OpenLogicalChannel olc;
  olc.forwardLogicalChannelNumber = number;
  auto& fwd = olc.forwardLogicalChannelParameters;
  if (g711) {
    fwd.dataType.set_audioData().set_g711Ulaw64k(20);
  } else {
    auto& gsm = fwd.dataType.set_audioData().set_gsmFullRate();
    gsm.audioUnitSize = 132;
  }
  auto& h2250 = fwd.multiplexParameters.set_h2250LogicalChannelParameters();
  h2250.sessionID = 1;
  h2250.mediaChannel = Unicast(rtp_port);
  h2250.mediaControlChannel = Unicast(uint16_t(rtp_port + 1));
  h2250.silenceSuppression = false;
  if (!g711) h2250.dynamicRTPPayloadType = 96;
  return olc;
}

// With fast start it proposes four channels, with i = 0 to 3 becoming channel i+1 on port 5000+2i
// and G.711 for even i. Channels 1 and 2 stay forward proposals. Channels 3 and 4 become receive
// proposals whose reverse control ports are 5005 and 5007. Each channel is encoded on its own into
// fastStart.
H225::H323_UserInformation SampleSetup(bool with_fast_start) {
  return Uuie([&](auto& body) {
    auto& s = body.set_setup();
    s.protocolIdentifier = kH225Protocol;
    s.h245Address = Ip(1741);
    // The é outside ASCII makes the h323-ID need its 16-bit characters.
    s.sourceAddress = std::vector<H225::AliasAddress>{H323Id(u"Kelto IVR \u00e9"), Digits("5000")};
    s.sourceInfo = Terminal();
    // The destination uses every character of the dialedDigits alphabet.
    s.destinationAddress = std::vector<H225::AliasAddress>{Digits("0123456789#*,")};
    s.destCallSignalAddress = Ip(1720);
    s.activeMC = false;
    s.conferenceID = Guid(1);
    s.conferenceGoal.set_create();
    s.callType.set_pointToPoint();
    s.sourceCallSignalAddress = Ip(1740);
    s.callIdentifier = CallId();
    if (with_fast_start) {
      auto& fs = s.fastStart.emplace();
      for (int i = 0; i < 4; ++i) {
        H245::OpenLogicalChannel olc = SampleAudioChannel(i + 1, uint16_t(5000 + 2 * i), i % 2 == 0);
        if (i >= 2) {
          // receive proposals: reverse parameters, no forward media channel
          auto& rev = olc.reverseLogicalChannelParameters.emplace();
          // The forward data type must be copied into the reverse parameters before it is
          // overwritten with nullData, or the proposal would lose its codec.
          rev.dataType = olc.forwardLogicalChannelParameters.dataType;
          olc.forwardLogicalChannelParameters.dataType.set_nullData();
          olc.forwardLogicalChannelParameters.multiplexParameters.set_none();
          auto& rh = rev.multiplexParameters.emplace().set_h2250LogicalChannelParameters();
          rh.sessionID = 1;
          rh.mediaControlChannel = Unicast(uint16_t(5001 + 2 * i));
        }
        fs.push_back(asn::Encode(olc));
      }
    }
    s.mediaWaitForConnect = false;
    s.canOverlapSend = false;
    s.multipleCalls = false;
    s.maintainConnection = false;
  });
}

// Entry 0 must stay the setup with fast start, because the huge-length test reads
// SampleCallSignalling()[0]. The truncation test walks every entry.
Samples<H225::H323_UserInformation> SampleCallSignalling() {
  Samples<H225::H323_UserInformation> out;
  out.emplace_back("setup with fast start", SampleSetup(true));
  {
    H225::H323_UserInformation ui = SampleSetup(false);
    H245::MultimediaSystemControlMessage tcs;
    tcs.set_request().set_terminalCapabilitySet(SampleCapabilitySet());
    // h245Control carries whole encoded H.245 messages as octet strings. Here it holds a full
    // capability-set request tunnelled inside the setup.
    ui.h323_uu_pdu.h245Control = std::vector<asn::Bytes>{asn::Encode(tcs)};
    H4502::CTInitiateArg arg;
    arg.callIdentity = "12";
    arg.reroutingNumber.destinationAddress.push_back(Digits("2000"));
    // One APDU holding a callTransferInitiate invoke with invoke ID 1, rerouted to "2000".
    ui.h323_uu_pdu.h4501SupplementaryService =
        std::vector<asn::Bytes>{h450::EncodeApdu({h450::Invoke(1, int64_t(H4502::CallTransferOperation::callTransferInitiate), arg)})};
    out.emplace_back("setup with tunnelled TCS and H.450", std::move(ui));
  }
  out.emplace_back("call proceeding", Uuie([](auto& body) {
                     auto& p = body.set_callProceeding();
                     p.protocolIdentifier = kH225Protocol;
                     p.destinationInfo = Terminal();
                     p.h245Address = Ip(1741);
                     p.callIdentifier = CallId();
                     p.multipleCalls = false;
                     p.maintainConnection = false;
                   }));
  out.emplace_back("alerting", Uuie([](auto& body) {
                     auto& a = body.set_alerting();
                     a.protocolIdentifier = kH225Protocol;
                     a.destinationInfo = Terminal();
                     a.callIdentifier = CallId();
                     a.multipleCalls = false;
                     a.maintainConnection = false;
                   }));
  out.emplace_back("connect with fast start answer", Uuie([](auto& body) {
                     auto& c = body.set_connect();
                     c.protocolIdentifier = kH225Protocol;
                     c.h245Address = Ip(1741);
                     c.destinationInfo = Terminal();
                     c.conferenceID = Guid(1);
                     c.callIdentifier = CallId();
                     // The connect answers with a single G.711 channel whose media port is 6000.
                     c.fastStart = std::vector<asn::Bytes>{asn::Encode(SampleAudioChannel(1, 6000, true))};
                     c.multipleCalls = false;
                     c.maintainConnection = false;
                   }));
  out.emplace_back("release complete", Uuie([](auto& body) {
                     auto& r = body.set_releaseComplete();
                     r.protocolIdentifier = kH225Protocol;
                     r.reason.emplace().set_undefinedReason();
                     r.callIdentifier = CallId();
                   }));
  out.emplace_back("facility forward", Uuie([](auto& body) {
                     auto& f = body.set_facility();
                     f.protocolIdentifier = kH225Protocol;
                     f.alternativeAddress = Ip(1720);
                     f.alternativeAliasAddress = std::vector<H225::AliasAddress>{Digits("3000")};
                     f.reason.set_callForwarded();
                     f.callIdentifier = CallId();
                     f.multipleCalls = false;
                     f.maintainConnection = false;
                   }));
  out.emplace_back("progress", Uuie([](auto& body) {
                     auto& p = body.set_progress();
                     p.protocolIdentifier = kH225Protocol;
                     p.destinationInfo = Terminal();
                     p.callIdentifier = CallId();
                     p.multipleCalls = false;
                     p.maintainConnection = false;
                   }));
  out.emplace_back("information", Uuie([](auto& body) {
                     auto& i = body.set_information();
                     i.protocolIdentifier = kH225Protocol;
                     i.callIdentifier = CallId();
                   }));
  out.emplace_back("status", Uuie([](auto& body) {
                     auto& s = body.set_status();
                     s.protocolIdentifier = kH225Protocol;
                     s.callIdentifier = CallId();
                   }));
  out.emplace_back("notify", Uuie([](auto& body) {
                     auto& n = body.set_notify();
                     n.protocolIdentifier = kH225Protocol;
                     n.callIdentifier = CallId();
                     n.displayName = std::vector<H225::DisplayName>{H225::DisplayName{"en", u"Kelto"}};
                   }));
  // The empty body is changed through out.back() after it is added. It carries the same user-input
  // indication whose octets the known-answer test checks, 6d 40 01 35.
  out.emplace_back("empty facility carrying H.245", Uuie([](auto& body) { body.set_empty(); }));
  out.back().second.h323_uu_pdu.h245Control =
      std::vector<asn::Bytes>{asn::Encode(Indication([](auto& i) { i.set_userInput().set_alphanumeric("5"); }))};
  return out;
}

// Each add call builds one message in place and appends it under its name. Request sequence
// numbers pair each request with its replies: 1 for gatekeeper discovery, 2 for registration, 3
// for the keep-alive, 4 for admission, 5 for disengage, 6 for unregistration and 7 for the info
// request.
Samples<H225::RasMessage> SampleRas() {
  Samples<H225::RasMessage> out;
  auto add = [&](const char* name, auto fill) {
    H225::RasMessage m;
    fill(m);
    out.emplace_back(name, std::move(m));
  };
  add("GRQ", [](H225::RasMessage& m) {
    auto& g = m.set_gatekeeperRequest();
    g.requestSeqNum = 1;
    g.protocolIdentifier = kH225Protocol;
    g.rasAddress = Ip(1719);
    g.endpointType = Terminal();
    g.endpointAlias = std::vector<H225::AliasAddress>{H323Id(u"ivr")};
  });
  add("GCF", [](H225::RasMessage& m) {
    auto& g = m.set_gatekeeperConfirm();
    g.requestSeqNum = 1;
    g.protocolIdentifier = kH225Protocol;
    g.gatekeeperIdentifier = u"GK";
    g.rasAddress = Ip(1719);
  });
  add("GRJ", [](H225::RasMessage& m) {
    auto& g = m.set_gatekeeperReject();
    g.requestSeqNum = 1;
    g.protocolIdentifier = kH225Protocol;
    g.rejectReason.set_terminalExcluded();
  });
  add("RRQ", [](H225::RasMessage& m) {
    auto& r = m.set_registrationRequest();
    r.requestSeqNum = 2;
    r.protocolIdentifier = kH225Protocol;
    r.discoveryComplete = true;
    r.callSignalAddress.push_back(Ip(1740));
    r.rasAddress.push_back(Ip(1719));
    r.terminalType = Terminal();
    r.terminalAlias = std::vector<H225::AliasAddress>{H323Id(u"ivr"), Digits("5000")};
    // Dereferences the vendor that Terminal() always fills, copying it on its own.
    r.endpointVendor = *Terminal().vendor;
    r.timeToLive = 300;
    r.keepAlive = false;
    r.willSupplyUUIEs = false;
    r.maintainConnection = false;
  });
  // This keep-alive RRQ sets keepAlive, carries the gatekeeper and endpoint identifiers and has
  // discoveryComplete false. It has no terminal aliases.
  add("RRQ lightweight keep-alive", [](H225::RasMessage& m) {
    auto& r = m.set_registrationRequest();
    r.requestSeqNum = 3;
    r.protocolIdentifier = kH225Protocol;
    r.discoveryComplete = false;
    r.callSignalAddress.push_back(Ip(1740));
    r.rasAddress.push_back(Ip(1719));
    r.terminalType = Terminal();
    r.endpointVendor = *Terminal().vendor;
    r.gatekeeperIdentifier = u"GK";
    r.endpointIdentifier = u"ep-0001";
    r.timeToLive = 300;
    r.keepAlive = true;
    r.willSupplyUUIEs = false;
    r.maintainConnection = false;
  });
  add("RCF", [](H225::RasMessage& m) {
    auto& r = m.set_registrationConfirm();
    r.requestSeqNum = 2;
    r.protocolIdentifier = kH225Protocol;
    r.callSignalAddress.push_back(Ip(1720));
    r.endpointIdentifier = u"ep-0001";
    r.timeToLive = 300;
    r.willRespondToIRR = false;
    r.maintainConnection = false;
  });
  add("RRJ", [](H225::RasMessage& m) {
    auto& r = m.set_registrationReject();
    r.requestSeqNum = 2;
    r.protocolIdentifier = kH225Protocol;
    r.rejectReason.set_securityDenial();
  });
  add("ARQ", [](H225::RasMessage& m) {
    auto& a = m.set_admissionRequest();
    a.requestSeqNum = 4;
    a.callType.set_pointToPoint();
    a.endpointIdentifier = u"ep-0001";
    a.destinationInfo = std::vector<H225::AliasAddress>{Digits("2000")};
    a.srcInfo.push_back(H323Id(u"ivr"));
    a.bandWidth = 1280;
    a.callReferenceValue = 77;
    a.conferenceID = Guid(1);
    a.activeMC = false;
    a.answerCall = true;
    a.callIdentifier = CallId();
    a.canMapAlias = false;
    a.willSupplyUUIEs = false;
  });
  add("ACF", [](H225::RasMessage& m) {
    auto& a = m.set_admissionConfirm();
    a.requestSeqNum = 4;
    a.bandWidth = 1280;
    a.callModel.set_direct();
    a.destCallSignalAddress = Ip(1720);
    a.willRespondToIRR = false;
    // uuiesRequested is present with its default contents, which is distinct from being absent.
    a.uuiesRequested = H225::UUIEsRequested{};
  });
  add("ARJ", [](H225::RasMessage& m) {
    auto& a = m.set_admissionReject();
    a.requestSeqNum = 4;
    a.rejectReason.set_calledPartyNotRegistered();
  });
  add("DRQ", [](H225::RasMessage& m) {
    auto& d = m.set_disengageRequest();
    d.requestSeqNum = 5;
    d.endpointIdentifier = u"ep-0001";
    d.conferenceID = Guid(1);
    d.callReferenceValue = 77;
    d.disengageReason.set_normalDrop();
    d.callIdentifier = CallId();
    d.answeredCall = true;
  });
  add("DCF", [](H225::RasMessage& m) { m.set_disengageConfirm().requestSeqNum = 5; });
  add("URQ", [](H225::RasMessage& m) {
    auto& u = m.set_unregistrationRequest();
    u.requestSeqNum = 6;
    u.callSignalAddress.push_back(Ip(1740));
    u.endpointIdentifier = u"ep-0001";
  });
  // With sequence number 6, this gives the octets 1c 00 05 that the known-answer test expects.
  add("UCF", [](H225::RasMessage& m) { m.set_unregistrationConfirm().requestSeqNum = 6; });
  add("IRQ", [](H225::RasMessage& m) {
    auto& i = m.set_infoRequest();
    i.requestSeqNum = 7;
    i.callReferenceValue = 0;
  });
  add("IRR", [](H225::RasMessage& m) {
    auto& i = m.set_infoRequestResponse();
    i.requestSeqNum = 7;
    i.endpointType = Terminal();
    i.endpointIdentifier = u"ep-0001";
    i.rasAddress = Ip(1719);
    i.callSignalAddress.push_back(Ip(1740));
    // perCallInfo is made present, and then a single entry is appended and filled.
    auto& pc = i.perCallInfo.emplace().emplace_back();
    pc.callReferenceValue = 77;
    pc.conferenceID = Guid(1);
    pc.originator = false;
    pc.h245.sendAddress = Ip(1741);
    pc.h245.recvAddress = Ip(1742);
    pc.callSignaling.sendAddress = Ip(1740);
    pc.callSignaling.recvAddress = Ip(1720);
    pc.callType.set_pointToPoint();
    pc.bandWidth = 1280;
    pc.callModel.set_direct();
    pc.callIdentifier = CallId();
    i.needResponse = false;
    i.unsolicited = true;
  });
  return out;
}

// One or more samples for each H.245 request, response, command and indication the stack sends, in
// a fixed order used by the mutation test's random picks.
Samples<H245::MultimediaSystemControlMessage> SampleH245() {
  Samples<H245::MultimediaSystemControlMessage> out;
  out.emplace_back("TCS", Request([](auto& r) { r.set_terminalCapabilitySet(SampleCapabilitySet()); }));
  out.emplace_back("TCS ack", Response([](auto& r) { r.set_terminalCapabilitySetAck().sequenceNumber = 1; }));
  out.emplace_back("TCS reject", Response([](auto& r) {
                     auto& j = r.set_terminalCapabilitySetReject();
                     j.sequenceNumber = 1;
                     j.cause.set_unspecified();
                   }));
  out.emplace_back("MSD", Request([](auto& r) {
                     auto& m = r.set_masterSlaveDetermination();
                     m.terminalType = 180;
                     m.statusDeterminationNumber = 0xABCDE;
                   }));
  // This gives the known-answer encoding 20 a0.
  out.emplace_back("MSD ack", Response([](auto& r) { r.set_masterSlaveDeterminationAck().decision.set_slave(); }));
  out.emplace_back("MSD reject", Response([](auto& r) {
                     r.set_masterSlaveDeterminationReject().cause.set_identicalNumbers();
                   }));
  out.emplace_back("MSD release", Indication([](auto& i) { i.set_masterSlaveDeterminationRelease(); }));
  out.emplace_back("OLC", Request([](auto& r) { r.set_openLogicalChannel(SampleAudioChannel(1, 5000, true)); }));
  out.emplace_back("OLC GSM", Request([](auto& r) { r.set_openLogicalChannel(SampleAudioChannel(2, 5002, false)); }));
  out.emplace_back("OLC ack", Response([](auto& r) {
                     auto& a = r.set_openLogicalChannelAck();
                     a.forwardLogicalChannelNumber = 1;
                     auto& p = a.forwardMultiplexAckParameters.emplace().set_h2250LogicalChannelAckParameters();
                     p.sessionID = 1;
                     p.mediaChannel = Unicast(6000);
                     p.mediaControlChannel = Unicast(6001);
                     p.dynamicRTPPayloadType = 101;
                   }));
  out.emplace_back("OLC reject", Response([](auto& r) {
                     auto& j = r.set_openLogicalChannelReject();
                     j.forwardLogicalChannelNumber = 1;
                     j.cause.set_dataTypeNotSupported();
                   }));
  out.emplace_back("OLC confirm", Indication([](auto& i) { i.set_openLogicalChannelConfirm().forwardLogicalChannelNumber = 1; }));
  out.emplace_back("CLC", Request([](auto& r) {
                     auto& c = r.set_closeLogicalChannel();
                     c.forwardLogicalChannelNumber = 1;
                     c.source.set_user();
                     c.reason.emplace().set_unknown();
                   }));
  out.emplace_back("CLC ack", Response([](auto& r) { r.set_closeLogicalChannelAck().forwardLogicalChannelNumber = 1; }));
  out.emplace_back("RCC", Request([](auto& r) {
                     auto& c = r.set_requestChannelClose();
                     c.forwardLogicalChannelNumber = 2;
                     c.reason.emplace().set_normal();
                   }));
  out.emplace_back("RCC ack", Response([](auto& r) { r.set_requestChannelCloseAck().forwardLogicalChannelNumber = 2; }));
  out.emplace_back("RCC reject", Response([](auto& r) {
                     auto& j = r.set_requestChannelCloseReject();
                     j.forwardLogicalChannelNumber = 2;
                     j.cause.set_unspecified();
                   }));
  // This gives the known-answer encoding 09 00 09.
  out.emplace_back("RTD request", Request([](auto& r) { r.set_roundTripDelayRequest().sequenceNumber = 9; }));
  out.emplace_back("RTD response", Response([](auto& r) { r.set_roundTripDelayResponse().sequenceNumber = 9; }));
  out.emplace_back("end session", Command([](auto& c) { c.set_endSessionCommand().set_disconnect(); }));
  out.emplace_back("UII alphanumeric", Indication([](auto& i) { i.set_userInput().set_alphanumeric("1234#"); }));
  out.emplace_back("UII signal", Indication([](auto& i) {
                     auto& s = i.set_userInput().set_signal();
                     s.signalType = "7";
                     s.duration = 250;
                   }));
  out.emplace_back("UII signal update", Indication([](auto& i) {
                     auto& s = i.set_userInput().set_signalUpdate();
                     s.duration = 500;
                     auto& rtp = s.rtp.emplace();
                     rtp.logicalChannelNumber = 1;
                   }));
  out.emplace_back("function not understood", Indication([](auto& i) {
                     // functionNotUnderstood wraps a complete request message, a round-trip-delay
                     // request with sequence number 3.
                     i.set_functionNotUnderstood().set_request().set_roundTripDelayRequest().sequenceNumber = 3;
                   }));
  return out;
}

// The order is relied on by the H.450 test: [0] is the invoke, [1] its return result and [2] its
// return error. Invoke ID 7 links the first four entries, and the setup and complete invokes use 8
// and 9.
Samples<H4501::SupplementaryService> SampleH450() {
  using Op = H4502::CallTransferOperation;
  Samples<H4501::SupplementaryService> out;
  H4502::CTInitiateArg arg;
  arg.callIdentity = "1234";
  arg.reroutingNumber.destinationAddress.push_back(Digits("2000"));
  arg.reroutingNumber.destinationAddress.push_back(H323Id(u"sales"));
  // The test checks callIdentity "1234" and the h323-ID "sales" at index 1 of destinationAddress.
  out.emplace_back("callTransferInitiate invoke", h450::Apdu({h450::Invoke(7, int64_t(Op::callTransferInitiate), arg)}));
  H4502::DummyRes res;
  res.set_extensionSeq();
  out.emplace_back("callTransferInitiate result",
                   h450::Apdu({h450::ReturnResult(7, int64_t(Op::callTransferInitiate), res)}));
  out.emplace_back("callTransferInitiate error",
                   h450::Apdu({h450::ReturnError(7, int64_t(H4502::CallTransferErrors::establishmentFailure))}));
  out.emplace_back("reject", h450::Apdu({h450::RejectInvoke(7, 1)}));
  H4502::CTSetupArg setup;
  // The empty callIdentity makes the round trip handle a zero-length string in this argument.
  setup.callIdentity = "";
  out.emplace_back("callTransferSetup invoke", h450::Apdu({h450::Invoke(8, int64_t(Op::callTransferSetup), setup)}));
  H4502::CTCompleteArg complete;
  complete.endDesignation = H4502::EndDesignation::primaryEnd;
  complete.redirectionNumber.destinationAddress.push_back(Digits("2000"));
  // alerting differs from the default, so callStatus is present in this encoding.
  complete.callStatus = H4502::CallStatus::alerting;
  out.emplace_back("callTransferComplete invoke",
                   h450::Apdu({h450::Invoke(9, int64_t(Op::callTransferComplete), complete)}));
  return out;
}

}  // namespace kelto::test
