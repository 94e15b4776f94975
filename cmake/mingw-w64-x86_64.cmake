# Cross build for 64-bit Windows with Debian's mingw-w64 (GCC, posix thread model: the win32 model has no
# std::mutex or std::condition_variable). Executables link the C and C++ runtimes statically, so they import
# only system DLLs and run on a bare Windows, or here under Wine, which is what CTest uses to run the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMEN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMEN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMEN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMEN_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LUMEN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(LUMEN_WINE wine)
if(LUMEN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMEN_WINE})
endif()
