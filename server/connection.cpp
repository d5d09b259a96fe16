#include "server/connection.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/server.hpp"

namespace morvane::server {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using http1::NextStep;
using http1::AppendPiece;
using http1::RequestHeadParser;
using std::chrono::steady_clock;

namespace {

// A buffer grown past this for one large request is given back once the connection is
// idle: a kept-alive connection holds little memory.
constexpr std::size_t kKeptBuffer = 64 << 10;

// From this size the allocator maps blocks of their own and gives the free heap top
// back: a long URL's text or log line is mapped and unmapped whole.
constexpr int kMappedFrom = 128 << 10;

bool mapped(std::size_t size) { return size > kHeadBufferStart; }

// Room of the budget that a buffer of `bytes` holds.
std::size_t roomOf(std::size_t bytes) { return mapped(bytes) ? bytes - kHeadBufferStart : 0; }

void release(char* data, std::size_t size) {
  if (mapped(size))
    munmap(data, size);
  else
    std::free(data);
}

}  // namespace

void SetAllocatorThresholds() {
  // Setting either fixes both: glibc no longer moves them after large frees.
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  mallopt(M_TRIM_THRESHOLD, kMappedFrom);
}

bool HeadMemory::TakeHeadRoom(std::size_t bytes) {
  std::size_t taken = headRoom.load(std::memory_order_relaxed);
  do {
    if (bytes > budget - taken) return false;
  } while (!headRoom.compare_exchange_weak(taken, taken + bytes, std::memory_order_relaxed));
  return true;
}

std::size_t HeadBuffer::SizeFor(std::size_t wanted) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return mapped(wanted) ? (wanted + page - 1) / page * page : wanted;
}

bool HeadBuffer::Grow(std::size_t keep) {
  const std::size_t grown = size == 0 ? kHeadBufferStart : SizeFor(std::min(size * 2, http1::kHeadLimit));
  const std::size_t room = roomOf(grown) - roomOf(size);
  if (!memory.TakeHeadRoom(room)) return false;
  if (resize(grown, keep)) return true;
  memory.GiveHeadRoom(room);
  return false;
}

void HeadBuffer::Shrink(std::size_t wanted, std::size_t keep) {
  const std::size_t before = size;
  if (resize(SizeFor(wanted), keep)) memory.GiveHeadRoom(roomOf(before) - roomOf(size));
}

bool HeadBuffer::resize(std::size_t target, std::size_t keep) {
  if (target == size) return true;
  // Beyond the first block, a mapping of its own: grown on the heap, the steps of many
  // heads at once would lie between small objects that live on, and stay after they go.
  char* fresh = nullptr;
  if (mapped(target)) {
    void* m = mmap(nullptr, target, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    fresh = static_cast<char*>(m);
  } else if (target > 0) {
    fresh = static_cast<char*>(std::malloc(target));
    if (fresh == nullptr) return false;
  }
  if (data != nullptr && fresh != nullptr) std::memcpy(fresh, data, std::min({keep, size, target}));
  if (data != nullptr) release(data, size);
  data = fresh;
  size = target;
  return true;
}

bool PastGrace(steady_clock::time_point acceptedAt, steady_clock::time_point now) {
  using std::chrono::floor;
  using std::chrono::seconds;
  return floor<seconds>(now.time_since_epoch()) - floor<seconds>(acceptedAt.time_since_epoch()) >
         kNewConnectionGrace;
}

Connection::Connection(Socket accepted, http::Handler& handler, ConnectionBook& connections, HeadMemory& memory,
                       std::string peer, steady_clock::time_point acceptedTime, metrics::ServerCounters* serverCounters)
    : executor(accepted.get_executor()),
      socket(std::move(accepted)),
      timer(executor),
      wakeTimer(executor),
      book(connections),
      acceptedAt(acceptedTime),
      counters(serverCounters),
      buf(memory),
      exchange(handler, std::move(peer)) {}

bool Connection::enter(ConnState s) {
  ConnState was = state.load(std::memory_order_relaxed);
  do {
    if (was == ConnState::Closed) return false;
  } while (!state.compare_exchange_weak(was, s, std::memory_order_acq_rel, std::memory_order_relaxed));
  return true;
}

bool Connection::CloseIfIdle(steady_clock::time_point now) {
  ConnState s = state.load(std::memory_order_acquire);
  const bool idle = s == ConnState::Idle || s == ConnState::Streaming || (s == ConnState::New && PastGrace(acceptedAt, now));
  // A connection that has just begun a request keeps it: the exchange fails and it
  // counts as busy.
  if (!idle || !state.compare_exchange_strong(s, ConnState::Closed, std::memory_order_acq_rel)) return false;
  // The connection may be on its way out; then there is nothing to do.
  std::shared_ptr<Connection> self = weak_from_this().lock();
  if (!self) return true;
  // The reference moves into the posted task: dropped here, under the book's lock, it
  // could be the last one, and the destructor takes that lock.
  asio::post(executor, [self = std::move(self)] { self->close(); });
  return true;
}

void Connection::close() {
  boost::system::error_code ignored;
  socket.close(ignored);
  // The heads' watch, a stream's wait and the linger end with the socket.
  timer.cancel();
  wakeTimer.cancel();
}

asio::awaitable<void> Connection::Run(std::shared_ptr<Connection> self) {
  asio::co_spawn(self->executor, watchHeads(self), asio::detached);
  co_await self->serve();
}

// A head's deadline only ever moves later, so the timer is set about once per time-out
// period rather than for each head; between heads it looks again a period later.
asio::awaitable<void> Connection::watchHeads(std::shared_ptr<Connection> self) {
  Connection& c = *self;
  for (;;) {
    const auto now = steady_clock::now();
    c.timer.expires_at(c.deadline != kNoHead && c.deadline > now ? c.deadline : now + kReadHeaderTimeout);
    if (auto [ec] = co_await c.timer.async_wait(as_tuple(use_awaitable)); ec) co_return;
    if (c.deadline != kNoHead && steady_clock::now() >= c.deadline) {
      c.timedOut = true;
      boost::system::error_code ignored;
      c.socket.cancel(ignored);
    }
  }
}

asio::awaitable<bool> Connection::dropBody() {
  for (;;) {
    start += exchange.DropBody(pending());
    if (!exchange.BodyPending()) co_return true;
    start = end = 0;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.Data(), buf.Size()), as_tuple(use_awaitable));
    if (ec) co_return false;
    end = n;
  }
}

