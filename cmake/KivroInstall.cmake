# Helpers for what a part installs besides its program: man pages and systemd user units.

# kivro_install_man(<page.N>): fills in @KIVRO_VERSION@, compresses the page as Debian expects, and
# installs it under share/man/manN.
function(kivro_install_man source)
    get_filename_component(page ${source} NAME)
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    set(KIVRO_VERSION ${PROJECT_VERSION})
    configure_file(${source} ${CMAKE_CURRENT_BINARY_DIR}/man/${page} @ONLY)
    set(compressed ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND gzip -9 -n -c ${CMAKE_CURRENT_BINARY_DIR}/man/${page} > ${compressed}
        DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/${page}
        VERBATIM)
    add_custom_target(man_${page} ALL DEPENDS ${compressed})
    set_property(GLOBAL APPEND PROPERTY KIVRO_INSTALLED_EXTRAS man_${page})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

# kivro_install_user_unit(<unit.in>): installs a systemd user unit for every user's session manager.
# A unit names programs by their installed path, which is known only when installing: `cmake --install
# --prefix` and CPack (prefix /usr) install elsewhere than the prefix configured. So the install step
# fills in @CMAKE_INSTALL_FULL_BINDIR@ itself (cmake/KivroInstallUnit.cmake).
# The Debian package registers each unit on install without enabling it (operators enable it themselves)
# and masks it on removal (cmake/KivroPackage.cmake).
set(KIVRO_INSTALL_UNIT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KivroInstallUnit.cmake)
function(kivro_install_user_unit source)
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(unit ${source} NAME_WLE)
    install(CODE "set(KIVRO_UNIT_SOURCE [[${source}]])
        set(KIVRO_UNIT_NAME [[${unit}]])
        set(KIVRO_UNIT_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
        include([[${KIVRO_INSTALL_UNIT_SCRIPT}]])")
    set_property(GLOBAL APPEND PROPERTY KIVRO_USER_UNITS ${unit})
endfunction()

# kivro_check_core_includes(<target> <source dir>): the target builds only when none of its sources
# includes a window header (cmake/CheckCoreIncludes.cmake), and configuring fails when it links a window
# module of Qt.
function(kivro_check_core_includes target source_dir)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    foreach(library ${libraries})
        if(library MATCHES "Qt6::(Gui|Widgets|Svg|SvgWidgets)")
            message(FATAL_ERROR "${target} must not link ${library}")
        endif()
    endforeach()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${source_dir}/*.h ${source_dir}/*.cpp)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_includes.stamp)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${source_dir} -DSTAMP=${stamp}
                -P ${PROJECT_SOURCE_DIR}/cmake/CheckCoreIncludes.cmake
        DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/cmake/CheckCoreIncludes.cmake
        COMMENT "Checking that ${target} includes no window header"
        VERBATIM)
    add_custom_target(${target}_includes DEPENDS ${stamp})
    add_dependencies(${target} ${target}_includes)
endfunction()
