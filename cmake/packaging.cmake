# Install rules: the library (shared, with its soname links, or static), the
# headers, a pkg-config file and a CMake package, so that a consumer needs
# either
#   pkg-config --cflags --libs vault-storage
# or
#   find_package(vault-storage) + target_link_libraries(... vault-storage::vault-storage)
# yyjson is linked privately into the shared library, so its consumers need
# its run-time library only; a static archive leaves yyjson, the threads
# library and the C++ runtime to the consumer's link, and both package files
# then name them. vaultctl, its completion and the man pages install
# themselves from their own directories.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vault-storage)

install(TARGETS vault-storage
  EXPORT vault-storage-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT vault-storage-targets
  NAMESPACE vault-storage::
  FILE vault-storage-targets.cmake
  DESTINATION ${VS_CMAKE_DIR})

if(BUILD_SHARED_LIBS)
  set(VS_STATIC_DEPENDENCIES "")
  set(VS_STATIC_LINK "")
  set(VS_PC_PRIVATE "")
else()
  set(VS_STATIC_DEPENDENCIES [=[
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(PkgConfig)
pkg_check_modules(YYJSON REQUIRED QUIET IMPORTED_TARGET yyjson>=0.12)]=])
  # The archive holds C++ objects; a C program's link needs the C++ runtime.
  set(VS_STATIC_LINK [=[
set_property(TARGET vault-storage::vault-storage APPEND PROPERTY INTERFACE_LINK_LIBRARIES stdc++ m)]=])
  set(VS_PC_PRIVATE "Requires.private: yyjson >= 0.12\nLibs.private: -lstdc++ -lm -pthread")
endif()
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/vault-storage-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vault-storage-config.cmake
  INSTALL_DESTINATION ${VS_CMAKE_DIR})
# Before 1.0 a minor version may change the interface, so a request for 0.1
# accepts 0.1.x only; from 1.0 on, any later version of the same major.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(VS_COMPATIBILITY SameMinorVersion)
else()
  set(VS_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/vault-storage-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY ${VS_COMPATIBILITY})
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
