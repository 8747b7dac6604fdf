# Cross-building the peer library and quon-peer for 64-bit Windows with
# Debian's MinGW-w64 (the posix thread model, for std::thread and std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# QUON_WINDOWS_PREFIXES: where the Windows builds of the dependencies are
# (scripts/build-windows.sh passes its GoogleTest there).
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QUON_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests run under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
