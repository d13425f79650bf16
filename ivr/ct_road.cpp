/*
 * Exposes the call's CIvrMenu to the script through the method table. Each method reads its Lua
 * arguments, forwards them to the menu and pushes at most one result. Most methods first check
 * that the menu still runs: on a stopped menu they return false or empty text without touching the
 * call, and a wrong argument count is reported with its usage text. The prompt folder is each
 * object's own state, which SetDefaultSoundFolder writes and PlayFile puts before every file name.
 * Bridge and Call share Place, TransferCall and ForwardCall share HandOn, and each passes the menu
 * operation as a member pointer.
 */
#include "ivr/ct_road.h"

#include <cstdio>

#include "ivr/ivr_menu.h"
#include "ivr/script_args.h"
#include "ivr/script_host.h"
#include "log/log.h"

// In the order of the class's method table.
const ScriptMethodEntry<CTRoad> CTRoad::methods[] = {
    {"PlayFile", &CTRoad::PlayFile},
    {"WaitDigit", &CTRoad::WaitDigit},
    {"PlayCurrency", &CTRoad::PlayCurrency},
    {"SetDefaultSoundFolder", &CTRoad::SetDefaultSoundFolder},
    {"Printf", &CTRoad::Printf},
    {"IsRunning", &CTRoad::IsRunning},
    {"Bridge", &CTRoad::Bridge},
    {"Call", &CTRoad::Call},
    {"Sleep", &CTRoad::Sleep},
    {"GetCallerNumber", &CTRoad::GetCallerNumber},
    {"GetCallerName", &CTRoad::GetCallerName},
    {"GetCallerAddress", &CTRoad::GetCallerAddress},
    {"GenerateUUID", &CTRoad::GenerateUUID},
    {"GetUUID", &CTRoad::GetUUID},
    {"StartRecording", &CTRoad::StartRecording},
    {"StopRecording", &CTRoad::StopRecording},
    {"TransferCall", &CTRoad::TransferCall},
    {"ForwardCall", &CTRoad::ForwardCall},
    {nullptr, nullptr},
};

namespace {

// A folder named from the root; any other lies below the program directory.
bool IsAbsolute(const std::string& folder) { return !folder.empty() && folder.front() == '/'; }

}  // namespace

CTRoad::CTRoad(lua_State* L) : menu(ScriptHost::GetMenu(L)) {}

// The stop flag is read at every call, so a stop that came during an earlier method is seen by the
// next one.
bool CTRoad::Running() const { return menu->IsRunning(); }

int CTRoad::PlayFile(lua_State* L) {
  if (!Running()) return ivr::BooleanResult(L, false);
  const int count = lua_gettop(L);
  if (count < 1 || count > 2) {
    ivr::ReportArgumentCount("CTRoad::PlayFile has Invalid number of parameters",
                             "-usage : BOOL PlayFile(String filename, BOOL wait)");
    return ivr::BooleanResult(L, false);
  }
  const std::string fileName = ivr::TextOrEmpty(L, 1);
  // PlayFile("a.wav") has no argument 2 (LUA_TNONE), so it waits; PlayFile("a.wav", false) does
  // not wait; a non-boolean such as 0 still waits.
  const bool wait = lua_type(L, 2) == LUA_TBOOLEAN ? lua_toboolean(L, 2) != 0 : true;
  // The two parts are joined as they are: folder "/snd" and file "hi.wav" give "/sndhi.wav", so
  // the folder needs its own trailing slash. The initially empty folder leaves the name unchanged.
  menu->PlayFile(soundFolder + fileName, wait);
  return ivr::BooleanResult(L, true);
}

int CTRoad::WaitDigit(lua_State* L) {
  constexpr const char* kUsage = "-usage : BOOL WaitDigit(int timeout, int maxdigit, char TerminateChar)";
  if (!Running()) return ivr::TextResult(L, "");
  if (lua_gettop(L) != 3) {
    ivr::ReportArgumentCount("CTRoad::WaitDigit has Invalid number of parameters", kUsage);
    return ivr::TextResult(L, "");
  }
  // Only the first two arguments are tested, and lua_isnumber also accepts numeric strings such as
  // "5000". This failure is logged to the console only, not through ReportArgumentCount.
  if (!lua_isnumber(L, 1) || !lua_isnumber(L, 2)) {
    ConsoleLog("%s", kUsage);
    return ivr::TextResult(L, "");
  }
  const int timeout = ivr::IntegerArgument(L, 1);
  const int maxDigits = ivr::IntegerArgument(L, 2);
  const std::string terminators = ivr::TextOrEmpty(L, 3);
  std::string digits;
  // The menu's boolean outcome is dropped, so the script cannot tell a timeout from a terminator;
  // empty text also comes back from a stopped menu.
  menu->WaitDigit(timeout, maxDigits, terminators, digits);
  return ivr::TextResult(L, digits);
}

