/*
 * Keeps accepted signalling connections on one thread until each sends its first TPKT-framed
 * message, then passes the stream and message to the Handover callback. Run waits on the listener
 * and every waiting stream at once, with a timeout set by the nearest deadline. Each round it
 * reads the ready streams, drops the expired ones and then accepts a batch of new connections.
 * Read keeps each connection's partial header and body, so zero-timeout reads resume across
 * rounds. Admit keeps the total and per-address caps by handing over arrived messages first and
 * then closing the oldest idle connections.
 */
#include "h323/signalling/setup_wait.h"

#include <sys/resource.h>

#include <algorithm>

#include "platform/thread.h"

namespace h323 {

namespace {

constexpr size_t kTpktHeader = 4;
constexpr int kAcceptsPerRound = 64;  // then the waiting connections are read again
constexpr long kRetryAfterAcceptErrorMs = 100;

}  // namespace

// The header and body buffers with their fill counts let Read continue where an earlier
// non-blocking read stopped.
struct SetupWait::Waiting {
  std::unique_ptr<platform::TcpStream> stream;
  platform::IpAddress source;
  Clock::time_point deadline;
  uint8_t header[kTpktHeader] = {};
  size_t headerRead = 0;
  std::vector<uint8_t> body;
  size_t bodyRead = 0;

