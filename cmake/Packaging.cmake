# The Debian package of what `cmake --install` lays out: `cpack -G DEB` in a build folder
# (scripts/package.sh). Its dependencies are computed from the programs by dpkg-shlibdeps.
include(GNUInstallDirs)

set(QUORILAN_MAINTAINER "Quorilan Image Converter developers <image-converter@quorilan.com>"
    CACHE STRING "The package's maintainer: name <address>")
set(QUORILAN_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/quorilan-image-converter)

# The copyright file and, as for every package built from its own sources, the changelog,
# compressed as Debian installs it.
install(FILES ${PROJECT_SOURCE_DIR}/resources/copyright DESTINATION ${QUORILAN_DOC_DIR})
string(REPLACE "\n" "\n    " QUORILAN_CHANGELOG_NOTE "  * ${QUORILAN_RELEASE_NOTE}")
execute_process(COMMAND date -u -R -d "${QUORILAN_RELEASE_DATE} 12:00 UTC"
                OUTPUT_VARIABLE QUORILAN_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${PROJECT_SOURCE_DIR}/resources/changelog.in ${PROJECT_BINARY_DIR}/doc/changelog
               @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
  COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/doc/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog)
add_custom_target(changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/doc/changelog.gz DESTINATION ${QUORILAN_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorilan-image-converter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quorilan)
set(CPACK_PACKAGE_CONTACT "${QUORILAN_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert pictures and scans, also into PDF")
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A window and two command lines that convert images. They read BMP, JPEG,
PNG, GIF, TIFF (multi-page too), WebP, HEIC/HEIF, AVIF, JPEG XL, PNM,
TGA, ICO and PCX, and write BMP, JPEG, PNG, TIFF, WebP, AVIF and PDF.
.
quorilan-convert converts on the command line, quorilan-tiff2pdf puts
every page of a TIFF file into a PDF, and quorilan-image-converter is
the window, offered by the file manager for every format it reads.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORILAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://www.quorilan.com/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
