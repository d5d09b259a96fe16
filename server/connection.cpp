#include "server/connection.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace morvane::server {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using http1::After;
using http1::AppendPiece;
using http1::RequestHeadParser;
using std::chrono::steady_clock;

namespace {

// A buffer grown past this for one large request is given back once the connection is
// idle, so that a kept-alive connection holds little memory.
constexpr std::size_t kKeptBuffer = 64 << 10;

}  // namespace

bool PastGrace(steady_clock::time_point acceptedAt, steady_clock::time_point now) {
  using std::chrono::floor;
  using std::chrono::seconds;
  return floor<seconds>(now.time_since_epoch()) - floor<seconds>(acceptedAt.time_since_epoch()) >
         kNewConnectionGrace;
}

Connection::Connection(Socket accepted, http::Handler& handler, ConnectionOwner& server, HeadMemory& memory,
                       std::string peer, steady_clock::time_point acceptedTime, metrics::ServerCounters* serverCounters)
    : executor(accepted.get_executor()),
      socket(std::move(accepted)),
      timer(executor),
      wakeTimer(executor),
      owner(server),
      acceptedAt(acceptedTime),
      counters(serverCounters),
      buf(memory),
      exchange(handler, std::move(peer)) {}

Connection::~Connection() { owner.Leave(*this); }

asio::awaitable<void> Connection::Run(std::shared_ptr<Connection> self) { co_await self->serve(); }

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
  // The connection may be on its way out on another thread; then there is nothing to do.
  std::shared_ptr<Connection> self = weak_from_this().lock();
  if (!self) return true;
  // The reference moves into the posted task: were it dropped here, under the
  // owner's lock, it could be the last one, and the destructor takes that lock.
  asio::post(executor, [self = std::move(self)] { self->close(); });
  return true;
}

void Connection::close() {
  boost::system::error_code ignored;
  socket.close(ignored);
  // A pending deadline wait holds the connection, as does a stream's; let them go now.
  timer.cancel();
  wakeTimer.cancel();
}

// A head's deadline is only ever later than the one before, so a wait that is pending
// ends no later than the new deadline and then waits again for the rest: the timer is
// set about once per time-out period rather than twice per request.
void Connection::watchHead(steady_clock::time_point at) {
  timedOut = false;
  deadline = at;
  if (!timerWaiting) waitForDeadline();
}

void Connection::waitForDeadline() {
  timerWaiting = true;
  timer.expires_at(deadline);
  timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->timerWaiting = false;
    // Cancelled by the close, or no head being read: the next head sets it again.
    if (ec || self->deadline == kNoHead) return;
    if (steady_clock::now() < self->deadline) {
      self->waitForDeadline();
      return;
    }
    self->timedOut = true;
    boost::system::error_code ignored;
    self->socket.cancel(ignored);
  });
}

bool Connection::makeRoom() {
  if (end < buf.Size()) return true;
  if (start > 0) {
    std::memmove(buf.Data(), buf.Data() + start, end - start);
    end -= start;
    start = 0;
    return true;
  }
  // A head that has not ended within the head limit is refused before this point, so
  // the buffer never needs to grow past that.
  return buf.Grow(end);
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

asio::awaitable<void> Connection::lingerAndClose() {
  // Nothing more is read: the buffer goes now rather than after the wait.
  start = end = 0;
  buf.Shrink(0, 0);
  boost::system::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  timer.expires_after(kLingerBeforeClose);
  co_await timer.async_wait(as_tuple(use_awaitable));
  close();
}

asio::awaitable<bool> Connection::send() {
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(out), as_tuple(asio::deferred));
  co_return !error;
}

asio::awaitable<void> Connection::streamAnswer(std::shared_ptr<http::Stream> stream, bool chunked) {
  // From here on the shutdown closes the connection as an idle one; one that began
  // meanwhile has closed it already.
  if (!enter(ConnState::Streaming)) co_return;
  std::string piece;
  for (;;) {
    piece.clear();
    const bool more = stream->Next(piece);
    out.clear();
    AppendPiece(out, piece, chunked);
    if (!more && chunked) out += http1::kLastChunk;
    if (!out.empty() && !co_await send()) co_return;
    if (!more || state.load(std::memory_order_acquire) == ConnState::Closed) co_return;
    // The wake may come from any thread: it is handed to this loop, and a wake that
    // comes while a piece is being sent is kept for the next wait.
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
      // Counted out first: the shutdown waits for its owner's book to empty, and the
      // client sees the close at once.
      if (c.counters != nullptr) c.counters->ConnectionClosed();
      c.owner.Leave(c);
      c.close();
    }
  } leave{*this};
  if (counters != nullptr) counters->ConnectionOpened();

  if (!buf.Grow(0)) co_return;
  for (bool first = true;; first = false) {
    // The head's time counts from the accept for the first request, from its first
    // bytes for each later one (pipelined bytes are there already).
    if (first)
      watchHead(acceptedAt + kReadHeaderTimeout);
    else if (end > start)
      watchHead(steady_clock::now() + kReadHeaderTimeout);
    for (;;) {
      if (end > start && exchange.ReadHead(pending()) != RequestHeadParser::Status::Incomplete) break;
      // A read may complete past the deadline before the timer's turn comes.
      if (timedOut || (deadline != kNoHead && steady_clock::now() >= deadline)) {
        if (counters != nullptr) counters->ReadHeaderTimedOut();
        co_return;
      }
      if (!makeRoom()) {
        // All heads together may hold no more: this one is refused as too large.
        exchange.RefuseHead();
        break;
      }
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.Data() + end, buf.Size() - end),
                                                     as_tuple(asio::deferred));
      // End of stream, a reset, the deadline, or the shutdown closing an idle
      // connection: in every case the connection ends without an answer.
      if (ec) {
        if (timedOut && counters != nullptr) counters->ReadHeaderTimedOut();
        co_return;
      }
      end += n;
      if (deadline == kNoHead) watchHead(steady_clock::now() + kReadHeaderTimeout);
    }
    // The head has ended: a time-out that came meanwhile is for none.
    deadline = kNoHead;
    timedOut = false;
    // Closed by the shutdown while the head arrived: it ends unanswered.
    if (!enter(ConnState::Active)) co_return;

    start += exchange.Serve(pending());
    const bool bodyRead = !exchange.BodyPending() || co_await dropBody();

    const After after = exchange.Answer(!bodyRead || owner.ShuttingDown(), out);
    if (counters != nullptr) counters->Answered(exchange.AnswerStatus());
    auto [sendError, sentBytes] = co_await asio::async_write(socket, asio::buffer(out), as_tuple(asio::deferred));
    const bool sent = !sendError;
    std::string().swap(out);  // an idle connection holds no answer
    if (!sent) co_return;
    if (after == After::Stream) {
      co_await streamAnswer(exchange.TakeStream(), exchange.ChunkedStream());
      co_return;
    }
    if (after == After::Linger) co_await lingerAndClose();
    if (after != After::Next || owner.ShuttingDown()) co_return;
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
