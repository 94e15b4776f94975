// What the program takes from the process it runs in: its command-line arguments, its standard streams, its
// id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumen::platform {

// The arguments after the program name, as UTF-8 text like every other text in the program. Linux hands
// main() the bytes as typed; on Windows main()'s argv is in the ANSI code page, which cannot spell every file
// name, so the arguments are read from the UTF-16 command line instead.
std::vector<std::string> program_arguments(int argc, char** argv);

// Makes standard input and output carry bytes unchanged (the headless host's JSON lines). Windows' C runtime
// opens them in text mode, which writes every line feed as CR LF and reads a Ctrl+Z byte as the end of input.
void binary_standard_streams();

// Reads what standard input holds, at most `size` bytes, waiting only until there is some: the count read, 0
// at the end of the input, -1 on an error. Unbuffered: the headless host reads its long lines straight into
// place.
std::ptrdiff_t read_standard_input(char* buffer, std::size_t size);

// Makes libraries loaded by name come from the system's own folder only, never from the program's folder
// (a downloads folder or a per-user install anyone's programs can write to) or the current one. Meant for the
// first line of main(); the libraries the program links that are not the system's known ones are
// delay-loaded, so none of them is looked for before it. Nothing to do where the dynamic loader does not
// search there.
void restrict_library_search();

// This process's id, as the foreground watcher compares it with the owners of other windows.
int64_t current_process_id();

}  // namespace lumen::platform
