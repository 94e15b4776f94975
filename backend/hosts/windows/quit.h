// The Windows host's ways of being asked to end, all routed through one QuitFlush so the page's last saves
// reach the disk first: the window's close button, the tray's Quit (through the platform's quit service), the
// desktop session ending (WM_QUERYENDSESSION / WM_ENDSESSION) and the console's Ctrl+C, Ctrl+Break and close.
#pragma once

#include <memory>

#include "features/quit_flush.h"
#include "hosts/windows/bridge.h"
#include "platform/windows/window.h"

namespace lumen::hosts::windows {

// UI thread, once the window and the bridge exist. The answer's request() is what the platform's quit service
// should call.
std::unique_ptr<features::QuitFlush> install_quit_flush(platform::windows::MainWindow& window,
                                                        Bridge& bridge);

}  // namespace lumen::hosts::windows
