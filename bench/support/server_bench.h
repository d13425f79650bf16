// What the benchmarks that run kelto-ivr as a process share: a program
// directory of its own with the prompt loop script.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/platform/temp_dir.h"
#include "tests/server/subprocess.h"
#include "tests/support/free_port.h"

namespace bench {

namespace fs = std::filesystem;

// A load of calls holds thousands of descriptors: the open-file limit goes
// as high as allowed; a write to a connection the server closed fails rather
// than ending the benchmark.
inline void PrepareForLoad() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  signal(SIGPIPE, SIG_IGN);
}

// A copy of the program directory with the prompt loop script and a configuration
// that listens on a free port with room for 5000 calls' RTP ports.
class ProgramDirectory {
 public:
  ProgramDirectory() : port(kelto::test::FreeTcpPort()), root(dir.Path()) {
    const fs::path from = KELTO_PROG_DIR;
    fs::create_directories(Prog());
    fs::create_directories(root / "lock");
    const char* other = std::getenv("KELTO_BENCH_SERVER");  // another build, to compare
    fs::copy_file(other != nullptr ? fs::path(other) : from / "kelto-ivr", Prog() / "kelto-ivr");
    for (const char* folder : {"config", "script", "sounds"}) fs::copy(from / folder, Prog() / folder, fs::copy_options::recursive);
    fs::copy_file(fs::path(KELTO_SOURCE_DIR) / "bench/server/prompt-loop.kel", Prog() / "script" / "inbound.kel",
                  fs::copy_options::overwrite_existing);
    std::ofstream(Prog() / "config" / "config.ini")
        << "[h323]\nport=" << port << "\nrtpminport=10000\nrtpmaxport=19999\n";
    std::ofstream(root / "settings.ini") << "";
  }
  fs::path Prog() const { return root / "prog"; }
  // Starts the server, on the given processors only when `processors` is not
  // empty (taskset's list, "0,1").
  std::unique_ptr<Subprocess> StartServer(const std::string& processors = "") const {
    std::vector<std::string> args{"-c", (Prog() / "config" / "config.ini").string()};
    std::string program = (Prog() / "kelto-ivr").string();
    if (!processors.empty()) {
      args.insert(args.begin(), {"-c", processors, program});
      program = "/usr/bin/taskset";  // it runs the server in its own place: the same process
    }
    return std::make_unique<Subprocess>(program, args,
                                        std::map<std::string, std::string>{
                                            {"KELTO_LOCK_DIR", (root / "lock").string()},
                                            {"KELTO_SETTINGS", (root / "settings.ini").string()},
                                            {"ODBCINI", (Prog() / "odbc.ini").string()},
                                        });
  }

  const uint16_t port;

 private:
  TempDir dir;
  const fs::path root;
};

}  // namespace bench
