#pragma once
// Where the server finds its ODBC data sources.
#include <string>

namespace db {

// Makes the program directory's "odbc.ini" the file of user data sources (ODBCINI)
// unless the environment already names one; the system data sources stay visible.
// Call it at start-up, before any data source is opened. Returns the file in use.
std::string UseProgramDataSources(const std::string& programDir);

}  // namespace db
