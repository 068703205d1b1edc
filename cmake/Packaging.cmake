# Debian packages, one per program, made by `cpack -G DEB` (scripts/build-packages runs it on a
# Release build configured with CMAKE_INSTALL_PREFIX=/usr):
#
#   package            install component  holds
#   plumex             app                the desktop app, its icon, desktop entry, .ipa MIME type
#   plumex-cli         cli                the command line
#   plumex-server      server             the web service, systemd units, sysusers entry, examples
#   plumex-devbucket   devbucket          the local Qiniu-compatible bucket
#
# Each program's CMakeLists.txt installs its own files into its component; this file adds the
# copyright and changelog every package carries, and the package fields. Depends come from
# dpkg-shlibdeps, plus the programs each one runs or loads at run time.
include(GNUInstallDirs)

# Neutral defaults: a deployment that publishes the packages sets its own.
set(PLUMEX_PACKAGE_MAINTAINER "Plumex Developers <plumex@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")
set(PLUMEX_PACKAGE_HOMEPAGE "https://plumex.example.org/"
    CACHE STRING "Homepage field of the Debian packages")

set(plumex_package_source ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian)
set(plumex_package_build ${CMAKE_CURRENT_BINARY_DIR}/packaging)

# The package of each install component.
set(PLUMEX_PACKAGE_app plumex)
set(PLUMEX_PACKAGE_cli plumex-cli)
set(PLUMEX_PACKAGE_server plumex-server)
set(PLUMEX_PACKAGE_devbucket plumex-devbucket)
set(plumex_package_components cli server devbucket)
if(PLUMEX_BUILD_APP)
  list(PREPEND plumex_package_components app)
endif()

# The changelog of a native package: /usr/share/doc/<package>/changelog.gz, compressed the way
# Debian wants it (gzip -9n: no name, no time stamp). Its date is SOURCE_DATE_EPOCH when set,
# else the time of the checkout's last commit, so that the same sources give the same packages.
set(plumex_date_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(plumex_date_epoch STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE plumex_commit_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE plumex_git_status ERROR_QUIET)
    if(plumex_git_status EQUAL 0 AND plumex_commit_epoch MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${plumex_commit_epoch})
    endif()
  endif()
endif()
string(TIMESTAMP PLUMEX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${plumex_date_epoch}")
configure_file(${plumex_package_source}/changelog.in ${plumex_package_build}/changelog @ONLY)
if(${plumex_package_build}/changelog IS_NEWER_THAN ${plumex_package_build}/changelog.gz)
  execute_process(COMMAND gzip -9nc
                  INPUT_FILE ${plumex_package_build}/changelog
                  OUTPUT_FILE ${plumex_package_build}/changelog.gz
                  COMMAND_ERROR_IS_FATAL ANY)
endif()

foreach(component IN LISTS plumex_package_components)
  install(FILES ${plumex_package_source}/copyright ${plumex_package_build}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PLUMEX_PACKAGE_${component}}
          COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME plumex)
set(CPACK_PACKAGE_VENDOR "The Plumex developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PLUMEX_PACKAGE_MAINTAINER}")
# The packages hold what `cmake --install` puts under the prefix (paths inside the service's units
# follow it too): Debian packages want /usr, which scripts/build-packages sets.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL ${plumex_package_components})
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/;/node_modules/")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PLUMEX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PLUMEX_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Directories in the archive get 0755 whatever the build folder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_APP_PACKAGE_NAME plumex)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION devel)
# The CJK font draws the app's Chinese texts and icon captions. (Packages are read in place:
# no extraction tool is needed.)
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "fonts-noto-cjk")
set(CPACK_COMPONENT_APP_DESCRIPTION
    "publish iOS and Android test builds to a Qiniu bucket (desktop app)
Plumex reads each dropped .ipa or .apk file's name, bundle id, version and
icon, writes an install page set (install page, iOS over-the-air manifest,
the package, icons and a QR code of the page), uploads it to the team's own
Qiniu bucket and lists every page address to copy.

This package holds the desktop app. File managers offer it for .ipa and .apk
files.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME plumex-cli)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS "fonts-noto-cjk")
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "publish iOS and Android test builds to a Qiniu bucket (command line)
Plumex reads each .ipa or .apk file's name, bundle id, version and icon,
writes an install page set (install page, iOS over-the-air manifest, the
package, icons and a QR code of the page), uploads it to the team's own Qiniu
bucket and prints every page address.

This package holds plumex-cli, the publishing road without windows, for CI
jobs and scripts.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME plumex-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION web)
# The database drivers are plugins that dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "libqt6sql6-sqlite, libqt6sql6-psql")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "nginx, postgresql")
# postinst makes the plumex user (sysusers) and reloads systemd; postrm reloads it again.
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${plumex_package_source}/server/postinst ${plumex_package_source}/server/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "web service of the Plumex test build publisher
plumex-server keeps each machine's Qiniu storage settings, hands out upload
tokens, tells older apps about a newer release, cleans expired page sets out
of a bucket and serves the over-the-air install manifests that iOS devices
fetch. It stores its data in SQLite or PostgreSQL; several replicas can share
one PostgreSQL database behind nginx.

This package holds the service, systemd units for its replicas, the plumex
system user, and examples of a replica's settings and of the nginx site.")

set(CPACK_DEBIAN_DEVBUCKET_PACKAGE_NAME plumex-devbucket)
set(CPACK_DEBIAN_DEVBUCKET_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_DEVBUCKET_DESCRIPTION
    "local Qiniu-compatible storage server for testing Plumex
plumex-devbucket speaks Qiniu's upload, management and download protocols
on a local address and keeps the objects in a folder, so the Plumex app,
command line and service can be tried and tested without a real bucket.")

include(CPack)
