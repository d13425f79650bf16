// Endpoint settings: aliases, capabilities across restarts, listeners,
// endpoint type and vendor code.
#include <gtest/gtest.h>

#include "h323/endpoint.h"
#include "h323/asn/gen/h225.h"

namespace {

// Empty names and duplicates are refused, and the local user name always heads the alias list, so
// a later SetLocalUserName drops every alias added so far. When no second form is given, the
// gatekeeper list holds the same texts as the call list.
TEST(EndpointTest, AliasRules) {
  H323EndPoint ep;
  EXPECT_FALSE(ep.GetLocalUserName().empty());  // the operating system's user
  ep.SetLocalUserName("5000");
  ep.SetLocalUserName("");  // refused: no change
  EXPECT_EQ(ep.GetLocalUserName(), "5000");
  EXPECT_TRUE(ep.AddAliasName("5001"));
  EXPECT_FALSE(ep.AddAliasName("5001"));
  EXPECT_FALSE(ep.AddAliasName(""));
  EXPECT_TRUE(ep.AddAliasName("h323:5000"));
  // Order is the local user name first, then the added aliases in the order they were accepted.
  EXPECT_EQ(ep.GetAliasNames(), (std::vector<std::string>{"5000", "5001", "h323:5000"}));
  ep.SetLocalUserName("ivr");  // replaces the whole list
  EXPECT_EQ(ep.GetAliasNames(), (std::vector<std::string>{"ivr"}));
  EXPECT_EQ(ep.GetGatekeeperAliasNames(), (std::vector<std::string>{"ivr"}));

  // Aliases that the gatekeeper knows in another form: calls see the names,
  // RAS the gatekeeper's forms.
  ep.SetLocalUserName("5000", "5000|pw");
  // The second argument is the form sent to the gatekeeper, so the two lists can differ entry by
  // entry. An alias added without one, as h323:5000 is, shows the same text in both lists.
  EXPECT_TRUE(ep.AddAliasName("5001", "5001|pw"));
  EXPECT_FALSE(ep.AddAliasName("5001", "5001|other")) << "the name is the alias";
  EXPECT_TRUE(ep.AddAliasName("h323:5000"));
  EXPECT_EQ(ep.GetAliasNames(), (std::vector<std::string>{"5000", "5001", "h323:5000"}));
  EXPECT_EQ(ep.GetGatekeeperAliasNames(), (std::vector<std::string>{"5000|pw", "5001|pw", "h323:5000"}));
  EXPECT_EQ(ep.GetLocalUserName(), "5000");
  // The display name follows the call-side name, never the gatekeeper's form.
  EXPECT_EQ(ep.GetDefaultDisplayName(), "5000");
}

// SetCapability adds an entry even when the same codec is already in the table. Two runs of two
// G.711 variants therefore leave 4 audio entries, not 2.
TEST(EndpointTest, CapabilitiesHandedOverAgainAreKeptTwice) {
  H323EndPoint ep;
  for (int run = 0; run < 2; ++run) {
    ep.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw));
    ep.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw));
    ep.AddAllUserInputCapabilities(0, 1);
  }
  H323Capabilities table = ep.GetCapabilities();
  size_t audio = 0;
  // Only e_Audio entries are counted, so the user-input capabilities added in each run do not
  // change the total.
  for (size_t i = 0; i < table.GetSize(); ++i) audio += table[i].GetMainType() == H323Capability::e_Audio;
  EXPECT_EQ(audio, 4u);
}

