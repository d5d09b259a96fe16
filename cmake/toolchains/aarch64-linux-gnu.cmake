# Cross build for Debian arm64 with Debian's cross compiler (crossbuild-essential-arm64)
# and the target's libraries installed as :arm64 packages (scripts/deps --arch arm64).
# Tests run under qemu-user.
set(MORVANE_TARGET_TRIPLET aarch64-linux-gnu)
set(MORVANE_TARGET_DEB_ARCH arm64)
set(MORVANE_TARGET_PROCESSOR aarch64)
set(MORVANE_TARGET_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
