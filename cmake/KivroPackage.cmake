# The Debian package kivro_<version>_<arch>.deb: `make deb`, or `cpack -G DEB` in the build folder.
# Included last, so that it sees everything the parts install.

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kivro)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kivro")
set(CPACK_PACKAGE_CONTACT "Kivro maintainers <maintainers@localhost>")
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

# Systemd user units of the parts (kivro_install_user_unit): enabled on install, as Debian does for the
# units its packages ship, and disabled on removal.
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