// Port 0 lets the system choose. The address actually bound is read back from the listener so that
// a second endpoint can try that exact port.
TEST(EndpointTest, ListenersStartStopAndRefuseATakenPort) {
  H323EndPoint ep;
  ASSERT_TRUE(ep.StartListener("127.0.0.1:0"));
  auto address = ep.GetListeners().GetLocalAddresses().at(0);
  H323EndPoint other;
  // Refused because ep still holds the port.
  EXPECT_FALSE(other.StartListener(H323TransportAddress(address.ToString())));
  EXPECT_FALSE(other.StartListener("not an address:x"));
  ep.GetListeners().RemoveAll();
  EXPECT_TRUE(ep.GetListeners().IsEmpty());
  platform::TcpStream probe;
  EXPECT_FALSE(probe.Connect(address, 500));  // nobody listens any more
  // After RemoveAll the port is free again, and the same address with an ip$ prefix is accepted.
  EXPECT_TRUE(other.StartListener(H323TransportAddress("ip$" + address.ToString())));
}

TEST(EndpointTest, EndpointTypeFollowsTheTerminalType) {
  H323EndPoint ep;
  H225::EndpointType type;
  // The struct is filled in place and reused at the second call, so the later check on terminal
  // shows that the MCU type clears the field rather than just leaving it unset.
  ep.SetEndpointTypeInfo(type);
  EXPECT_TRUE(type.terminal.has_value());
  EXPECT_FALSE(type.mc);
  ep.SetTerminalType(H323EndPoint::e_MCUWithAudioMP);
  ep.SetEndpointTypeInfo(type);
  EXPECT_TRUE(type.mcu.has_value());
  EXPECT_FALSE(type.terminal.has_value());
  EXPECT_TRUE(type.mc);
  ASSERT_TRUE(type.vendor.has_value());
  EXPECT_EQ(type.vendor->vendor.t35CountryCode, 9);
  EXPECT_EQ(type.vendor->vendor.t35Extension, 0);
  EXPECT_EQ(type.vendor->vendor.manufacturerCode, 61);
}

TEST(EndpointTest, PortRangesAndSwitches) {
  H323EndPoint ep;
  ep.SetRtpIpPorts(6001, 6999);
  // The base reads back as 6002, not the 6001 that was passed in.
  EXPECT_EQ(ep.GetRtpIpPortBase(), 6002u);
  // A zero range is kept as given for both bounds.
  ep.SetUDPPorts(0, 0);
  EXPECT_EQ(ep.GetUDPPortBase(), 0u);
  EXPECT_EQ(ep.GetUDPPortMax(), 0u);
  ep.DisableFastStart(true);
  ep.DisableH245Tunneling(true);
  ep.DisableH245inSetup(false);
  EXPECT_TRUE(ep.IsFastStartDisabled());
  EXPECT_TRUE(ep.IsH245TunnelingDisabled());
  EXPECT_FALSE(ep.IsH245inSetupDisabled());
  // Neither a gatekeeper nor a STUN server answers here: no registration,
  // and the NAT type is "blocked", each after its bounded wait.
  platform::UdpSocket silent;
  // A bound socket that never reads or replies gives a real address where every request goes
  // unanswered.
  ASSERT_TRUE(silent.Open({platform::IpAddress::Loopback(), 0}));
  const std::string nobody = silent.GetLocalAddress().ToString();
  // 50 ms per try with two tries keeps each failed wait to about 100 ms.
  h323::ras::Timers quick;
  quick.requestTimeoutMs = 50;
  quick.tries = 2;
  ep.SetGatekeeperTimers(quick);
  EXPECT_FALSE(ep.UseGatekeeper(nobody));
  EXPECT_FALSE(ep.IsRegisteredWithGatekeeper());
  EXPECT_FALSE(ep.RemoveGatekeeper()) << "a failed registration keeps no gatekeeper";
  ep.SetStunTimers({50, 2});
  EXPECT_TRUE(ep.SetSTUNServer(nobody));
  EXPECT_EQ(ep.GetSTUNServer(), nobody);
  EXPECT_EQ(ep.GetNatTypeName(), "blocked");
  // An empty server is refused and drops the previous one, so the NAT type goes back to unknown.
  EXPECT_FALSE(ep.SetSTUNServer(""));
  EXPECT_EQ(ep.GetNatTypeName(), "unknown");
}

}  // namespace
