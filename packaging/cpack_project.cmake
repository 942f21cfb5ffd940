# Read by cpack when it makes the package: the conffiles list joins the
# maintainer scripts among the control files when the build has any.
if(EXISTS "${CPACK_KORVAL_CONFFILES}")
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CPACK_KORVAL_CONFFILES}")
endif()
