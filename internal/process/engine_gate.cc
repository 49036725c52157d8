#include "internal/process/engine_gate.h"

namespace quorvel::process {
namespace {

class OpenGate final : public EngineGate {
 public:
  base::Result<ApprovedEngine> Approve(
      const std::string& named) const override {
    // No rule to keep: the path is launched as named (a bare name is looked
    // up along PATH by the spawn).
    return approve(named, named);
  }
  base::Result<pid_t> Spawn(
      const ApprovedEngine&,
      const platform::SpawnRequest& request) const override {
    return platform::Spawn(request);
  }
};

}  // namespace

std::shared_ptr<const EngineGate> OpenEngineGate() {
  static const std::shared_ptr<const EngineGate> gate =
      std::make_shared<const OpenGate>();
  return gate;
}

}  // namespace quorvel::process
