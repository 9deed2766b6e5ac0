# The part of the mingw-w64 toolchain files that both word sizes share; the
# including file sets CMAKE_SYSTEM_PROCESSOR and DRALIN_MINGW_TRIPLET.
#
# The -win32 thread-model compilers: the C++ runtime then needs no pthread
# emulation, so nothing of libwinpthread ends up in (or imported by) the DLL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${DRALIN_MINGW_TRIPLET}-gcc-win32)
set(CMAKE_CXX_COMPILER ${DRALIN_MINGW_TRIPLET}-g++-win32)
set(CMAKE_RC_COMPILER ${DRALIN_MINGW_TRIPLET}-windres)

# -mthreads: thread-local data of the C++ runtime is released as each thread
# ends (the event loops' threads end at the extension's end, not the
# process's). Windows Vista's API and later: what the event loops' I/O
# completion ports need (cancelling one socket's operations).
set(CMAKE_C_FLAGS_INIT "-mthreads -D_WIN32_WINNT=0x0600")
set(CMAKE_CXX_FLAGS_INIT "-mthreads -D_WIN32_WINNT=0x0600")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-mthreads")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-mthreads")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-mthreads")

set(CMAKE_FIND_ROOT_PATH /usr/${DRALIN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Release builds ship stripped: the static C++ runtime brings its debug
# sections along otherwise.
set(CMAKE_MODULE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
