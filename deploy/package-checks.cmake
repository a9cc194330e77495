# package-checks.cmake - read by cpack before it builds the Debian package.
#
# Without dpkg-shlibdeps CPack leaves the package's dependencies out and says
# nothing, and without file it stops with a message that names neither the tool
# nor its package: both are made a clear failure here instead.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(PACKAGE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(PACKAGE_FILE file)
  set(missing)
  if(NOT PACKAGE_DPKG_SHLIBDEPS)
    list(APPEND missing dpkg-dev)
  endif()
  if(NOT PACKAGE_FILE)
    list(APPEND missing file)
  endif()
  if(missing)
    list(JOIN missing " " missing)
    message(FATAL_ERROR "The Debian package needs dpkg-shlibdeps (for its dependencies) and "
      "file; install first, as root (or with sudo): apt-get install ${missing} "
      "(scripts/make-package does it when run as root)")
  endif()
endif()
