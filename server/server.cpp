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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/text/text.hpp"
#include "log/log.hpp"
#include "server/connection.hpp"
#include "server/diag.hpp"
#include "server/listener.hpp"
#include "server/registry.hpp"

namespace morvane::server {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using log::Level;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::chrono::seconds kShutdownLimit{10};
constexpr milliseconds kFirstPoll{1};
constexpr milliseconds kLongestPoll{500};

Error serverClosed() { return Error("http: Server closed"); }

// Reports an exception that escaped a task, which would otherwise vanish with it.
void reportEscaped(std::exception_ptr e, const char* what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    WriteDiagnostic(std::string("http: ") + what + ": " + x.what());
  } catch (...) {
    WriteDiagnostic(std::string("http: ") + what + ": unknown exception");
  }
}

// The HTTP server: its threads, its listening socket and its connections. Start and
// Shutdown run on the entry's thread; everything else on the io_context's threads.
class Server final : public Registry::Listener {
 public:
  Server(std::string host, std::int64_t port, http::Handler& handler, sync::WaitGroup& wg)
      : host_(std::move(host)),
        port_(port),
        handler_(handler),
        wg_(wg),
        ioc_(threadCount_),
        work_(asio::make_work_guard(ioc_)),
        listenStrand_(asio::make_strand(ioc_)),
        acceptor_(listenStrand_),
        backoff_(listenStrand_) {}

