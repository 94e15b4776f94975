// Events from the backend to the page.
#pragma once

#include <string>
#include <string_view>

namespace lumen::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;

  // Delivers event `name` with `payload_json` (JSON text) to every listener of the page. Callable from any
  // thread; the implementation marshals to the UI thread. Events emitted by one thread arrive in emission
  // order. A failure to deliver is ignored by every sender, so this returns nothing.
  virtual void emit(std::string_view name, std::string payload_json) = 0;
};

}  // namespace lumen::platform
