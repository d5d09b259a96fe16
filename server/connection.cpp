#include "server/connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/buffer_pool.hpp"

namespace morvane::server {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using std::chrono::steady_clock;

namespace {

// Room for a usual request head; a longer one grows the buffer. Kept small because
// every idle kept-alive connection holds it while it waits for the next request.
constexpr std::size_t kInitialBuffer = 1024;
// A buffer grown past this for one large request is given back once the connection is
// idle, so that a kept-alive connection holds little memory.
constexpr std::size_t kKeptBuffer = 64 << 10;

}  // namespace

Connection::Connection(Socket socket, http::Handler& handler, Registry& registry, std::string peer,
                       steady_clock::time_point acceptedAt)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      timer_(executor_),
      handler_(handler),
      registry_(registry),
      peer_(std::move(peer)),
      acceptedAt_(acceptedAt),
      response_(out_) {}

Connection::~Connection() { registry_.Remove(this); }

asio::awaitable<void> Connection::Run(std::shared_ptr<Connection> self) { co_await self->serve(); }

void Connection::CloseFromServer() {
  // The connection may be on its way out on another thread; then there is nothing to do.
  std::shared_ptr<Connection> self = weak_from_this().lock();
  if (!self) return;
  // The reference moves into the posted task: were it dropped here, under the
  // registry's lock, it could be the last one, and the destructor takes that lock.
  asio::post(executor_, [self = std::move(self)] { self->close(); });
}

void Connection::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  // A pending deadline wait holds the connection; let it go now.
  timer_.cancel();
}

// Deadlines only ever move later, so a wait that is already pending ends no later than
// the new deadline and then waits again for the rest: the timer is set about once per
// time-out period rather than twice per request.
void Connection::armDeadline(steady_clock::time_point at) {
  readingHead_ = true;
  timedOut_ = false;
  deadline_ = at;
  if (!timerWaiting_) waitForDeadline();
}

void Connection::disarmDeadline() { readingHead_ = false; }

void Connection::waitForDeadline() {
  timerWaiting_ = true;
  timer_.expires_at(deadline_);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->timerWaiting_ = false;
    // Cancelled by the close, or no head being read: the next head arms it again.
    if (ec || !self->readingHead_) return;
    if (steady_clock::now() < self->deadline_) {
      self->waitForDeadline();
      return;
    }
    self->timedOut_ = true;
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Connection::makeRoom() {
  if (end_ < buf_.size()) return;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    return;
  }
  // A head that has not ended within kHeadLimit bytes is refused before this point, so
  // the buffer never needs to grow past that.
  std::size_t size = buf_.size() * 2;
  if (size > kHeadLimit) size = kHeadLimit;
  buf_.resize(size);
}

asio::awaitable<Connection::HeadRead> Connection::readHead(bool first) {
  parser_.Reset();
  bool armed = false;
  if (first) {
    armDeadline(acceptedAt_ + kReadHeaderTimeout);
    armed = true;
  } else if (end_ > start_) {
    // Pipelined bytes: the next request has already begun to arrive.
    armDeadline(steady_clock::now() + kReadHeaderTimeout);
    armed = true;
  }
  for (;;) {
    if (end_ > start_) {
      const auto status = parser_.Parse(std::string_view(buf_.data() + start_, end_ - start_));
      if (status != RequestHeadParser::Status::Incomplete) {
        disarmDeadline();
        co_return status == RequestHeadParser::Status::Complete ? HeadRead::Complete
                                                                : HeadRead::Refused;
      }
    }
    if (timedOut_ || (armed && steady_clock::now() >= deadline_)) {
      disarmDeadline();
      co_return HeadRead::Gone;
    }
    makeRoom();
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(buf_.data() + end_, buf_.size() - end_), as_tuple(asio::deferred));
    if (ec) {
      // End of stream, a reset, the deadline, or the shutdown closing an idle connection:
      // in every case the connection ends without an answer.
      disarmDeadline();
      co_return HeadRead::Gone;
    }
    end_ += n;
    if (!armed) {
      armDeadline(steady_clock::now() + kReadHeaderTimeout);
      armed = true;
    }
  }
}

asio::awaitable<Connection::BodyEnd> Connection::dropBody(BodyKind kind, std::uint64_t length,
                                                          std::uint64_t limit, bool expectContinue) {
  if (kind == BodyKind::None) co_return BodyEnd::Consumed;
  // The client waits for a go-ahead before it sends the body; it gets the final answer
  // instead, and the connection ends after it.
  if (expectContinue) co_return BodyEnd::LeftUnread;
  body_.Reset(kind, length, limit);
  for (;;) {
    start_ += body_.Feed(std::string_view(buf_.data() + start_, end_ - start_));
    switch (body_.state()) {
      case BodyDiscarder::State::Done:
        co_return BodyEnd::Consumed;
      case BodyDiscarder::State::OverLimit:
      case BodyDiscarder::State::Malformed:
        co_return BodyEnd::LeftUnread;
      case BodyDiscarder::State::Reading:
        break;
    }
    start_ = end_ = 0;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf_), as_tuple(use_awaitable));
    if (ec) co_return BodyEnd::Broken;
    end_ = n;
  }
}

