# Toolchain for Debian's arm64 (aarch64) cross compiler
# (crossbuild-essential-arm64): the host architecture's libraries come from
# multiarch (/usr/lib/aarch64-linux-gnu, e.g. libgtest-dev:arm64), and the
# programs built run here under qemu-user (see cmake/cross.cmake).
set(SHUTTERD_CROSS_TRIPLET aarch64-linux-gnu)
set(SHUTTERD_CROSS_PROCESSOR aarch64)
set(SHUTTERD_CROSS_QEMU qemu-aarch64)
set(SHUTTERD_CROSS_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
