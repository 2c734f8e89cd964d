# Cross-builds for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DENVFILL_STATIC=ON
# Built programs run under qemu-aarch64-static (Debian: qemu-user-static)
# when it is installed, with no binfmt registration: ctest and the test
# discovery call it themselves.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ENVFILL_CROSS_TRIPLE aarch64-linux-gnu)
find_program(CMAKE_C_COMPILER NAMES ${ENVFILL_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ENVFILL_CROSS_TRIPLE}-g++ REQUIRED)

# The cross C library and headers live under /usr/aarch64-linux-gnu; a
# GoogleTest cross-built into a prefix of one's own is found through
# CMAKE_PREFIX_PATH.
set(CMAKE_FIND_ROOT_PATH /usr/${ENVFILL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The Debian package's architecture, which dpkg cannot tell from here.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)

find_program(ENVFILL_QEMU NAMES qemu-aarch64-static qemu-aarch64)
if(ENVFILL_QEMU)
  # No -L prefix: with one, the emulator looks every absolute name up under
  # the prefix first, so "/" itself opens /usr/aarch64-linux-gnu and a walk
  # of the name from the root finds nothing. Programs to be run under it are
  # linked statically instead (the arm64 leg links its tests that way).
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ENVFILL_QEMU})
endif()
