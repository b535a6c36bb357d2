# Cross build for 32-bit ARM Linux (armv7-a, NEON, hard-float ABI) with
# Debian's arm-linux-gnueabihf toolchain. Programs built here (the unit and
# end-to-end tests) run on the build machine through qemu-arm, which CTest
# and gtest_discover_tests call through CMAKE_CROSSCOMPILING_EMULATOR.
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
#
# The target's 32-bit pointers give the effect its native block layout:
# a 284-byte state record, a 12-byte arena record, 165,832 bytes in all.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ULO_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ULO_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ULO_ARM_TRIPLE}-g++)
find_program(CMAKE_NM NAMES ${ULO_ARM_TRIPLE}-nm)
find_program(CMAKE_AR NAMES ${ULO_ARM_TRIPLE}-ar)
find_program(CMAKE_RANLIB NAMES ${ULO_ARM_TRIPLE}-ranlib)
find_program(CMAKE_STRIP NAMES ${ULO_ARM_TRIPLE}-strip)
find_program(CMAKE_OBJDUMP NAMES ${ULO_ARM_TRIPLE}-objdump)

# The same instruction set as 32-bit ARM Android devices (armeabi-v7a).
set(ULO_ARM_FLAGS "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${ULO_ARM_FLAGS}")
# -Wno-psabi: GCC notes that the ABI of passing some std:: types changed in
# GCC 7.1; everything here is built by one compiler, so the note is noise.
set(CMAKE_CXX_FLAGS_INIT "${ULO_ARM_FLAGS} -Wno-psabi")

# The target's libraries and headers live under the Debian multiarch root.
set(ULO_ARM_SYSROOT /usr/${ULO_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${ULO_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Run target programs under user-mode emulation with the target's loader
# and shared libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${ULO_ARM_SYSROOT})
