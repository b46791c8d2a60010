# What `cmake --install` puts where, included once at the end of the top
# CMakeLists, when every target exists:
#   - for users: the korvex command, its manual page and bash completion, and
#     the shared module that hosts load by path (component "runtime");
#   - for C++ hosts: the libraries of the layers, the headers that the
#     control's typed interface and the module's entry points include, a CMake
#     package (Korvex::korvex) and korvex.pc (component "development").
# The layers, their system libraries and the headers are read from the
# targets and the sources, so that a new layer or a new include needs no
# change here. The cross build for Windows installs the files of its archive
# instead (cmake/KorvexWindowsArchive.cmake).
# Debian's multiarch directory for the libraries (lib/x86_64-linux-gnu), so
# that the packages put them where Debian's own do; a prefix gets the same
# layout, which find_package and pkg-config search. CMAKE_INSTALL_LIBDIR
# given on the command line wins.
if(NOT WIN32 AND NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The one target a host links, the examples in the tree too: every layer,
# the system libraries and C++20.
add_library(korvex_package INTERFACE)
set_target_properties(korvex_package PROPERTIES EXPORT_NAME korvex)
target_link_libraries(korvex_package INTERFACE korvex_module)
target_compile_features(korvex_package INTERFACE cxx_std_20)
add_library(Korvex::korvex ALIAS korvex_package)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/KorvexWindowsArchive.cmake)
  return()
endif()

