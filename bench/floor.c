// floor: the least a server can do per request under the service's contract, as a
// yardstick for scripts/bench. Per request: one read, one send of a fixed answer (the
// 200 answer to GET /v1/status-bits, with the body given), one log line of the
// service's shape written to standard error. It parses nothing: every read is taken as
// one whole request. The Date field and the log line's time (in UTC) are rewritten
// once a second. For loopback benchmarks only.
//
//   floor PORT BODYFILE [GROUP:GROUPPORT LINEBYTES]
//
// With a group, the least a receiver can do per frame as well, on a thread named as the
// service's receive task: one receive of the datagram into a zeroed 2,048-byte buffer
// (the socket joined to the group, its receive buffer as small as the service's), a
// check of its length, and one log line of LINEBYTES bytes (the size of the service's
// line for the same frame, its text form left out as the answer's JSON is) written to
// standard error.
//
// Set up as the service is: dual-stack on all addresses, TCP no-delay and keep-alive
// on each connection, one event loop per CPU it may run on (scripts/bench pins it to
// one), each with a listening socket of its own on the port.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kDateLength = 29, kMaxBody = 4096, kEvents = 64 };

static int port;
static char body[kMaxBody];
static size_t bodyLength;

static void die(const char* what);

enum { kFrameSize = 68, kDatagramBuffer = 2048, kReceiveBuffer = 2048 };
static struct in_addr group;
static int groupPort;
static size_t lineBytes;

static void* receive(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "udp-receiver");
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const int rcvbuf = kReceiveBuffer;
  if (fd < 0) die("socket");
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)groupPort), .sin_addr.s_addr = INADDR_ANY};
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0) die("bind");
  struct ip_mreq join = {.imr_multiaddr = group, .imr_interface.s_addr = INADDR_ANY};
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) die("IP_ADD_MEMBERSHIP");

  static const char head[] = "time=\"2006-01-02T15:04:05Z\" level=info msg=\"Received SensorbusStsM packet: ";
  char* line = malloc(lineBytes + sizeof head);
  if (line == NULL) die("malloc");
  memcpy(line, head, sizeof head - 1);
  size_t n = sizeof head - 1;
  while (n + 2 < lineBytes) line[n++] = 'x';
  line[n++] = '"';
  line[n++] = '\n';
  time_t second = 0;
  char buf[kDatagramBuffer];
  for (;;) {
    memset(buf, 0, sizeof buf);
    const ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got < 0) continue;
    if (got < kFrameSize) continue;  // the service logs such a datagram too; the senders here send whole frames
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec != second) {
      struct tm t;
      gmtime_r(&now.tv_sec, &t);
      char text[32];
      strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
      memcpy(line + 6, text, 20);
      second = now.tv_sec;
    }
    if (write(2, line, n) < 0) die("write");
  }
  return NULL;
}

static void die(const char* what) {
  fprintf(stderr, "floor: %s: %s\n", what, strerror(errno));
  exit(2);
}

// A connection, and the end of its log lines: everything after the time.
struct conn {
  int fd;
  size_t tailLength;
  char tail[128];
};

// One loop's answer and log-line buffers, with the second they were made for.
struct loop {
  char answer[512 + kMaxBody];
  size_t answerLength;
  size_t dateAt;
  char time[32];
  size_t timeLength;
  time_t second;
};

// The Date value and the log time, in UTC, for the second `now`.
static void refresh(struct loop* l, time_t now) {
  struct tm t;
  char date[kDateLength + 1];
  gmtime_r(&now, &t);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &t);
  memcpy(l->answer + l->dateAt, date, kDateLength);
  l->timeLength = strftime(l->time, sizeof l->time, "%Y-%m-%dT%H:%M:%SZ", &t);
  l->second = now;
}

static void peerText(int fd, char* out, size_t size) {
  struct sockaddr_in6 a;
  socklen_t len = sizeof a;
  char host[INET6_ADDRSTRLEN] = "?";
  if (getpeername(fd, (struct sockaddr*)&a, &len) == 0) {
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], host, sizeof host);
      snprintf(out, size, "%s:%u", host, ntohs(a.sin6_port));
      return;
    }
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
  }
  snprintf(out, size, "[%s]:%u", host, ntohs(a.sin6_port));
}

