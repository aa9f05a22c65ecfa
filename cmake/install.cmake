# The installed package: liboxflt and its exported headers (include/oxflt), the emulated kernel
# liboxkrnl and its headers (include/oxkrnl), the oxsim host, a CMake package config
# (find_package(oxflt) gives oxflt::oxflt and oxflt::oxkrnl) and a pkg-config file (oxflt.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(oxflt oxkrnl PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
# Installed programs find the installed libraries beside them.
set_target_properties(oxsim PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS oxflt oxkrnl EXPORT oxfltTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/oxflt ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS oxsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
file(GLOB OXFLT_PUBLIC_HEADERS ${CMAKE_SOURCE_DIR}/include/*.h)
install(FILES ${OXFLT_PUBLIC_HEADERS} ${CMAKE_SOURCE_DIR}/include/oxflt.exports
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/oxflt)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/platform/include/oxkrnl DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT oxfltTargets NAMESPACE oxflt:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/oxflt)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/oxfltConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/oxfltConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/oxflt)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/oxfltConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/oxfltConfig.cmake ${CMAKE_BINARY_DIR}/oxfltConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/oxflt)
# From the folder of oxflt.pc back up to the prefix.
file(RELATIVE_PATH OX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/oxflt.pc.in ${CMAKE_BINARY_DIR}/oxflt.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/oxflt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
