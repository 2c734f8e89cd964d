# Cross-builds for 64-bit Windows with Debian's mingw-w64 toolchain
# (g++-mingw-w64-x86-64):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DENVFILL_TESTS=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ENVFILL_MINGW_TRIPLE x86_64-w64-mingw32)
# The win32 thread model: the tool starts no threads, and this variant
# needs no winpthread DLL beside the executable.
find_program(CMAKE_C_COMPILER NAMES ${ENVFILL_MINGW_TRIPLE}-gcc-win32 ${ENVFILL_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ENVFILL_MINGW_TRIPLE}-g++-win32 ${ENVFILL_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ENVFILL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ENVFILL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained envfill.exe: the GCC run-time libraries are linked in,
# so only system DLLs are needed to run it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Cross-built test programs run under Wine when one is installed.
find_program(ENVFILL_WINE NAMES wine)
if(ENVFILL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ENVFILL_WINE})
endif()
