// Writes the messages of every capture (and the sample messages) as fuzzer
// seeds into a folder: one file each, prefixed by the selector octet that
// asn_fuzz.cpp expects.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tests/asn/capture_messages.h"
#include "tests/asn/sample_messages.h"

using kelto::test::PerMessage;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: asn_fuzz_seeds FOLDER\n";
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  size_t n = 0;
  auto write = [&](uint8_t selector, const asn::Bytes& bytes) {
    std::ofstream f(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary);
    f.put(char(selector));
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  for (const std::string& file : kelto::test::CaptureFiles()) {
    for (const PerMessage& m : kelto::test::ExtractMessages(file)) {
      static const uint8_t selector[] = {0, 2, 4, 3, 1};  // by PerMessage::Kind
      write(selector[m.kind], m.bytes);
    }
  }
  for (const auto& [name, v] : kelto::test::SampleCallSignalling()) write(0, asn::Encode(v));
  for (const auto& [name, v] : kelto::test::SampleRas()) write(1, asn::Encode(v));
  for (const auto& [name, v] : kelto::test::SampleH245()) write(2, asn::Encode(v));
  for (const auto& [name, v] : kelto::test::SampleH450()) write(3, asn::Encode(v));
  std::cout << n << " seeds\n";
  return 0;
}
