# The transport as a client library for any engine:
#   client                the C API (client/match_transport.h) over the peer and the secure
#                         client hook, a static library like the others
#   match_transport       libmatch_transport.so.MAJOR: foundation, delivery, peer, secure, the
#                         C API and the game's messages (game_wire) in one shared object that exports the C API alone (the symbols
#                         named mt_*, client/match_transport.map). Its SOVERSION is the major
#                         version of client/match_transport_version.h: docs/VERSIONING.md.
file(STRINGS ${PROJECT_SOURCE_DIR}/client/match_transport_version.h version_lines
     REGEX "^#define MATCH_TRANSPORT_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
foreach(line ${version_lines})
  string(REGEX MATCH "(MAJOR|MINOR|PATCH) ([0-9]+)$" part "${line}")
  set(MATCH_TRANSPORT_VERSION_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
set(MATCH_TRANSPORT_VERSION
    ${MATCH_TRANSPORT_VERSION_MAJOR}.${MATCH_TRANSPORT_VERSION_MINOR}.${MATCH_TRANSPORT_VERSION_PATCH})

subsystem_library(client)
target_link_libraries(client PUBLIC secure peer foundation)
# The header is C99, and is checked as such by the tests (tests/client).
target_compile_definitions(client PRIVATE MT_BUILDING_LIBRARY)

if(FUZZ)
  return()
endif()

add_library(match_transport SHARED ${PROJECT_BINARY_DIR}/empty_match_transport.cpp)
file(WRITE ${PROJECT_BINARY_DIR}/empty_match_transport.cpp "")
target_link_libraries(match_transport PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,client,game_wire>")
target_link_options(match_transport PRIVATE
                    -Wl,--version-script=${PROJECT_SOURCE_DIR}/client/match_transport.map
                    -Wl,--no-undefined)
set_target_properties(match_transport PROPERTIES
                      VERSION ${MATCH_TRANSPORT_VERSION}
                      SOVERSION ${MATCH_TRANSPORT_VERSION_MAJOR}
                      LINK_DEPENDS ${PROJECT_SOURCE_DIR}/client/match_transport.map
                      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(match_transport INTERFACE
                           $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)

# The API reference of the C API and the game's messages, from their headers (docs/Doxyfile.in),
# when doxygen is there; every undocumented declaration fails it.
find_program(DOXYGEN_PROGRAM doxygen)
if(DOXYGEN_PROGRAM)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
  set(api_reference_index ${PROJECT_BINARY_DIR}/api_reference/html/index.html)
  add_custom_command(OUTPUT ${api_reference_index}
                     COMMAND ${CMAKE_COMMAND} -E rm -rf ${PROJECT_BINARY_DIR}/api_reference
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/api_reference
                     COMMAND ${DOXYGEN_PROGRAM} ${PROJECT_BINARY_DIR}/Doxyfile
                     DEPENDS ${PROJECT_SOURCE_DIR}/docs/Doxyfile.in
                             ${PROJECT_SOURCE_DIR}/client/match_transport.h
                             ${PROJECT_SOURCE_DIR}/client/match_transport_version.h
                             ${PROJECT_SOURCE_DIR}/game_wire/game_wire.h
                             ${PROJECT_SOURCE_DIR}/docs/TUTORIAL.md
                             ${PROJECT_SOURCE_DIR}/docs/VERSIONING.md
                     COMMENT "Making the API reference with doxygen" VERBATIM)
  add_custom_target(api_reference ALL DEPENDS ${api_reference_index})
endif()
