#include "internal/base/peer_log.h"

namespace quorvel::base {
namespace {

thread_local const PeerLogScope* current = nullptr;

}  // namespace

PeerLogScope::PeerLogScope(PeerLog* l, int64_t who)
    : log(l), uid(who), outer(current) {
  current = this;
}

PeerLogScope::~PeerLogScope() { current = outer; }

bool PeerLogScope::Admitted() {
  return current == nullptr || PeerLineAdmitted(current->log, current->uid);
}

}  // namespace quorvel::base
