// The script class CTRoad: the call script's hold on its own call (prompts,
// digits, spoken numbers, recordings, pauses, outgoing calls and bridges,
// transfer and forward, the caller's data) and the console.
#pragma once

#include <string>

#include "ivr/script_binding.h"

class CIvrMenu;

class CTRoad {
 public:
  static constexpr char className[] = "CTRoad";
  static const ScriptMethodEntry<CTRoad> methods[];
  // The longest prompt folder; a longer one is cut.
  static constexpr size_t kMaxSoundFolder = 255;

  // Binds the object to the call of the script that makes it; the prompt
  // folder starts empty.
  explicit CTRoad(lua_State* L);

  // PlayFile(filename [, wait]) -> true: the prompt folder followed by the
  // file name; waits unless wait is the boolean false.
  int PlayFile(lua_State* L);
  // WaitDigit(timeout, maxdigit, terminators) -> the digits text.
  int WaitDigit(lua_State* L);
  // PlayCurrency(number) -> true: speaks the number's digits as words.
  int PlayCurrency(lua_State* L);
  // SetDefaultSoundFolder(folder) -> true: an absolute folder as given, any
  // other below the program directory.
  int SetDefaultSoundFolder(lua_State* L);
  // Printf(text): the text and a line end on the console only.
  int Printf(lua_State* L);
  // IsRunning() -> whether the call's menu still runs.
  int IsRunning(lua_State* L);
  // Bridge(number) -> whether the caller is bridged with the new call; no
  // value at all without a number.
  int Bridge(lua_State* L);
  // Call(number) -> whether the new call (which runs the call script) is
  // established; no value at all without a number.
  int Call(lua_State* L);
  // Sleep(milliseconds) -> true; false without an argument.
  int Sleep(lua_State* L);
  // The caller's number, display name and address, a new identifier and the
  // call's identifier: texts, also on an ended call; arguments are ignored.
  int GetCallerNumber(lua_State* L);
  int GetCallerName(lua_State* L);
  int GetCallerAddress(lua_State* L);
  int GenerateUUID(lua_State* L);
  int GetUUID(lua_State* L);
  // StartRecording(filename) -> true: records the caller into the file.
  int StartRecording(lua_State* L);
  // StopRecording() -> true.
  int StopRecording(lua_State* L);
  // TransferCall(dest_number) -> true, whatever becomes of the transfer.
  int TransferCall(lua_State* L);
  // ForwardCall(dest_number) -> true, whatever becomes of the forward.
  int ForwardCall(lua_State* L);

 private:
  bool Running() const;
  // Bridge and Call: the menu's placing operation on argument 1.
  int Place(lua_State* L, bool (CIvrMenu::*place)(const std::string&));
  // TransferCall and ForwardCall: the menu's operation on argument 1, after
  // the count test with its two texts.
  int HandOn(lua_State* L, const char* countText, const char* usage,
             bool (CIvrMenu::*handOn)(const std::string&));

  std::string soundFolder;
  CIvrMenu* const menu;  // the call's menu, never null; not owned, outlives the object
};
