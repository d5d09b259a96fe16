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
  StderrCapture() : fd(memfd_create("stderr", 0)), saved(dup(2)) {
    EXPECT_GE(fd, 0);
    EXPECT_GE(saved, 0);
    if (fd >= 0) dup2(fd, 2);
  }
  ~StderrCapture() {
    restore();
    if (fd >= 0) close(fd);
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
    for (ssize_t n; fd >= 0 && (n = pread(fd, buf, sizeof buf, off)) > 0; off += n)
      out.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0) close(fd);
    fd = -1;
    return out;
  }

 private:
  void restore() {
    if (saved < 0) return;
    dup2(saved, 2);
    close(saved);
    saved = -1;
  }

  int fd;
  int saved;
};

}  // namespace morvane::testing
