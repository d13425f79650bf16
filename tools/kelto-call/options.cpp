/*
 * Turns the command line into Options and maps codec names to stack capabilities. ParseArguments
 * walks argv once: each option takes its value from the next argument through a shared lambda,
 * numbers pass through the Read helpers, which reject trailing text, and the first bare argument
 * becomes the party. Once the loop ends, a caller without a party is an error and an empty codec
 * list gets all five names.
 */
#include "options.h"

#include <cstdlib>
#include <memory>

#include "h323/h245/capability.h"

namespace keltocall {

// main prints this on stderr both after a wrong command line and for --help.
const char kUsage[] =
    "usage: kelto-call [options] [ALIAS@]HOST[:PORT]\n"
    "       kelto-call --gatekeeper HOST[:PORT] [options] ALIAS\n"
    "       kelto-call --listen [--port P] [options]\n"
    "  --listen             answer calls instead of calling\n"
    "  --port P             listener port (default 1720; 0 picks a free one)\n"
    "  --bind ADDRESS       listener address (default 127.0.0.1; * for all)\n"
    "  --no-fast-start      no fast start\n"
    "  --no-tunnel          no H.245 tunnelling (separate H.245 connection)\n"
    "  --h245-in-setup      H.245 in the SETUP\n"
    "  --codec NAME         offer NAME (g7231, msgsm, gsm, pcmu, pcma); repeat in preference order\n"
    "  --dtmf DIGITS        send these digits once connected\n"
    "  --dtmf-delay MS      wait before the first digit and between digits (default 500)\n"
    "  --dtmf-mode MODE     alphanumeric, signal, rfc2833 or q931 (default alphanumeric)\n"
    "  --play FILE.wav      play this file into the call (8000 Hz mono 16-bit)\n"
    "  --loop               play it again and again\n"
    "  --record FILE.wav    record what the call brings (with several calls: FILE-1.wav, ...)\n"
    "  --duration SECONDS   clear the call this long after it connected (default 5),\n"
    "                       never before the last digit has gone out whole\n"
    "  --user NAME          our alias and calling number\n"
    "  --display NAME       our display name\n"
    "  --calls N            place N calls (default 1); with --listen, answer N calls, at the\n"
    "                       same time or one after another, and end when N have ended\n"
    "  --rate R             new calls a second (default 10)\n"
    "  --concurrent K       at most K calls in progress at once (default: no limit)\n"
    "  --verbose            with several calls: every call's event lines too\n"
    "  --transfer-to DEST   transfer each call placed or answered to [ALIAS@]HOST[:PORT] (H.450.2)\n"
    "  --transfer-after S   this many seconds after it connected (default 0)\n"
    "  --rtp-ports MIN-MAX  RTP port range (default 20000-39999)\n"
    "  --gatekeeper HOST[:PORT]  register with this gatekeeper (port 1719) and have every\n"
    "                       call admitted by it; the party may then be an alias alone\n"
    "  --gk-id ID           the gatekeeper's identifier\n"
    "  --gk-password PW     password of the registration (H.235 tokens)\n";

namespace {

// A leading '-' is refused because strtoul would wrap "-1" to a huge value. The whole text must be
// read, so "12x" fails. Out-of-range text such as "99999999999999999999" still passes with
// ULONG_MAX, and the callers' upper bounds then reject it.
bool ReadUnsigned(const std::string& text, unsigned long& out) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  out = std::strtoul(text.c_str(), &end, 10);
  return *end == '\0';
}

// Empty text is refused explicitly: strtod reads nothing, and end would then point at the
// terminating '\0'.
bool ReadDouble(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0';
}

// Splits at the first dash, so "20000-39999" gives 20000 and 39999. "-5-10" fails because its low
// part is empty. The range must lie within 1024..65535 and hold at least two ports. base and max
// are written only on success.
bool ReadPortRange(const std::string& text, unsigned& base, unsigned& max) {
  const size_t dash = text.find('-');
  unsigned long low = 0, high = 0;
  if (dash == std::string::npos || !ReadUnsigned(text.substr(0, dash), low) ||
      !ReadUnsigned(text.substr(dash + 1), high) || low < 1024 || high > 65535 || high <= low)
    return false;
  base = unsigned(low);
  max = unsigned(high);
  return true;
}

}  // namespace

// Returns a new capability owned by the caller, or null for a name not listed here.
H323Capability* MakeCapability(const std::string& name) {
  if (name == "g7231") return new H323_G7231Capability(true);
  if (name == "msgsm") return new MicrosoftGSMAudioCapability();
  if (name == "gsm") {
    auto* gsm = new H323_GSM0610Capability();
    gsm->SetTxFramesInPacket(4);
    return gsm;
  }
  if (name == "pcmu") return new H323_G711Capability(H323_G711Capability::muLaw);
  if (name == "pcma") return new H323_G711Capability(H323_G711Capability::ALaw);
  return nullptr;
}

