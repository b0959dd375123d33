# Installation (cmake --install <build directory>, as root): the daemon in its installation directory, which
# is where the service files start it and where it restarts itself from (the parameters and client
# parameters files and, with VESK_HOME set there, the logs live beside it); the administrators' tool, the
# shared libraries and their public headers under the prefix (/usr/local unless CMAKE_INSTALL_PREFIX says
# otherwise); the service files for the administrator to copy into /etc.
include(GNUInstallDirs)
set(VESK_INSTALL_DIR "/usr/local/vesk5" CACHE PATH "installation directory of the daemon (its VESK_HOME)")

install(TARGETS veskd vesk_c_ig_wkr RUNTIME DESTINATION ${VESK_INSTALL_DIR})
install(TARGETS vesk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The Node.js twin runner, where the daemon's grid spawner starts it.
install(TARGETS vesk_node_runner LIBRARY DESTINATION ${VESK_INSTALL_DIR}/node_modules/dtwin-model-ig-runner)
install(FILES ${PROJECT_SOURCE_DIR}/src/node_runner/index.js ${PROJECT_SOURCE_DIR}/src/node_runner/package.json
        DESTINATION ${VESK_INSTALL_DIR}/node_modules/dtwin-model-ig-runner)
# The daemon starts a Node.js grid's workers as "node" of its installation directory: the node found at
# build time, by absolute path.
if(VESK_NODE_PROGRAM)
  install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${VESK_INSTALL_DIR}\")
                file(CREATE_LINK \"${VESK_NODE_PROGRAM}\" \"\$ENV{DESTDIR}${VESK_INSTALL_DIR}/node\" SYMBOLIC)")
endif()
install(TARGETS vesk_svccli vesk_mgtcli vesk_node_interop LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/vesk/vesklib.h ${PROJECT_SOURCE_DIR}/include/vesk/climgt.h
              ${PROJECT_SOURCE_DIR}/include/vesk/mgti.h ${PROJECT_SOURCE_DIR}/include/vesk/vesk_api.h
              ${PROJECT_SOURCE_DIR}/include/vesk/nshim.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vesk)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/veskd.service DESTINATION ${CMAKE_INSTALL_DATADIR}/vesk)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/veskd.init DESTINATION ${CMAKE_INSTALL_DATADIR}/vesk)

# Installed, the tool finds the management library in the library directory, and that library the client
# library beside it.
set_target_properties(vesk PROPERTIES INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
set_target_properties(vesk_mgtcli vesk_node_interop PROPERTIES INSTALL_RPATH "$ORIGIN")
# The grid worker, in the daemon's directory, finds the client library in the library directory.
set_target_properties(vesk_c_ig_wkr vesk_node_runner PROPERTIES INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
