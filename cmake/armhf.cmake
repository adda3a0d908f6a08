# Toolchain for Debian's armhf (32-bit ARMv7, hard float) cross compiler
# (crossbuild-essential-armhf): the host architecture's libraries come from
# multiarch (/usr/lib/arm-linux-gnueabihf, e.g. libgtest-dev:armhf), and the
# programs built run here under qemu-user (see cmake/cross.cmake).
set(SHUTTERD_CROSS_TRIPLET arm-linux-gnueabihf)
set(SHUTTERD_CROSS_PROCESSOR arm)
set(SHUTTERD_CROSS_QEMU qemu-arm)
set(SHUTTERD_CROSS_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