# The include root: a host writes <korvex/control/korvex_ctrl.h>.
set(KORVEX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
# The CMake package outside the multiarch directory: find_package searches
# <prefix>/lib/cmake in every project, also one without a language, where
# the architecture's directory is not known.
set(KORVEX_INSTALL_CMAKEDIR lib/cmake/Korvex)
set(KORVEX_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# Hosts that load the module by path find it here (korvex register records
# this path when it finds the module there).
set(KORVEX_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/korvex)

# The headers a host includes; everything they include comes with them.
set(KORVEX_PUBLIC_HEADERS
  korvex/control/korvex_ctrl.h             # the control's typed accessors and its dispatch interface
  korvex/module/korvex_exports.h           # the module's entry points: creating the control by its class factory
  korvex/module/korvex_guids.h             # the class, interface and library identifiers
  korvex/platform/windows_socket_errors.h) # the names and meanings of the numbers in ErrorNo

# ---------------------------------------------------------------------------
# The layers under the module, in link order (a layer before those it uses),
# and the system libraries they link.
function(korvex_collect_layers target)
  get_property(seen GLOBAL PROPERTY KORVEX_LAYERS_SEEN)
  if(target IN_LIST seen)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY KORVEX_LAYERS_SEEN ${target})
  get_target_property(links ${target} LINK_LIBRARIES)
  if(links)
    # Visited last to first, so that the reversed post-order keeps the
    # order in which a target names its layers, as CMake's own link line
    # does: korvex.pc then links as the tree does, also where a layer uses
    # one that it does not name.
    list(REVERSE links)
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(TARGET ${link})
        get_target_property(imported ${link} IMPORTED)
        get_target_property(type ${link} TYPE)
        if(NOT imported AND type STREQUAL "STATIC_LIBRARY")
          korvex_collect_layers(${link})
        else()
          set_property(GLOBAL APPEND PROPERTY KORVEX_SYSTEM_LINKS ${link})
        endif()
      elseif(NOT link MATCHES "^\\$<")
        set_property(GLOBAL APPEND PROPERTY KORVEX_SYSTEM_LINKS ${link})
      endif()
    endforeach()
  endif()
  # Post-order: a layer is listed after every layer it uses.
  set_property(GLOBAL APPEND PROPERTY KORVEX_LAYERS_ORDER ${target})
endfunction()

korvex_collect_layers(korvex_module)
get_property(KORVEX_LAYERS GLOBAL PROPERTY KORVEX_LAYERS_ORDER)
list(REVERSE KORVEX_LAYERS)
get_property(KORVEX_SYSTEM_LINKS GLOBAL PROPERTY KORVEX_SYSTEM_LINKS)
if(KORVEX_SYSTEM_LINKS)
  list(REMOVE_DUPLICATES KORVEX_SYSTEM_LINKS)
endif()

# The layers name their include directories in the tree; installed, the
# headers sit under include/korvex, and include/ is the include root.
set(KORVEX_SOURCE_INCLUDE_DIRS "")
foreach(layer IN LISTS KORVEX_LAYERS)
  get_target_property(directories ${layer} INTERFACE_INCLUDE_DIRECTORIES)
  set(exported "")
  if(directories)
    foreach(directory IN LISTS directories)
      if(directory MATCHES "^\\$<")
        string(REGEX REPLACE "^\\$<BUILD_INTERFACE:(.*)>$" "\\1" in_tree "${directory}")
        if(NOT in_tree MATCHES "^\\$<")
          list(APPEND KORVEX_SOURCE_INCLUDE_DIRS ${in_tree})
        endif()
        list(APPEND exported "${directory}")
      else()
        list(APPEND KORVEX_SOURCE_INCLUDE_DIRS ${directory})
        list(APPEND exported "$<BUILD_INTERFACE:${directory}>")
      endif()
    endforeach()
  endif()
  list(APPEND exported "$<INSTALL_INTERFACE:${KORVEX_INSTALL_INCLUDEDIR}>")
  set_target_properties(${layer} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${exported}")
endforeach()
list(REMOVE_DUPLICATES KORVEX_SOURCE_INCLUDE_DIRS)

# ---------------------------------------------------------------------------
# The public headers and, transitively, every header of ours they include
# (<korvex/...> includes found in a layer's include directory, "..." ones
# beside the including file). Each keeps its path below the include directory it was found
# in. A change to any of them configures again, so a new include is seen.
function(korvex_resolve_include name from_directory result)
  foreach(directory IN ITEMS ${from_directory} ${KORVEX_SOURCE_INCLUDE_DIRS})
    if(EXISTS ${directory}/${name} AND NOT IS_DIRECTORY ${directory}/${name})
      get_filename_component(found ${directory}/${name} ABSOLUTE)
      set(${result} ${found} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} "" PARENT_SCOPE)
endfunction()

set(KORVEX_HEADER_FILES "")
set(pending "")
foreach(header IN LISTS KORVEX_PUBLIC_HEADERS)
  korvex_resolve_include(${header} "" found)
  if(NOT found)
    message(FATAL_ERROR "The public header ${header} is in no include directory of the layers")
  endif()
  list(APPEND pending ${found})
endforeach()
while(pending)
  list(POP_FRONT pending header)
  if(header IN_LIST KORVEX_HEADER_FILES)
    continue()
  endif()
  list(APPEND KORVEX_HEADER_FILES ${header})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  file(STRINGS ${header} include_lines REGEX "^[ \t]*#[ \t]*include[ \t]*(\"|<korvex/)")
  get_filename_component(header_directory ${header} DIRECTORY)
  foreach(line IN LISTS include_lines)
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<(korvex/[^>]+)>")
      set(name ${CMAKE_MATCH_1})
      korvex_resolve_include(${name} "" found)
    else()
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
      korvex_resolve_include(${name} ${header_directory} found)
    endif()
    if(NOT found)
      message(FATAL_ERROR "${header} includes ${name}, which is in no include directory of the layers")
    endif()
    list(APPEND pending ${found})
  endforeach()
endwhile()

function(korvex_install_header header)
  foreach(directory IN LISTS KORVEX_SOURCE_INCLUDE_DIRS)
    get_filename_component(directory ${directory} ABSOLUTE)
    file(RELATIVE_PATH relative ${directory} ${header})
    if(NOT relative MATCHES "^\\.\\./")
      get_filename_component(subdirectory ${relative} DIRECTORY)
      install(FILES ${header} DESTINATION ${KORVEX_INSTALL_INCLUDEDIR}/${subdirectory} COMPONENT development)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${header} is below no include directory of the layers")
endfunction()

# ---------------------------------------------------------------------------
# For users: the command, its manual page and completion, the shared module.
if(TARGET korvex)
  install(TARGETS korvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  # korvex as a sendmail program, offered under that name beside the
  # package's own files and nowhere else: /usr/sbin/sendmail stays the mail
  # server's. Programs are pointed at it, or an administrator links it.
  if(NOT WIN32)
    file(RELATIVE_PATH KORVEX_FROM_LIBEXEC ${CMAKE_INSTALL_FULL_LIBEXECDIR}/korvex
         ${CMAKE_INSTALL_FULL_BINDIR}/korvex)
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging/libexec)
    file(CREATE_LINK ${KORVEX_FROM_LIBEXEC} ${PROJECT_BINARY_DIR}/packaging/libexec/sendmail SYMBOLIC)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/libexec/sendmail DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/korvex
            COMPONENT runtime)
  endif()
endif()
install(TARGETS korvex32 LIBRARY DESTINATION ${KORVEX_INSTALL_MODULEDIR} COMPONENT runtime NAMELINK_SKIP)
if(TARGET korvex_cli)
  # Where korvex register finds the installed module, from korvex's directory.
  file(RELATIVE_PATH KORVEX_MODULE_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/korvex)
  target_compile_definitions(korvex_cli PRIVATE
    "KORVEX_INSTALLED_MODULE=\"${KORVEX_MODULE_FROM_BINDIR}/$<TARGET_FILE_NAME:korvex32>\"")
endif()

find_program(KORVEX_GZIP gzip)
if(KORVEX_GZIP)
  # Debian's manual pages are compressed; -n keeps the archive reproducible.
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/korvex.1.gz
    COMMAND ${KORVEX_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/docs/korvex.1 > ${PROJECT_BINARY_DIR}/korvex.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/korvex.1
    VERBATIM)
  add_custom_target(korvex_manual_page ALL DEPENDS ${PROJECT_BINARY_DIR}/korvex.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/korvex.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/docs/korvex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/korvex.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME korvex COMPONENT runtime)

