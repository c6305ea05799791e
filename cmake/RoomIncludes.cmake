# cmake -DROOM=<room> -DDIR=<its folder> -DROOMS=<all rooms> -DUSES=<what crv_<room> links>
#       -P RoomIncludes.cmake
#
# Fails when a file of the room (every .cpp and .h but its tests, every platform's twins)
# includes a room that crv_<room> does not link, or reaches out of its folder with "../". The
# include path already stops most of these; this also catches a room that a linked room's
# public headers bring along (ui reaches state through sync's headers, but may not use it).
cmake_minimum_required(VERSION 3.25)

set(allowed "")
foreach(item ${USES})
  if(item MATCHES "^crv_(.+)$" AND CMAKE_MATCH_1 IN_LIST ROOMS)
    list(APPEND allowed ${CMAKE_MATCH_1})
  endif()
endforeach()

file(GLOB files ${DIR}/*.cpp ${DIR}/*.h)
# Tests and their fixtures (x_test.cpp, x_test_fixture.h) go into the test executable, which
# may use every room.
list(FILTER files EXCLUDE REGEX "_test(_[a-z_]+)?\\.(cpp|h)$")
set(wrong "")
foreach(file ${files})
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    if(line MATCHES "\"(\\.\\./|([^/\"]+)/)")
      set(top ${CMAKE_MATCH_2})
      if(CMAKE_MATCH_1 STREQUAL "../" OR
         (top IN_LIST ROOMS AND NOT top STREQUAL ROOM AND NOT top IN_LIST allowed))
        string(STRIP "${line}" line)
        string(APPEND wrong "\n  ${file}: ${line}")
      endif()
    endif()
  endforeach()
endforeach()
if(wrong)
  list(JOIN allowed ", " uses)
  if(NOT uses)
    set(uses "no other room")
  endif()
  message(FATAL_ERROR "${ROOM} may use only the rooms crv_${ROOM} links (${uses}); "
                      "these files include another room:${wrong}")
endif()