bool ParseArguments(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument by advancing i, so the loop does not read it again as an option.
    // For the last argument it fails with "needs a value".
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    // Returns false so that a branch can end with return wrong(v).
    auto wrong = [&](const std::string& v) {
      error = "wrong value for " + a + ": " + v;
      return false;
    };
    std::string v;
    unsigned long number = 0;
    if (a == "--listen") {
      o.listen = true;
    } else if (a == "--port") {
      if (!value(o.port)) return false;
    } else if (a == "--bind") {
      if (!value(o.bind)) return false;
    } else if (a == "--no-fast-start") {
      o.fastStart = false;
    } else if (a == "--no-tunnel") {
      o.tunnel = false;
    } else if (a == "--h245-in-setup") {
      o.h245InSetup = true;
    } else if (a == "--codec") {
      if (!value(v)) return false;
      // Built only to check the name and freed at once; only the name is kept.
      std::unique_ptr<H323Capability> probe(MakeCapability(v));
      if (!probe) {
        error = "unknown codec " + v;
        return false;
      }
      o.codecs.push_back(v);
    } else if (a == "--dtmf") {
      if (!value(o.dtmf)) return false;
    } else if (a == "--dtmf-delay") {
      if (!value(v)) return false;
      o.dtmfDelayMs = std::atoi(v.c_str());
    } else if (a == "--dtmf-mode") {
      if (!value(v)) return false;
      if (v == "alphanumeric") {
        o.dtmfMode = H323Connection::SendUserInputAsString;
      } else if (v == "signal") {
        o.dtmfMode = H323Connection::SendUserInputAsTone;
      } else if (v == "rfc2833") {
        o.dtmfMode = H323Connection::SendUserInputAsInlineRFC2833;
      } else if (v == "q931") {
        o.dtmfMode = H323Connection::SendUserInputAsQ931;
      } else {
        error = "unknown DTMF mode " + v;
        return false;
      }
    } else if (a == "--play") {
      if (!value(o.play)) return false;
    } else if (a == "--loop") {
      o.loop = true;
    } else if (a == "--record") {
      if (!value(o.record)) return false;
    } else if (a == "--duration") {
      if (!value(v)) return false;
      o.duration = std::atof(v.c_str());
    } else if (a == "--user") {
      if (!value(o.user)) return false;
    } else if (a == "--display") {
      if (!value(o.display)) return false;
    } else if (a == "--calls") {
      if (!value(v)) return false;
      // 0 is refused here, unlike --concurrent, where 0 means no limit.
      if (!ReadUnsigned(v, number) || number == 0 || number > 1000000) return wrong(v);
      o.calls = unsigned(number);
    } else if (a == "--rate") {
      if (!value(v)) return false;
      // !(rate > 0) also rejects "nan", which strtod accepts and which fails every comparison.
      if (!ReadDouble(v, o.rate) || !(o.rate > 0)) return wrong(v);
    } else if (a == "--concurrent") {
      if (!value(v)) return false;
      if (!ReadUnsigned(v, number) || number > 1000000) return wrong(v);
      o.concurrent = unsigned(number);
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--transfer-to") {
      if (!value(o.transferTo)) return false;
      if (o.transferTo.empty()) return wrong(o.transferTo);
    } else if (a == "--transfer-after") {
      if (!value(v)) return false;
      if (!ReadDouble(v, o.transferAfter) || o.transferAfter < 0) return wrong(v);
    } else if (a == "--rtp-ports") {
      if (!value(v)) return false;
      if (!ReadPortRange(v, o.rtpBase, o.rtpMax)) return wrong(v);
    } else if (a == "--gatekeeper") {
      if (!value(o.gatekeeper)) return false;
      if (o.gatekeeper.empty()) return wrong(o.gatekeeper);
    } else if (a == "--gk-id") {
      if (!value(o.gatekeeperId)) return false;
    } else if (a == "--gk-password") {
      if (!value(o.gatekeeperPassword)) return false;
    } else if (a == "-h" || a == "--help") {
      // An empty error is how main tells --help apart from a fault, and it then exits 0.
      error.clear();
      return false;
    } else if (!a.empty() && a[0] == '-') {
      error = "unknown option " + a;
      return false;
    } else if (o.remote.empty()) {
      o.remote = a;
    } else {
      error = "more than one party: " + a;
      return false;
    }
  }
  // Checked after the loop, so options and the party may come in any order.
  if (!o.listen && o.remote.empty()) {
    error = "no party to call";
    return false;
  }
  // The default applies only when no --codec was given; any given names replace it entirely,
  // duplicates included.
  if (o.codecs.empty()) o.codecs = {"g7231", "msgsm", "gsm", "pcmu", "pcma"};
  return true;
}

}  // namespace keltocall
