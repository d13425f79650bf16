// The gatekeeper client against the test gatekeeper on loopback: discovery,
// registration with and without password, keep-alive, unregistration both
// ways, admission, disengage, the gatekeeper's own requests, and what the
// client must ignore.
#include <algorithm>
#include <set>

#include "tests/ras/ras_fixture.h"

namespace h323::ras::testing {
namespace {

// Flattens an optional alias list into prefixed strings, so that one comparison checks both the
// order of the aliases and whether each went out as dialedDigits or as h323_ID. An absent list
// gives an empty vector.
std::vector<std::string> AliasKinds(const std::optional<std::vector<H225::AliasAddress>>& aliases) {
  std::vector<std::string> kinds;
  if (aliases) {
    for (const H225::AliasAddress& a : *aliases) {
      kinds.push_back((a.is_dialedDigits() ? "digits:" : a.is_h323_ID() ? "id:" : "other:") + AliasText(a));
    }
  }
  return kinds;
}

// ---------------------------------------------------------------- aliases

TEST(RasAliases, DigitsHashStarAndCommaOnlyAreDialedDigits) {
  struct Case {
    const char* text;
    bool digits;
  } cases[] = {{"5000", true}, {"12#*,3", true}, {"#", true}, {"+4930", false}, {"ivr", false},
               {"50 00", false}, {"h323:5000", false}, {"user|pw", false}};
  for (const Case& c : cases) {
    H225::AliasAddress alias = MakeAlias(c.text);
    EXPECT_EQ(alias.is_dialedDigits(), c.digits) << c.text;
    EXPECT_EQ(alias.is_h323_ID(), !c.digits) << c.text;
    EXPECT_EQ(AliasText(alias), c.text);
  }
  EXPECT_TRUE(MakeAliases({"", "ivr", ""}).size() == 1) << "empty aliases are never sent";
  // The logged form keeps only what comes before the '|'.
  EXPECT_EQ(AliasForLog("5000|secret"), "5000");
}

// ---------------------------------------------------------------- discovery

TEST_F(RasTest, DiscoveryConfirmedRejectedOrUnanswered) {
  struct Case {
    const char* name;
    // A non-empty reject is the reason the gatekeeper rejects with; silent stops it from answering
    // GRQs at all.
    std::string reject;
    bool silent;
    std::string askFor;  // gatekeeper identifier asked for
    bool found;
    std::string reason;
  } cases[] = {
      {"confirmed", "", false, "", true, ""},
      {"confirmed by name", "", false, "TestGK", true, ""},
      {"another gatekeeper asked for", "", false, "OtherGK", false, "undefinedReason"},
      {"rejected", "resourceUnavailable", false, "", false, "resourceUnavailable"},
      {"unanswered", "", true, "", false, "no answer from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh client and gatekeeper, so the received-message lists hold only
    // that case's GRQs.
    client.reset();
    StartGatekeeper();
    gatekeeper->RejectDiscovery(c.reject);
    gatekeeper->SetSilent(Tag::gatekeeperRequest, c.silent);
    RasResult result = NewClient().Discover(gatekeeper->Address().ToString(), c.askFor);
    EXPECT_EQ(bool(result), c.found);
    // Only a prefix is compared, so "no answer from" matches a reason that goes on to name the
    // address, and an empty expected reason matches any reason.
    EXPECT_EQ(result.reason.substr(0, c.reason.size()), c.reason);
    std::vector<TestGatekeeper::Received> grqs = gatekeeper->ReceivedOf(Tag::gatekeeperRequest);
    // Unanswered: every try went out (an answered one may also have been
    // sent again when the machine was slow to answer).
    ASSERT_GE(grqs.size(), 1u);
    if (c.silent) {
      // When no answer comes, the client gives up after exactly three tries.
      EXPECT_EQ(grqs.size(), 3u);
    }
    for (const auto& g : grqs) {
      // A request sent again keeps its sequence number.
      EXPECT_EQ(g.message.gatekeeperRequest().requestSeqNum, grqs[0].message.gatekeeperRequest().requestSeqNum);
    }
    const H225::GatekeeperRequest& grq = grqs[0].message.gatekeeperRequest();
    EXPECT_EQ(grq.protocolIdentifier.text(), "0.0.8.2250.0.4");
    EXPECT_EQ(ToSocketAddress(grq.rasAddress), client->GetRasAddress());
    EXPECT_EQ(client->GetRasAddress().GetIp(), IpAddress::Loopback());
    EXPECT_EQ(ToSocketAddress(grq.rasAddress), grqs[0].from) << "the RAS address is where we send from";
    EXPECT_TRUE(grq.endpointType.mcu && grq.endpointType.mc);
    EXPECT_EQ(AliasKinds(grq.endpointAlias), (std::vector<std::string>{"id:ivr", "digits:5000"}));
    // An empty askFor means the GRQ carries no gatekeeper identifier, which the comparison turns
    // into "".
    EXPECT_EQ(grq.gatekeeperIdentifier ? FromBmp(*grq.gatekeeperIdentifier) : "", c.askFor);
    EXPECT_FALSE(grq.authenticationCapability) << "no password, no authentication offered";
    if (c.found) {
      // A confirmed discovery stores the gatekeeper's name and address, whichever way it was
      // found.
      EXPECT_EQ(client->GetGatekeeperIdentifier(), "TestGK");
      EXPECT_EQ(client->GetGatekeeperAddress(), gatekeeper->Address());
    }
  }
}

// ---------------------------------------------------------------- registration

TEST_F(RasTest, FullRegistrationCarriesWhoWeAreAndWhereWeAre) {
  Register();
  EXPECT_TRUE(client->IsRegistered());
  // Register() has already run discovery, so this is the first RRQ the gatekeeper received.
  auto rrq = gatekeeper->WaitFor(Tag::registrationRequest);
  ASSERT_TRUE(rrq);
  const H225::RegistrationRequest& r = rrq->message.registrationRequest();
  EXPECT_TRUE(r.discoveryComplete);
  ASSERT_EQ(r.callSignalAddress.size(), 1u);
  EXPECT_EQ(ToSocketAddress(r.callSignalAddress[0]), SocketAddress(IpAddress::Loopback(), 1740))
      << "an any-address listener is announced by the address that faces the gatekeeper";
  ASSERT_EQ(r.rasAddress.size(), 1u);
  EXPECT_EQ(ToSocketAddress(r.rasAddress[0]), rrq->from);
  EXPECT_TRUE(r.terminalType.mcu && r.terminalType.mc && r.terminalType.vendor);
  EXPECT_EQ(AliasKinds(r.terminalAlias), (std::vector<std::string>{"id:ivr", "digits:5000"}));
  EXPECT_EQ(FromBmp(*r.gatekeeperIdentifier), "TestGK");
  EXPECT_EQ(r.endpointVendor.vendor.manufacturerCode, 61);
  // A first registration asks for a 60-second time to live, is a full RRQ rather than a
  // keep-alive, and carries no endpoint identifier (the gatekeeper has not assigned one yet) and
  // no crypto tokens (no password is set).
  EXPECT_EQ(r.timeToLive, 60);
  EXPECT_EQ(r.keepAlive, false);
  EXPECT_FALSE(r.endpointIdentifier);
  EXPECT_FALSE(r.cryptoTokens);

  std::vector<TestGatekeeper::Registration> registrations = gatekeeper->Registrations();
  ASSERT_EQ(registrations.size(), 1u);
  // The client takes its endpoint identifier from the gatekeeper's confirm, which matches the
  // single record the gatekeeper holds.
  EXPECT_EQ(client->GetEndpointIdentifier(), registrations[0].endpointId);
  EXPECT_EQ(client->GetRegisteredAliases(), (std::vector<std::string>{"ivr", "5000"}));
}

TEST_F(RasTest, PasswordTokensAreCheckedByTheGatekeeper) {
  struct Case {
    const char* gatekeeperPassword;
    const char* clientPassword;
    bool registered;
  } cases[] = {
      {"s3cr3t-Pw", "s3cr3t-Pw", true},
      {"s3cr3t-Pw", "wr0ng-Pw", false},
      {"s3cr3t-Pw", "", false},
      {"", "s3cr3t-Pw", true},  // a gatekeeper that checks nothing ignores the tokens
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.gatekeeperPassword) + " / " + c.clientPassword);
    client.reset();
    // A fresh gatekeeper per case holds the password it checks; an empty password means it checks
    // nothing.
    StartGatekeeper({"TestGK", c.gatekeeperPassword, 0});
    // The password is set before Discover, so the GRQ already reflects it.
    NewClient().SetPassword(c.clientPassword);
    ASSERT_TRUE(client->Discover(gatekeeper->Address().ToString()));
    RasResult result = client->Register();
    EXPECT_EQ(bool(result), c.registered);
    EXPECT_EQ(client->IsRegistered(), c.registered);
    if (!c.registered) {
      EXPECT_EQ(result.reason, "securityDenial");
      EXPECT_TRUE(owner.Logged("rejected the registration: securityDenial"));
    }
    // Distinct drops resent copies, so the single GRQ here is the one discovery sent.
    const auto grqs = Distinct(gatekeeper->ReceivedOf(Tag::gatekeeperRequest));
    ASSERT_EQ(grqs.size(), 1u);
    const H225::GatekeeperRequest& grq = grqs[0].message.gatekeeperRequest();
    // The GRQ offers authentication exactly when the client's password string is non-empty.
    EXPECT_EQ(bool(grq.authenticationCapability), *c.clientPassword != 0);
    // Only a successful registration against a checking gatekeeper goes on: one call is admitted
    // and disengaged, and then the client unregisters, so that one request of each kind exists for
    // the token checks below.
    if (c.registered && *c.gatekeeperPassword) {
      ASSERT_TRUE(grq.authenticationCapability && grq.algorithmOIDs);
      EXPECT_TRUE(grq.authenticationCapability->at(0).is_pwdHash());
      EXPECT_EQ(grq.algorithmOIDs->size(), 3u);
      ASSERT_TRUE(AdmitOutgoing(1).Admitted());
      ASSERT_TRUE(client->Disengage({TestCall(1)}));
      ASSERT_TRUE(client->Unregister());
      // Every request carries all three tokens, and each checks out.
      for (Tag kind : {Tag::gatekeeperRequest, Tag::registrationRequest, Tag::admissionRequest,
                       Tag::disengageRequest, Tag::unregistrationRequest}) {
        auto got = Distinct(gatekeeper->ReceivedOf(kind));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].tokens.passwordHash, TokenCheck::Valid) << int(kind);
        EXPECT_EQ(got[0].tokens.cat, TokenCheck::Valid) << int(kind);
        EXPECT_EQ(got[0].tokens.hmac, TokenCheck::Valid) << int(kind);
        // The user name in the tokens is the first alias, "ivr".
        EXPECT_EQ(got[0].tokens.userName, "ivr");
      }
      // After registration the endpoint identifier names the sender.
      const auto arqs = gatekeeper->ReceivedOf(Tag::admissionRequest);
      const auto& arq = arqs[0].message.admissionRequest();
      // The last token in the ARQ is the nested hashed token. Unregister has already run, so if
      // the client no longer reports an identifier, the expected sender is the endpointIdentifier
      // field carried in the ARQ itself.
      const auto& hashed = arq.cryptoTokens->back().nestedcryptoToken().cryptoHashedToken().hashedVals;
      EXPECT_EQ(FromBmp(*hashed.sendersID), client->GetEndpointIdentifier().empty()
                                                ? FromBmp(arq.endpointIdentifier)
                                                : client->GetEndpointIdentifier());
      EXPECT_EQ(FromBmp(*hashed.generalID), "TestGK");
    }
    // In every case, whatever was logged must never contain either password.
    for (const std::string& line : owner.Lines()) {
      EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
      EXPECT_EQ(line.find("wr0ng"), std::string::npos) << line;
    }
  }
}

