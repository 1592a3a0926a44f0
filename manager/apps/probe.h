// Whether a service answers on a port of this host: the first sign of life
// of a container just started. A TCP connection alone proves nothing (the
// engine's port proxy accepts it before the service listens, then closes
// it), so the probe sends an HTTP request and counts as an answer any byte
// that comes back, or a connection the service keeps open without a word (a
// service of its own protocol, which waits for its client to speak).
#pragma once

#include <chrono>

#include "common/context.h"
#include "common/duration.h"

namespace orvane::apps {

// One probe of 127.0.0.1:port, bounded by wait.
bool serviceAnswers(int port, Duration wait = std::chrono::seconds(2));

// Probes every pause until the service answers, bound passes or ctx ends.
bool waitForAnswer(const Context& ctx, int port, Duration bound,
                   Duration pause = std::chrono::milliseconds(500));

}  // namespace orvane::apps
