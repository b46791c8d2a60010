# Packages made by CPack from the install rules (cmake/KorvexInstall.cmake):
#   Linux:   cpack -G DEB  ->  korvex_<version>_<arch>.deb (the command, its
#            manual page and completion, the shared module) and
#            korvex-dev_<version>_<arch>.deb (libraries, headers, the CMake
#            package and korvex.pc), as Debian splits a library's files.
#   Windows: cpack -G ZIP in the cross build  ->  korvex-<version>-win32.zip.
set(CPACK_PACKAGE_NAME korvex)
set(CPACK_PACKAGE_VENDOR "Korvex")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Korvex developers <korvex@korvex.invalid>" CACHE STRING
    "The maintainer that the packages name")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
# The packages carry the programs without their debugging sections (the
# static libraries are never stripped).
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KORVEX32.OCX, the e-mail sending control, and korvex.exe")
  set(CPACK_PACKAGE_FILE_NAME korvex-${PROJECT_VERSION}-win32)
  set(CPACK_COMPONENTS_ALL runtime)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_DEBIAN_PACKAGE_RELEASE "")
  # The libraries that the command and the module need, as dpkg-shlibdeps
  # reads them from the binaries.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  # Each package's description: its synopsis, then its extended text (the
  # synopsis of one summary for both would be prepended to each).

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME korvex)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION mail)
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"e-mail sending control and its command-line host
Korvex is an e-mail sending component: an automation control that a host
fills with properties, attachments and extra header lines and then tells
to send. It speaks SMTP to a relay (port 25, or submission on 587 and 465
with STARTTLS or TLS and authentication) and writes the MIME message
straight onto the connection.

This package holds the korvex command (send, run, demo, register,
unregister), its manual page and bash completion, and the shared module
libkorvex32.so for hosts that load the control by path.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME korvex-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
  # The static libraries link the system's libraries: their headers and
  # link forms come from these (read from the layers' links).
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${KORVEX_DEV_PACKAGE_DEPENDS}")
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"e-mail sending control for C++ hosts: development files
Korvex is an e-mail sending component: an automation control that a host
fills with properties, attachments and extra header lines and then tells
to send.

This package holds the static libraries and the headers of the control
for C++20 hosts, the CMake package (find_package(Korvex), target
Korvex::korvex) and the pkg-config file korvex.pc.")
endif()

include(CPack)
