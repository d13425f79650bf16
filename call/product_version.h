// The product's version numbers, 1.5.5: the process object, the usage text
// and the endpoint's start-up banner show them.
#pragma once

namespace product {

constexpr unsigned kMajorVersion = 1;
constexpr unsigned kMinorVersion = 5;
constexpr unsigned kBuildNumber = 5;

}  // namespace product
