# Install rules: the library with its soname links, the header, a pkg-config
# file and a CMake package, so that a consumer needs either
#   pkg-config --cflags --libs vault-storage
# or
#   find_package(vault-storage) + target_link_libraries(... vault-storage::vault-storage)
# yyjson is linked privately into the shared library; consumers need nothing
# else. vaultctl installs itself from tools/CMakeLists.txt.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vault-storage)

install(TARGETS vault-storage
  EXPORT vault-storage-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT vault-storage-targets
  NAMESPACE vault-storage::
  FILE vault-storage-targets.cmake
  DESTINATION ${VS_CMAKE_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/vault-storage-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vault-storage-config.cmake
  INSTALL_DESTINATION ${VS_CMAKE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/vault-storage-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/vault-storage-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vault-storage-config-version.cmake
  DESTINATION ${VS_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so that it stays
# right for `cmake --install --prefix` into any directory.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VS_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(VS_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VS_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VS_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
file(RELATIVE_PATH VS_PC_UP "/vs/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/vs")
string(REGEX REPLACE "/$" "" VS_PC_UP "${VS_PC_UP}")
set(VS_PC_PREFIX "\${pcfiledir}/${VS_PC_UP}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vault-storage.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/vault-storage.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vault-storage.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
