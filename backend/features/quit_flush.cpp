#include "features/quit_flush.h"

#include <memory>

namespace lumen::features {

void QuitFlush::request() {
  if (requested_) return;
  requested_ = true;
  if (hooks_.after) hooks_.after(kBound, [this] { finish(); });
  if (hooks_.flush_page) {
    hooks_.flush_page([this] { finish(); });
  } else {
    finish();
  }
}

void QuitFlush::finish() {
  if (finished_) return;
  finished_ = true;
  if (hooks_.quit) hooks_.quit();
}

}  // namespace lumen::features