static int listenSocket(void) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  const int off = 0;
  if (fd < 0) die("socket");
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  struct sockaddr_in6 a = {.sin6_family = AF_INET6, .sin6_port = htons((uint16_t)port), .sin6_addr = in6addr_any};
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0) die("bind");
  if (listen(fd, SOMAXCONN) != 0) die("listen");
  return fd;
}

static void accepted(int epoll, int fd) {
  const int on = 1;
  const int seconds = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  struct conn* c = malloc(sizeof *c);
  if (c == NULL) die("malloc");
  char peer[64];
  peerText(fd, peer, sizeof peer);
  c->fd = fd;
  c->tailLength = (size_t)snprintf(c->tail, sizeof c->tail,
                                   "\" level=info msg=\"Handling GET /v1/status-bits from %s\"\n", peer);
  struct epoll_event e = {.events = EPOLLIN, .data.ptr = c};
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) != 0) die("epoll_ctl");
}

static void closeConn(struct conn* c) {
  close(c->fd);
  free(c);
}

static void* run(void* unused) {
  (void)unused;
  struct loop* l = calloc(1, sizeof *l);
  if (l == NULL) die("calloc");
  int n = snprintf(l->answer, sizeof l->answer, "HTTP/1.1 200 OK\r\nDate: ");
  l->dateAt = (size_t)n;
  n += snprintf(l->answer + n, sizeof l->answer - (size_t)n,
                "%*s\r\nContent-Length: %zu\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", kDateLength, "",
                bodyLength);
  memcpy(l->answer + n, body, bodyLength);
  l->answerLength = (size_t)n + bodyLength;
  refresh(l, time(NULL));

  const int listener = listenSocket();
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) die("epoll_create1");
  struct epoll_event e = {.events = EPOLLIN, .data.ptr = NULL};
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &e) != 0) die("epoll_ctl");

  char in[65536];
  char line[256];
  struct epoll_event events[kEvents];
  for (;;) {
    const int ready = epoll_wait(epoll, events, kEvents, -1);
    for (int i = 0; i < ready; ++i) {
      struct conn* c = events[i].data.ptr;
      if (c == NULL) {
        for (int fd; (fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) accepted(epoll, fd);
        continue;
      }
      if (read(c->fd, in, sizeof in) <= 0) {
        closeConn(c);
        continue;
      }
      struct timespec now;
      clock_gettime(CLOCK_REALTIME_COARSE, &now);
      if (now.tv_sec != l->second) refresh(l, now.tv_sec);
      // The answer goes out whole or the connection ends: at under 1 kB on a
      // connection whose client reads each answer before asking again, it goes whole.
      if (send(c->fd, l->answer, l->answerLength, MSG_NOSIGNAL) != (ssize_t)l->answerLength) {
        closeConn(c);
        continue;
      }
      memcpy(line, "time=\"", 6);
      memcpy(line + 6, l->time, l->timeLength);
      memcpy(line + 6 + l->timeLength, c->tail, c->tailLength);
      if (write(2, line, 6 + l->timeLength + c->tailLength) < 0) die("write");
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    fprintf(stderr, "usage: floor PORT BODYFILE [GROUP:GROUPPORT LINEBYTES]\n");
    return 2;
  }
  if (argc == 5) {
    char* colon = strchr(argv[3], ':');
    if (colon == NULL) return 2;
    *colon = '\0';
    if (inet_pton(AF_INET, argv[3], &group) != 1) return 2;
    groupPort = atoi(colon + 1);
    lineBytes = (size_t)atol(argv[4]);
    pthread_t t;
    if (pthread_create(&t, NULL, receive, NULL) != 0) die("pthread_create");
  }
  port = atoi(argv[1]);
  FILE* f = fopen(argv[2], "rb");
  if (f == NULL) die(argv[2]);
  bodyLength = fread(body, 1, sizeof body, f);
  fclose(f);

  cpu_set_t cpus;
  int loops = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) loops = CPU_COUNT(&cpus);
  for (int i = 1; i < loops; ++i) {
    pthread_t t;
    if (pthread_create(&t, NULL, run, NULL) != 0) die("pthread_create");
  }
  run(NULL);
  return 0;
}
