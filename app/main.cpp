// kelto-ivr: the Kelto IVR server.
#include "server/process.h"

int main(int argc, char** argv) {
  PProcess::PreInitialise(argc, argv);
  static AppProcess process;  // the one process object, destroyed at exit
  process.Main();
  return process.GetTerminationValue();
}