// Every message we send with a password carries the MD5 password hash in the
// form a gatekeeper in the field computes (both strings with their NUL):
// each request kind (GRQ, full and keep-alive RRQ, ARQ both ways, DRQ, URQ)
// and the answers to the gatekeeper's own requests. A user name with digits
// only travels as dialedDigits and is hashed as its text all the same.
TEST_F(RasTest, EveryMessageCarriesThePasswordHashAGatekeeperInTheFieldComputes) {
  for (const std::string user : {"ivr", "5000"}) {
    SCOPED_TRACE(user);
    client.reset();
    // The first alias becomes the user name in the hash. "ivr" goes out as an h323_ID and "5000"
    // as dialedDigits.
    owner.aliases = {user, "6000"};
    StartGatekeeper({"TestGK", "Field-Pw", 2});
    NewClient().SetPassword("Field-Pw");
    Register();
    // The keep-alive (the first RRQ may also have been sent again).
    ASSERT_TRUE(WaitForKeepAlive());
    // A destination is handed out so that the outgoing ARQ is admitted.
    gatekeeper->SetAdmissionDestination(SocketAddress(IpAddress::Loopback(), 1730));
    ASSERT_TRUE(AdmitOutgoing(1).Admitted());
    // An incoming call addressed to the user alias gives the second ARQ direction, with answerCall
    // set.
    AdmissionRequest incoming;
    incoming.call = TestCall(2);
    incoming.answerCall = true;
    incoming.destinationAliases = {user};
    incoming.sourceAliases = {"peer"};
    ASSERT_TRUE(client->Admission(incoming).Admitted());
    ASSERT_TRUE(client->Disengage({TestCall(1)}));
    const std::string id = client->GetEndpointIdentifier();
    // The gatekeeper's BRQ and DRQ make the client send BCF and DCF, which are the answers this
    // test checks for the hash.
    gatekeeper->SendBandwidthRequest(id, 640, TestCall(2).callIdentifier, TestCall(2).conferenceId, 2);
    ASSERT_TRUE(gatekeeper->WaitFor(Tag::bandwidthConfirm));
    gatekeeper->SendDisengage(id, TestCall(2).callIdentifier, TestCall(2).conferenceId, 2);
    ASSERT_TRUE(gatekeeper->WaitFor(Tag::disengageConfirm));
    ASSERT_TRUE(client->Unregister());

    std::set<std::string> kinds;
    // Every received message is checked, resent copies included, and each must carry exactly one
    // password-hash token.
    for (const TestGatekeeper::Received& r : gatekeeper->ReceivedMessages()) {
      const std::string kind = MessageName(r.message);
      std::vector<H225::CryptoH323Token_cryptoEPPwdHash> hashes;
      VisitBody(r.message, [&](const auto& body) {
        if (!body.cryptoTokens) return;
        for (const H225::CryptoH323Token& token : *body.cryptoTokens) {
          if (token.is_cryptoEPPwdHash()) hashes.push_back(token.cryptoEPPwdHash());
        }
      });
      ASSERT_EQ(hashes.size(), 1u) << kind;
      const H225::CryptoH323Token_cryptoEPPwdHash& hash = hashes[0];
      EXPECT_EQ(AliasText(hash.alias), user) << kind;
      EXPECT_EQ(hash.alias.is_dialedDigits(), user == "5000") << kind;
      EXPECT_EQ(hash.token.algorithmOID, Md5Oid()) << kind;
      EXPECT_EQ(hash.token.hash.bits, 128u) << kind;
      // The expected hash is recomputed from the timestamp carried in the token itself, so the
      // check does not depend on when the message was sent.
      EXPECT_EQ(hash.token.hash.bytes, TestGatekeeper::FieldPasswordHash(user, "Field-Pw", uint32_t(hash.timeStamp)))
          << kind;
      EXPECT_EQ(r.tokens.passwordHash, TokenCheck::Valid) << kind;
      EXPECT_TRUE(r.tokens.Accepted()) << kind;
      kinds.insert(kind);
    }
    // Full and keep-alive RRQs share the name "RRQ", so seven names cover every kind of message
    // sent.
    EXPECT_EQ(kinds, (std::set<std::string>{"GRQ", "RRQ", "ARQ", "DRQ", "URQ", "BCF", "DCF"}));
    EXPECT_EQ(Distinct(gatekeeper->ReceivedOf(Tag::admissionRequest)).size(), 2u) << "both ways";
  }
}

