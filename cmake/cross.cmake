# What the toolchains arm64.cmake and armhf.cmake share: Debian's cross
# compiler <triplet>-gcc/g++, pkg-config reading the host architecture's .pc
# files alone, and the tests run under qemu-user: ctest starts each test
# program through CMAKE_CROSSCOMPILING_EMULATOR, and the test support starts
# the programs the tests run (the daemon, the simulator, shutterctl) through
# the same emulator, so nothing needs binfmt_misc. The emulated programs
# load the host architecture's own run-time libraries, installed through
# multiarch (libc6:arm64, libstdc++6:arm64, ... under /lib/<triplet>), as
# on a board; the cross toolchain's copies under /usr/<triplet> are for
# linking only (a newer libc6:arm64 beside them mixes two glibc releases in
# one process, whose fork() then never returns in the child).
# qemu-user-static is taken before qemu-user when both are there: a static
# emulator is not touched by any LD_PRELOAD in its environment.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${SHUTTERD_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${SHUTTERD_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SHUTTERD_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${SHUTTERD_CROSS_TRIPLET})

# Libraries are looked for under /usr/lib/<triplet> (multiarch keeps the
# build machine's own apart, under its own triplet); programs are the build
# machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${SHUTTERD_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(SHUTTERD_QEMU NAMES ${SHUTTERD_CROSS_QEMU}-static ${SHUTTERD_CROSS_QEMU}
  DOC "qemu-user emulator that runs the tests of this cross build")
if(SHUTTERD_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SHUTTERD_QEMU})
endif()

# dpkg-buildflags (the hardening flags) answers for this architecture.
set(ENV{DEB_HOST_ARCH} ${SHUTTERD_CROSS_DEB_ARCH})
