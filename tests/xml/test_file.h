#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// An anonymous temporary file holding `contents` (NUL bytes included), open
// for reading and writing and positioned at its start.
class TestFile {
  public:
    explicit TestFile(const std::string& contents = "") : file_(tmpfile()) {
        if (!file_) {
            ADD_FAILURE() << "tmpfile() failed";
            return;
        }
        fwrite(contents.data(), 1, contents.size(), file_);
        rewind(file_);
    }
    ~TestFile() {
        if (file_) fclose(file_);
    }
    TestFile(const TestFile&) = delete;
    TestFile& operator=(const TestFile&) = delete;

    FILE* get() const { return file_; }

    // Everything in the file, from its start.
    std::string contents() const {
        fflush(file_);
        rewind(file_);
        std::string out;
        int c;
        while ((c = fgetc(file_)) != EOF) out += static_cast<char>(c);
        return out;
    }

    // What is left to read from the current position.
    std::string rest() const {
        std::string out;
        int c;
        while ((c = fgetc(file_)) != EOF) out += static_cast<char>(c);
        return out;
    }

  private:
    FILE* file_;
};
