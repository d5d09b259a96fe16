#pragma once

// One client connection: a coroutine that reads a request head, hands the request to
// the handler on the spot, drops any request body, and writes the response, for as
// long as the connection stays open. Buffers are kept and reused across requests.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "internal/http/http.hpp"
#include "server/body.hpp"
#include "server/registry.hpp"
#include "server/request_parser.hpp"
#include "server/response.hpp"

namespace morvane::server {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
// A connection's socket. Its executor is a strand of the connection's own, or, where a
// single thread runs the server, the io_context itself: handlers run one at a time
// either way, and the single thread spares the strand's locking and queueing.
using Socket = boost::asio::ip::tcp::socket;

// Time allowed for a request head: from the accept for the first request, from the
// arrival of its first bytes for each later one.
inline constexpr std::chrono::seconds kReadHeaderTimeout{10};
// After the 431 answer and other answers that leave request bytes unread, the sending
// side is shut this long before the socket is closed, so the answer can arrive.
inline constexpr std::chrono::milliseconds kLingerBeforeClose{500};

// Everything runs on the connection's executor (Socket), one handler at a time; only
// CloseFromServer is called from other threads.
class Connection final : public std::enable_shared_from_this<Connection>, public Registry::Conn {
 public:
  Connection(Socket socket, http::Handler& handler, Registry& registry, std::string peer,
             std::chrono::steady_clock::time_point acceptedAt);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection until it closes; `self` keeps it alive meanwhile.
  static boost::asio::awaitable<void> Run(std::shared_ptr<Connection> self);

  const boost::asio::any_io_executor& Executor() const { return executor_; }
  void CloseFromServer() override;

 private:
  enum class HeadRead : std::uint8_t { Complete, Refused, Gone };
  enum class BodyEnd : std::uint8_t { Consumed, LeftUnread, Broken };

  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<HeadRead> readHead(bool first);
  boost::asio::awaitable<BodyEnd> dropBody(BodyKind kind, std::uint64_t length,
                                           std::uint64_t limit, bool expectContinue);
  boost::asio::awaitable<void> lingerAndClose();
  // Sends out_ whole; false when the connection failed on the way.
  boost::asio::awaitable<bool> sendAnswer();
  void armDeadline(std::chrono::steady_clock::time_point at);
  void disarmDeadline();
  void waitForDeadline();
  void makeRoom();
  void prepareRequest();
  void close();

  boost::asio::any_io_executor executor_;
  Socket socket_;
  boost::asio::steady_timer timer_;
  http::Handler& handler_;
  Registry& registry_;
  const std::string peer_;
  const std::chrono::steady_clock::time_point acceptedAt_;

  // Received bytes: the current request starts at start_, data ends at end_.
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;

  RequestHeadParser parser_;
  BodyDiscarder body_;
  std::vector<http::HeaderField> fields_;
  http::Request request_;
  std::string out_;  // the answer being sent, in a pooled buffer (see buffer_pool.hpp)
  Response response_;

  // The read-header deadline, whether the timer waits for it, and whether it fired.
  std::chrono::steady_clock::time_point deadline_{};
  bool timerWaiting_ = false;
  bool readingHead_ = false;
  bool timedOut_ = false;
};

}  // namespace morvane::server
