# The Windows archive of the cross build: KORVEX32.OCX, korvex.exe, a README
# and the commands that register and unregister the module with the 32-bit
# regsvr32. `cpack -G ZIP` in the cross build's directory makes it, from
# what is built already (the stage builds the module and korvex.exe), not
# from the whole build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS korvex32_ocx LIBRARY DESTINATION . RUNTIME DESTINATION . COMPONENT runtime)
if(TARGET korvex)
  install(TARGETS korvex RUNTIME DESTINATION . COMPONENT runtime)
endif()
install(FILES
  ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
  ${PROJECT_SOURCE_DIR}/packaging/windows/register.cmd
  ${PROJECT_SOURCE_DIR}/packaging/windows/unregister.cmd
  DESTINATION . COMPONENT runtime)
