#include "ivr/ct_road.h"

#include <cstdio>

#include "ivr/ivr_menu.h"
#include "ivr/script_args.h"
#include "ivr/script_host.h"
#include "log/log.h"

// In the order of the class's method table, with the places of the methods
// that come with outgoing calls, transfer and caller data kept free: Bridge
// and Call after IsRunning; GetCallerNumber, GetCallerName, GetCallerAddress,
// GenerateUUID and GetUUID after Sleep; TransferCall and ForwardCall last.
const ScriptMethodEntry<CTRoad> CTRoad::methods[] = {
    {"PlayFile", &CTRoad::PlayFile},
    {"WaitDigit", &CTRoad::WaitDigit},
    {"PlayCurrency", &CTRoad::PlayCurrency},
    {"SetDefaultSoundFolder", &CTRoad::SetDefaultSoundFolder},
    {"Printf", &CTRoad::Printf},
    {"IsRunning", &CTRoad::IsRunning},
    {"Sleep", &CTRoad::Sleep},
    {"StartRecording", &CTRoad::StartRecording},
    {"StopRecording", &CTRoad::StopRecording},
    {nullptr, nullptr},
};

namespace {

// A folder named from the root; any other lies below the program directory.
bool IsAbsolute(const std::string& folder) { return !folder.empty() && folder.front() == '/'; }

}  // namespace

CTRoad::CTRoad(lua_State* L) : menu(ScriptHost::GetMenu(L)) {}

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
  const bool wait = lua_type(L, 2) == LUA_TBOOLEAN ? lua_toboolean(L, 2) != 0 : true;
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
  if (!lua_isnumber(L, 1) || !lua_isnumber(L, 2)) {
    ConsoleLog("%s", kUsage);
    return ivr::TextResult(L, "");
  }
  const int timeout = ivr::IntegerArgument(L, 1);
  const int maxDigits = ivr::IntegerArgument(L, 2);
  const std::string terminators = ivr::TextOrEmpty(L, 3);
  std::string digits;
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
  soundFolder = IsAbsolute(folder) ? folder : menu->AppDir() + "/" + folder;
  if (soundFolder.size() > kMaxSoundFolder) soundFolder.resize(kMaxSoundFolder);
  return ivr::BooleanResult(L, true);
}

int CTRoad::Printf(lua_State* L) {
  const std::string line = ivr::TextOrEmpty(L, 1) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int CTRoad::IsRunning(lua_State* L) {
  return ivr::BooleanResult(L, Running());
}

int CTRoad::Sleep(lua_State* L) {
  if (!Running() || lua_gettop(L) < 1) return ivr::BooleanResult(L, false);
  menu->Sleep(ivr::IntegerArgument(L, 1));
  return ivr::BooleanResult(L, true);
}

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
