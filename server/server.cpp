#include "server/server.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "log/log.hpp"
#include "server/listener.hpp"

namespace morvane::server {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using log::Level;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The shutdown's polls for connections that have become idle: the first wait, doubled
// at each poll up to the longest.
constexpr milliseconds kFirstPoll{1};
constexpr milliseconds kLongestPoll{500};

Error serverClosed() { return Error("http: Server closed"); }

// Reports an exception that escaped a task, which would otherwise vanish with it.
void reportEscaped(std::exception_ptr e, const char* what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log::WriteDiagnostic(std::string("http: ") + what + ": " + x.what());
  } catch (...) {
    log::WriteDiagnostic(std::string("http: ") + what + ": unknown exception");
  }
}

// Runs the loop until its work is released. A handler that throws would end run();
// it is reported and the loop goes on, so that no exception ends the process.
void runLoop(asio::io_context& ioc) {
  pthread_setname_np(pthread_self(), "http");
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      reportEscaped(std::current_exception(), "event loop");
    }
  }
}

// The HTTP server: its listening socket and its connections, on one event loop.
// Start and Shutdown run on the entry's thread; everything else on the loop's thread.
class Server final {
 public:
  Server(std::string_view listenHost, std::int64_t listenPort, http::Handler& h, sync::WaitGroup& waitGroup,
         Options serverOptions)
      : host(listenHost),
        port(listenPort),
        handler(h),
        wg(waitGroup),
        options(serverOptions),
        ownLoop(options.loop == nullptr ? std::make_unique<EventLoop>() : nullptr),
        loop(options.loop != nullptr ? *options.loop : *ownLoop),
        acceptor(std::in_place, loop.ioc.get_executor()),
        backoff(std::in_place, loop.ioc.get_executor()) {}

  // Only a server with a loop of its own is ever destroyed: the entry's servers live
  // until the process ends. Its loop stops first, and the tasks left on it go with it.
  ~Server() {
    if (!ownLoop) return;
    ownLoop->Stop();
    acceptor.reset();
    backoff.reset();
    ownLoop.reset();
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Start() {
    asio::co_spawn(loop.ioc, serve(), [](std::exception_ptr e) { reportEscaped(e, "serving task failed"); });
  }

  // Called once, by the entry.
  void Shutdown() {
    const auto deadline = steady_clock::now() + kShutdownLimit;

    book.shuttingDown.store(true, std::memory_order_release);
    std::optional<Error> result = closeListener();
    {
      std::unique_lock lock(servingMutex);
      servingDone.wait_until(lock, deadline, [this] { return !serving; });
    }

    for (milliseconds wait = kFirstPoll; !closeIdle(); wait = std::min(wait * 2, kLongestPoll)) {
      if (steady_clock::now() + wait >= deadline) {
        std::this_thread::sleep_until(deadline);
        result = Error("context deadline exceeded");
        break;
      }
      std::this_thread::sleep_for(wait);
    }

    if (result) log::Printf(Level::Info, options.lines.shutdownError, *result);
    log::Print(Level::Info, options.lines.shutdownComplete);
    wg.Done();
  }

 private:
  // Closes the idle connections: those waiting between two requests, and new ones past
  // their grace. True when no connection is left.
  bool closeIdle() {
    const auto now = steady_clock::now();
    std::lock_guard lock(book.mutex);
    std::erase_if(book.open, [now](Connection* c) { return c->CloseIfIdle(now); });
    return book.open.empty();
  }

  // Closes the listening socket on the loop and waits for that to happen. The serving
  // task runs on the same loop, so it either has not listened yet (and then
  // sees the shutting-down mark) or waits in an accept, which the close ends.
  std::optional<Error> closeListener() {
    std::promise<std::optional<Error>> closed;
    auto result = closed.get_future();
    asio::post(loop.ioc, [this, &closed] {
      boost::system::error_code ec;
      backoff->cancel();
      acceptor->close(ec);
      if (ec)
        closed.set_value(Error("close tcp " + localAddr + ": " + text::SystemErrorText(ec.value())));
      else
        closed.set_value(std::nullopt);
    });
    return result.get();
  }

  asio::awaitable<void> serve() {
    Error result = co_await listenAndAccept();
    {
      std::lock_guard lock(servingMutex);
      serving = false;
    }
    servingDone.notify_all();
    if (result.Text() != serverClosed().Text()) {
      log::WithError(Level::Error, options.lines.stoppedUnexpectedly, result);
      reportListener({.listening = false, .reason = std::string(result.Text())});
    }
    log::WithError(Level::Info, options.lines.stopped, result);
  }

  asio::awaitable<Error> listenAndAccept() {
    if (book.ShuttingDown()) co_return serverClosed();
    auto listening = ListenTCP(host, port);
    if (!listening) co_return listening.error();
    boost::system::error_code ec;
    acceptor->assign(listening->v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), listening->fd, ec);
    if (ec) {
      ::close(listening->fd);
      co_return Error("listen tcp " + host + ":" + std::to_string(port) + ": " + text::SystemErrorText(ec.value()));
    }
    localAddr = listening->localAddr;
    reportListener({.listening = true, .port = listening->port});

    milliseconds delay{0};
    for (;;) {
      auto [error, socket] = co_await acceptor->async_accept(as_tuple(use_awaitable));
      if (error) {
        if (book.ShuttingDown()) break;
        if (options.counters != nullptr) options.counters->AcceptFailed();
        const bool system = error.category() == boost::system::system_category();
        const std::string reason = system ? text::SystemErrorText(error.value()) : error.message();
        const Error acceptError("accept tcp " + localAddr + ": accept4: " + reason);
        if (system && IsTemporaryAcceptError(error.value())) {
          delay = NextAcceptDelay(delay);
          log::WriteDiagnostic("http: Accept error: " + acceptError.Text() + "; retrying in " + FormatDelay(delay));
          backoff->expires_after(delay);
          co_await backoff->async_wait(as_tuple(use_awaitable));
          continue;
        }
        acceptor->close(ec);
        co_return acceptError;
      }
      delay = milliseconds(0);
      startConnection(std::move(socket));
    }
    acceptor->close(ec);
    co_return serverClosed();
  }

