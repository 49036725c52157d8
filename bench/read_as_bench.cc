// One config read as another user (ReadFileAs), by the soft open-file limit
// the helper runs with: the child closes every descriptor of the helper's
// before it reads, and that must not cost a close per possible descriptor
// (macOS: the helper raises the limit to kern.maxfilesperproc, 245,760).
// A limit above the hard one needs the right to raise it (root with
// CAP_SYS_RESOURCE); the row is skipped otherwise.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "benchmark/benchmark.h"
#include "internal/platform/read_as.h"

namespace quorvel::platform {
namespace {

void BM_ReadConfigAs(benchmark::State& state) {
  struct rlimit saved;
  if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) {
    state.SkipWithError("getrlimit");
    return;
  }
  struct rlimit want = saved;
  want.rlim_cur = static_cast<rlim_t>(state.range(0));
  if (want.rlim_max < want.rlim_cur) want.rlim_max = want.rlim_cur;
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
    state.SkipWithError("cannot set the open-file limit (not root?)");
    return;
  }
  char path[] = "/tmp/quorvel-read-as-XXXXXX";
  int fd = ::mkstemp(path);
  const std::string config = "{\"log\":{\"level\":\"info\"}}\n";
  if (fd < 0 || ::write(fd, config.data(), config.size()) < 0) {
    state.SkipWithError("cannot write the config");
    return;
  }
  ::close(fd);
  const Identity me{::getuid(), ::getgid(), {::getgid()}};
  for (auto _ : state) {
    auto data = ReadFileAs(path, me, 1 << 20, std::chrono::seconds(5));
    if (!data.ok() || *data != config) {
      state.SkipWithError("read failed");
      break;
    }
  }
  ::unlink(path);
  (void)::setrlimit(RLIMIT_NOFILE, &saved);
}
// 20,000: as high as a container without CAP_SYS_RESOURCE may go.
BENCHMARK(BM_ReadConfigAs)
    ->Arg(1024)
    ->Arg(20000)
    ->Arg(245760)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorvel::platform
