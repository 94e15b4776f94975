// The Linux host's ways of being asked to end, all routed through one QuitFlush so the page's last saves
// reach the disk first: the window's close button, the tray's Quit (through the platform's quit service),
// SIGTERM, SIGINT and SIGHUP, and the desktop session ending.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "features/quit_flush.h"
#include "hosts/linux/bridge.h"

namespace lumen::hosts::linux_ {

// UI thread, once the window and the bridge exist. The answer's request() is what the platform's quit service
// should call.
std::unique_ptr<features::QuitFlush> install_quit_flush(GtkApplication* app, GtkWindow* window,
                                                        Bridge& bridge);

}  // namespace lumen::hosts::linux_