  ~Server() {
    work_.reset();
    ioc_.stop();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Start() {
    {
      std::lock_guard lock(servingMutex_);
      serving_ = true;
    }
    asio::co_spawn(listenStrand_, serve(), [](std::exception_ptr e) { reportEscaped(e, "serving task failed"); });
    for (int i = 0; i < threadCount_; ++i) threads_.push_back(sync::StartThread([this] { ioc_.run(); }));
  }

  void Shutdown() {
    if (shutdownCalled_.exchange(true)) return;
    const auto deadline = steady_clock::now() + kShutdownLimit;

    registry_.MarkShuttingDown();
    std::optional<Error> result = registry_.CloseListeners();
    {
      std::unique_lock lock(servingMutex_);
      servingDone_.wait_until(lock, deadline, [this] { return !serving_; });
    }

    std::mt19937_64 random(std::random_device{}());
    milliseconds base = kFirstPoll;
    for (;;) {
      if (registry_.CloseIdle(UnixNow())) break;
      // Each wait adds up to a tenth of its base, so that many servers stopping at
      // once do not poll in step.
      const auto baseMicros = std::chrono::duration_cast<std::chrono::microseconds>(base).count();
      std::uniform_int_distribution<long long> jitter(0, baseMicros / 10 - 1);  // base >= 1 ms
      const auto wait = std::chrono::microseconds(baseMicros + jitter(random));
      base = std::min(base * 2, kLongestPoll);
      if (steady_clock::now() + wait >= deadline) {
        std::this_thread::sleep_until(deadline);
        result = Error("context deadline exceeded");
        break;
      }
      std::this_thread::sleep_for(wait);
    }

    if (result) log::Printf(Level::Info, "http server shutdown error: %v", *result);
    log::Print(Level::Info, "http server shutdown complete");
    wg_.Done();
  }

  void Post(std::function<void()> task) { asio::post(ioc_, std::move(task)); }

  // Closes the listening socket on its strand and waits for that to happen.
  std::optional<Error> CloseListener() override {
    std::promise<std::optional<Error>> closed;
    auto result = closed.get_future();
    asio::post(listenStrand_, [this, &closed] {
      boost::system::error_code ec;
      backoff_.cancel();
      acceptor_.close(ec);
      if (ec)
        closed.set_value(Error("close tcp " + localAddr_ + ": " + text::SystemErrorText(ec.value())));
      else
        closed.set_value(std::nullopt);
    });
    return result.get();
  }

 private:
  // One thread per CPU the process may run on: threads beyond that only take turns,
  // handing work to each other through locks and wake-ups.
  static int threadCount() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) return CPU_COUNT(&cpus);
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
  }

  asio::awaitable<void> serve() {
    Error result = co_await listenAndAccept();
    {
      std::lock_guard lock(servingMutex_);
      serving_ = false;
    }
    servingDone_.notify_all();
    if (result.Text() != serverClosed().Text())
      log::WithError(Level::Error, "http server stopped unexpectedly", result);
    log::WithError(Level::Info, "http server stopped", result);
  }

  asio::awaitable<Error> listenAndAccept() {
    if (registry_.ShuttingDown()) co_return serverClosed();
    auto listening = ListenTCP(host_, port_);
    if (!listening) co_return listening.error();
    boost::system::error_code ec;
    acceptor_.assign(listening->v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), listening->fd, ec);
    if (ec) {
      ::close(listening->fd);
      co_return Error("listen tcp " + host_ + ":" + std::to_string(port_) + ": " + text::SystemErrorText(ec.value()));
    }
    localAddr_ = listening->localAddr;
    if (!registry_.AddListener(this)) {
      acceptor_.close(ec);
      co_return serverClosed();
    }

    milliseconds delay{0};
    for (;;) {
      auto [error, socket] =
          co_await acceptor_.async_accept(connectionExecutor(), as_tuple(use_awaitable));
      if (error) {
        if (registry_.ShuttingDown()) break;
        const bool system = error.category() == boost::system::system_category();
        const std::string reason = system ? text::SystemErrorText(error.value()) : error.message();
        const Error acceptError("accept tcp " + localAddr_ + ": accept4: " + reason);
        if (system && IsTemporaryAcceptError(error.value())) {
          delay = NextAcceptDelay(delay);
          WriteDiagnostic("http: Accept error: " + acceptError.Text() + "; retrying in " + FormatDelay(delay));
          backoff_.expires_after(delay);
          co_await backoff_.async_wait(as_tuple(use_awaitable));
          continue;
        }
        registry_.RemoveListener(this);
        acceptor_.close(ec);
        co_return acceptError;
      }
      delay = milliseconds(0);
      startConnection(std::move(socket));
    }
    registry_.RemoveListener(this);
    acceptor_.close(ec);
    co_return serverClosed();
  }

  // A connection's handlers must never run at the same time. One thread running the
  // io_context already sees to that; more need a strand per connection.
  asio::any_io_executor connectionExecutor() {
    if (threadCount_ == 1) return ioc_.get_executor();
    return asio::make_strand(ioc_);
  }

  void startConnection(Socket socket) {
    const auto acceptedAt = steady_clock::now();
    ConfigureAccepted(socket.native_handle());
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    auto conn = std::make_shared<Connection>(std::move(socket), handler_, registry_, PeerAddress(peer),
                                             acceptedAt);
    registry_.Add(conn.get(), UnixNow());
    asio::co_spawn(conn->Executor(), Connection::Run(conn),
                   [](std::exception_ptr e) { reportEscaped(e, "connection task failed"); });
  }

  const std::string host_;
  const std::int64_t port_;
  http::Handler& handler_;
  sync::WaitGroup& wg_;
  std::atomic<bool> shutdownCalled_{false};

  // Declared before the io_context: connection tasks destroyed with it still deregister.
  Registry registry_;

  std::mutex servingMutex_;
  std::condition_variable servingDone_;
  bool serving_ = false;

  const int threadCount_ = threadCount();
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Strand listenStrand_;
  asio::basic_socket_acceptor<asio::ip::tcp, Strand> acceptor_;
  asio::basic_waitable_timer<steady_clock, asio::wait_traits<steady_clock>, Strand> backoff_;
  std::string localAddr_;
  std::vector<std::thread> threads_;
};

// The server that StartServer started last, for PostToEventLoop.
std::mutex latestMutex;
std::weak_ptr<Server> latest;

}  // namespace

ShutdownFunc StartServer(sync::WaitGroup& wg, std::string_view host, std::int64_t port,
                         http::Handler& handler) {
  const std::string addr = std::string(host) + ":" + std::to_string(port);
  log::Printf(Level::Info, "HTTP interface starting on %s", addr);
  auto server = std::make_shared<Server>(std::string(host), port, handler, wg);
  wg.Add(1);
  server->Start();
  {
    std::lock_guard lock(latestMutex);
    latest = server;
  }
  return [server] { server->Shutdown(); };
}

bool PostToEventLoop(std::function<void()> task) {
  std::unique_lock lock(latestMutex);
  std::shared_ptr<Server> server = latest.lock();
  lock.unlock();
  if (!server) return false;
  server->Post(std::move(task));
  return true;
}

}  // namespace morvane::server