asio::awaitable<void> Connection::lingerAndClose() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  timer_.expires_after(kLingerBeforeClose);
  co_await timer_.async_wait(as_tuple(use_awaitable));
  close();
}

void Connection::prepareRequest() {
  RequestHead& head = parser_.Head();
  const std::string_view data(buf_.data() + start_, end_ - start_);
  fields_.clear();
  for (const FieldPiece& f : head.fields) fields_.push_back({f.name.In(data), f.value.In(data)});
  request_.Method = head.method.In(data);
  request_.RequestURI = head.target.In(data);
  // Copied, not moved: both sides keep their strings' room for the next request.
  request_.Url = head.url;
  request_.ProtoMajor = head.protoMajor;
  request_.ProtoMinor = head.protoMinor;
  request_.Header = fields_;
  // A target in absolute form names the host itself (RFC 9112, section 3.2.2).
  request_.Host = request_.Url.Host.empty() ? head.host.In(data) : std::string_view(request_.Url.Host);
  request_.RemoteAddr = peer_;
}

asio::awaitable<bool> Connection::sendAnswer() {
  // Mostly the socket takes the whole answer at once: then one send, and no trip
  // through the scheduler. Whatever it leaves goes out as it makes room.
  const ssize_t sent = ::send(socket_.native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
  const std::size_t n = sent < 0 ? 0 : static_cast<std::size_t>(sent);
  if (n == out_.size()) co_return true;
  auto [error, written] = co_await asio::async_write(
      socket_, asio::buffer(out_.data() + n, out_.size() - n), as_tuple(use_awaitable));
  co_return !error;
}

asio::awaitable<void> Connection::serve() {
  struct Leave {
    Connection& c;
    ~Leave() {
      c.registry_.Remove(&c);
      c.close();
    }
  } leave{*this};

  buf_.resize(kInitialBuffer);
  bool first = true;
  for (;;) {
    const HeadRead read = co_await readHead(first);
    first = false;
    if (read == HeadRead::Gone) co_return;
    // Closed by the shutdown while the head arrived: it ends unanswered.
    if (!registry_.SetState(this, Registry::State::Active, UnixNow())) co_return;

    out_ = TakeBuffer();
    if (read == HeadRead::Refused) {
      const HeadError error = parser_.Error();
      AppendErrorAnswer(out_, error);
      const bool sent = co_await sendAnswer();
      GiveBuffer(out_);
      if (sent && error == HeadError::TooLarge) co_await lingerAndClose();
      co_return;
    }

    prepareRequest();
    const RequestHead& head = parser_.Head();
    ResponseContext context;
    context.head = request_.Method == "HEAD";
    context.http11 = head.ProtoAtLeast(1, 1);
    context.wantsClose =
        head.connectionClose || (!context.http11 && !head.connectionKeepAlive);
    context.wantsKeepAlive10 = !context.http11 && head.connectionKeepAlive && !head.connectionClose;
    response_.Reset(context);

    // "OPTIONS *" asks about the server itself, so the server answers it.
    const bool optionsStar = request_.Method == "OPTIONS" && request_.RequestURI == "*";
    if (optionsStar) {
      response_.Headers().Set("Content-Length", "0");
      response_.WriteHeader(200);
    } else {
      handler_.ServeHTTP(response_, request_);
    }

    const BodyKind bodyKind = head.body;
    const std::uint64_t bodyLength = head.contentLength;
    const bool expectContinue = head.expectContinue;
    const bool preface = head.h2Preface;
    start_ += head.length;
    const BodyEnd bodyEnd =
        bodyKind == BodyKind::None
            ? BodyEnd::Consumed
            : co_await dropBody(bodyKind, bodyLength, optionsStar ? kMaxOptionsBody : kMaxDiscardedBody,
                                expectContinue);

    // The preface's connection speaks HTTP/2 from here on, which this server does not.
    const bool mustClose = bodyEnd != BodyEnd::Consumed || preface || registry_.ShuttingDown();
    const bool closeAfter = response_.Finish(mustClose);
    const bool sent = co_await sendAnswer();
    GiveBuffer(out_);
    if (!sent) co_return;
    if (closeAfter) {
      if (bodyEnd == BodyEnd::LeftUnread) co_await lingerAndClose();
      co_return;
    }
    if (registry_.ShuttingDown()) co_return;
    if (!registry_.SetState(this, Registry::State::Idle, UnixNow())) co_return;

    if (start_ == end_) start_ = end_ = 0;
    if (buf_.size() > kKeptBuffer && end_ - start_ <= kInitialBuffer) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      buf_.resize(kInitialBuffer);
      buf_.shrink_to_fit();
    }
  }
}

}  // namespace morvane::server
