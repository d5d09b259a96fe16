# Cross build for Debian armhf (32-bit ARMv7, hard float) with Debian's cross compiler
# (crossbuild-essential-armhf) and the target's libraries installed as :armhf packages
# (scripts/deps --arch armhf). Tests run under qemu-user.
set(MORVANE_TARGET_TRIPLET arm-linux-gnueabihf)
set(MORVANE_TARGET_DEB_ARCH armhf)
set(MORVANE_TARGET_PROCESSOR arm)
set(MORVANE_TARGET_EMULATOR qemu-arm-static)
# Debian 12's armhf has a 32-bit time_t by default, which ends in January 2038; trains
# built today run past that. These select glibc's 64-bit time and file interfaces.
# Debian 12's armhf libraries themselves keep 32-bit time: a structure of theirs that
# holds a time_t or a timeval (libpcap's pcap_pkthdr) has another layout in our code,
# so code that shares one with them must be compiled without these two definitions.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
