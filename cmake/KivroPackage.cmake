# The Debian package kivro_<version>_<arch>.deb: `make deb`, or `cpack -G DEB` in the build folder once the
# programs are built (the `programs` target).
# Included last, so that it sees everything the parts install.

# The package's documents: the README, the copyright notice, and the history in Debian's changelog format,
# compressed as Debian expects.
set(KIVRO_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/kivro)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${KIVRO_DOCDIR})
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog}
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
    VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog})
set_property(GLOBAL APPEND PROPERTY KIVRO_INSTALLED_EXTRAS changelog)
install(FILES ${changelog} DESTINATION ${KIVRO_DOCDIR})

# A stripped program keeps no compiler notes either (the .comment and .note sections that Debian's own
# stripping removes). Runs last, over the programs this install put in the bin folder, and only when
# stripping: CPack and `cmake --install --strip`.
install(CODE "set(KIVRO_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
    set(KIVRO_STRIP [[${CMAKE_STRIP}]])")
install(CODE [[
    if(CMAKE_INSTALL_DO_STRIP AND KIVRO_STRIP)
        cmake_path(ABSOLUTE_PATH KIVRO_BINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}")
        foreach(installed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
            cmake_path(IS_PREFIX KIVRO_BINDIR "${installed}" NORMALIZE program)
            if(program)
                execute_process(COMMAND "${KIVRO_STRIP}" --remove-section=.comment --remove-section=.note
                    "$ENV{DESTDIR}${installed}" COMMAND_ERROR_IS_FATAL ANY)
            endif()
        endforeach()
    endif()
]])

# Whoever publishes the package names themselves here (-DKIVRO_PACKAGE_MAINTAINER=...).
set(KIVRO_PACKAGE_MAINTAINER "Kivro maintainers <maintainers@kivro.example>"
    CACHE STRING "Maintainer of the Debian package: name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kivro")
set(CPACK_PACKAGE_CONTACT "${KIVRO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console for a fleet of Kivro networked power switches")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # kivro_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The long description; CPack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[KivroControlCenter keeps an inventory of Kivro devices and groups, switches
them, polls their state on a schedule and runs timed power tasks.
KivroRst, the reset utility, gives a device an IPv4 address by its MAC
address and resets it to factory defaults. kivro-devsim plays devices on
loopback ports for trying both without hardware.]=])

# The libraries the programs link come from dpkg-shlibdeps; what they load or start at run time is named:
# the SQLite driver and the platform plugins of Qt, and ip(8) for the reset utility.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6sql6-sqlite, qt6-qpa-plugins, iproute2")
# "Ping" runs ping in a terminal; "Open In Browser" goes through xdg-open; setcap gives KivroRst its
# capabilities (the administrator's step, see the README).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "iputils-ping, xdg-utils, xterm | x-terminal-emulator, libcap2-bin")
# Qt's PostgreSQL driver, loaded only when the settings name a team's server.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libqt6sql6-psql")

# Systemd user units of the parts (kivro_install_user_unit): registered on install but enabled for nobody
# (each operator enables the service for themselves), masked on removal and forgotten on purge.
get_property(KIVRO_USER_UNITS GLOBAL PROPERTY KIVRO_USER_UNITS)
if(KIVRO_USER_UNITS)
    list(JOIN KIVRO_USER_UNITS " " KIVRO_USER_UNITS)
    set(scripts)
    foreach(script postinst postrm)
        configure_file(${PROJECT_SOURCE_DIR}/packaging/${script}.in ${CMAKE_BINARY_DIR}/packaging/${script}
            @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
            WORLD_EXECUTE)
        list(APPEND scripts ${CMAKE_BINARY_DIR}/packaging/${script})
    endforeach()
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${scripts})
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

# Every program, icon and folder the installed units and desktop entries name is installed with them, for
# the package's prefix and for any other (`make deb` checks the built package the same way).
if(KIVRO_BUILD_TESTS)
    add_test(NAME test_package_paths
        COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/check-package.sh --install ${CMAKE_BINARY_DIR} /usr /opt/kivro)
    set_tests_properties(test_package_paths PROPERTIES TIMEOUT 300)
endif()

include(CPack)
