#include "ivr/ivr_menu.h"

#include <algorithm>
#include <chrono>

#include "call/my_connection.h"
#include "ivr/script_host.h"
#include "platform/debug_output.h"
#include "server/log.h"

namespace {

constexpr long kSleepStepMs = 10;

}  // namespace

CIvrMenuThread::CIvrMenuThread(CIvrMenu* m)
    : PThread(1000, NoAutoDeleteThread, HighPriority, "ivrmenu thread"), menu(m) {
  Resume();
}

void CIvrMenuThread::Main() {
  {
    ScriptHost host(menu, [this] { return menu->stopped.load(); });
    host.RunScript((menu->AppDir() + "/script/inbound.kel").c_str());
  }
  // A stopped menu leaves the call alone: its clearing is under way.
  if (!menu->stopped.load()) menu->connection->ClearCall(H323Connection::EndedByLocalUser);
}

CIvrMenu::CIvrMenu(MyH323Connection* c) : connection(c), mediaSync(std::make_shared<PSyncPoint>()) {}

CIvrMenu::~CIvrMenu() { platform::DebugOutput("CIvrMenu destructor called"); }

void CIvrMenu::Start() {
  if (thread == nullptr) thread = std::make_unique<CIvrMenuThread>(this);
}

void CIvrMenu::Stop() {
  stopped = true;
  if (thread == nullptr) return;
  // The script's waits end within 10 ms of the flag and a busy script is
  // ended by the host's stop check, so the thread normally ends well within
  // the wait. A thread still inside a blocking call is waited for: ending it
  // by force could leave a lock held, and freeing what it reaches is unsafe.
  if (!thread->WaitForTermination(kStopWaitMs)) thread->WaitForTermination();
  thread.reset();
}

void CIvrMenu::Sleep(int milliseconds) {
  if (milliseconds <= 0) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!stopped.load()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    PThread::Sleep(std::min<long>(left, kSleepStepMs));
  }
}

std::string CIvrMenu::AppDir() const { return ::AppDir(); }