# ---------------------------------------------------------------------------
# For C++ hosts: libraries, headers, the CMake package and korvex.pc.
install(TARGETS ${KORVEX_LAYERS} korvex_package EXPORT KorvexTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
foreach(header IN LISTS KORVEX_HEADER_FILES)
  korvex_install_header(${header})
endforeach()
install(EXPORT KorvexTargets NAMESPACE Korvex:: DESTINATION ${KORVEX_INSTALL_CMAKEDIR} COMPONENT development)

# An imported system target (OpenSSL::SSL, Threads::Threads) is found by the
# package that defines it, named before its "::".
set(KORVEX_FIND_DEPENDENCIES "")
set(KORVEX_PKGCONFIG_REQUIRES "")
set(KORVEX_PKGCONFIG_SYSTEM_LIBS "")
foreach(link IN LISTS KORVEX_SYSTEM_LINKS)
  if(link MATCHES "^([A-Za-z0-9_]+)::(.*)$")
    set(package ${CMAKE_MATCH_1})
    string(APPEND KORVEX_FIND_DEPENDENCIES "find_dependency(${package})\n")
    if(link STREQUAL "OpenSSL::SSL")
      list(APPEND KORVEX_PKGCONFIG_REQUIRES libssl)
      list(APPEND KORVEX_DEV_PACKAGE_DEPENDS libssl-dev)
    elseif(link STREQUAL "OpenSSL::Crypto")
      list(APPEND KORVEX_PKGCONFIG_REQUIRES libcrypto)
      list(APPEND KORVEX_DEV_PACKAGE_DEPENDS libssl-dev)
    elseif(link STREQUAL "CURL::libcurl")
      list(APPEND KORVEX_PKGCONFIG_REQUIRES libcurl)
      list(APPEND KORVEX_DEV_PACKAGE_DEPENDS "libcurl4-openssl-dev | libcurl-dev")
    elseif(link STREQUAL "Threads::Threads")
      list(APPEND KORVEX_PKGCONFIG_SYSTEM_LIBS -pthread)
    else()
      message(WARNING "korvex.pc does not know how to name ${link} for pkg-config")
    endif()
  elseif(link MATCHES "^-")
    list(APPEND KORVEX_PKGCONFIG_SYSTEM_LIBS ${link})
  else()
    list(APPEND KORVEX_PKGCONFIG_SYSTEM_LIBS -l${link})
    # A plain library's development package, as Debian names them.
    list(APPEND KORVEX_DEV_PACKAGE_DEPENDS lib${link}-dev)
  endif()
endforeach()
# What a host that links the static libraries needs installed beside them.
list(REMOVE_DUPLICATES KORVEX_DEV_PACKAGE_DEPENDS)
list(JOIN KORVEX_DEV_PACKAGE_DEPENDS ", " KORVEX_DEV_PACKAGE_DEPENDS)

# Every Debian package carries its copyright file and its changelog.
if(KORVEX_GZIP)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND ${KORVEX_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
    VERBATIM)
  add_custom_target(korvex_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
endif()
foreach(pair IN ITEMS "runtime:korvex" "development:korvex-dev")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component})
  if(KORVEX_GZIP)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
            COMPONENT ${component})
  endif()
endforeach()

configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/KorvexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/KorvexConfig.cmake
  INSTALL_DESTINATION ${KORVEX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/KorvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/KorvexConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/KorvexConfigVersion.cmake
        DESTINATION ${KORVEX_INSTALL_CMAKEDIR} COMPONENT development)

# korvex.pc finds the prefix from where it lies, so the same file serves a
# tree install into any prefix and the package.
file(RELATIVE_PATH KORVEX_PKGCONFIG_TO_PREFIX /prefix/${KORVEX_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" KORVEX_PKGCONFIG_TO_PREFIX "${KORVEX_PKGCONFIG_TO_PREFIX}")
set(KORVEX_PKGCONFIG_LIBS "")
foreach(layer IN LISTS KORVEX_LAYERS)
  get_target_property(output_name ${layer} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${layer})
  endif()
  list(APPEND KORVEX_PKGCONFIG_LIBS -l${output_name})
endforeach()
list(REMOVE_DUPLICATES KORVEX_PKGCONFIG_SYSTEM_LIBS)
list(JOIN KORVEX_PKGCONFIG_LIBS " " KORVEX_PKGCONFIG_LIBS)
list(JOIN KORVEX_PKGCONFIG_SYSTEM_LIBS " " KORVEX_PKGCONFIG_SYSTEM_LIBS)
set(KORVEX_PKGCONFIG_REQUIRES_LINE "")
if(KORVEX_PKGCONFIG_REQUIRES)
  list(REMOVE_DUPLICATES KORVEX_PKGCONFIG_REQUIRES)
  list(JOIN KORVEX_PKGCONFIG_REQUIRES ", " requires)
  set(KORVEX_PKGCONFIG_REQUIRES_LINE "Requires: ${requires}\n")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/korvex.pc.in ${PROJECT_BINARY_DIR}/packaging/korvex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/korvex.pc DESTINATION ${KORVEX_INSTALL_PKGCONFIGDIR}
        COMPONENT development)
