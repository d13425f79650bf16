// A temporary folder for one test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed and then
    // kept as the path.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelto-test-XXXXXX").string();
    // A test cannot go on without its folder, so failure aborts the run.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ignored);
  }
  // A copy would remove the same folder a second time.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  std::string File(const std::string& name) const { return path + "/" + name; }

  std::string Write(const std::string& name, const std::string& content) const {
    // The temporary stream is flushed and closed at the end of the statement, before the name is
    // returned.
    std::ofstream(File(name), std::ios::binary) << content;
    return File(name);
  }
  // A file that cannot be opened reads as an empty string.
  static std::string Read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path;
};
