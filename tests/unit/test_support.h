// test_support.h - small helpers shared by the unit and the end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// A directory of its own under /tmp, removed with everything in it when the object
// goes. One that cannot be made fails the test, and path() is then empty.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      char text[256];
      ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror_r(errno, text, sizeof text);
      return;
    }
    path_ = pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;  // what cannot be removed is only left behind
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether text has the form of form, where '9' stands for a digit, 'A' for an
// upper-case letter, 'a' for a lower-case one, and every other character for itself.
inline bool HasForm(std::string_view text, std::string_view form) {
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = text[i];
    const bool fits = form[i] == '9'   ? c >= '0' && c <= '9'
                      : form[i] == 'A' ? c >= 'A' && c <= 'Z'
                      : form[i] == 'a' ? c >= 'a' && c <= 'z'
                                       : c == form[i];
    if (!fits) return false;
  }
  return true;
}

// Captures what the code under test writes to standard output, from every thread.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
  }
  ~StdoutCapture() {
    if (!taken_) (void)Take();
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string Take() {
    std::fflush(stdout);
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};
