# Cross-compiling for 64-bit Windows with MinGW-w64. The -posix compilers are the ones whose
# runtime provides std::thread, std::mutex and std::promise.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELTO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELTO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELTO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KELTO_MINGW_TRIPLE}-windres)

# Libraries and headers come only from the MinGW sysroot, never from the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${KELTO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level. Executables are linked statically so that they need no MinGW runtime
# DLL next to them when they run.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