  void reportListener(const ListenReport& state) {
    if (options.listenerChanged) options.listenerChanged(state);
  }

  void startConnection(Connection::Socket socket) {
    const auto acceptedAt = steady_clock::now();
    ConfigureAccepted(socket.native_handle());
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    // Out of memory, the one connection goes unserved; the serving task goes on.
    try {
      auto conn = std::make_shared<Connection>(std::move(socket), handler, book, loop.memory, PeerAddress(peer),
                                               acceptedAt, options.counters);
      {
        std::lock_guard lock(book.mutex);
        book.open.insert(conn.get());
      }
      asio::co_spawn(loop.ioc, Connection::Run(conn),
                     [](std::exception_ptr e) { reportEscaped(e, "connection task failed"); });
    } catch (...) {
      reportEscaped(std::current_exception(), "connection not served");
    }
  }

  const std::string host;
  const std::int64_t port;
  http::Handler& handler;
  sync::WaitGroup& wg;
  const Options options;

  // Declared before the loop: connection tasks destroyed with it still leave the book.
  ConnectionBook book;

  // Whether the serving task is still listening or about to.
  std::mutex servingMutex;
  std::condition_variable servingDone;
  bool serving = true;

  std::unique_ptr<EventLoop> ownLoop;  // when no loop was given
  EventLoop& loop;
  // On the loop; optional only so that a server's own loop can outlive them.
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> backoff;
  std::string localAddr;
};

}  // namespace

EventLoop::EventLoop() : work(asio::make_work_guard(ioc)), made(ioc) {
  thread = sync::StartThread([this] { runLoop(ioc); });
}

void EventLoop::Stop() {
  work.reset();
  ioc.stop();
  if (thread.joinable()) thread.join();
}

void EventLoop::AskForBeat() {
  if (beats == nullptr || beatAsked.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(ioc, [this] {
    beatAsked.store(false, std::memory_order_release);
    beats->Beat();
  });
}

ShutdownFunc StartServer(sync::WaitGroup& wg, std::string_view host, std::int64_t port,
                         http::Handler& handler, Options options) {
  const std::string addr = std::string(host) + ":" + std::to_string(port);
  log::Printf(Level::Info, options.lines.starting, addr);
  auto server = std::make_shared<Server>(host, port, handler, wg, options);
  wg.Add(1);
  server->Start();
  return [server] { server->Shutdown(); };
}

}  // namespace morvane::server
