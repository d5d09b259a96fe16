#pragma once

// Descriptor 2 of the test process captured for a while, for unit tests of code that
// logs there.

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace morvane::testing {

// Sends everything written to descriptor 2 into an in-memory file while it lives; a
// file rather than a pipe, so that no amount of output blocks the writer.
class StderrCapture {
 public:
  StderrCapture() : fd_(memfd_create("stderr", 0)), saved_(dup(2)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(saved_, 0);
    if (fd_ >= 0) dup2(fd_, 2);
  }
  ~StderrCapture() {
    restore();
    if (fd_ >= 0) close(fd_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Puts descriptor 2 back and returns all that was written to it; the capture holds
  // no descriptor after this.
  std::string Finish() {
    restore();
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (ssize_t n; fd_ >= 0 && (n = pread(fd_, buf, sizeof buf, off)) > 0; off += n)
      out.append(buf, static_cast<std::size_t>(n));
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

  int fd_;
  int saved_;
};

}  // namespace morvane::testing
