# What `cmake --install` and CPack put where. Four components:
#   server       match_server, the configuration under /etc and the systemd unit
#   tools        bot_client and impairment_proxy, the test tools
#   runtime      libmatch_transport.so.MAJOR, the transport with its C API as one shared library
#   development  the transport (foundation, delivery, peer) as headers, static libraries and a
#                CMake package, MatchTransport, for find_package; the shared library's link name
#                and the C API's headers
# The configuration and the unit have fixed absolute homes, as the service expects them there;
# stage them with DESTDIR, or install only the development component into a private prefix.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MATCH_SERVER_CONFIG_DIR "/etc/match-server" CACHE PATH
    "Where the installed server's config.xml lives")
set(MATCH_SERVER_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd unit is installed")

set(transport_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/match_transport)
set(transport_library_dir ${CMAKE_INSTALL_LIBDIR}/match_transport)
set(transport_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/MatchTransport)

# --- server -----------------------------------------------------------------------------------
install(TARGETS match_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(TARGETS bot_client impairment_proxy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/server/config.xml DESTINATION ${MATCH_SERVER_CONFIG_DIR}
        COMPONENT server)
# The unit names the binary by its installed path, which is known only at install time (CPack
# installs under /usr whatever the build was configured with).
install(CODE "
  set(unit_source \"${PROJECT_SOURCE_DIR}/deploy/systemd/match-server.service.in\")
  set(MATCH_SERVER_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/match_server\")
  set(MATCH_SERVER_CONFIG_DIR \"${MATCH_SERVER_CONFIG_DIR}\")
  set(unit_target \"\$ENV{DESTDIR}${MATCH_SERVER_UNIT_DIR}/match-server.service\")
  message(STATUS \"Installing: \${unit_target}\")
  configure_file(\${unit_source} \${unit_target} @ONLY)
" COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/PROTOCOL.md
              ${PROJECT_SOURCE_DIR}/docs/ARCHITECTURE.md
              ${PROJECT_SOURCE_DIR}/deploy/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/match-server COMPONENT server)

# Every package's documentation: the copyright file, the changelog and, for a program, its manual
# page, compressed as Debian has them (gzip -9n: no name, no time, the same bytes every build).
set(packaging_dir ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging_dir})
foreach(source deploy/debian/changelog deploy/man/match_server.1 deploy/man/bot_client.1
               deploy/man/impairment_proxy.1)
  get_filename_component(name ${source} NAME)
  execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/${source}
                  OUTPUT_FILE ${packaging_dir}/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${source})
endforeach()
set(transport_runtime_package libmatch-transport${MATCH_TRANSPORT_VERSION_MAJOR})
foreach(component_package server:match-server tools:match-server-tools
                          runtime:${transport_runtime_package} development:match-transport-dev)
  string(REPLACE ":" ";" component_package ${component_package})
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${packaging_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES ${packaging_dir}/match_server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT server)
install(FILES ${packaging_dir}/bot_client.1.gz ${packaging_dir}/impairment_proxy.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/match-server-tools COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/match-transport-dev.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME match-transport-dev
        COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/libmatch-transport.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${transport_runtime_package} COMPONENT runtime)

# --- development ------------------------------------------------------------------------------
# The headers a program that uses the transport includes, and no others: peer/peer.h,
# peer/server_peer.h, peer/loop_driver.h, peer/driven_socket.h, peer/datagram_hook.h and
# peer/message_signal.h with everything they include (`c++ -std=c++20 -I. -MM` over those six
# lists it). Every other header of foundation, delivery and peer is private to the build.
# tests/install/install_test.sh checks that exactly these are installed.
set(transport_public_headers
  delivery/datagram_sink.h
  delivery/drop_counts.h
  delivery/time_order.h
  delivery/timing_rules.h
  foundation/bit_buffer.h
  foundation/cpu_relax.h
  foundation/lock_ranking.h
  foundation/look_again.h
  foundation/platform.h
  foundation/small_blocks.h
  foundation/transport_types.h
  foundation/udp_socket.h
  peer/datagram_hook.h
  peer/driven_socket.h
  peer/loop_driver.h
  peer/message_signal.h
  peer/peer.h
  peer/peer_interface.h
  peer/periodic_timer.h
  peer/server_peer.h
  peer/server_peer_interface.h
  peer/service_callbacks.h
  peer/transport_figures.h
  client/match_transport.h
  client/match_transport_version.h
  game_wire/game_wire.h
)
foreach(subsystem foundation delivery peer game_wire)
  target_include_directories(${subsystem} INTERFACE
                             $<INSTALL_INTERFACE:${transport_include_dir}>)
endforeach()
foreach(header ${transport_public_headers})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${transport_include_dir}/${folder}
          COMPONENT development)
endforeach()
install(TARGETS foundation delivery peer game_wire EXPORT MatchTransportTargets
        ARCHIVE DESTINATION ${transport_library_dir} COMPONENT development)
# The shared library: its file and SONAME link for the runtime package, the link name for the
# development one.
target_include_directories(match_transport INTERFACE $<INSTALL_INTERFACE:${transport_include_dir}>)
install(TARGETS match_transport EXPORT MatchTransportTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libmatch-transport${MATCH_TRANSPORT_VERSION_MAJOR}
        COMPONENT runtime)
install(EXPORT MatchTransportTargets NAMESPACE MatchTransport:: DESTINATION ${transport_package_dir}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/MatchTransportConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/MatchTransportConfig.cmake
                              INSTALL_DESTINATION ${transport_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MatchTransportConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/MatchTransportConfig.cmake
              ${PROJECT_BINARY_DIR}/MatchTransportConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${transport_package_dir} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/match-transport-dev COMPONENT development)
# The documents for writing a client, and the API reference when doxygen made it.
install(FILES ${PROJECT_SOURCE_DIR}/docs/TUTORIAL.md ${PROJECT_SOURCE_DIR}/docs/VERSIONING.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/match-transport-dev COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/tutorials/c/client.c ${PROJECT_SOURCE_DIR}/tutorials/cpp/client.cpp
              ${PROJECT_SOURCE_DIR}/tutorials/python/client.py
              ${PROJECT_SOURCE_DIR}/tutorials/csharp/Client.cs
              ${PROJECT_SOURCE_DIR}/bindings/csharp/MatchTransport.cs
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/match-transport-dev/examples
        COMPONENT development)
if(TARGET api_reference)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/api_reference/html
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/match-transport-dev COMPONENT development)
endif()
# pkg-config: match-transport (the C API, shared) and match-transport-cpp (the static C++
# libraries). Their prefix is where they lie, so an installation anywhere finds itself.
file(RELATIVE_PATH pc_up_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_up_to_prefix "${pc_up_to_prefix}")
foreach(pc match-transport match-transport-cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT development)
endforeach()

# --- Debian packages --------------------------------------------------------------------------
# The first line of each description is the package's synopsis.
# `cpack -G DEB` in the build directory makes match-server, match-server-tools,
# libmatch-transport1 and match-transport-dev _<version>_<arch>.deb, each with its stripped
# programs and libraries, and beside each a -dbgsym_<version>_<arch>.ddeb with their debug
# symbols (found by build id under /usr/lib/debug/.build-id). The runtime libraries are listed
# by hand, so that packaging needs nothing beyond dpkg-deb. tests/install/install_test.sh runs
# lintian over them; every override is in deploy/debian/ with its reason.
file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "${MATCH_SERVER_CONFIG_DIR}/config.xml\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME match-server)
set(CPACK_PACKAGE_VENDOR "Match server developers")
set(MATCH_SERVER_MAINTAINER
    "Seed 3ae2a12a maintainers <maintainers@users.noreply.c-seed-3ae2a12a.example>"
    CACHE STRING "The Maintainer of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${MATCH_SERVER_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The configuration and the unit have absolute destinations: stage with DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL server tools runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The debug symbols go to the -dbgsym packages, and the programs and libraries are stripped.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debug_packages.cmake)
# A shlibs file for programs linked against the shared library (the only package with one).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME match-server)
set(server_library_depends
    "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libsdl1.2debian, libxml2, libcpp-httplib0.11, libsodium23")
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "${server_library_depends}, passwd")
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "Dedicated match server for a small multiplayer action game\n\
Up to 8 players join over UDP; the server hands out player numbers, relays\n\
movement, judges every shot and keeps the scores. Includes a systemd unit\n\
(match-server.service) that reads /etc/match-server/config.xml.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/debian/conffiles ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME match-server-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${server_library_depends}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "Test tools for the match server: bots and an impairing proxy\n\
bot_client joins a match server as bot players that move, fire and respawn,\n\
and reports what was lost; impairment_proxy puts a lossy, slow link in front\n\
of a server.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${transport_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libsodium23")
# The ldconfig trigger runs ldconfig once for all packages installed together.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/deploy/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Connection-oriented transport over UDP of the match server (shared library)\n\
libmatch_transport.so.${MATCH_TRANSPORT_VERSION_MAJOR}: the transport with its C API, for a game client\n\
in any language that can call C. Released under the MIT licence.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME match-transport-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${transport_runtime_package} (= ${PROJECT_VERSION}), libstdc++-12-dev | libstdc++-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "Connection-oriented transport over UDP of the match server (development files)\n\
Headers, static libraries and the CMake package MatchTransport:\n\
find_package(MatchTransport) and link MatchTransport::peer, or\n\
MatchTransport::match_transport for the C API in the shared library;\n\
pkg-config files match-transport and match-transport-cpp; the API reference\n\
and a tutorial. Released under the MIT licence.")
include(CPack)
