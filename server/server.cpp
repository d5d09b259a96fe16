#include "server/server.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/text/text.hpp"
#include "log/diagnostic.hpp"
#include "log/log.hpp"
#include "server/connection.hpp"
#include "server/head_memory.hpp"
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

// The HTTP server: its event loops, its listening socket and its connections. Start
// and Shutdown run on the entry's thread; everything else on the loops' threads.
class Server final : public ConnectionOwner {
 public:
  Server(std::string_view listenHost, std::int64_t listenPort, http::Handler& h, sync::WaitGroup& waitGroup,
         Options serverOptions)
      : host(listenHost),
        port(listenPort),
        handler(h),
        wg(waitGroup),
        options(serverOptions),
        loops(makeLoops(options.threads > 0 ? options.threads : cpuCount())),
        acceptWork(asio::make_work_guard(acceptIoc)),
        acceptor(acceptIoc.get_executor()),
        backoff(firstLoop()) {}

  ~Server() {
    for (auto& loop : loops) {
      loop->work.reset();
      loop->ioc.stop();
    }
    acceptWork.reset();
    acceptIoc.stop();
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
    // Connections destroyed with the event loops must not ask them for anything more.
    memory.StopTrimming();
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Start() {
    memory.StartTrimming(firstLoop());
    asio::co_spawn(firstLoop(), serve(), [](std::exception_ptr e) { reportEscaped(e, "serving task failed"); });
    if (options.loopBeats != nullptr)
      asio::co_spawn(firstLoop(), beat(), [](std::exception_ptr e) { reportEscaped(e, "heartbeat failed"); });
    threads.push_back(sync::StartThread([this] { acceptIoc.run(); }));
    for (auto& loop : loops) threads.push_back(sync::StartThread([&ioc = loop->ioc] { ioc.run(); }));
  }

  // Called once, by the entry.
  void Shutdown() {
    const auto deadline = steady_clock::now() + kShutdownLimit;

    shuttingDown.store(true, std::memory_order_release);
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

  bool ShuttingDown() const override { return shuttingDown.load(std::memory_order_acquire); }

  void Leave(Connection& c) override {
    std::lock_guard lock(connectionsMutex);
    connections.erase(&c);
  }

 private:
  // One thread per CPU the process may run on: threads beyond that only take turns,
  // handing work to each other through locks and wake-ups.
  static int cpuCount() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) return CPU_COUNT(&cpus);
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
  }

