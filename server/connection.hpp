#pragma once

// One client connection: a coroutine that reads each request, has its Exchange serve
// it and sends the answer, for as long as the connection stays open. Buffers are kept
// and reused across requests.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/http/http.hpp"
#include "internal/metrics/counters.hpp"
#include "server/head_memory.hpp"
#include "server/http1/exchange.hpp"

namespace morvane::server {

// A connection's socket, on the event loop that took the connection: one thread runs
// that loop, so the connection's handlers run one at a time.
using Socket = boost::asio::ip::tcp::socket;

// Time allowed for a request head: from the accept for the first request, from the
// arrival of its first bytes for each later one.
inline constexpr std::chrono::seconds kReadHeaderTimeout{10};
// After the 431 answer and other answers that leave request bytes unread, the sending
// side is shut this long before the socket is closed, so the answer can arrive.
inline constexpr std::chrono::milliseconds kLingerBeforeClose{500};
// How long the graceful shutdown leaves a new connection (no request read yet) open.
inline constexpr std::chrono::seconds kNewConnectionGrace{5};

// True when a connection accepted at `acceptedAt` is older than kNewConnectionGrace
// at `now`, counted in whole seconds of the steady clock: what lies between its
// accept's second and the current one.
bool PastGrace(std::chrono::steady_clock::time_point acceptedAt, std::chrono::steady_clock::time_point now);

class Connection;

// Where a connection stands, as the graceful shutdown sees it.
enum class ConnState : std::uint8_t {
  New,     // accepted, no request read yet
  Active,  // a request is being answered
  Idle,    // waiting between two requests
  Streaming,  // a long-lived answer waits for its stream: closed by the shutdown as an idle one
  Closed,  // closed by the shutdown: the connection must end
};

// The server's side of its connections: the graceful shutdown reads their states and
// closes the idle ones, and the connections learn from it that the server is going
// away. Thread-safe.
class ConnectionOwner {
 public:
  virtual bool ShuttingDown() const = 0;
  // The connection has ended; safe to call more than once.
  virtual void Leave(Connection& c) = 0;

 protected:
  ~ConnectionOwner() = default;
};

// Everything runs on the connection's executor (Socket), one handler at a time; only
// CloseIfIdle is called from other threads.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  // `counters`, when given, counts the connection, its answers and its head time-outs.
  Connection(Socket accepted, http::Handler& handler, ConnectionOwner& server, HeadMemory& memory,
             std::string peer, std::chrono::steady_clock::time_point acceptedTime,
             metrics::ServerCounters* counters = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection until it closes; `self` keeps it alive meanwhile.
  static boost::asio::awaitable<void> Run(std::shared_ptr<Connection> self);

  const boost::asio::any_io_executor& Executor() const { return executor; }
  // Closes the socket from another thread, without blocking, when the connection is
  // idle, or new and past its grace at `now`; true when it did. Called with the
  // owner's lock held, so it must not end the connection's life there.
  bool CloseIfIdle(std::chrono::steady_clock::time_point now);

 private:
  boost::asio::awaitable<void> serve();

  // False when the connection ended before the body did.
  boost::asio::awaitable<bool> dropBody();
  boost::asio::awaitable<void> lingerAndClose();
  // Sends the pieces of a long-lived answer as its stream yields them, until it ends,
  // the client goes away or the shutdown closes the connection.
  boost::asio::awaitable<void> streamAnswer(std::shared_ptr<http::Stream> stream, bool chunked);
  // Sends `out`; false when the connection failed.
  boost::asio::awaitable<bool> send();
  // The head being read must end by `at`: the timer cancels the socket's read then.
  void watchHead(std::chrono::steady_clock::time_point at);
  void waitForDeadline();
  // Room at the buffer's end for more bytes; false when the head budget or the system
  // has none.
  bool makeRoom();
  // Moves to Active or Idle; false when the shutdown has closed the connection
  // already: it must then end.
  bool enter(ConnState s);
  void close();
  std::string_view pending() { return std::string_view(buf.Data() + start, end - start); }

  boost::asio::any_io_executor executor;
  Socket socket;
  boost::asio::steady_timer timer;
  // Waited on by a long-lived answer until its stream wakes it or the close cancels it.
  boost::asio::steady_timer wakeTimer;
  bool woken = false;
  ConnectionOwner& owner;
  const std::chrono::steady_clock::time_point acceptedAt;
  // Changed by the connection itself without a lock, once per request each way, and by
  // the shutdown's CloseIfIdle: the two meet in one atomic exchange.
  std::atomic<ConnState> state{ConnState::New};
  metrics::ServerCounters* const counters;

  // Received bytes: the current request starts at `start`, data ends at `end`.
  HeadBuffer buf;
  std::size_t start = 0;
  std::size_t end = 0;

  http1::Exchange exchange;
  std::string out;  // the answer being sent

  // The deadline of the head being read (kNoHead between heads), whether the timer
  // waits, and whether it cancelled the read.
  static constexpr std::chrono::steady_clock::time_point kNoHead = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point deadline = kNoHead;
  bool timerWaiting = false;
  bool timedOut = false;
};

}  // namespace morvane::server
