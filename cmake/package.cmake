# The Debian package: the installed files above, the package's copyright
# file and its changelog, whose newest entry must be this version.
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^model-inspect \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "doc/debian/changelog begins with '${changelog_top}', not version ${PROJECT_VERSION}")
endif()
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/doc/debian/changelog > changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/debian/changelog
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_custom_target(changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/doc/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME model-inspect)
set(CPACK_PACKAGE_VENDOR "model-inspect developers")
set(CPACK_PACKAGE_CONTACT "model-inspect developers <model-inspect@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "inspect 3D model files: reports, JSON records, checks and HTML pages")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Console tool that reads 3D model files in any of the formats of the Open
Asset Import Library and says what is in them and what is wrong with them.
One model gives a report of its materials, embedded textures, node tree and
meshes, with every mesh's vertices and faces in assimp_log.txt, or a JSON
record with checks. A folder or a list of files gives one record a file
from isolated workers, with a cache, pictures, rules (JUnit and SARIF) and
an HTML page over them all; collections split over a cluster are merged
and checked again.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
