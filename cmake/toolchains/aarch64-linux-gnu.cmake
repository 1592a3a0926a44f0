# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu and
# the arm64 multiarch development packages (libboost1.81-dev:arm64,
# libre2-dev:arm64, libgtest-dev:arm64). Test programs run through
# qemu-aarch64-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The multiarch folders (/usr/lib/aarch64-linux-gnu, /usr/include) sit
# outside the cross root: libraries, headers and packages are looked up in
# both, programs only on the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# No -L: the arm64 libc's own loader is found through the multiarch folders;
# qemu given the cross package's folder pairs the wrong loader and libc.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
