# SPDX-License-Identifier: GPL-3.0-or-later
# Install layout and the Debian package.
#
#   bin/brisant            -> ../libexec/brisant/brisant (a link: the engine resolves its own
#                             path through /proc/self/exe and starts Brisant4 beside it)
#   libexec/brisant/       brisant, Brisant4
#   bin/tracedump
#   bin/brisant-client     the command-line client
#   lib/python3/dist-packages/brisant_client   its library (on Debian's python3 path for /usr)
#   share/doc/brisant/     README.md, protocol.md, schema/*.schema.json, copyright, changelog.gz
#   share/man/man1/        brisant.1.gz, tracedump.1.gz, brisant-client.1.gz

# Python modules are architecture-independent: lib/python3/dist-packages, not the multiarch
# libdir. Debian's python3 searches it under /usr; the command finds it under any prefix.
set(BRISANT_PYTHON_LIBDIR "lib/python3/dist-packages" CACHE STRING
    "Where the client library brisant_client is installed, relative to the prefix")
set(BRISANT_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/brisant")

# The link bin/brisant, made in the build tree and installed as a link.
file(RELATIVE_PATH brisant_engine_from_bindir "/prefix/${CMAKE_INSTALL_BINDIR}"
     "/prefix/${BRISANT_INSTALL_LIBEXECDIR}/brisant")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/install")
file(CREATE_LINK "${brisant_engine_from_bindir}" "${CMAKE_BINARY_DIR}/install/brisant" SYMBOLIC)
install(FILES "${CMAKE_BINARY_DIR}/install/brisant" DESTINATION ${CMAKE_INSTALL_BINDIR})

# The client: its library and a command that finds it.
file(RELATIVE_PATH BRISANT_CLIENT_LIBDIR_FROM_BINDIR "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${BRISANT_PYTHON_LIBDIR}")
configure_file(cmake/brisant-client.in "${CMAKE_BINARY_DIR}/install/brisant-client" @ONLY)
install(PROGRAMS "${CMAKE_BINARY_DIR}/install/brisant-client" DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY tools/brisant_client DESTINATION ${BRISANT_PYTHON_LIBDIR}
        FILES_MATCHING PATTERN "*.py"
        PATTERN "tests" EXCLUDE PATTERN "bench" EXCLUDE PATTERN "__pycache__" EXCLUDE)

# The front-end's documentation.
install(FILES README.md docs/protocol.md DESTINATION ${BRISANT_DOCDIR})
install(DIRECTORY docs/schema DESTINATION ${BRISANT_DOCDIR} FILES_MATCHING PATTERN "*.schema.json")
install(FILES cmake/package/copyright DESTINATION ${BRISANT_DOCDIR})

# The manual pages are made by help2man from each program's --help and --version, so that the
# two never differ; compressed as Debian wants them (gzip -9n: no name, no time stamp).
find_program(HELP2MAN_PROGRAM help2man REQUIRED)
find_program(GZIP_PROGRAM gzip REQUIRED)
set(brisant_man_pages)
function(brisant_man_page name summary program)
    set(page "${CMAKE_BINARY_DIR}/man/${name}.1")
    add_custom_command(OUTPUT "${page}.gz"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
        COMMAND ${CMAKE_COMMAND} -E env "BRISANT_MAN_PROGRAM=${program}"
                ${HELP2MAN_PROGRAM} --no-info --no-discard-stderr --section=1 "--name=${summary}"
                "--output=${page}" "${CMAKE_SOURCE_DIR}/cmake/man/help-for-help2man"
        COMMAND ${GZIP_PROGRAM} -9 -n -f "${page}"
        DEPENDS ${ARGN} "${CMAKE_SOURCE_DIR}/cmake/man/help-for-help2man"
        COMMENT "Writing the manual page ${name}(1)" VERBATIM)
    install(FILES "${page}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    set(brisant_man_pages ${brisant_man_pages} "${page}.gz" PARENT_SCOPE)
endfunction()
brisant_man_page(brisant "audio engine of a desktop recording application" "$<TARGET_FILE:brisant>" brisant)
brisant_man_page(tracedump "follow and plot the brisant engine's trace rings" "$<TARGET_FILE:tracedump>" tracedump)
file(GLOB brisant_client_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tools/brisant_client/*.py")
brisant_man_page(brisant-client "command-line client of the brisant audio engine"
                 "${CMAKE_SOURCE_DIR}/scripts/brisant-client" "${CMAKE_SOURCE_DIR}/scripts/brisant-client" ${brisant_client_sources})
add_custom_target(brisant_man_pages ALL DEPENDS ${brisant_man_pages})

# Debian wants a compressed changelog in every package; the version and date are this build's.
set(BRISANT_MAINTAINER "brisant maintainers <maintainers@users.noreply.c-seed-f16a099b.example>")
string(TIMESTAMP brisant_build_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${CMAKE_BINARY_DIR}/install/changelog"
     "brisant (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n"
     " -- ${BRISANT_MAINTAINER}  ${brisant_build_date}\n")
execute_process(COMMAND ${GZIP_PROGRAM} -9 -n -f -k "${CMAKE_BINARY_DIR}/install/changelog")
install(FILES "${CMAKE_BINARY_DIR}/install/changelog.gz" DESTINATION ${BRISANT_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brisant)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${BRISANT_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "audio engine of a desktop recording application")
# The extended description; CPack indents it and marks the empty line as a paragraph break.
set(CPACK_PACKAGE_DESCRIPTION "brisant captures one sound-card input, streams it to its front-end over a
local WebSocket, plays audio the front-end uploads, and runs audio blocks
through VST3 and LV2 plugins hosted out of process (Brisant4).

The package holds the engine, its plugin host, the trace tool tracedump,
the command-line client brisant-client and its Python library, and the
front-end's protocol reference with JSON Schemas.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries come from dpkg-shlibdeps; the client's Python modules (and the
# libsamplerate it loads through ctypes) are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-websockets, python3-numpy, python3-soundfile, libsamplerate0")
# The folder dialog and the missing-host box use zenity; the settings window's Chinese labels
# need a CJK font; tracedump writes its PNG plots with rsvg-convert.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity, fonts-noto-cjk, librsvg2-bin")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
