#pragma once

#include <string>

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TestDir {
  public:
    TestDir();
    ~TestDir();
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void write_test_file(const std::string& path, const std::string& content);
std::string read_test_file(const std::string& path);

// Runs body in a forked child inside dir and returns the child's wait status.
int run_in_child(const std::string& dir, int (*body)());
