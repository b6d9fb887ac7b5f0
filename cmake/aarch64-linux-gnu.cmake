# Cross-building for 64-bit ARM Linux on a Debian machine: Debian's cross
# compiler against Debian's own arm64 libraries (multiarch, the :arm64
# packages scripts/setup.sh installs). What is built here runs on this
# machine under qemu-user: ctest puts the emulator in front of every test
# program, and the test fixture in front of vandrik.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)
# Libraries and CMake packages come from /usr/lib/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config must read the arm64 .pc files only: the host's would hand the
# x86-64 libraries to the linker.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs run with Debian's arm64 runtime (libc6:arm64 and libstdc++6:arm64,
# which the :arm64 libraries pull in), loader and all. Not with
# `-L /usr/aarch64-linux-gnu`: that takes the cross toolchain's loader, which
# then loads libc.so.6 from /lib/aarch64-linux-gnu, a build of another
# version (2.36-8cross1 beside 2.36-9+deb12u15), and such a pair hangs in
# fork(). The tests fork for every program they start.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -L /)
