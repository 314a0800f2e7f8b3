# Cross-builds the Windows x64 program with Debian's MinGW-w64 (the -posix
# variant: std::thread and std::mutex on winpthreads). Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KVD_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KVD_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVD_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KVD_MINGW_PREFIX}-windres)

# Only MinGW's own headers and libraries; the Linux machine's /usr/include
# never takes part (the header-only libraries are linked in one by one).
set(CMAKE_FIND_ROOT_PATH /usr/${KVD_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained korvanda.exe: the C and C++ runtimes and winpthreads
# linked in, so the program imports nothing but Windows' own libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

find_program(KVD_WINE wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KVD_WINE})