asio::awaitable<void> Connection::streamAnswer(std::shared_ptr<http::Stream> stream, bool chunked) {
  // From here on the shutdown closes the connection as an idle one.
  if (!enter(ConnState::Streaming)) co_return;
  std::string piece;
  for (;;) {
    piece.clear();
    const bool more = stream->Next(piece);
    out.clear();
    AppendPiece(out, piece, chunked);
    if (!more && chunked) out += http1::kLastChunk;
    if (!out.empty()) {
      auto [error, sent] = co_await asio::async_write(socket, asio::buffer(out), as_tuple(asio::deferred));
      if (error) co_return;
    }
    if (!more || state.load(std::memory_order_acquire) == ConnState::Closed) co_return;
    // The wake comes from any thread, so it is handed to the loop; one that comes
    // while a piece is sent is kept for the next wait.
    woken = false;
    stream->Listen([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        asio::post(self->executor, [self] {
          self->woken = true;
          self->wakeTimer.cancel();
        });
      }
    });
    if (!woken) {
      wakeTimer.expires_at(steady_clock::time_point::max());
      co_await wakeTimer.async_wait(as_tuple(use_awaitable));
    }
    if (state.load(std::memory_order_acquire) == ConnState::Closed) co_return;
  }
}

asio::awaitable<void> Connection::serve() {
  struct Leave {
    Connection& c;
    ~Leave() {
      // Out of the book first: the shutdown waits for it to empty.
      if (c.counters != nullptr) c.counters->ConnectionClosed();
      c.book.Leave(c);
      c.close();
    }
  } leave{*this};
  if (counters != nullptr) counters->ConnectionOpened();

  if (!buf.Grow(0)) co_return;
  for (bool first = true;; first = false) {
    // The head's time counts from the accept for the first request, from its first
    // bytes for later ones (pipelined bytes are there already).
    if (first)
      deadline = acceptedAt + kReadHeaderTimeout;
    else if (end > start)
      deadline = steady_clock::now() + kReadHeaderTimeout;
    for (;;) {
      if (end > start && exchange.ReadHead(pending()) != RequestHeadParser::Status::Incomplete) break;
      // A read may complete past the deadline before the timer's turn comes.
      if (timedOut || (deadline != kNoHead && steady_clock::now() >= deadline)) {
        if (counters != nullptr) counters->ReadHeaderTimedOut();
        co_return;
      }
      if (end == buf.Size() && start > 0) {
        std::memmove(buf.Data(), buf.Data() + start, end - start);
        end -= start;
        start = 0;
      }
      // Past the head limit, or past the budget of all heads: refused as too large.
      if (end == buf.Size() && !buf.Grow(end)) {
        exchange.RefuseHead();
        break;
      }
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.Data() + end, buf.Size() - end),
                                                     as_tuple(asio::deferred));
      // End of stream, a reset, the deadline or the shutdown: no answer.
      if (ec) {
        if (timedOut && counters != nullptr) counters->ReadHeaderTimedOut();
        co_return;
      }
      end += n;
      if (deadline == kNoHead) deadline = steady_clock::now() + kReadHeaderTimeout;
    }
    // The head has ended: a time-out that came meanwhile is for none.
    deadline = kNoHead;
    timedOut = false;
    // Closed by the shutdown while the head arrived: it ends unanswered.
    if (!enter(ConnState::Active)) co_return;

    start += exchange.Serve(pending());
    const bool bodyRead = !exchange.BodyPending() || co_await dropBody();

    const NextStep after = exchange.Answer(!bodyRead || book.ShuttingDown(), out);
    if (counters != nullptr) counters->Answered(exchange.AnswerStatus());
    auto [sendError, sent] = co_await asio::async_write(socket, asio::buffer(out), as_tuple(asio::deferred));
    std::string().swap(out);  // an idle connection holds no answer
    if (sendError) co_return;
    if (after == NextStep::Stream) {
      co_await streamAnswer(exchange.TakeStream(), exchange.ChunkedStream());
      co_return;
    }
    if (after == NextStep::Linger) {
      // Nothing more is read: the buffer goes now rather than after the wait.
      start = end = 0;
      buf.Shrink(0, 0);
      boost::system::error_code ignored;
      socket.shutdown(asio::socket_base::shutdown_send, ignored);
      wakeTimer.expires_after(kLingerBeforeClose);
      co_await wakeTimer.async_wait(as_tuple(use_awaitable));
      co_return;
    }
    if (after != NextStep::Next || book.ShuttingDown()) co_return;
    if (!enter(ConnState::Idle)) co_return;

    if (start == end) start = end = 0;
    if (buf.Size() > kKeptBuffer && end - start <= kHeadBufferStart) {
      std::memmove(buf.Data(), buf.Data() + start, end - start);
      end -= start;
      start = 0;
      buf.Shrink(kHeadBufferStart, end);  // left as it is when that fails
    }
  }
}

}  // namespace morvane::server
