# 64-bit Windows with Debian's mingw-w64 (posix threads, so std::thread and std::mutex
# work), used by the windows preset. The libraries built for the target come from
# scripts/setup-windows-deps (cmake/WindowsDependencies.cmake finds them).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NOLT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NOLT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NOLT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NOLT_MINGW_TRIPLE}-windres)

# Only the target's own files are found: never the build machine's headers or libraries.
set(CMAKE_FIND_ROOT_PATH /usr/${NOLT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The heaviest units (Asio, Beast and GoogleTest together) pass COFF's 65,535 sections.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
# Everything static, the C and C++ runtimes and winpthreads included, so a program needs
# nothing beside it but the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# A precompiled header makes this compiler slower, not faster: loading the quarter
# gigabyte of Asio, <windows.h> and the rest took a unit five to twenty seconds more than
# parsing what it includes itself.
set(NOLT_PCH OFF CACHE BOOL "Precompile the heavy library headers")

# Tests, test discovery and any built tool run under Wine, in a prefix of the build
# folder's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run ${CMAKE_BINARY_DIR}/wine)