TEST_F(RasTest, KeepAliveBeforeTheTimeToLiveRunsOutAndAFullRegistrationWhenForgotten) {
  StartGatekeeper({"TestGK", "", 2});
  Register();
  // The second argument of WaitFor picks which RRQ to wait for, counting from 1; the first one is
  // the full registration.
  auto full = gatekeeper->WaitFor(Tag::registrationRequest, 1);
  // The next RRQ of another sequence number (the first may have been sent
  // again when its answer was slow).
  std::optional<TestGatekeeper::Received> keepAlive;
  // Candidates two to five are scanned. A candidate with the full RRQ's sequence number is a
  // resend and is skipped, so the first RRQ with a new number is taken as the keep-alive.
  for (size_t n = 2; n < 6 && !keepAlive; ++n) {
    keepAlive = gatekeeper->WaitFor(Tag::registrationRequest, n);
    if (keepAlive && SequenceNumber(keepAlive->message) == SequenceNumber(full->message)) keepAlive.reset();
  }
  ASSERT_TRUE(full && keepAlive);
  const H225::RegistrationRequest& k = keepAlive->message.registrationRequest();
  EXPECT_EQ(k.keepAlive, true);
  EXPECT_EQ(FromBmp(*k.endpointIdentifier), client->GetEndpointIdentifier());
  EXPECT_FALSE(k.terminalAlias) << "a lightweight RRQ names no aliases";
  EXPECT_LT(keepAlive->at - full->at, std::chrono::seconds(2)) << "the keep-alive came after the time to live";
  EXPECT_TRUE(client->IsRegistered());

  // The gatekeeper lost us: the next keep-alive is refused and a full RRQ follows.
  gatekeeper->ForgetRegistrations();
  std::vector<std::string> events = owner.WaitForEvents(2, 8000);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "lost: fullRegistrationRequired");
  EXPECT_EQ(events[1], "registered: registered again");
  auto rrqs = gatekeeper->ReceivedOf(Tag::registrationRequest);
  // The search starts after the first RRQ and looks for the full RRQ that renewed the
  // registration; it must name every alias again.
  auto renewed = std::find_if(rrqs.begin() + 1, rrqs.end(),
                              [](const auto& r) { return r.message.registrationRequest().keepAlive == false; });
  ASSERT_NE(renewed, rrqs.end());
  EXPECT_EQ(AliasKinds(renewed->message.registrationRequest().terminalAlias),
            (std::vector<std::string>{"id:ivr", "digits:5000"}));
  EXPECT_TRUE(client->IsRegistered());
  // Re-registering replaces the lost record instead of adding a second one.
  EXPECT_EQ(gatekeeper->Registrations().size(), 1u);
}

