# The Debian package, built by CPack from the install rules (scripts/package.sh):
# the files under /usr, Depends computed by dpkg-shlibdeps from the shared
# libraries the program links, the binary stripped, and the copyright file and
# changelog Debian asks every package for.
set(ZORVAN_PACKAGE_CONTACT "Zorvan Teskel <zorvan-proxy@zorvan.org>")
# The changelog's date is the release's, not the build's.
execute_process(COMMAND date -u -R -d "${ZORVAN_RELEASE_DATE}"
  OUTPUT_VARIABLE ZORVAN_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${PROJECT_SOURCE_DIR}/data/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" sh ${PROJECT_BINARY_DIR}/debian/changelog
    ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
# Only the package has them: an install under a prefix gets the program's own files alone.
install(FILES ${PROJECT_SOURCE_DIR}/data/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zorvan-proxy COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvan-proxy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zorvan Teskel")
set(CPACK_PACKAGE_CONTACT ${ZORVAN_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The program's files and the package's own documents, in one package.
set(CPACK_INSTALL_CMAKE_PROJECTS ${PROJECT_BINARY_DIR} ${PROJECT_NAME} Unspecified /
  ${PROJECT_BINARY_DIR} ${PROJECT_NAME} debian /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Japanese texts and the fonts the log window names need a Japanese face.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-ipafont-gothic)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "desktop HTTP proxy that paces responses to a chosen rate
A desktop HTTP/1.1 forwarding proxy with a receive-rate throttle, so that a
web developer can watch a page load over a slow line. Point a browser's HTTP
proxy at 127.0.0.1, port 8080, and every response reaches it paced to one of
nine fixed rates (250 to 32000 bytes a second) or unlimited; HTTPS goes
through tunnels paced the same way.
.
It is controlled from its tray icon and popup menu, shows a coloured log
window with a line per session, and runs headless, logging to standard
output, when no X server answers.")
include(CPack)
