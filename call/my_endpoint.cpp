/*
 * Implements the endpoint: Initialise applies the options in a fixed order (aliases, ports, STUN,
 * switches, codecs, listener, gatekeeper, database), and StopEndpoint takes it down again for a
 * restart. OnAnswerCall counts each answered call under countMutex unless a shutdown was
 * requested. The established and cleared hooks track the current call's token, which
 * ClearCurrentCall reads to hang that call up. The log sink set in the constructor masks the
 * gatekeeper password in every stack line before it is written.
 */
#include "call/my_endpoint.h"

#include <array>

#include "call/my_connection.h"
#include "call/product_version.h"
#include "database/adodatabase.h"
#include "database/odbc_access.h"
#include "h323/h245/capability.h"
#include "log/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

// The banner shows both numbers, for example "Ver. 1.5.5 Build 20".
constexpr int kBuildNumber = 20;              // of the start-up banner
constexpr long kRestartPauseMs = 3000;         // at the end of StopEndpoint

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// text followed by two zero octets, as the vendor fields carry it.
std::vector<uint8_t> VendorText(const std::string& text) {
  // Two zero bytes are appended, so "abc" becomes 5 bytes: a, b, c, 0, 0.
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.resize(bytes.size() + 2, 0);
  return bytes;
}

}  // namespace

// The options pointer is read throughout the endpoint's life, also by the log sink's captured
// copies, so it must outlive the endpoint.
MyEndPoint::MyEndPoint(const IvrOptions* opts, MenuFactory factory) : options(opts), menuFactory(std::move(factory)) {
  SetTerminalType(e_MCUWithAudioMP);
  // The stack's own lines (gatekeeper, STUN; through OnStackLog the steps
  // of a transfer or a forward) go to the log. They never hold the password;
  // should one ever do, it is masked here all the same, as it stands and as
  // a line would quote it (escaped).
  SetLogSink([secrets = std::array<std::string, 2>{opts->gkPassword, platform::EscapeForLog(opts->gkPassword)}](
                 const std::string& line) {
    std::string text = line;
    for (const std::string& secret : secrets) {
      // An empty password is skipped, since find of an empty string matches at every position.
      if (secret.empty()) continue;
      // The search resumes at at + 5, just past the inserted "*****", so the mask is never
      // searched again. With secret "abc", "pw=abc;abc" becomes "pw=*****;*****".
      for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5))
        text.replace(at, secret.size(), "*****");
    }
    LogLine("%s", text.c_str());
  });
}

MyEndPoint::~MyEndPoint() {
  // Unregisters, stops the listeners, clears every call and waits until each
  // is deleted, the cleaner has stopped and every thread of the stack has
  // ended: none of them can run this object's hooks once its parts go.
  ShutDown();
  // This closes nothing when StopEndpoint has already reset the database.
  CloseDatabase();
}

// ---------------------------------------------------------------------------
// Set-up and restart

bool MyEndPoint::Initialise() {
  // Reset so that an endpoint restarted after a shutdown request answers calls again.
  shutdownRequested = false;
  InitLog();
  ConsoleLog("\n%s Ver. %d.%d.%d Build %d", productName.c_str(), static_cast<int>(product::kMajorVersion),
             static_cast<int>(product::kMinorVersion), static_cast<int>(product::kBuildNumber), kBuildNumber);
  {
    PWaitAndSignal lock(countMutex);
    // Only the in-progress count is reset; callsAnswered keeps its total across restarts.
    callsInProgress = 0;
  }
  // The aliases and, later, the gatekeeper password are set before RegisterWithGatekeeper, so the
  // registration carries them.
  SetAliases();
  SetPortRanges();
  if (!options->stunServer.empty()) SetSTUNServer(options->stunServer);
  SetSwitches();
  SetCapabilities();
  StartListening();
  RegisterWithGatekeeper();
  // A database failure is only logged; Initialise still returns true.
  if (!OpenDatabase()) ConsoleLog("Failed to open database");
  ConsolePrompt("%s", "");
  return true;
}

void MyEndPoint::SetAliases() {
  const std::vector<std::string>& users = options->users;
  // With no users, the stack's default local name stays.
  if (users.empty()) return;
  // A MERA softswitch knows every alias with the gatekeeper password after a
  // "|": only the RAS messages carry that form; calls announce the user alone.
  const auto gatekeeperForm = [this](const std::string& user) {
    // For user "100" and password "pw" this gives "100|pw"; without useMera the second form is
    // empty.
    return options->useMera ? user + "|" + options->gkPassword : std::string();
  };
  const std::string& first = users.front();
  if (!first.empty()) {
    // With quillmarketAlias the first user becomes an "h323:"-prefixed alias, without the
    // gatekeeper form, instead of the local user name.
    if (options->quillmarketAlias) {
      AddAliasName("h323:" + first);
    } else {
      SetLocalUserName(first, gatekeeperForm(first));
    }
  }
  ConsoleLog("Local username : %s", GetLocalUserName().c_str());
  // Index 0 was handled above; empty entries are skipped.
  for (size_t i = 1; i < users.size(); ++i) {
    if (!users[i].empty()) AddAliasName(users[i], gatekeeperForm(users[i]));
  }
}

