# Installing and packaging: the two commands, their manual pages and the systemd examples, and a
# Debian package of them made by CPack.
include(GNUInstallDirs)

install(TARGETS notifier notifier-encipher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Hardening as Debian builds its packages (dpkg-buildflags): checked string and memory functions,
# a stack protector, and relocations read-only and bound before main. Left out of the sanitizer and
# fuzzing builds, whose checks go further; _FORTIFY_SOURCE only where the build optimises.
if(NOT NOTIFIER_SANITIZE AND NOT NOTIFIER_FUZZ)
  target_compile_options(notifier_core PUBLIC
    -fstack-protector-strong -fstack-clash-protection
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  target_link_options(notifier_core PUBLIC "LINKER:-z,relro,-z,now")
endif()

# A stripped install (cpack, cmake --install --strip) also drops the compiler's notes, as Debian's
# own stripping does.
if(CMAKE_OBJCOPY)
  string(CONFIGURE [[
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(command notifier notifier-encipher)
        execute_process(
          COMMAND "@CMAKE_OBJCOPY@" --remove-section=.comment --remove-section=.note
                  "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/${command}"
          COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()]] NOTIFIER_STRIP_NOTES @ONLY)
  install(CODE "${NOTIFIER_STRIP_NOTES}")
endif()

# Manual pages are installed gzipped, as Debian keeps them; -n leaves the name and time out of the
# archive so that the same page always gives the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(NOTIFIER_MAN_PAGES notifier.1 notifier-encipher.1)
set(NOTIFIER_MAN_DIR ${CMAKE_CURRENT_BINARY_DIR}/man)
set(NOTIFIER_COMPRESSED_MAN_PAGES)
foreach(page IN LISTS NOTIFIER_MAN_PAGES)
  set(VERSION ${PROJECT_VERSION})
  configure_file(doc/man/${page} ${NOTIFIER_MAN_DIR}/${page} @ONLY)
  add_custom_command(
    OUTPUT ${NOTIFIER_MAN_DIR}/${page}.gz
    COMMAND ${GZIP_PROGRAM} -9nkf ${page}
    DEPENDS ${NOTIFIER_MAN_DIR}/${page}
    WORKING_DIRECTORY ${NOTIFIER_MAN_DIR}
    VERBATIM)
  list(APPEND NOTIFIER_COMPRESSED_MAN_PAGES ${NOTIFIER_MAN_DIR}/${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${NOTIFIER_COMPRESSED_MAN_PAGES})
install(FILES ${NOTIFIER_COMPRESSED_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Examples only: enabling a timer that sends notices is the operator's decision, so the units are
# not placed where systemd would find them.
install(FILES contrib/systemd/notifier.service contrib/systemd/notifier.timer
              contrib/systemd/notifier-resume.service contrib/systemd/notifier-resume.timer
              contrib/systemd/notifier.env.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/systemd)

# Debian's copyright file (machine-readable format) and the package's changelog, gzipped as
# Debian keeps it. The changelog's newest entry gives the package its version: the project's
# version and a Debian revision.
file(STRINGS packaging/debian/changelog NOTIFIER_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT NOTIFIER_CHANGELOG_TOP MATCHES "^notifier \\(([^ ()]+)-([^- ()]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: no \"notifier (VERSION-REVISION)\" entry on top")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog's newest entry is for ${CMAKE_MATCH_1}, the "
                      "project is ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}-1")
endif()
set(NOTIFIER_DEBIAN_REVISION ${CMAKE_MATCH_2})
set(NOTIFIER_DEBIAN_DOC_DIR ${CMAKE_CURRENT_BINARY_DIR}/debian)
configure_file(packaging/debian/changelog ${NOTIFIER_DEBIAN_DOC_DIR}/changelog.Debian COPYONLY)
add_custom_command(
  OUTPUT ${NOTIFIER_DEBIAN_DOC_DIR}/changelog.Debian.gz
  COMMAND ${GZIP_PROGRAM} -9nkf changelog.Debian
  DEPENDS ${NOTIFIER_DEBIAN_DOC_DIR}/changelog.Debian
  WORKING_DIRECTORY ${NOTIFIER_DEBIAN_DOC_DIR}
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${NOTIFIER_DEBIAN_DOC_DIR}/changelog.Debian.gz)
install(FILES packaging/debian/copyright ${NOTIFIER_DEBIAN_DOC_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME notifier)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${NOTIFIER_DEBIAN_REVISION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "send one text notice to a fixed list of WeChat followers")
# Lines of the extended description, wrapped as Debian shows them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "notifier reads a message file and an AES-enciphered list of recipients,"
  "asks the operator's API server whether the service is up, and only then"
  "sends the message to each recipient through WeChat's customer-service"
  "message interface, with an access token kept in memcached."
  "notifier-encipher makes the enciphered recipient list.")
# A placeholder address (the changelog's entries carry it too): give the team's own when
# publishing the package.
set(NOTIFIER_DEFAULT_CONTACT "notifier maintainers <notifier-maintainers@example.org>")
set(NOTIFIER_PACKAGE_CONTACT ${NOTIFIER_DEFAULT_CONTACT}
    CACHE STRING "Maintainer field of the Debian package")
# Build directories configured before keep the former default, an address Debian refuses.
if(NOTIFIER_PACKAGE_CONTACT STREQUAL "notifier maintainers <root@localhost>")
  set_property(CACHE NOTIFIER_PACKAGE_CONTACT PROPERTY VALUE ${NOTIFIER_DEFAULT_CONTACT})
endif()
set(CPACK_PACKAGE_CONTACT ${NOTIFIER_PACKAGE_CONTACT})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Dependencies come from the libraries the binaries really link (dpkg-shlibdeps), so they follow
# whatever libcurl and OpenSSL the build machine has.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
