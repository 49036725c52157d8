// Fuzzes what a client of the helper makes of the bytes it reads, through
// the client itself (internal/client's Client, as libquorvel and quorvelctl
// use it): a listener of the fuzzer's own stands in for the helper, and the
// client connects, follows, reads and reconnects as an application's would,
// on real sockets.
//
// The input is a small program:
//   byte 0            the client's line bound: 16 + 8 * byte (16..2056)
//   byte 1            the seq the follow resumes after (0: fresh)
//   byte 2            bit 0: follow at all
//   bytes 3-6         four write sizes, 1 + byte each, used in turn: the
//                     client takes what has come between two writes
//   then              what the helper sends; "\xfe\xfe" ends a connection
//                     (the stream breaks there, mid-line or not) and the
//                     client reconnects
// On each connection the client sends, when following, its "history"
// request (ids count from 1 across connections) and gives up waiting at
// once: its answer is taken when it comes.
//
// Checked: the calls return (every wait is bounded); while numbered,
// every line's seq is above the last one's (so none is shown twice); a gap
// says the last seq the caller saw, and, unless the helper restarted, a
// first seq after it, with lines missing between; the first line after a
// gap is the seq the gap named; nothing comes out while not following; and
// the events handed out are the same however the stream was cut. If it
// failed, a client would show a line twice, hide a loss, or depend on how
// the kernel cut the stream.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/client/client.h"
#include "internal/platform/fd.h"
#include "internal/platform/socket.h"

namespace quorvel::fuzz {
namespace {

using client::Client;
using client::Code;
using client::Event;
using std::chrono::milliseconds;

constexpr std::string_view kBreak = "\xfe\xfe";

struct Program {
  size_t bound = 0;
  int64_t after = 0;
  bool follow = false;
  size_t sizes[4] = {};
  std::vector<std::string_view> connections;
};

// The stand-in helper's socket, made once per process in a folder of its
// own, both removed when the process exits.
std::string folder;
std::string path;

const std::string& socketPath() {
  if (path.empty()) {
    char dir[] = "/tmp/quorvel-fuzz-client-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    folder = dir;
    path = folder + "/s";
    std::atexit([] {
      ::unlink(path.c_str());
      ::rmdir(folder.c_str());
    });
  }
  return path;
}

platform::UniqueFd& listener() {
  static platform::UniqueFd fd = [] {
    auto l = platform::ListenUnix(socketPath(), 16);
    if (!l.ok()) abort();
    return std::move(*l);
  }();
  return fd;
}

// Takes every event the client has now, without waiting; stops at the end
// of the stream. Returns whether the stream ended.
bool takeAll(Client& c, std::vector<Event>& out) {
  // Each call either hands something out or reads more: a stream of a
  // fuzz input's length ends long before this many.
  for (int i = 0; i < 1000000; i++) {
    Event e;
    const Code code = c.Next(milliseconds(0), &e);
    if (code == Code::kOk || code == Code::kGap) {
      out.push_back(std::move(e));
      continue;
    }
    return code != Code::kTimeout;
  }
  Fail("the client never stops handing out", "", "");
}

// Sends bytes to the client in pieces of the given sizes (all at once when
// whole), letting it take what has come after each.
void feed(platform::UniqueFd& conn, Client& c, std::string_view bytes,
          const size_t sizes[4], bool whole, std::vector<Event>& out) {
  for (size_t i = 0; !bytes.empty(); i++) {
    const size_t n =
        whole ? bytes.size() : std::min(bytes.size(), sizes[i % 4]);
    const ssize_t sent = ::send(conn.get(), bytes.data(), n, MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (sent > 0) bytes.remove_prefix(static_cast<size_t>(sent));
    if (takeAll(c, out)) return;  // the client broke the stream off
  }
}

// Runs the program against a fresh client.
std::vector<Event> run(const Program& p, bool whole) {
  const int listening = listener().get();
  client::Options options;
  options.maxLine = p.bound;
  client::Outcome opened;
  auto c = Client::Open(socketPath(), options, &opened);
  std::vector<Event> events;
  for (size_t n = 0; n < p.connections.size(); n++) {
    if (n > 0) (void)c->Reconnect(milliseconds(0));
    auto conn = platform::AcceptUnix(listening);
    if (!conn.ok()) Fail("the client did not connect", "", "");
    if (n == 0 && p.follow) (void)c->Follow(p.after, milliseconds(0));
    feed(*conn, *c, p.connections[n], p.sizes, whole, events);
    conn->Reset();  // the stream ends, perhaps mid-line
    if (!takeAll(*c, events)) Fail("the end of the stream never came", "", "");
  }
  return events;
}

std::string describe(const Event& e) {
  if (e.kind == Event::Kind::kGap) {
    return "gap:" + std::to_string(e.afterSeq) + ">" + std::to_string(e.seq) +
           (e.helperRestarted ? "!" : "");
  }
  return std::to_string(e.seq) + "[" + e.level + "|" + e.message + "]";
}

std::string describe(const std::vector<Event>& events) {
  std::string d;
  for (const Event& e : events) d += describe(e) + " ";
  return d;
}

// The promises about the events handed out, in order.
void checkEvents(const Program& p, const std::vector<Event>& events,
                 std::string_view in) {
  if (!p.follow && !events.empty()) {
    Fail("events without a follow", in, describe(events));
  }
  int64_t last = std::max<int64_t>(p.after, 0);  // what the caller has seen
  const Event* gap = nullptr;                    // the gap just handed out
  for (const Event& e : events) {
    if (e.kind == Event::Kind::kGap) {
      if (e.afterSeq != last) {
        Fail("a gap after another seq than the last one seen", in,
             describe(e) + " after " + std::to_string(last));
      }
      if (!e.helperRestarted && e.seq != 0 && e.seq <= e.afterSeq + 1) {
        Fail("a gap with nothing missing", in, describe(e));
      }
      if (e.seq < 0) Fail("a gap before a negative seq", in, describe(e));
      if (e.helperRestarted) last = 0;
      gap = &e;
      continue;
    }
    if (e.seq < 0) Fail("a negative seq", in, describe(e));
    if (e.seq > 0) {
      if (e.seq <= last) {
        Fail("a seq shown again or out of order", in,
             describe(e) + " after " + std::to_string(last));
      }
      if (gap != nullptr && gap->seq != 0 && gap->seq != e.seq) {
        Fail("the line after a gap is not the one it named", in,
             describe(*gap) + " then " + describe(e));
      }
      last = e.seq;
    }
    gap = nullptr;
  }
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::fuzz;
  if (size < 7) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Program p;
  p.bound = 16 + 8 * size_t{data[0]};
  p.after = data[1];
  p.follow = (data[2] & 1) != 0;
  for (size_t i = 0; i < 4; i++) p.sizes[i] = 1 + size_t{data[3 + i]};
  std::string_view stream = in.substr(7);
  for (int c = 0; c < 4; c++) {
    const size_t cut = c == 3 ? std::string_view::npos : stream.find(kBreak);
    p.connections.push_back(stream.substr(0, cut));
    if (cut == std::string_view::npos) break;
    stream.remove_prefix(cut + kBreak.size());
  }

  const std::vector<Event> split = run(p, /*whole=*/false);
  checkEvents(p, split, in);
  const std::vector<Event> whole = run(p, /*whole=*/true);
  const std::string a = describe(split);
  const std::string b = describe(whole);
  if (a != b)
    Fail("events depend on how the stream was cut", in, a + "\nvs " + b);
  return 0;
}
