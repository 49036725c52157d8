// The access room: who may ask (root, a client group, code signatures) and
// what may run (the engine list, the engine's signature), decided here and
// nowhere else. The rules themselves are written out once, for everyone,
// in docs/access.md; this header maps them onto the room's parts.
//
//   refusal.h    the rules that can refuse, and the one function that
//                words them (every -32004, "access", the daemon log)
//   decision.h   a decision: a refusal unless a check said yes
//   signatures.h the signature policy a build resolves at start-up, and
//                the judgements of a check's answers for clients and
//                engines
//   clients.h    who may ask: the client rules and one connection's
//                access under them (output, control, the recheck)
//   engines.h    what may run: the engine gate the Manager holds and the
//                handlers ask, for every launch and restart
//
// A "start" walks one way: the server's handler asks clients.h (may this
// connection control the engine?) and engines.h (which file runs?), then
// hands the approval to the Manager (process/), which launches through the
// same gate, down to the platform's spawn and code-signing backend.
#pragma once

#include "internal/access/clients.h"
#include "internal/access/decision.h"
#include "internal/access/engines.h"
#include "internal/access/refusal.h"
#include "internal/access/signatures.h"