void MyEndPoint::SetPortRanges() {
  SetRtpIpPorts(options->rtpMinPort, options->rtpMaxPort);
  SetUDPPorts(options->udpMinPort, options->udpMaxPort);
  ConsoleLog("Rtp IP Ports \t\t: %d-%d", static_cast<int>(GetRtpIpPortBase()), static_cast<int>(GetRtpIpPortMax()));
  ConsoleLog("UDP ports \t\t: %d-%d", static_cast<int>(GetUDPPortBase()), static_cast<int>(GetUDPPortMax()));
}

void MyEndPoint::SetSwitches() {
  // The options say what to enable, while the stack's setters take what to disable, hence the
  // negation.
  DisableFastStart(!options->fastStart);
  DisableH245Tunneling(!options->h245Tunneling);
  DisableH245inSetup(!options->h245InSetup);
  ConsoleLog("Enable faststart \t: %s", YesNo(options->fastStart));
  ConsoleLog("Enable H245Tunneling \t: %s", YesNo(options->h245Tunneling));
  ConsoleLog("Enable H245InSetup \t: %s", YesNo(options->h245InSetup));
}

// Each run hands the stack new codec objects, which it appends to those of
// earlier runs.
void MyEndPoint::SetCapabilities() {
  SetCapability(0, 0, new H323_G7231Capability(true));
  SetCapability(0, 0, new MicrosoftGSMAudioCapability);
  auto* gsm = new H323_GSM0610Capability;
  SetCapability(0, 0, gsm);
  // Set through the pointer after handing it to the stack: four GSM frames per packet.
  gsm->SetTxFramesInPacket(4);
  SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw, H323_G711Capability::At64k));
  SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw, H323_G711Capability::At64k));
  AddAllUserInputCapabilities(0, 1);
}

void MyEndPoint::StartListening() {
  // Binds every interface; listenPort 1720 gives "*:1720".
  const H323TransportAddress address("*:" + std::to_string(options->listenPort));
  if (StartListener(address)) {
    ConsoleLog("Listener started");
  } else {
    ConsoleLog("Fatal Error can't start listener !!!");
  }
}

void MyEndPoint::RegisterWithGatekeeper() {
  // Only gatekeeperMode 1 registers; any other value skips registration.
  if (options->gatekeeperMode != 1) return;
  SetGatekeeperPassword(options->gkPassword);
  if (UseGatekeeper(options->gkAddress, options->gkId, "")) {
    // A success with an empty address logs nothing.
    if (!options->gkAddress.empty()) ConsoleLog("Regiestered with gk '%s'", options->gkAddress.c_str());
  } else {
    ConsoleLog("Failed to register with gk '%s'", options->gkAddress.c_str());
  }
}

void MyEndPoint::StopEndpoint() {
  RemoveGatekeeper(-1);
  GetListeners().RemoveAll();
  ClearAllCalls(H323Connection::EndedByLocalUser, true);
  CleanUpConnections();
  CloseDatabase();
  PThread::Sleep(kRestartPauseMs);
}

bool MyEndPoint::OpenDatabase() {
  // The database object exists even when none is configured, so GetCdrDatabase is non-null but not
  // open, and the result is true.
  cdrDatabase = std::make_unique<CADODataBase>();
  if (options->dsn.empty() || options->dbUsername.empty()) {
    ConsoleLog("No DSN name found. Assumed IVR doesn't need database");
    return true;
  }
  const std::string connectionString =
      db::DataSourceConnectionString(options->dsn, options->dbUsername, options->dbPassword);
  ConsoleLog("OpenDatabase dsn : %s, user : %s ", options->dsn.c_str(), options->dbUsername.c_str());
  // The result goes back to Initialise, which only logs a failure.
  return cdrDatabase->Open(connectionString, "", "");
}

void MyEndPoint::CloseDatabase() {
  if (cdrDatabase == nullptr) return;
  if (cdrDatabase->IsOpen()) cdrDatabase->Close();
  cdrDatabase.reset();
}

void MyEndPoint::SetVendorIdentifierInfo(h323::VendorIdentifier& info) const {
  SetH221NonStandardInfo(info.vendor);
  const PProcess* process = PProcess::Current();
  // Without a process object only the vendor part is filled.
  if (process == nullptr) return;
  // Manufacturer "M" and name "N" give "M N" followed by two zero bytes.
  info.productId = VendorText(process->GetManufacturer() + " " + process->GetName());
  info.versionId = VendorText(process->GetVersion());
}

// Every logical channel is accepted.
bool MyEndPoint::OnStartLogicalChannel(H323Connection&, H323Channel&) { return true; }