  // Erasing a Waiting closes its connection, unless a handover has already moved the stream out
  // and left it null.
  ~Waiting() {
    if (stream) stream->Close();
  }
};

SetupWait::SetupWait(platform::TcpListener& l, std::function<Limits()> lim, Handover h, Log lg)
    : listener(l), limits(std::move(lim)), handover(std::move(h)), log(std::move(lg)) {}

SetupWait::~SetupWait() = default;

size_t SetupWait::TotalForDescriptorLimit(size_t wanted) {
  constexpr size_t kAtLeast = 8;
  rlimit files{};
  // When the limit cannot be read or is unlimited, the wanted total is kept, raised to 1 if it was
  // 0.
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return std::max(wanted, size_t{1});
  // Example: rlim_cur 1024 allows 256, so a wanted 256 stays 256. rlim_cur 20 gives 5, which is
  // raised to 8. The result is never below 1.
  return std::max<size_t>(1, std::min(wanted, std::max(kAtLeast, size_t(files.rlim_cur / 4))));
}

SetupWait::Step SetupWait::Read(Waiting& w) {
  for (;;) {
    if (w.headerRead < kTpktHeader) {
      // With a zero wait, Timeout means nothing is available yet, and the connection stays
      // Pending.
      platform::IoResult r = w.stream->ReadSome(w.header + w.headerRead, kTpktHeader - w.headerRead, 0);
      if (r.status == platform::IoStatus::Timeout) return Step::Pending;
      // Any other failure, end of stream included, drops the connection.
      if (!r) return Step::Drop;
      w.headerRead += r.bytes;
      if (w.headerRead < kTpktHeader) continue;
      if (w.header[0] != 3 || w.header[1] != 0) return Step::Drop;
      // The big-endian length counts the 4 header octets, e.g. 0x00 0x2A gives 42, which leaves a
      // 38-octet body.
      const size_t length = size_t(w.header[2]) << 8 | w.header[3];
      // A length below 4 cannot even hold its own header.
      if (length < kTpktHeader) return Step::Drop;
      if (length == kTpktHeader) {
        w.headerRead = 0;  // a keep-alive: the wait for the first message goes on as it was
        continue;
      }
      w.body.assign(length - kTpktHeader, 0);
      w.bodyRead = 0;
    }
    // On later calls headerRead stays at 4, so reading resumes in the body.
    platform::IoResult r = w.stream->ReadSome(w.body.data() + w.bodyRead, w.body.size() - w.bodyRead, 0);
    if (r.status == platform::IoStatus::Timeout) return Step::Pending;
    if (!r) return Step::Drop;
    w.bodyRead += r.bytes;
    // It returns as soon as the body is full, so octets of any later message stay in the socket
    // for the call's thread.
    if (w.bodyRead == w.body.size()) return Step::Message;
  }
}

void SetupWait::Run() {
  std::vector<platform::TcpStream*> streams;
  std::vector<bool> ready;
  for (;;) {
    const Limits current = limits();
    Clock::time_point now = Clock::now();
    int timeoutMs = platform::kWaitForever;
    streams.clear();
    for (const auto& w : waiting) {
      streams.push_back(w->stream.get());
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(w->deadline - now).count();
      // An expired deadline gives 0, so the wait returns at once. A distant one is clamped to fit
      // an int.
      const int leftMs = int(std::clamp<long long>(left, 0, 1 << 30));
      // The first connection's time left replaces the negative forever value; after that the
      // earliest deadline wins.
      timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
    }
    bool listenerReady = false;
    // ready is filled per stream in the order of waiting, which is what the index i below relies
    // on.
    const platform::IoStatus status = listener.WaitReadable(streams, listenerReady, ready, timeoutMs);
    if (status == platform::IoStatus::Closed) break;
    // After an error the loop pauses instead of spinning, and the round still goes on to check
    // deadlines.
    if (status == platform::IoStatus::Error) PThread::Sleep(kRetryAfterAcceptErrorMs);

    // The wait may have been long, so the time is read again before deadlines are compared.
    now = Clock::now();
    size_t i = 0;
    for (auto it = waiting.begin(); it != waiting.end(); ++i) {
      // A stream with no ready entry is not read; only its deadline is checked.
      Step step = i < ready.size() && ready[i] ? Read(**it) : Step::Pending;
      if (step == Step::Pending && (*it)->deadline <= now) step = Step::Drop;  // no first message in time
      it = Settle(it, step);
    }
    // Accepting after the sweep keeps ready's indexes matched to the list. Admit can erase entries
    // and appends new ones.
    if (listenerReady) Accept(current);
  }
  // Destroying the remaining Waiting entries closes their connections.
  waiting.clear();
}

std::list<std::unique_ptr<SetupWait::Waiting>>::iterator SetupWait::Settle(
    std::list<std::unique_ptr<Waiting>>::iterator it, Step step) {
  if (step == Step::Pending) return std::next(it);
  // handover takes the stream, so the erase that follows frees the entry without closing the
  // connection.
  if (step == Step::Message) handover(std::move((*it)->stream), std::move((*it)->body));
  return waiting.erase(it);
}

void SetupWait::Accept(Limits current) {
  // The descriptor limit is looked at once a round, not once a connection.
  current.total = TotalForDescriptorLimit(current.total);
  for (int n = 0; n < kAcceptsPerRound; ++n) {
    auto stream = std::make_unique<platform::TcpStream>();
    const platform::IoStatus status = listener.Accept(*stream, 0);
    // With a zero wait, Timeout means the accept queue is empty for this round.
    if (status == platform::IoStatus::Timeout || status == platform::IoStatus::Closed) return;
    if (status != platform::IoStatus::Ok) {
      // Out of descriptors or a passing failure: the connection stays in the
      // kernel's queue; back off a little.
      NoteRefusal(acceptFailures, "Signalling connection not accepted: " + listener.LastError());
      PThread::Sleep(kRetryAfterAcceptErrorMs);
      return;
    }
    auto w = std::make_unique<Waiting>();
    // The peer address is taken before the stream moves into w.
    w->source = stream->GetPeerAddress().GetIp();
    w->stream = std::move(stream);
    // A negative first-message time counts as 0, so a connection that has sent nothing is dropped
    // in the next round's sweep.
    w->deadline = Clock::now() + std::chrono::milliseconds(std::max(0, current.firstMessageMs));
    // A caller sends its SETUP right after connecting: it is often here already.
    switch (Read(*w)) {
      case Step::Message: handover(std::move(w->stream), std::move(w->body)); break;
      case Step::Drop: break;
      case Step::Pending: Admit(std::move(w), current); break;
    }
  }
}

void SetupWait::TakeArrived() {
  for (auto it = waiting.begin(); it != waiting.end();) it = Settle(it, Read(**it));
}

void SetupWait::Admit(std::unique_ptr<Waiting> w, const Limits& current) {
  // A per-address cap of 0 is treated as 1.
  const size_t perAddress = std::max<size_t>(1, current.perAddress);
  const size_t total = current.total;
  // At a cap, a connection whose SETUP has come meanwhile (a busy gateway's
  // burst, read late) is handed over first: only idle ones are closed.
  const auto fromSourceNow = [&] {
    return size_t(std::count_if(waiting.begin(), waiting.end(),
                                [&](const std::unique_ptr<Waiting>& o) { return o->source == w->source; }));
  };
  // TakeArrived runs only at a cap. Handing over connections that have sent their message may free
  // enough room that no idle one has to be closed.
  if (waiting.size() >= total || fromSourceNow() >= perAddress) TakeArrived();
  size_t fromSource = fromSourceNow();
  // The list is walked oldest first, so the oldest connections from the same source are closed
  // first. Example: with perAddress 64 and 64 already waiting from that address, one is closed and
  // the new one brings the count back to 64.
  for (auto it = waiting.begin(); fromSource >= perAddress && it != waiting.end();) {
    if ((*it)->source != w->source) {
      ++it;
      continue;
    }
    it = waiting.erase(it);
    --fromSource;
    NoteRefusal(perAddressRefusals, "more than " + std::to_string(perAddress) + " waited at once from " +
                                        w->source.ToString());
  }
  // Whatever its source, the oldest connection goes first. TotalForDescriptorLimit makes total at
  // least 1, so the loop ends.
  while (waiting.size() >= total) {
    waiting.pop_front();
    NoteRefusal(totalRefusals, "more than " + std::to_string(total) + " waited at once; the last from " +
                                   w->source.ToString());
  }
  // Appending at the back keeps the list oldest first.
  waiting.push_back(std::move(w));
}

void SetupWait::NoteRefusal(platform::LineLimit& refusals, const std::string& what) {
  unsigned heldBack = 0;
  // heldBack counts the lines held back since the last one written, so the count shown includes
  // this one. Without a log nothing is written.
  if (!refusals.Admit(Clock::now(), heldBack) || !log) return;
  const std::string count = std::to_string(heldBack + 1);
  // The wording is picked by which limiter was passed: accept failures, or connections closed at a
  // cap.
  log(&refusals == &acceptFailures
          ? what + " (" + count + " time(s))"
          : "Closed " + count + " signalling connection(s) that sent no SETUP: " + what);
}

}  // namespace h323
