# Shared part of the Debian cross toolchain files: the triplet's g++ 12, libraries and
# pkg-config files from the multiarch folders of that triplet only, never the build
# machine's, and the target's programs run through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${MORVANE_TARGET_PROCESSOR})
set(CMAKE_C_COMPILER ${MORVANE_TARGET_TRIPLET}-gcc-12)
set(CMAKE_CXX_COMPILER ${MORVANE_TARGET_TRIPLET}-g++-12)
set(CMAKE_LIBRARY_ARCHITECTURE ${MORVANE_TARGET_TRIPLET})
set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVANE_TARGET_EMULATOR})

# Multiarch keeps the target's libraries beside the build machine's under /usr; the
# architecture-independent headers in /usr/include serve both.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${MORVANE_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
