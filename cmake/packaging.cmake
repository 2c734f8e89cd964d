# Installing, packaging and the static build of the tool.
include(GNUInstallDirs)

# A binary that needs no shared library at all can be copied into any
# container image, even one without a C library (FROM scratch). The tool's own
# code uses only the C library, so glibc's static archives serve.
option(ENVFILL_STATIC "Link envfill statically" OFF)
if(ENVFILL_STATIC)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static)
  check_cxx_source_compiles("#include <cstdio>\nint main() { return std::puts(\"\"); }" ENVFILL_STATIC_LINK_WORKS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT ENVFILL_STATIC_LINK_WORKS)
    message(FATAL_ERROR "ENVFILL_STATIC needs the static C library (Debian: libc6-dev)")
  endif()
  target_link_options(envfill PRIVATE -static)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/cmake/lintian-overrides-static
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME envfill)
endif()

install(TARGETS envfill RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page is installed compressed, as Debian's policy asks: gzip
# at its best (-9), without the name and time stamp of the file, so that every
# build of the same page gives the same bytes.
find_program(ENVFILL_GZIP gzip)
if(ENVFILL_GZIP)
  set(ENVFILL_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/envfill.1.gz)
  add_custom_command(OUTPUT ${ENVFILL_MAN_PAGE}
                     COMMAND ${ENVFILL_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/man/envfill.1 > ${ENVFILL_MAN_PAGE}
                     DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/envfill.1
                     COMMENT "Compressing the manual page" VERBATIM)
  # Debian asks every package for its change log, compressed the same way.
  set(ENVFILL_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${ENVFILL_CHANGELOG}
                     COMMAND ${ENVFILL_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian-changelog > ${ENVFILL_CHANGELOG}
                     DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian-changelog
                     COMMENT "Compressing the change log" VERBATIM)
  add_custom_target(envfill_docs ALL DEPENDS ${ENVFILL_MAN_PAGE} ${ENVFILL_CHANGELOG})
  install(FILES ${ENVFILL_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  set(ENVFILL_MAN_PAGE ${CMAKE_CURRENT_SOURCE_DIR}/man/envfill.1)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian-changelog DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME changelog)
endif()
install(FILES ${ENVFILL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The licence, under the name and in the place that Debian gives it.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

set(ENVFILL_MAINTAINER "envfill maintainers <envfill@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME envfill)
set(CPACK_PACKAGE_VENDOR "envfill")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ENVFILL_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fill a text template from the environment")
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ENVFILL_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are read off the binary itself, so a static build asks
# for nothing and a dynamic one for the C library version it was linked with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Packed fix-ups ask the C library for a version that no symbol names, and
# that the symbol-based reading of the binary misses.
if(ENVFILL_PACKED_RELOCATIONS AND NOT ENVFILL_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36)")
endif()
# CPack puts the summary above this, indents each line by one space and
# turns the empty line into the paragraph mark.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "envfill copies a text template to a file or to standard output and
replaces every placeholder {%NAME%} with the value of the environment
variable NAME. A variable that is unset, empty or too long leaves the
visible marker [%NAME%] in the result, so that nothing goes missing
silently.

It is meant for container entrypoints and CI steps: it streams input of
any size in constant memory, can patch a file in place, and its exit
status tells whether every byte was written.")
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
endif()

include(CPack)
