#include "internal/metrics/handler.hpp"

#include <sys/random.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/api/json.hpp"
#include "http/router.hpp"
#include "base/clock.hpp"
#include "internal/metrics/openapi.hpp"
#include "internal/metrics/page.hpp"
#include "base/number.hpp"
#include "base/sync.hpp"

namespace morvane::metrics {
namespace {

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kNoFrame = "no frame received yet\n";

// The tag of one received frame of this run: strong, as the body is the same bytes for
// the same frame.
std::string entityTag(std::string_view runID, std::uint64_t sequence) {
  std::string tag = "\"";
  tag += runID;
  tag += '-';
  tag += std::to_string(sequence);
  tag += '"';
  return tag;
}

// An HTTP date (IMF-fixdate), as Last-Modified carries it.
std::string httpDate(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = clock::WallSeconds(t);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return out;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// "last frame 12.3 s ago", the age to a tenth of a second.
std::string ageLine(double seconds) {
  char out[64];
  std::snprintf(out, sizeof out, "last frame %.1f s ago\n", seconds);
  return out;
}

void allowAnyOrigin(http::ResponseWriter& w) { w.Headers().Set("Access-Control-Allow-Origin", "*"); }

void plain(http::ResponseWriter& w, int status, std::string_view body) {
  w.Headers().Set("Cache-Control", "no-cache");
  w.WriteHeader(status);
  (void)w.Write(body, http::kPlainText);  // a client that went away just misses it
}

// The event streams and what wakes them: the store's Set (a new frame) and the
// heartbeat thread (a comment due). Streams register on creation and leave on
// destruction; the hub outlives them through their shared pointer.
class Hub;
void countEvent(Hub& hub);

class EventStream final : public http::Stream {
 public:
  EventStream(std::shared_ptr<Hub> h, const tcms::Store& s, std::string_view run, std::uint64_t resumeAfter)
      : hub(std::move(h)), store(s), runID(run), sent(resumeAfter) {}
  ~EventStream() override;

  bool Next(std::string& out) override {
    bool comment = false;
    {
      std::lock_guard lock(mutex);
      comment = std::exchange(commentDue, false);
    }
    const auto last = store.Last();
    if (!last) {
      if (!greeted) out += "event: none\ndata: no frame received yet\n\n";
    } else if (last->sequence != sent) {
      appendEvent(*last, out);
      sent = last->sequence;
      comment = false;  // the event shows as much life as a comment would
    }
    greeted = true;
    if (comment) out += ": heartbeat\n\n";
    return true;
  }

  void Listen(std::function<void()> wake) override {
    {
      std::lock_guard lock(mutex);
      if (!due()) {
        pendingWake = std::move(wake);
        return;
      }
    }
    wake();
  }

  // Called by the hub; the wake, if one waits, is handed out to be called unlocked.
  std::function<void()> Poke(bool heartbeat) {
    std::lock_guard lock(mutex);
    if (heartbeat) commentDue = true;
    return std::exchange(pendingWake, nullptr);
  }

 private:
  // Under `mutex`: whether Next has something to give.
  bool due() const {
    if (!greeted || commentDue) return true;
    const auto last = store.Last();
    return last && last->sequence != sent;
  }

  void appendEvent(const tcms::Received& r, std::string& out) {
    std::string json;
    const auto encoded = api::EncodeStatusBits(r.record, json);
    while (!json.empty() && json.back() == '\n') json.pop_back();
    out += "id: ";
    const std::string tag = entityTag(runID, r.sequence);
    out.append(tag, 1, tag.size() - 2);  // the id field carries the tag without its quotes
    out += "\nevent: status-bits\ndata: {\"age_seconds\":";
    char age[32];
    std::snprintf(age, sizeof age, "%.6f", secondsSince(r.monotonic));
    out += age;
    out += ",\"sequence\":";
    out += std::to_string(r.sequence);
    if (encoded) {
      out += ",\"status_bits\":";
      out += json;
    } else {
      out += ",\"error\":\"";
      out += encoded.error().Text();
      out += '"';
    }
    out += "}\n\n";
    countEvent(*hub);
  }

  std::shared_ptr<Hub> hub;
  const tcms::Store& store;
  std::string runID;
  // Touched by Next only (one call at a time, on the connection's loop), and by
  // due() under `mutex`, which Listen calls on the same loop: no other thread.
  std::uint64_t sent;
  bool greeted = false;
  std::mutex mutex;
  bool commentDue = false;
  std::function<void()> pendingWake;
};

class Hub {
 public:
  Hub(std::size_t max, std::chrono::nanoseconds beat, FreshnessCounters* c)
      : maxStreams(max), heartbeat(beat), counters(c) {}

  // Starts the heartbeat thread, which Stop ends (the handler's destructor). Without a
  // stream open it sleeps until one is: at rest it never wakes.
  void Start() {
    beats = sync::StartThread<std::jthread>([this](std::stop_token stop) {
      std::unique_lock lock(mutex);
      while (!stop.stop_requested()) {
        beatWait.wait(lock, stop, [this] { return !streams.empty(); });
        if (stop.stop_requested()) break;
        beatWait.wait_for(lock, stop, heartbeat, [] { return false; });
        if (stop.stop_requested()) break;
        lock.unlock();
        wakeAll(true);
        lock.lock();
      }
    });
  }
  void Stop() {
    beats.request_stop();
    if (beats.joinable()) beats.join();
  }

  // A slot for one more stream, or false when all are taken.
  bool Admit(EventStream* s) {
    std::lock_guard lock(mutex);
    if (streams.size() >= maxStreams) {
      if (counters) counters->streamsRefused.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    streams.push_back(s);
    if (counters) counters->streamsOpen.fetch_add(1, std::memory_order_relaxed);
    if (streams.size() == 1) beatWait.notify_all();
    return true;
  }
  void Leave(EventStream* s) {
    std::lock_guard lock(mutex);
    if (std::erase(streams, s) > 0 && counters) counters->streamsOpen.fetch_sub(1, std::memory_order_relaxed);
  }
  void EventSent() {
    if (counters) counters->eventsSent.fetch_add(1, std::memory_order_relaxed);
  }
  // Wakes every stream that waits; the wakes run outside both locks.
  void wakeAll(bool heartbeatDue) {
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lock(mutex);
      wakes.reserve(streams.size());
      for (EventStream* s : streams)
        if (auto w = s->Poke(heartbeatDue)) wakes.push_back(std::move(w));
    }
    for (auto& w : wakes) w();
  }
  std::size_t Open() {
    std::lock_guard lock(mutex);
    return streams.size();
  }

 private:
  const std::size_t maxStreams;
  const std::chrono::nanoseconds heartbeat;
  FreshnessCounters* const counters;
  std::mutex mutex;
  std::vector<EventStream*> streams;
  std::condition_variable_any beatWait;  // with `mutex`: a stream opened
  std::jthread beats;
};

EventStream::~EventStream() { hub->Leave(this); }
void countEvent(Hub& hub) { hub.EventSent(); }

class ListenerHandler final : public http::Handler {
 public:
  ListenerHandler(Exporter& e, tcms::Store& s, FreshnessOptions o)
      : exporter(e), store(s), options(std::move(o)),
        hub(std::make_shared<Hub>(options.maxStreams, options.heartbeat, options.counters)) {
    if (options.runID.empty()) options.runID = NewRunID();
    store.OnSet([h = hub] { h->wakeAll(false); });
    hub->Start();

    const auto both = [this](std::string_view path, http::Router::Target target) {
      router.Handle("GET", path, target);
      router.Handle("HEAD", path, std::move(target));
    };
    both("/metrics", [this](http::ResponseWriter& w, const http::Request&) {
      const std::string exposition = exporter.Render(store.Latest());
      (void)w.Write(exposition, kContentType);
    });
    page = LivePage(MORVANE_VERSION, options.staleAfter);
    both("/", [this](http::ResponseWriter& w, const http::Request&) {
      w.Headers().Set("Cache-Control", "no-cache");
      (void)w.Write(page, "text/html; charset=utf-8");
    });
    openapi = OpenAPIDocument(MORVANE_VERSION);
    both("/openapi.json", [this](http::ResponseWriter& w, const http::Request&) {
      allowAnyOrigin(w);
      (void)w.Write(openapi, kJSON);
    });
    both("/-/healthy", [](http::ResponseWriter& w, const http::Request&) {
      allowAnyOrigin(w);
      plain(w, 200, "healthy\n");
    });
    both("/-/ready", [this](http::ResponseWriter& w, const http::Request&) {
      allowAnyOrigin(w);
      const auto last = store.Last();
      if (!last) return plain(w, 503, kNoFrame);
      const auto age = std::chrono::steady_clock::now() - last->monotonic;
      plain(w, age <= options.staleAfter ? 200 : 503, ageLine(std::chrono::duration<double>(age).count()));
    });
    both("/v1/status-bits", [this](http::ResponseWriter& w, const http::Request& r) { statusBits(w, r); });
    both("/v1/status-bits/events", [this](http::ResponseWriter& w, const http::Request& r) { events(w, r); });
  }

  ~ListenerHandler() override {
    store.OnSet(nullptr);
    hub->Stop();
  }

  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override { router.ServeHTTP(w, r); }

 private:
  void statusBits(http::ResponseWriter& w, const http::Request& r) {
    allowAnyOrigin(w);
    // The tag and the body come from one reading of the store.
    const auto last = store.Last();
    if (!last) return plain(w, 503, kNoFrame);
    const std::string tag = entityTag(options.runID, last->sequence);
    if (const std::string wanted = http::HeaderValue(r, "If-None-Match");
        !wanted.empty() && IfNoneMatchMatches(wanted, tag)) {
      // The client has this record: its tag and time, no body.
      http::Header& h = w.Headers();
      h.Set("ETag", tag);
      h.Set("Last-Modified", httpDate(last->wall));
      h.Set("Cache-Control", "no-cache");
      w.WriteHeader(304);
      if (options.counters) options.counters->notModified.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::string body;
    if (auto encoded = api::EncodeStatusBits(last->record, body); !encoded) {
      return plain(w, 500, encoded.error().Text() + "\n");
    }
    http::Header& h = w.Headers();
    h.Set("ETag", tag);
    h.Set("Last-Modified", httpDate(last->wall));
    h.Set("Cache-Control", "no-cache");
    (void)w.Write(body, kJSON);
  }

  void events(http::ResponseWriter& w, const http::Request& r) {
    allowAnyOrigin(w);
    w.Headers().Set("Cache-Control", "no-cache");
    if (r.Method == "HEAD") {  // the head of a stream, without opening one
      (void)w.Write("", kEventStream);
      return;
    }
    auto stream = std::make_shared<EventStream>(hub, store, options.runID, resumeAfter(r));
    if (!hub->Admit(stream.get())) return plain(w, 503, "too many event streams\n");
    w.StartStream(std::move(stream), kEventStream);
  }

  // The frame a reconnecting client saw last (Last-Event-ID, "<run>-<sequence>"), when
  // it was of this run; 0, the current record at once, otherwise.
  std::uint64_t resumeAfter(const http::Request& r) const {
    const std::string id = http::HeaderValue(r, "Last-Event-ID");
    const std::string prefix = options.runID + "-";
    if (!id.starts_with(prefix)) return 0;
    return text::ParseDecimal<std::uint64_t>(std::string_view(id).substr(prefix.size())).value_or(0);
  }

  Exporter& exporter;
  tcms::Store& store;
  FreshnessOptions options;
  std::shared_ptr<Hub> hub;
  std::string page;  // made once; never changes after the start
  std::string openapi;  // likewise
  http::Router router;
};

}  // namespace

std::string NewRunID() {
  unsigned char bytes[8] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // No random source: the start time to the nanosecond still tells runs apart.
    const auto ns = static_cast<std::uint64_t>(clock::WallNow().time_since_epoch().count());
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(ns >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

bool IfNoneMatchMatches(std::string_view value, std::string_view etag) {
  const auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  if (trim(value) == "*") return true;
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  // Tags may hold commas only inside quotes, which an opaque tag cannot: a tag is
  // DQUOTE *etagc DQUOTE with etagc excluding DQUOTE, so splitting on commas outside
  // quotes is exact.
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] == '"') quoted = !quoted;
    if (i < value.size() && (quoted || value[i] != ',')) continue;
    std::string_view element = trim(value.substr(start, i - start));
    start = i + 1;
    if (element.starts_with("W/")) element.remove_prefix(2);
    if (element.size() >= 2 && element.front() == '"' && element.back() == '"' && element == etag) return true;
  }
  return false;
}

std::unique_ptr<http::Handler> NewHandler(Exporter& exporter, tcms::Store& store, FreshnessOptions options) {
  return std::make_unique<ListenerHandler>(exporter, store, std::move(options));
}

}  // namespace morvane::metrics