  // Closes the idle connections: those waiting between two requests, and new ones past
  // their grace. True when no connection is left.
  bool closeIdle() {
    const auto now = steady_clock::now();
    std::lock_guard lock(connectionsMutex);
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->CloseIfIdle(now))
        it = connections.erase(it);
      else
        ++it;
    }
    return connections.empty();
  }

  // Closes the listening socket on the first loop and waits for that to happen. The
  // serving task runs on the same loop, so it either has not listened yet (and then
  // sees the shutting-down mark) or waits in an accept, which the close ends.
  std::optional<Error> closeListener() {
    std::promise<std::optional<Error>> closed;
    auto result = closed.get_future();
    asio::post(firstLoop(), [this, &closed] {
      boost::system::error_code ec;
      backoff.cancel();
      acceptor.close(ec);
      if (ec)
        closed.set_value(Error("close tcp " + localAddr + ": " + text::SystemErrorText(ec.value())));
      else
        closed.set_value(std::nullopt);
    });
    return result.get();
  }

  // The event loops' sign of life, for as long as the server is not shutting down:
  // once a second, a beat when every loop has run what the last one asked of it, and a
  // new ask of each. A loop that hangs stops the beats.
  asio::awaitable<void> beat() {
    asio::steady_timer timer(firstLoop());
    while (!ShuttingDown()) {
      if (loopsToAnswer.load(std::memory_order_acquire) == 0) {
        options.loopBeats->Beat();
        loopsToAnswer.store(static_cast<int>(loops.size()), std::memory_order_relaxed);
        for (auto& loop : loops)
          asio::post(loop->ioc, [this] { loopsToAnswer.fetch_sub(1, std::memory_order_acq_rel); });
      }
      timer.expires_after(std::chrono::seconds(1));
      co_await timer.async_wait(as_tuple(use_awaitable));
    }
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
    if (ShuttingDown()) co_return serverClosed();
    auto listening = ListenTCP(host, port);
    if (!listening) co_return listening.error();
    boost::system::error_code ec;
    acceptor.assign(listening->v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), listening->fd, ec);
    if (ec) {
      ::close(listening->fd);
      co_return Error("listen tcp " + host + ":" + std::to_string(port) + ": " + text::SystemErrorText(ec.value()));
    }
    localAddr = listening->localAddr;
    reportListener({.listening = true, .port = listening->port});

    milliseconds delay{0};
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(connectionExecutor(), as_tuple(use_awaitable));
      if (error) {
        if (ShuttingDown()) break;
        if (options.counters != nullptr) options.counters->AcceptFailed();
        const bool system = error.category() == boost::system::system_category();
        const std::string reason = system ? text::SystemErrorText(error.value()) : error.message();
        const Error acceptError("accept tcp " + localAddr + ": accept4: " + reason);
        if (system && IsTemporaryAcceptError(error.value())) {
          delay = NextAcceptDelay(delay);
          log::WriteDiagnostic("http: Accept error: " + acceptError.Text() + "; retrying in " + FormatDelay(delay));
          backoff.expires_after(delay);
          co_await backoff.async_wait(as_tuple(use_awaitable));
          continue;
        }
        acceptor.close(ec);
        co_return acceptError;
      }
      delay = milliseconds(0);
      startConnection(std::move(socket));
    }
    acceptor.close(ec);
    co_return serverClosed();
  }

  void reportListener(const ListenerState& state) {
    if (options.listenerChanged) options.listenerChanged(state);
  }

  // The loops take the connections in turn. A connection stays on its loop, whose one
  // thread runs its handlers one at a time.
  asio::io_context::executor_type connectionExecutor() {
    const std::size_t next = nextLoop;
    nextLoop = (next + 1) % loops.size();
    return loops[next]->ioc.get_executor();
  }

  void startConnection(Socket socket) {
    const auto acceptedAt = steady_clock::now();
    ConfigureAccepted(socket.native_handle());
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    auto conn = std::make_shared<Connection>(std::move(socket), handler, *this, memory, PeerAddress(peer),
                                             acceptedAt, options.counters);
    {
      std::lock_guard lock(connectionsMutex);
      connections.insert(conn.get());
    }
    asio::co_spawn(conn->Executor(), Connection::Run(conn),
                   [](std::exception_ptr e) { reportEscaped(e, "connection task failed"); });
  }

  const std::string host;
  const std::int64_t port;
  http::Handler& handler;
  sync::WaitGroup& wg;
  const Options options;

  // Declared before the io_context: connection tasks destroyed with it still leave
  // the book and give their memory back.
  std::atomic<bool> shuttingDown{false};
  std::mutex connectionsMutex;
  std::unordered_set<Connection*> connections;  // open ones, guarded by connectionsMutex
  HeadMemory memory;

  // Whether the serving task is still listening or about to.
  std::mutex servingMutex;
  std::condition_variable servingDone;
  bool serving = true;

  // One event loop per thread, each run by its thread alone: a connection needs no
  // strand, whose locks and hand-overs between threads would cost more than the rest of
  // a request. The first loop also runs the serving task, the trims and the beats.
  struct Loop {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  };
  static std::vector<std::unique_ptr<Loop>> makeLoops(int count) {
    std::vector<std::unique_ptr<Loop>> made;
    for (int i = 0; i < count; ++i) made.push_back(std::make_unique<Loop>());
    return made;
  }
  asio::io_context::executor_type firstLoop() { return loops.front()->ioc.get_executor(); }
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t nextLoop = 0;  // the serving task's own
  std::atomic<int> loopsToAnswer{0};
  // The listening socket's own event loop, on a thread of its own. Accepting a
  // connection allocates the event loop's record of its socket, which it keeps for
  // good and reuses for later sockets; made on this thread, those records stay
  // together in this thread's heap instead of lying between the connections' own
  // memory, so that what a burst of connections frees can go back to the system.
  // The serving task itself runs on the first loop.
  asio::io_context acceptIoc{1};
  asio::executor_work_guard<asio::io_context::executor_type> acceptWork;
  asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type> acceptor;
  asio::basic_waitable_timer<steady_clock, asio::wait_traits<steady_clock>, asio::io_context::executor_type> backoff;
  std::string localAddr;
  std::vector<std::thread> threads;
};

}  // namespace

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
