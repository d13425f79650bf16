// Small text helpers shared by the platform layer.
#pragma once

#include <string>

namespace platform {

std::string Trim(const std::string& text);       // without leading and trailing blanks
std::string Lowercase(const std::string& text);  // ASCII letters only
bool EqualsNoCase(const std::string& a, const std::string& b);

}  // namespace platform
