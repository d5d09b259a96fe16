// Logs what its arguments say, one command after another, for tests that need a real
// process around the logger. Commands:
//   info MSG | debug MSG            a plain call
//   error MSG ERRTEXT               a call with an error at error level
//   debug-error MSG ERRTEXT         the same at debug level
//   fatal FORMAT ERRTEXT            a fatal call with one error argument
//   stderr-fd N                     makes descriptor N the new standard error
//   stdout TEXT                     writes TEXT and a line feed to standard output
//   threads N LINES SIZE            N threads each log LINES lines of SIZE bytes
//   spam N                          starts N threads that log until the process ends;
//                                   returns once each has written its first line
//   sleep MS                        sleeps MS milliseconds
// Exits 0 after the last command, 2 on a command it does not know.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace {

using morvane::Error;
using morvane::log::Level;

void writeStdout(std::string_view text) {
  std::string line(text);
  line += '\n';
  if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::_Exit(3);
}

// Lines "thread T line L xxxx...", SIZE bytes of message in all.
// `written`, when given, counts the threads that have written their first line.
void logLines(int thread, int lines, std::size_t size, std::atomic<int>* written = nullptr) {
  for (int l = 0; l < lines; ++l) {
    std::string message = "thread " + std::to_string(thread) + " line " + std::to_string(l) + " ";
    if (message.size() < size) message.append(size - message.size(), static_cast<char>('a' + thread % 26));
    morvane::log::Print(Level::Info, message);
    if (l == 0 && written != nullptr) written->fetch_add(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::size_t i = 0;
  auto next = [&]() -> std::string_view {
    if (i >= args.size()) {
      writeStdout("missing argument");
      std::_Exit(2);
    }
    return args[i++];
  };
  auto number = [&]() { return std::stoi(std::string(next())); };

  while (i < args.size()) {
    const std::string_view command = next();
    if (command == "info") {
      morvane::log::Print(Level::Info, next());
    } else if (command == "debug") {
      morvane::log::Print(Level::Debug, next());
    } else if (command == "error" || command == "debug-error") {
      const std::string_view message = next();
      const Error error{std::string(next())};
      morvane::log::WithError(command == "error" ? Level::Error : Level::Debug, message, error);
    } else if (command == "fatal") {
      const std::string_view format = next();
      const Error error{std::string(next())};
      morvane::log::Fatalf(format, error);
    } else if (command == "stderr-fd") {
      const int fd = number();
      if (dup2(fd, STDERR_FILENO) < 0) std::_Exit(3);
    } else if (command == "stdout") {
      writeStdout(next());
    } else if (command == "threads") {
      const int count = number();
      const int lines = number();
      const auto size = static_cast<std::size_t>(number());
      std::vector<std::thread> threads;
      for (int t = 0; t < count; ++t) threads.emplace_back(logLines, t, lines, size, nullptr);
      for (auto& thread : threads) thread.join();
    } else if (command == "spam") {
      const int count = number();
      // Static: the detached threads may outlive main's frames until the process ends.
      static std::atomic<int> written{0};
      for (int t = 0; t < count; ++t) {
        std::thread([t] { logLines(t, 1000000, 100, &written); }).detach();
      }
      // A slow machine must not let a later command (a fatal line) run before the
      // threads have begun: a test would then prove nothing about them.
      while (written.load() < count) std::this_thread::yield();
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(number()));
    } else {
      writeStdout("unknown command");
      return 2;
    }
  }
  return 0;
}
