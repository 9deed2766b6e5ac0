# The release for IIS, a zip made by CPack from the Linux build tree once the
# two Windows trees are built (scripts/package does all three steps):
#
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake \
#         -DCMAKE_BUILD_TYPE=Release -DDRALIN_TESTS=OFF -DDRALIN_HOST=OFF
#   (the same for build/win64 with toolchain-mingw64.cmake), both built, then
#   cmake --build build --target package
#
# build/DralinISAPI-<version>-iis.zip holds x86/DralinISAPI.dll (32-bit),
# x64/DralinISAPI.dll (64-bit), a commented DralinISAPI.ini, iis.md and LICENSE.
if(WIN32)
  return()
endif()

set(DRALIN_WIN32_DLL ${CMAKE_BINARY_DIR}/win32/DralinISAPI.dll
    CACHE FILEPATH "The 32-bit DLL that goes into the release")
set(DRALIN_WIN64_DLL ${CMAKE_BINARY_DIR}/win64/DralinISAPI.dll
    CACHE FILEPATH "The 64-bit DLL that goes into the release")

install(FILES ${DRALIN_WIN32_DLL} DESTINATION x86 COMPONENT iis-release)
install(FILES ${DRALIN_WIN64_DLL} DESTINATION x64 COMPONENT iis-release)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/DralinISAPI.ini ${PROJECT_SOURCE_DIR}/docs/iis.md
              ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION . COMPONENT iis-release)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME DralinISAPI)
set(CPACK_PACKAGE_VENDOR "The DralinISAPI authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME DralinISAPI-${PROJECT_VERSION}-iis)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
# Only the release's files, whatever else the tree installs.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};DralinISAPI;iis-release;/")
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
