// API keys live in this process's memory while a request is built and sent; a crash must not write that
// memory to a dump file that outlives the process or travels in an error report.
#pragma once

#include <expected>
#include <string>

namespace lumen::platform {

// Keeps this whole process out of crash dumps, from the call on: meant for the start of main(), before any
// key is read. Fails with the system's reason; the program can run on without it.
std::expected<void, std::string> keep_out_of_crash_dumps();

}  // namespace lumen::platform
