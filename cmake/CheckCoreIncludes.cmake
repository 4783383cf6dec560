# cmake -DSOURCE_DIR=<dir> -DSTAMP=<file> -P CheckCoreIncludes.cmake
#
# Fails when a source under SOURCE_DIR includes a header of a window module of Qt (spelled with its module
# folder, which Qt's include root would otherwise resolve) or reaches out of its folder with "..".
# Plain <QWidget> or "Main.h" need no check: the core's include path cannot find them.
file(GLOB_RECURSE sources ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
set(found "")
foreach(source ${sources})
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${lines})
        # One test at a time: a failed MATCHES clears the groups of an earlier one.
        set(header "")
        if(line MATCHES "[<\"](Qt(Gui|Widgets|Svg|SvgWidgets|PrintSupport|OpenGL|OpenGLWidgets|Quick|Qml)/[^>\"]*)[>\"]")
            set(header ${CMAKE_MATCH_1})
        elseif(line MATCHES "[<\"]([^>\"]*\\.\\./[^>\"]*)[>\"]")
            set(header ${CMAKE_MATCH_1})
        endif()
        if(header)
            file(RELATIVE_PATH where ${SOURCE_DIR} ${source})
            string(APPEND found "\n  ${where}: ${header}")
        endif()
    endforeach()
endforeach()
if(found)
    message(FATAL_ERROR "The core includes window headers or headers outside its folder:${found}")
endif()
if(STAMP)
    file(WRITE ${STAMP} "")
endif()
