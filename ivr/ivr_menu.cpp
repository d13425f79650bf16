#include "ivr/ivr_menu.h"

#include <chrono>

#include "call/ivr_options.h"
#include "call/wav_channel.h"
#include "database/adodatabase.h"
#include "database/adorecordset.h"
#include "ivr/script_host.h"
#include "log/log.h"
#include "platform/debug_output.h"

CIvrMenuThread::CIvrMenuThread(CIvrMenu* m)
    : PThread(1000, NoAutoDeleteThread, HighPriority, "ivrmenu thread"), menu(m) {}

void CIvrMenuThread::Main() {
  {
    ScriptHost host(menu, [this] { return menu->stopped.load(); });
    host.SetMemoryLimit(menu->connection->GetMenuEndPoint().GetOptions().scriptMemoryMb << 20);
    host.RunScript((menu->AppDir() + "/script/inbound.kel").c_str());
  }
  // A stopped menu leaves the call alone: its clearing is under way.
  if (!menu->stopped.load()) menu->connection->EndCall();
}

CIvrMenu::CIvrMenu(MenuConnection* c) : connection(c), mediaSync(std::make_shared<PSyncPoint>()) {}

std::unique_ptr<CallMenu> CIvrMenu::Create(MenuConnection& connection) {
  return std::make_unique<CIvrMenu>(&connection);
}

CIvrMenu::~CIvrMenu() {
  platform::DebugOutput("CIvrMenu destructor called");
  // The thread has ended (Stop ran first): what the script left open goes.
  CloseDatabase();
}

void CIvrMenu::Start() {
  std::lock_guard<std::mutex> lock(threadMutex);
  if (thread != nullptr || stopped.load()) return;
  thread = std::make_unique<CIvrMenuThread>(this);
  if (thread->Resume()) return;
  LogLine("[%s] Menu not started: no thread for its script; the call ends", connection->GetCallToken().c_str());
  connection->EndCall();
}

void CIvrMenu::RequestStop() {
  stopped = true;
  // Every wait of the script thread ends now (a prompt, digits, a sleep, a
  // call being placed); each looks at the flag when it wakes.
  if (WavChannel* channel = playChannel.load()) channel->EndPromptWait();
  inputSync.Signal();
  stopSleep.Wake();
  mediaSync->Signal();
}

bool CIvrMenu::HasStopped() const {
  std::lock_guard<std::mutex> lock(threadMutex);
  return thread == nullptr || thread->IsTerminated();
}

void CIvrMenu::Stop() {
  RequestStop();
  std::unique_ptr<CIvrMenuThread> ending;
  {
    std::lock_guard<std::mutex> lock(threadMutex);
    ending = std::move(thread);
  }
  if (ending == nullptr) return;
  // A busy script is ended by the host's stop check, so the thread normally
  // ends well within the wait. A thread still inside a blocking call is waited for: ending it
  // by force could leave a lock held, and freeing what it reaches is unsafe.
  // (The clean-up of a call deletes its connection, and so calls this, only
  // once the thread has ended: no other call waits here.)
  if (!ending->WaitForTermination(kStopWaitMs)) ending->WaitForTermination();
}

// One sleep that Stop ends, rather than a poll of the flag: a server holds a
// sleeping script per call, and polls of theirs cost more than the media.
void CIvrMenu::Sleep(int milliseconds) {
  if (milliseconds <= 0) return;
  stopSleep.SleepUntil(platform::WakeableSleep::Clock::now() + std::chrono::milliseconds(milliseconds));
}

std::string CIvrMenu::AppDir() const { return ::AppDir(); }