int CTRoad::PlayCurrency(lua_State* L) {
  if (!Running()) return ivr::BooleanResult(L, false);
  if (lua_gettop(L) < 1) {
    ivr::ReportArgumentCount("CTRoad::PlayCurrency has Invalid number of parameters",
                             "-usage : BOOL PlayCurrency(String number)");
    return ivr::BooleanResult(L, false);
  }
  menu->PlayCurrency(ivr::TextOrEmpty(L, 1).c_str());
  return ivr::BooleanResult(L, true);
}

int CTRoad::SetDefaultSoundFolder(lua_State* L) {
  if (!Running()) return ivr::BooleanResult(L, false);
  if (lua_gettop(L) < 1) {
    ivr::ReportArgumentCount("CTRoad::SetDefaultSoundFolder has Invalid number of parameters",
                             "-usage : BOOL SetDefaultSoundFolder(String newfolder)");
    return ivr::BooleanResult(L, false);
  }
  const std::string folder = ivr::TextOrEmpty(L, 1);
  // With program directory "/opt/ivr", "prompts/" becomes "/opt/ivr/prompts/", while "/var/snd/"
  // is kept as it is; an empty folder becomes the directory followed by "/".
  soundFolder = IsAbsolute(folder) ? folder : menu->AppDir() + "/" + folder;
  if (soundFolder.size() > kMaxSoundFolder) soundFolder.resize(kMaxSoundFolder);
  return ivr::BooleanResult(L, true);
}

// Runs on a stopped menu too, ignores every argument after the first and pushes nothing, so the
// script gets no value; the flush shows each line at once.
int CTRoad::Printf(lua_State* L) {
  const std::string line = ivr::TextOrEmpty(L, 1) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int CTRoad::IsRunning(lua_State* L) {
  return ivr::BooleanResult(L, Running());
}

int CTRoad::Bridge(lua_State* L) { return Place(L, &CIvrMenu::BridgeCall); }

int CTRoad::Call(lua_State* L) { return Place(L, &CIvrMenu::MakeCall); }

int CTRoad::Place(lua_State* L, bool (CIvrMenu::*place)(const std::string&)) {
  if (!Running()) return ivr::BooleanResult(L, false);
  // Unlike the other methods, this returns no value rather than false.
  if (lua_gettop(L) < 1) return 0;  // no value at all, nothing written
  // The menu's placing blocks this script thread for up to kPlacingWaitMs (30000 ms), or until the
  // menu stops.
  return ivr::BooleanResult(L, (menu->*place)(ivr::TextOrEmpty(L, 1)));
}

int CTRoad::Sleep(lua_State* L) {
  // A count of 0 or less still returns true; the menu's Sleep then returns at once.
  if (!Running() || lua_gettop(L) < 1) return ivr::BooleanResult(L, false);
  menu->Sleep(ivr::IntegerArgument(L, 1));
  return ivr::BooleanResult(L, true);
}

// None of these getters checks Running, so they answer from the connection even after a stop.
int CTRoad::GetCallerNumber(lua_State* L) { return ivr::TextResult(L, menu->GetCallerNumber()); }

int CTRoad::GetCallerName(lua_State* L) { return ivr::TextResult(L, menu->GetCallerName()); }

int CTRoad::GetCallerAddress(lua_State* L) { return ivr::TextResult(L, menu->GetCallerAddress()); }

int CTRoad::GenerateUUID(lua_State* L) { return ivr::TextResult(L, menu->GenerateUUID()); }

int CTRoad::GetUUID(lua_State* L) { return ivr::TextResult(L, menu->GetUUID()); }

int CTRoad::StartRecording(lua_State* L) {
  if (!Running()) return ivr::BooleanResult(L, false);
  if (lua_gettop(L) < 1) {
    ivr::ReportArgumentCount("CTRoad::StartRecording has Invalid number of parameters",
                             "-usage : BOOL StartRecording(String filename)");
    return ivr::BooleanResult(L, false);
  }
  menu->StartRecording(ivr::TextOrEmpty(L, 1));
  return ivr::BooleanResult(L, true);
}

int CTRoad::StopRecording(lua_State* L) {
  if (!Running()) return ivr::BooleanResult(L, false);
  menu->StopRecording();
  return ivr::BooleanResult(L, true);
}

int CTRoad::TransferCall(lua_State* L) {
  return HandOn(L, "CTRoad::TransferCall has Invalid number of parameters",
                "-usage : BOOL TransferCall(String dest_number)", &CIvrMenu::TransferCall);
}

int CTRoad::ForwardCall(lua_State* L) {
  return HandOn(L, "CTRoad::ForwardCall has Invalid number of parameters",
                "-usage : BOOL ForwardCall(String dest_number)", &CIvrMenu::ForwardCall);
}

int CTRoad::HandOn(lua_State* L, const char* countText, const char* usage,
                   bool (CIvrMenu::*handOn)(const std::string&)) {
  if (!Running()) return ivr::BooleanResult(L, false);
  if (lua_gettop(L) < 1) {
    ivr::ReportArgumentCount(countText, usage);
    return ivr::BooleanResult(L, false);
  }
  (menu->*handOn)(ivr::TextOrEmpty(L, 1));  // what becomes of it is not the script's to see
  return ivr::BooleanResult(L, true);
}
