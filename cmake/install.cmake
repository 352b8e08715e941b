# Installs the plug-in, the five host libraries, the loader, fithost and the
# plug-in's exports header. Installed programs and libraries find each other
# through their RPATH: fithost looks in ../lib, the libraries beside themselves.
set(FIT_INSTALL_LIBRARIES fit kCommon kthrlib kixlib kraster kPrj)
set_target_properties(${FIT_INSTALL_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${FIT_INSTALL_LIBRARIES} LIBRARY DESTINATION lib)
install(TARGETS fitloader ARCHIVE DESTINATION lib)
install(FILES ${CMAKE_SOURCE_DIR}/include/fitFormat.h DESTINATION include)
install(FILES ${CMAKE_SOURCE_DIR}/platform/loader/fit_loader.h
              ${CMAKE_SOURCE_DIR}/platform/loader/fit_entries.inc
              ${CMAKE_SOURCE_DIR}/platform/loader/handed_over.h DESTINATION include/loader)
if(TARGET fithost)
  set_target_properties(fithost PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  install(TARGETS fithost RUNTIME DESTINATION bin)
endif()
