// The waits and sizes that bound a provider request. Production uses the defaults; tests shorten them so a
// timeout case runs in a fraction of a second.
#pragma once

#include <chrono>
#include <cstddef>

namespace lumen::providers {

struct Limits {
  // Setting up the connection (DNS, TCP, TLS); a server that accepts but is slow to answer is not bound by
  // it.
  std::chrono::milliseconds connect_timeout{15'000};
  // Longest quiet spell between two pieces of a streamed reply, counted afresh for every wait.
  std::chrono::milliseconds chunk_timeout{90'000};
  // The whole model-list request, from sending to the last byte of the answer.
  std::chrono::milliseconds models_timeout{30'000};
  // Stream bytes not yet split into lines: one event may be large (a long reply in one piece), never
  // unbounded.
  std::size_t max_pending_line_bytes = 8'000'000;
  // One page of a model list. The longest real lists are well under a megabyte; a server whose answer never
  // ends must not be able to fill the memory before the time limit.
  std::size_t max_model_list_bytes = std::size_t{8} * 1024 * 1024;
};

}  // namespace lumen::providers