// ---------------------------------------------------------------- unregistration

TEST_F(RasTest, UnregistrationByUs) {
  Register();
  std::string id = client->GetEndpointIdentifier();
  ASSERT_TRUE(client->Unregister());
  EXPECT_FALSE(client->IsRegistered());
  EXPECT_TRUE(gatekeeper->Registrations().empty());
  auto urq = gatekeeper->WaitFor(Tag::unregistrationRequest);
  ASSERT_TRUE(urq);
  const H225::UnregistrationRequest& u = urq->message.unregistrationRequest();
  // The URQ names the endpoint identifier from before unregistration, the aliases and the call
  // signalling address.
  EXPECT_EQ(FromBmp(*u.endpointIdentifier), id);
  EXPECT_EQ(AliasKinds(u.endpointAlias), (std::vector<std::string>{"id:ivr", "digits:5000"}));
  ASSERT_EQ(u.callSignalAddress.size(), 1u);
  EXPECT_EQ(ToSocketAddress(u.callSignalAddress[0]), SocketAddress(IpAddress::Loopback(), 1740));

  // A second Unregister fails with "not registered", and the count of distinct URQs shows it sent
  // nothing.
  RasResult twice = client->Unregister();
  EXPECT_FALSE(twice);
  EXPECT_EQ(twice.reason, "not registered");
  EXPECT_EQ(Distinct(gatekeeper->ReceivedOf(Tag::unregistrationRequest)).size(), 1u);
  // Without a registration, admission ends as NotRegistered and no ARQ reaches the gatekeeper.
  EXPECT_EQ(AdmitOutgoing(1).status, AdmissionResult::Status::NotRegistered);
  EXPECT_TRUE(gatekeeper->ReceivedOf(Tag::admissionRequest).empty());
}

