# Cross-build for another Debian architecture with Debian's cross compiler
# (g++-TRIPLET) against that architecture's multiarch libraries
# (zlib1g-dev:ARCH, libgtest-dev:ARCH, after dpkg --add-architecture ARCH).
# The preset names the GNU triplet and the processor:
#   KELVAST_CROSS_TRIPLET    aarch64-linux-gnu, arm-linux-gnueabihf
#   KELVAST_CROSS_PROCESSOR  aarch64, arm
# Test programs, and the kelvast they start, run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KELVAST_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${KELVAST_CROSS_TRIPLET})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVAST_CROSS_TRIPLET KELVAST_CROSS_PROCESSOR)

set(CMAKE_C_COMPILER ${KELVAST_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELVAST_CROSS_TRIPLET}-g++)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${KELVAST_CROSS_PROCESSOR}-static)
