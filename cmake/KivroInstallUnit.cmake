# Runs at install time (kivro_install_user_unit): writes the unit KIVRO_UNIT_NAME from the template
# KIVRO_UNIT_SOURCE into lib/systemd/user under the prefix being installed to, with
# @CMAKE_INSTALL_FULL_BINDIR@ naming that prefix's program folder (KIVRO_UNIT_BINDIR, relative to it or
# absolute).

if(IS_ABSOLUTE "${KIVRO_UNIT_BINDIR}")
    set(CMAKE_INSTALL_FULL_BINDIR "${KIVRO_UNIT_BINDIR}")
else()
    set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${KIVRO_UNIT_BINDIR}")
endif()

file(READ "${KIVRO_UNIT_SOURCE}" text)
string(CONFIGURE "${text}" text @ONLY)

# Written in place rather than staged in the build tree, so that `sudo cmake --install` leaves no file
# there that a later build by the user could not replace.
set(installed "${CMAKE_INSTALL_PREFIX}/lib/systemd/user/${KIVRO_UNIT_NAME}")
message(STATUS "Installing: $ENV{DESTDIR}${installed}")
file(WRITE "$ENV{DESTDIR}${installed}" "${text}")
file(CHMOD "$ENV{DESTDIR}${installed}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${installed}")