TEST_F(RasTest, UnregistrationByTheGatekeeperIsConfirmedAndFollowedByAFullRegistration) {
  Register();
  std::string first = client->GetEndpointIdentifier();
  // The returned value is the URQ's sequence number, and 0 means nothing was sent; the UCF must
  // echo this number.
  unsigned seq = gatekeeper->SendUnregistration(first);
  ASSERT_NE(seq, 0u);
  auto ucf = gatekeeper->WaitFor(Tag::unregistrationConfirm);
  ASSERT_TRUE(ucf);
  EXPECT_EQ(ucf->message.unregistrationConfirm().requestSeqNum, seq);
  // The second RRQ is a full registration, sent after the client confirmed the URQ.
  auto rrq = gatekeeper->WaitFor(Tag::registrationRequest, 2);
  ASSERT_TRUE(rrq);
  EXPECT_EQ(rrq->message.registrationRequest().keepAlive, false);
  EXPECT_EQ(AliasKinds(rrq->message.registrationRequest().terminalAlias),
            (std::vector<std::string>{"id:ivr", "digits:5000"}));
  std::vector<std::string> events = owner.WaitForEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "lost: unregistered by the gatekeeper: maintenance");
  EXPECT_EQ(events[1], "registered: registered again");
  EXPECT_TRUE(client->IsRegistered());
  // The new registration brings a new endpoint identifier, which makes the old one stale.
  EXPECT_NE(client->GetEndpointIdentifier(), first);

  // A URQ for a registration that is not ours is refused and changes nothing.
  unsigned stale = gatekeeper->SendUnregistration(first);
  auto urj = gatekeeper->WaitFor(Tag::unregistrationReject);
  ASSERT_TRUE(urj);
  // The URJ echoes the stale URQ's sequence number.
  EXPECT_EQ(urj->message.unregistrationReject().requestSeqNum, stale);
  EXPECT_EQ(ChoiceName(urj->message.unregistrationReject().rejectReason), "notCurrentlyRegistered");
  EXPECT_TRUE(client->IsRegistered());
}

// ---------------------------------------------------------------- admission

