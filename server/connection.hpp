#pragma once

// One client connection: a coroutine that reads each request, has its Exchange serve
// it and sends the answer; and the memory its request heads take.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/http.hpp"
#include "server/counters.hpp"
#include "http/http1/exchange.hpp"

namespace morvane::server {

// After an answer that leaves request bytes unread (431 among them), the sending side
// is shut this long before the close, so that the answer arrives.
inline constexpr std::chrono::milliseconds kLingerBeforeClose{500};
// How long the graceful shutdown leaves a new connection (no request read yet) open.
inline constexpr std::chrono::seconds kNewConnectionGrace{5};

// Room each connection has for its head from the start, outside the budget: enough
// for a usual request, and bounded by the number of descriptors.
inline constexpr std::size_t kHeadBufferStart = 1024;
// Most bytes all connections together hold for heads beyond their first
// kHeadBufferStart (docs/operations.md); a head that needs more is refused as too large.
inline constexpr std::size_t kHeadBudget = 32 << 20;
// A single client within the head limit is never refused for its own head alone.
static_assert(kHeadBudget >= http1::kHeadLimit);

// True when a connection accepted at `acceptedAt` is past kNewConnectionGrace at `now`,
// counted in whole seconds of the steady clock.
bool PastGrace(std::chrono::steady_clock::time_point acceptedAt, std::chrono::steady_clock::time_point now);

// The head budget of all connections on one event loop. Thread-safe.
class HeadMemory {
 public:
  explicit HeadMemory(std::size_t headBudget = kHeadBudget) : budget(headBudget) {}

  // False, taking nothing, when `bytes` do not fit.
  bool TakeHeadRoom(std::size_t bytes);
  void GiveHeadRoom(std::size_t bytes) { headRoom.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t HeadRoomTaken() const { return headRoom.load(std::memory_order_relaxed); }

 private:
  const std::size_t budget;
  std::atomic<std::size_t> headRoom{0};
};

// One connection's received bytes: a small heap block at first; a longer head moves
// them into a mapping of their own, up to the head limit, which goes back to the
// system the moment it is let go. Room beyond the first block comes out of the budget.
class HeadBuffer {
 public:
  explicit HeadBuffer(HeadMemory& m) : memory(m) {}
  ~HeadBuffer() { Shrink(0, 0); }
  HeadBuffer(const HeadBuffer&) = delete;
  HeadBuffer& operator=(const HeadBuffer&) = delete;

  char* Data() { return data; }
  std::size_t Size() const { return size; }

  // `wanted` on the heap; beyond kHeadBufferStart, rounded up to whole pages.
  static std::size_t SizeFor(std::size_t wanted);

  // Keeps the first `keep` bytes: an empty buffer gets its first block, a larger one
  // doubles, up to the head limit. False, the buffer unchanged, when the budget or the
  // system has no room.
  bool Grow(std::size_t keep);
  // To SizeFor(wanted) (kHeadBufferStart or 0), keeping the first `keep` bytes; left as
  // it is when the system has no memory for the smaller block.
  void Shrink(std::size_t wanted, std::size_t keep);

 private:
  bool resize(std::size_t target, std::size_t keep);

  HeadMemory& memory;
  char* data = nullptr;
  std::size_t size = 0;
};

class Connection;

// A server's open connections, for its graceful shutdown, and its shutdown mark.
// Thread-safe.
struct ConnectionBook {
  std::atomic<bool> shuttingDown{false};
  std::mutex mutex;
  std::unordered_set<Connection*> open;  // guarded by mutex

  bool ShuttingDown() const { return shuttingDown.load(std::memory_order_acquire); }
  // The connection has ended; safe to call more than once.
  void Leave(Connection& c) {
    std::lock_guard lock(mutex);
    open.erase(&c);
  }
};

// Where a connection stands, as the graceful shutdown sees it.
enum class ConnState : std::uint8_t {
  New,        // accepted, no request read yet
  Active,     // a request is being answered
  Idle,       // waiting between two requests
  Streaming,  // a long-lived answer waits for its stream: the shutdown closes it as idle
  Closed,     // closed by the shutdown: the connection must end
};

// Everything runs on the event loop's one thread, except CloseIfIdle.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  Connection(Socket accepted, http::Handler& handler, ConnectionBook& book, HeadMemory& memory, std::string peer,
             std::chrono::steady_clock::time_point acceptedTime, metrics::ServerCounters* counters = nullptr);
  ~Connection() { book.Leave(*this); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection until it closes; `self` keeps it alive meanwhile.
  static boost::asio::awaitable<void> Run(std::shared_ptr<Connection> self);

  // From another thread, without blocking: closes the socket when the connection is
  // idle, or new and past its grace at `now`; true when it did. Called under the book's
  // lock, so it must not end the connection's life there.
  bool CloseIfIdle(std::chrono::steady_clock::time_point now);

 private:
  boost::asio::awaitable<void> serve();
  // False when the connection ended before the body did.
  boost::asio::awaitable<bool> dropBody();
  // Sends a long-lived answer's pieces as its stream yields them, until it ends, the
  // client goes or the shutdown closes the connection.
  boost::asio::awaitable<void> streamAnswer(std::shared_ptr<http::Stream> stream, bool chunked);
  // Cancels the read of a head that has not ended by its deadline.
  static boost::asio::awaitable<void> watchHeads(std::shared_ptr<Connection> self);
  // Moves to Active, Idle or Streaming; false when the shutdown has closed the
  // connection: it must end.
  bool enter(ConnState s);
  void close();
  std::string_view pending() { return std::string_view(buf.Data() + start, end - start); }

  boost::asio::any_io_executor executor;
  Socket socket;
  boost::asio::steady_timer timer;  // the heads' deadline
  // A long-lived answer waits on it for its stream's wake, the linger for its time.
  boost::asio::steady_timer wakeTimer;
  bool woken = false;
  ConnectionBook& book;
  const std::chrono::steady_clock::time_point acceptedAt;
  // Changed by the connection and by the shutdown's CloseIfIdle: they meet in one
  // atomic exchange.
  std::atomic<ConnState> state{ConnState::New};
  metrics::ServerCounters* const counters;

  // Received bytes: the current request starts at `start`, data ends at `end`.
  HeadBuffer buf;
  std::size_t start = 0;
  std::size_t end = 0;

  http1::Exchange exchange;
  std::string out;  // the answer being sent

  // The deadline of the head being read (kNoHead between heads); whether the watch
  // cancelled the read.
  static constexpr std::chrono::steady_clock::time_point kNoHead = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point deadline = kNoHead;
  bool timedOut = false;
};

}  // namespace morvane::server
