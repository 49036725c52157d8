// quorvel-helper: the privileged helper daemon. It takes no arguments; its
// paths, its client group, its engine allow-list, its connection limits and
// its code-signing requirement are fixed when it is built.
#include "cmd/quorvel-helper/helper.h"
#include "internal/base/build_info.h"

int main() {
  return quorvel::helper::Run(
      {QUORVEL_SOCKET_PATH, QUORVEL_STATE_PATH, QUORVEL_CLIENT_GROUP,
       QUORVEL_ENGINE_PATHS, quorvel::build::kMaxClients,
       quorvel::build::kMaxClientsPerUser, quorvel::build::kClientRequirement});
}