TEST_F(RasTest, AdmissionOfCalls) {
  struct Case {
    const char* name;
    bool incoming;
    // handedOut is the destination the gatekeeper puts in its confirm, and routed marks that
    // address as the gatekeeper's own. wrongSequence makes the gatekeeper answer with a sequence
    // number that does not match the request, which must count as no answer.
    std::optional<SocketAddress> handedOut;
    bool routed;
    bool reject;
    bool silent;
    bool wrongSequence;
    AdmissionResult::Status status;
    std::string reason;
  };
  const SocketAddress peer(IpAddress::Loopback(), 1730);
  const SocketAddress gkRouted(IpAddress::Loopback(), 1721);
  const Case cases[] = {
      {"outgoing to an alias", false, peer, false, false, false, false, AdmissionResult::Status::Admitted, ""},
      {"routed by the gatekeeper", false, gkRouted, true, false, false, false, AdmissionResult::Status::Admitted, ""},
      {"incoming", true, std::nullopt, false, false, false, false, AdmissionResult::Status::Admitted, ""},
      {"refused", false, peer, false, true, false, false, AdmissionResult::Status::Rejected,
       "calledPartyNotRegistered"},
      {"unanswered", false, peer, false, false, true, false, AdmissionResult::Status::NoAnswer, "no answer from"},
      {"answered with another sequence number", false, peer, false, false, false, true,
       AdmissionResult::Status::NoAnswer, "no answer from"},
  };
  // One registration serves every case, so each iteration sets every gatekeeper option again
  // instead of relying on the previous case's settings.
  Register();
  // The case number n (1 to 6) picks TestCall(n) and is expected back as the ARQ's call reference
  // value.
  uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    gatekeeper->SetAdmissionDestination(c.handedOut, c.routed);
    gatekeeper->RejectAdmissions(c.reject);
    gatekeeper->SetSilent(Tag::admissionRequest, c.silent);
    gatekeeper->SetWrongSequenceNumbers(c.wrongSequence);
    // The ARQ count before the request, so that only this case's ARQs are counted below.
    size_t before = gatekeeper->ReceivedOf(Tag::admissionRequest).size();

    AdmissionRequest request;
    request.call = TestCall(n);
    request.answerCall = c.incoming;
    if (c.incoming) {
      request.destinationAliases = {"ivr"};
      request.destCallSignalAddress = SocketAddress(IpAddress::Loopback(), 1740);
      request.sourceAliases = {"peer"};
      request.srcCallSignalAddress = SocketAddress(IpAddress::Loopback(), 40000);
    } else {
      request.destinationAliases = {"5000"};
    }
    AdmissionResult result = client->Admission(request);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.reason.substr(0, c.reason.size()), c.reason);
    if (result.Admitted()) {
      // An incoming call keeps the destination it asked for; an outgoing call takes the address
      // the gatekeeper handed out.
      EXPECT_EQ(result.destCallSignalAddress, c.incoming ? SocketAddress(IpAddress::Loopback(), 1740) : *c.handedOut);
      EXPECT_EQ(result.gatekeeperRouted, c.routed);
      EXPECT_EQ(result.bandwidth, 1280u);
    }

    auto arqs = gatekeeper->ReceivedOf(Tag::admissionRequest);
    if (result.status == AdmissionResult::Status::NoAnswer) {
      // Both a silent gatekeeper and mismatched sequence numbers use up all three tries.
      EXPECT_EQ(arqs.size() - before, 3u);
    }
    ASSERT_GT(arqs.size(), before);
    const H225::AdmissionRequest& arq = arqs.back().message.admissionRequest();
    EXPECT_TRUE(arq.callType.is_pointToPoint());
    EXPECT_EQ(FromBmp(arq.endpointIdentifier), client->GetEndpointIdentifier());
    EXPECT_EQ(arq.answerCall, c.incoming);
    EXPECT_EQ(arq.callReferenceValue, n);
    EXPECT_EQ(arq.conferenceID, TestCall(n).conferenceId);
    EXPECT_EQ(arq.callIdentifier->guid, TestCall(n).callIdentifier);
    EXPECT_EQ(arq.bandWidth, 1280);
    EXPECT_EQ(arq.canMapAlias, true);
    EXPECT_EQ(FromBmp(*arq.gatekeeperIdentifier), "TestGK");
    if (c.incoming) {
      EXPECT_EQ(AliasKinds(arq.destinationInfo), std::vector<std::string>{"id:ivr"});
      EXPECT_EQ(ToSocketAddress(*arq.destCallSignalAddress), SocketAddress(IpAddress::Loopback(), 1740));
      EXPECT_EQ(AliasKinds(arq.srcInfo), std::vector<std::string>{"id:peer"});
      EXPECT_EQ(ToSocketAddress(*arq.srcCallSignalAddress), SocketAddress(IpAddress::Loopback(), 40000));
    } else {
      // An alias-only destination: the gatekeeper resolves it.
      EXPECT_EQ(AliasKinds(arq.destinationInfo), std::vector<std::string>{"digits:5000"});
      EXPECT_FALSE(arq.destCallSignalAddress);
      // An outgoing ARQ names all of our own aliases as the source, but no source address.
      EXPECT_EQ(AliasKinds(arq.srcInfo), (std::vector<std::string>{"id:ivr", "digits:5000"}));
      EXPECT_FALSE(arq.srcCallSignalAddress);
    }
  }
  // The options are reset so that the final request gets normal answers.
  gatekeeper->SetSilent(Tag::admissionRequest, false);
  gatekeeper->SetWrongSequenceNumbers(false);
  // Three cases were admitted: the outgoing call, the gatekeeper-routed call and the incoming
  // call. The refused and unanswered ones are not counted.
  EXPECT_EQ(client->GetAdmittedCallCount(), 3u);

  AdmissionRequest nowhere;
  nowhere.call = TestCall(99);
  // A request with no destination alias and no address is refused as Invalid.
  EXPECT_EQ(client->Admission(nowhere).status, AdmissionResult::Status::Invalid);
}

TEST_F(RasTest, ARequestInProgressExtendsTheWait) {
  Register();
  gatekeeper->SetAdmissionDestination(SocketAddress(IpAddress::Loopback(), 1730));
  // The answer comes after 600 ms: longer than all three tries of 150 ms.
  gatekeeper->SetProgressFirst(Tag::admissionRequest, 800);
  // The request-in-progress message must stretch the client's wait beyond its normal retries.
  AdmissionResult admitted = AdmitOutgoing(1);
  EXPECT_TRUE(admitted.Admitted()) << admitted.reason;
}

