/*
 * Points ODBCINI at the program directory's odbc.ini unless the environment already names a
 * non-empty one: "/opt/app" gives "/opt/app/odbc.ini", and an empty directory gives the relative
 * "odbc.ini".
 */
#include "database/data_sources.h"

#include <cstdlib>

namespace db {

std::string UseProgramDataSources(const std::string& programDir) {
  if (const char* existing = std::getenv("ODBCINI"); existing && *existing) return existing;
  std::string file = programDir;
  if (!file.empty() && file.back() != '/') file += '/';
  file += "odbc.ini";
  setenv("ODBCINI", file.c_str(), 1);
  return file;
}

}  // namespace db
