# The Debian package of the suite: `cmake --build build --target package` makes
# korvaldesk_<version>-<revision>_<arch>.deb with CPack's DEB generator.
#
# The programs and the language files go into the program folder
# /opt/KORVALdesk, where each program finds its "UserPath.dat" and its
# language files beside itself. Files that belong elsewhere in the system (the
# documentation, desktop entries, unit files) are given to
# korval_system_files(): they are part of the package only, so a plain
# `cmake --install build --prefix DIR` still writes nothing outside DIR.

set(KORVAL_PACKAGE_NAME korvaldesk)
set(KORVAL_PACKAGE_REVISION 1)
set(KORVAL_PACKAGE_DOC_DIR usr/share/doc/${KORVAL_PACKAGE_NAME})

# korval_system_files(DESTINATION <folder below /> FILES <file>... [RENAME <name>])
# installs files into the package's root file system, below "/". Files below
# etc/ are the package's conffiles: dpkg keeps an administrator's changes.
set_property(GLOBAL PROPERTY KORVAL_CONFFILES)
function(korval_system_files)
  cmake_parse_arguments(arg "" "DESTINATION;RENAME" "FILES" ${ARGN})
  set(rename)
  if(arg_RENAME)
    set(rename RENAME ${arg_RENAME})
  endif()
  install(FILES ${arg_FILES} DESTINATION ${arg_DESTINATION} ${rename}
          COMPONENT korval_system EXCLUDE_FROM_ALL)
  if(arg_DESTINATION MATCHES "^etc/")
    foreach(file ${arg_FILES})
      get_filename_component(name ${file} NAME)
      if(arg_RENAME)
        set(name ${arg_RENAME})
      endif()
      set_property(GLOBAL APPEND PROPERTY KORVAL_CONFFILES "/${arg_DESTINATION}/${name}")
    endforeach()
  endif()
endfunction()

# The conffiles list is written once every folder has given its files; the
# CPack project file adds it to the control files when it has any.
set(CPACK_KORVAL_CONFFILES ${CMAKE_BINARY_DIR}/packaging/conffiles)
function(korval_write_conffiles)
  get_property(conffiles GLOBAL PROPERTY KORVAL_CONFFILES)
  if(conffiles)
    list(JOIN conffiles "\n" text)
    file(WRITE ${CPACK_KORVAL_CONFFILES} "${text}\n")
  else()
    file(REMOVE ${CPACK_KORVAL_CONFFILES})
  endif()
endfunction()
cmake_language(DEFER CALL korval_write_conffiles)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake)

# The documentation, as Debian lays it out: the README, the manuals, the
# copyright file and the compressed changelog.
set(korval_package_dir ${CMAKE_CURRENT_LIST_DIR})
file(GLOB korval_manuals ${CMAKE_SOURCE_DIR}/docs/*.md)
korval_system_files(DESTINATION ${KORVAL_PACKAGE_DOC_DIR} FILES
  ${CMAKE_SOURCE_DIR}/README.md ${korval_manuals}
  ${korval_package_dir}/debian/copyright)
foreach(readme tools/upssim/README.md alert/README.md lang/README.md)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${readme})
    get_filename_component(folder ${readme} DIRECTORY)
    get_filename_component(folder ${folder} NAME)
    korval_system_files(DESTINATION ${KORVAL_PACKAGE_DOC_DIR} FILES ${CMAKE_SOURCE_DIR}/${readme}
                        RENAME ${folder}.md)
  endif()
endforeach()
# gzip -n: no name and no time stamp, so the same tree gives the same file.
set(korval_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${korval_changelog}
  COMMAND ${CMAKE_COMMAND} -E copy ${korval_package_dir}/debian/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
  COMMAND gzip -9 -n -f ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
  DEPENDS ${korval_package_dir}/debian/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(korval_changelog ALL DEPENDS ${korval_changelog})
korval_system_files(DESTINATION ${KORVAL_PACKAGE_DOC_DIR} FILES ${korval_changelog})
korval_system_files(DESTINATION usr/share/lintian/overrides
  FILES ${korval_package_dir}/debian/lintian-overrides RENAME ${KORVAL_PACKAGE_NAME})

# The changelog names the version that the package carries.
file(STRINGS ${korval_package_dir}/debian/changelog korval_changelog_head LIMIT_COUNT 1)
set(korval_package_version ${PROJECT_VERSION}-${KORVAL_PACKAGE_REVISION})
if(NOT korval_changelog_head MATCHES "^${KORVAL_PACKAGE_NAME} \\(${korval_package_version}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog does not start with version ${korval_package_version}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KORVAL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KORVALdesk")
set(CPACK_PACKAGE_CONTACT "KORVALdesk maintainers <maintainers@users.noreply.c-seed-e27dac55.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UPS monitoring for a local network")
set(CPACK_PACKAGE_DESCRIPTION "\
KORVALdesk watches uninterruptible power supplies on a local network, over
SNMP and the UPS agent protocol, and tells people when their state changes:
a UPS goes on battery, its battery runs low, it reports a fault, it stops
answering. A service runs one monitoring kernel per group of devices, logs
every event and sends an e-mail for each; a tray program shows a pop-up.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
# The programs (the default install component) into the program folder, the
# system files below "/". Other components, such as the desktop entries that
# an install from source writes, are not packaged.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/opt/KORVALdesk"
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};korval_system;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KORVAL_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the libraries: adduser for the system user; the Qt platform plugins,
# which the GUI programs load at run time.
set(korval_depends "adduser")
if(KORVAL_BUILD_GUI)
  string(APPEND korval_depends ", qt6-qpa-plugins")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS ${korval_depends})
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "snmpd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${korval_package_dir}/debian/postinst
  ${korval_package_dir}/debian/prerm
  ${korval_package_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