TEST_F(RasTest, DisengageOnlyForAdmittedCalls) {
  Register();
  gatekeeper->SetAdmissionDestination(SocketAddress(IpAddress::Loopback(), 1730));
  ASSERT_TRUE(AdmitOutgoing(1).Admitted());
  AdmissionRequest incoming;
  incoming.call = TestCall(2);
  incoming.answerCall = true;
  incoming.destinationAliases = {"ivr"};
  ASSERT_TRUE(client->Admission(incoming).Admitted());

  DisengageRequest end{TestCall(1)};
  // Q.931 cause 16 is expected as the two bytes 0x80 0x90, where 0x90 is 16 with the high bit set.
  end.q931Cause = 16;
  EXPECT_TRUE(client->Disengage(end));
  EXPECT_TRUE(client->Disengage({TestCall(2)}));
  auto drqs = Distinct(gatekeeper->ReceivedOf(Tag::disengageRequest));
  ASSERT_EQ(drqs.size(), 2u);
  const H225::DisengageRequest& d = drqs[0].message.disengageRequest();
  EXPECT_EQ(FromBmp(d.endpointIdentifier), client->GetEndpointIdentifier());
  EXPECT_EQ(d.conferenceID, TestCall(1).conferenceId);
  EXPECT_EQ(d.callIdentifier->guid, TestCall(1).callIdentifier);
  EXPECT_EQ(d.callReferenceValue, 1);
  EXPECT_TRUE(d.disengageReason.is_normalDrop());
  // answeredCall follows the call's direction: false for the outgoing call, true for the incoming
  // one. A DRQ that sets no cause carries no terminationCause.
  EXPECT_EQ(d.answeredCall, false);
  ASSERT_TRUE(d.terminationCause && d.terminationCause->is_releaseCompleteCauseIE());
  EXPECT_EQ(d.terminationCause->releaseCompleteCauseIE(), (asn::Bytes{0x80, 0x90}));
  EXPECT_EQ(drqs[1].message.disengageRequest().answeredCall, true);
  EXPECT_FALSE(drqs[1].message.disengageRequest().terminationCause);

  // Ended already, or never admitted: nothing to disengage.
  EXPECT_TRUE(client->Disengage({TestCall(1)}));
  EXPECT_TRUE(client->Disengage({TestCall(7)}));
  EXPECT_EQ(Distinct(gatekeeper->ReceivedOf(Tag::disengageRequest)).size(), 2u);
  // Both admitted calls have ended, so no admitted calls remain.
  EXPECT_EQ(client->GetAdmittedCallCount(), 0u);
}

// ---------------------------------------------------------------- the gatekeeper asks

TEST_F(RasTest, TheGatekeepersOwnRequestsAreAnswered) {
  Register();
  gatekeeper->SetAdmissionDestination(SocketAddress(IpAddress::Loopback(), 1730));
  ASSERT_TRUE(AdmitOutgoing(1).Admitted());
  ASSERT_TRUE(AdmitOutgoing(2).Admitted());
  std::string id = client->GetEndpointIdentifier();

  // IRQ for every call, then for one.
  unsigned all = gatekeeper->SendInfoRequest(0);
  auto irr = gatekeeper->WaitFor(Tag::infoRequestResponse);
  ASSERT_TRUE(irr);
  const H225::InfoRequestResponse& r = irr->message.infoRequestResponse();
  EXPECT_EQ(r.requestSeqNum, all);
  EXPECT_EQ(FromBmp(r.endpointIdentifier), id);
  EXPECT_EQ(ToSocketAddress(r.rasAddress), client->GetRasAddress());
  EXPECT_EQ(ToSocketAddress(r.callSignalAddress.at(0)), SocketAddress(IpAddress::Loopback(), 1740));
  EXPECT_TRUE(r.endpointType.mcu);
  ASSERT_TRUE(r.perCallInfo);
  ASSERT_EQ(r.perCallInfo->size(), 2u);
  EXPECT_EQ(r.perCallInfo->at(0).callIdentifier->guid, TestCall(1).callIdentifier);
  // Call 1 was outgoing, so the client is its originator.
  EXPECT_EQ(r.perCallInfo->at(0).originator, true);
  EXPECT_TRUE(r.perCallInfo->at(0).callModel.is_direct());
  // Here the IRQ names call 2 alone, so the second IRR lists one call, with reference value 2.
  unsigned one = gatekeeper->SendInfoRequest(2, TestCall(2).callIdentifier);
  irr = gatekeeper->WaitFor(Tag::infoRequestResponse, 2);
  ASSERT_TRUE(irr);
  EXPECT_EQ(irr->message.infoRequestResponse().requestSeqNum, one);
  ASSERT_EQ(irr->message.infoRequestResponse().perCallInfo->size(), 1u);
  EXPECT_EQ(irr->message.infoRequestResponse().perCallInfo->at(0).callReferenceValue, 2);

  // BRQ: the bandwidth asked for is granted.
  unsigned brq = gatekeeper->SendBandwidthRequest(id, 640, TestCall(1).callIdentifier, TestCall(1).conferenceId, 1);
  auto bcf = gatekeeper->WaitFor(Tag::bandwidthConfirm);
  ASSERT_TRUE(bcf);
  EXPECT_EQ(bcf->message.bandwidthConfirm().requestSeqNum, brq);
  // The client grants exactly the 640 asked for.
  EXPECT_EQ(bcf->message.bandwidthConfirm().bandWidth, 640);

  // DRQ from the gatekeeper: confirmed, the owner told, and no DRQ of ours later.
  unsigned drq = gatekeeper->SendDisengage(id, TestCall(2).callIdentifier, TestCall(2).conferenceId, 2);
  auto dcf = gatekeeper->WaitFor(Tag::disengageConfirm);
  ASSERT_TRUE(dcf);
  EXPECT_EQ(dcf->message.disengageConfirm().requestSeqNum, drq);
  EXPECT_EQ(owner.WaitForEvents(1), std::vector<std::string>{"disengaged: 2"});
  // A call the gatekeeper already disengaged is no longer admitted, so this sends no DRQ, and only
  // call 1 remains.
  EXPECT_TRUE(client->Disengage({TestCall(2)}));
  EXPECT_TRUE(gatekeeper->ReceivedOf(Tag::disengageRequest).empty());
  EXPECT_EQ(client->GetAdmittedCallCount(), 1u);
}

