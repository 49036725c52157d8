// Fuzzes the state-file reader: the file a crashed earlier instance left
// behind is read back as root at start-up, whatever it holds.
//
// Beyond "no crash, no sanitizer report": a read that succeeds did so on one
// JSON object (or null) and nothing else, and the record it gives survives a
// write and a read back unchanged, the write leaving exactly its compact form
// (a file that was longer is truncated). A failed read is an error with a
// message, never "not found" for a file that exists.
//
// If it failed, a damaged or hostile state file could crash the helper at
// start-up, or be read back as a record other than the one written, so the
// wrong process group would be reaped or the orphan missed.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/json/json.h"
#include "internal/process/statefile.h"

namespace quorvel::fuzz {
namespace {

// A file in a directory of our own, rewritten for each input; both go
// when the run ends.
class StateDir {
 public:
  StateDir() {
    char tmpl[] = "/tmp/quorvel-statefile-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/state";
  }
  ~StateDir() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  std::string dir;
  std::string path;
};

void writeRaw(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) std::abort();
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

std::string readRaw(const std::string& path) {
  std::string s;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    s.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return s;
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  using namespace quorvel::fuzz;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static StateDir stateDir;
  const std::string& path = stateDir.path;
  writeRaw(path, in);

  auto st = process::readStateFile(path);
  if (!st.ok()) {
    if (st.error().IsNotFound()) Fail("existing file read as missing", in, "");
    if (st.error().message().empty()) Fail("error without a message", in, "");
    return 0;
  }
  // One value, checked by syntax alone: a member the record ignores may
  // hold a number no double can, which a full parse would refuse.
  auto raw = json::Decode<json::RawJSON>(in);
  // (null reads as empty text.)
  if (!raw.ok() || !(raw->text.empty() || raw->text[0] == '{')) {
    Fail("record read from something other than an object or null", in, "");
  }

  // Written over the fuzzed file in place, the record must be all there is.
  process::writeStateFile(path, st->PID, st->PGID, st->TarnixPath,
                          st->StartedAtUnix, st->ProcessStart);
  const std::string written = readRaw(path);
  auto encoded = json::Encode(*st);
  if (!encoded.ok() || written != *encoded) {
    Fail("written file is not the record's compact form", in, written);
  }
  auto back = process::readStateFile(path);
  if (!back.ok() || back->PID != st->PID || back->PGID != st->PGID ||
      back->TarnixPath != st->TarnixPath ||
      back->StartedAtUnix != st->StartedAtUnix ||
      back->ProcessStart != st->ProcessStart) {
    Fail("record changed on its way through the file", in, written);
  }
  return 0;
}
