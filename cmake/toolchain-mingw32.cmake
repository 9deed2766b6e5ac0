# Cross-compiling the 32-bit Windows DLL with Debian's mingw-w64
# (package g++-mingw-w64-i686).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(DRALIN_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# IIS looks the entry points up by their plain names: let the linker match
# the .def file's plain names to the decorated __stdcall symbols, quietly.
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CMAKE_MODULE_LINKER_FLAGS_INIT} -Wl,--enable-stdcall-fixup")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_SHARED_LINKER_FLAGS_INIT} -Wl,--enable-stdcall-fixup")