TEST_F(RasTest, WhatAnEndpointDoesNotKnowIsAnsweredWithXrs) {
  Register();
  H225::RasMessage grq;  // a request only gatekeepers take
  H225::GatekeeperRequest& g = grq.set_gatekeeperRequest();
  g.requestSeqNum = 4711;
  g.protocolIdentifier = ProtocolIdentifier();
  g.rasAddress = MakeTransportAddress(gatekeeper->Address());
  // Setting the gatekeeper field of endpointType makes this a GRQ that only a gatekeeper would
  // send.
  g.endpointType.gatekeeper.emplace();
  H225::RasMessage future;  // an alternative added after our schema
  future.set_unknown_extension() = asn::UnknownAlternative{20, {0x01, 0x02}};
  struct Case {
    const H225::RasMessage* message;
    unsigned sequence;
  } cases[] = {{&grq, 4711}, {&future, 1}};
  size_t count = 0;
  for (const Case& c : cases) {
    asn::Bytes octets = asn::Encode(*c.message);
    ASSERT_TRUE(gatekeeper->SendOctets(octets, gatekeeper->LastEndpointRas()));
    // ++count makes WaitFor wait for the first XRS and then the second; each must echo the octets
    // exactly as they were sent.
    auto xrs = gatekeeper->WaitFor(Tag::unknownMessageResponse, ++count);
    ASSERT_TRUE(xrs);
    EXPECT_EQ(xrs->message.unknownMessageResponse().requestSeqNum, c.sequence);
    EXPECT_EQ(xrs->message.unknownMessageResponse().messageNotUnderstood, octets);
  }
}

TEST_F(RasTest, MessagesFromElsewhereAndMalformedOnesAreIgnored) {
  Register();
  std::string id = client->GetEndpointIdentifier();
  SocketAddress clientRas = gatekeeper->LastEndpointRas();

  // Another host, with the gatekeeper's port, tries to unregister us.
  platform::UdpSocket stranger;
  ASSERT_TRUE(stranger.Open(SocketAddress(IpAddress(127, 0, 0, 2), gatekeeper->Address().GetPort())));
  H225::RasMessage urq;
  H225::UnregistrationRequest& u = urq.set_unregistrationRequest();
  u.requestSeqNum = 9;
  u.endpointIdentifier = ToBmp(id);
  asn::Bytes octets = asn::Encode(urq);
  ASSERT_TRUE(stranger.SendTo(octets.data(), octets.size(), clientRas));
  // Garbage from the gatekeeper itself.
  ASSERT_TRUE(gatekeeper->SendOctets({0x00}, clientRas));
  // Then a real request: its answer shows that both came before it.
  gatekeeper->SendInfoRequest(0);
  ASSERT_TRUE(gatekeeper->WaitFor(Tag::infoRequestResponse));

  uint8_t buffer[2048];
  SocketAddress from;
  // Nothing came back to the stranger, and the gatekeeper received no UCF; the registration
  // stands, and both datagrams were logged as ignored.
  EXPECT_EQ(stranger.ReceiveFrom(buffer, sizeof buffer, from, 0).status, platform::IoStatus::Timeout);
  EXPECT_TRUE(client->IsRegistered());
  EXPECT_TRUE(gatekeeper->ReceivedOf(Tag::unregistrationConfirm).empty());
  EXPECT_TRUE(owner.Logged("URQ from 127.0.0.2:" + std::to_string(gatekeeper->Address().GetPort()) +
                           " ignored: not from the gatekeeper"));
  EXPECT_TRUE(owner.Logged("malformed message from " + gatekeeper->Address().ToString() + " ignored"));
}

}  // namespace
}  // namespace h323::ras::testing
