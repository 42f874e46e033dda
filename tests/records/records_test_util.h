#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "xml/mio_stream.h"
#include "xml/xml_scanner.h"

// An in-memory XML document with a scanner over it, positioned after its
// first tag (the start tag a nested record reader expects).
class XmlDoc {
  public:
    explicit XmlDoc(const std::string& text)
        : text_(text), file_(fmemopen(&text_[0], text_.size(), "r")), stream_(file_), xp(stream_) {
        EXPECT_NE(file_, nullptr);
        EXPECT_FALSE(xp.next_tag());
    }
    ~XmlDoc() {
        if (file_) fclose(file_);
    }
    XmlDoc(const XmlDoc&) = delete;
    XmlDoc& operator=(const XmlDoc&) = delete;

    // The next tag after the record, to see where the reader stopped.
    std::string next() {
        if (xp.next_tag()) return "<end>";
        return xp.current_tag;
    }

  private:
    std::string text_;
    FILE* file_;
    MIO_STREAM stream_;

  public:
    XML_SCANNER xp;
};

// An open read-only FILE over a copy of the text; closes itself.
class MemFile {
  public:
    explicit MemFile(const std::string& text)
        : text_(text.empty() ? std::string(1, '\0') : text),
          file_(fmemopen(&text_[0], text.empty() ? 1 : text_.size(), "r")) {
        EXPECT_NE(file_, nullptr);
    }
    ~MemFile() {
        if (file_) fclose(file_);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    FILE* get() const { return file_; }

  private:
    std::string text_;
    FILE* file_;
};

inline std::string fixture_path(const char* name) {
    return std::string(KELVORN_FIXTURE_DIR) + "/" + name;
}
