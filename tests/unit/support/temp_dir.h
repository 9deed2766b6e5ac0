// A fresh directory for the files of one test, removed with everything in
// it when the test ends.
#ifndef DRALIN_TESTS_UNIT_SUPPORT_TEMP_DIR_H
#define DRALIN_TESTS_UNIT_SUPPORT_TEMP_DIR_H

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, without a trailing "/".
  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string File(const std::string& name) const;
  // Writes contents to the file name (directories below Path() included).
  void Write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

// The whole file, or "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);
bool FileExists(const std::string& path);

#endif