bool MyEndPoint::OnFollowCall(H323Connection& from, h323::FollowKind kind, const std::string& /*destination*/) {
  // A transfer on a call the far end placed gives false; a forward always gives true.
  return kind == h323::FollowKind::Forward || from.IsOriginating();
}

// ---------------------------------------------------------------------------
// Answering, counts and the current call

H323Connection* MyEndPoint::CreateConnection(unsigned callReference) {
  LogLine("Create connection refID %d", static_cast<int>(callReference));
  return new MyH323Connection(*this, callReference);
}

std::unique_ptr<CallMenu> MyEndPoint::CreateMenu(MenuConnection& connection) const {
  // Null when no factory was given.
  return menuFactory ? menuFactory(connection) : nullptr;
}

MyH323Connection* MyEndPoint::MakeCallLocked(const std::string& number, std::string& token) {
  // The cast holds because CreateConnection only builds MyH323Connection objects.
  return static_cast<MyH323Connection*>(H323EndPoint::MakeCallLocked(number, token));
}

MyH323Connection* MyEndPoint::FindConnectionWithLock(const std::string& token) {
  return static_cast<MyH323Connection*>(H323EndPoint::FindConnectionWithLock(token));
}

H323Connection::AnswerCallResponse MyEndPoint::OnAnswerCall(H323Connection& connection, const std::string& caller,
                                                            const H323SignalPDU&, H323SignalPDU&) {
  LogLine("[%s] Accepting connection from %s", connection.GetCallToken().c_str(),
          platform::EscapeForLog(caller).c_str());
  // Once a shutdown is requested, new calls are refused while existing ones go on.
  if (shutdownRequested.load()) {
    LogLine("AnswerCall failed because IVR shutdown command commenced.");
    return H323Connection::AnswerCallDenied;
  }
  IncrementInProgress();
  // Marks the call as counted; OnConnectionCleared checks this mark, so a refused call never takes
  // part in the count.
  static_cast<MyH323Connection&>(connection).SetCounted();
  return H323Connection::AnswerCallNow;
}

void MyEndPoint::IncrementInProgress() {
  PWaitAndSignal lock(countMutex);
  ++callsInProgress;
  // callsAnswered is never lowered, so it is the running total.
  ++callsAnswered;
}

void MyEndPoint::DecrementInProgress() {
  PWaitAndSignal lock(countMutex);
  --callsInProgress;
}

int32_t MyEndPoint::GetInProgress() {
  PWaitAndSignal lock(countMutex);
  return callsInProgress;
}

uint32_t MyEndPoint::GetTotalAnswered() {
  PWaitAndSignal lock(countMutex);
  return callsAnswered;
}

bool MyEndPoint::SetShutdown() {
  // Always true; the flag is only cleared by the next Initialise.
  shutdownRequested = true;
  return true;
}

void MyEndPoint::OnConnectionEstablished(H323Connection& connection, const std::string& token) {
  // The line is written under the count lock too: once an operator has read
  // it, "hangup" finds this call current (the console waits for the lock).
  const std::string name = platform::EscapeForLog(connection.GetRemotePartyName());
  const std::string number = platform::EscapeForLog(connection.GetRemotePartyNumber());
  PWaitAndSignal lock(countMutex);
  LogLine("[%s] Connection established from remote '%s' and number '%s'", connection.GetCallToken().c_str(),
          name.c_str(), number.c_str());
  // A later established call overwrites the token, so only the last one is current.
  currentCallToken = token;
}

void MyEndPoint::OnConnectionCleared(H323Connection& connection, const std::string&) {
  LogLine("[%s] Connection cleared", connection.GetCallToken().c_str());
  {
    PWaitAndSignal lock(countMutex);
    currentCallToken.clear();
  }
  if (!shutdownRequested.load()) return;
  int32_t left;
  {
    PWaitAndSignal lock(countMutex);
    // This connection's destruction, which lowers the count, follows.
    left = callsInProgress - (static_cast<MyH323Connection&>(connection).IsCounted() ? 1 : 0);
  }
  ConsoleLog("Shutdown - connection in ivr left %d", static_cast<int>(left));
  // The message appears when the last counted call clears.
  if (left == 0) ConsoleLog(" \nIt's now safe to exit...!\n");
}

bool MyEndPoint::ClearCurrentCall() {
  std::string token;
  {
    PWaitAndSignal lock(countMutex);
    // The token is copied and countMutex released before any connection is locked, so the two
    // locks are never held together here.
    token = currentCallToken;
  }
  bool cleared;
  {
    // An empty or stale token finds no connection. The connection lock ends with this block,
    // before the console message.
    const auto connection = LockConnection(token);
    if (!connection) {
      ConsolePrompt("No Connection found");
      return false;
    }
    cleared = connection->ClearCall(H323Connection::EndedByLocalUser);
  }
  if (cleared) return true;
  ConsolePrompt("[%s] Can't clear this call", token.c_str());
  return false;
}
