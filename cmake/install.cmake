# Installs the plug-in, the loader, fithost, the GDAL driver and the
# plug-in's exports header. The five host libraries are the plug-in's
# private stand-ins: they go to lib/fit/, out of the way of other software's
# libraries, and everything that needs them finds them through its RPATH.
#   lib/libfit.so          RPATH $ORIGIN/fit
#   lib/fit/lib*.so        RPATH $ORIGIN
#   bin/fithost            RPATH $ORIGIN/../lib/fit; loads ../lib/libfit.so
#   <plugin dir>/gdal_LIBFIT.so   RPATH to lib/fit; loads libfit.so one
#                          folder above itself or above lib/fit
set(FIT_INSTALL_LIBDIR lib)
set(FIT_PRIVATE_LIBDIR ${FIT_INSTALL_LIBDIR}/fit)
set(FIT_HOST_LIBRARIES kCommon kthrlib kixlib kraster kPrj)

set_target_properties(${FIT_HOST_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${FIT_HOST_LIBRARIES} LIBRARY DESTINATION ${FIT_PRIVATE_LIBDIR})
set_target_properties(fit PROPERTIES INSTALL_RPATH "$ORIGIN/fit")
install(TARGETS fit LIBRARY DESTINATION ${FIT_INSTALL_LIBDIR})
install(TARGETS fitloader ARCHIVE DESTINATION ${FIT_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/fitFormat.h DESTINATION include)
install(FILES ${CMAKE_SOURCE_DIR}/platform/loader/fit_loader.h
              ${CMAKE_SOURCE_DIR}/platform/loader/fit_entries.inc
              ${CMAKE_SOURCE_DIR}/platform/loader/handed_over.h DESTINATION include/loader)
if(TARGET fithost)
  set_target_properties(fithost PROPERTIES INSTALL_RPATH "$ORIGIN/../${FIT_PRIVATE_LIBDIR}")
  install(TARGETS fithost RUNTIME DESTINATION bin)
endif()

# GDAL's own plugin folder, where it looks without GDAL_DRIVER_PATH: asked of
# gdal-config (GDAL 3.7 and later) or pkg-config, else the folder GDAL's
# build puts there by default, gdalplugins beside libgdal.
function(fit_gdal_own_plugin_dir out)
  find_program(FIT_GDAL_CONFIG gdal-config)
  if(FIT_GDAL_CONFIG)
    execute_process(COMMAND ${FIT_GDAL_CONFIG} --plugindir OUTPUT_VARIABLE dir ERROR_QUIET
                    RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT failed AND IS_ABSOLUTE "${dir}")
      set(${out} ${dir} PARENT_SCOPE)
      return()
    endif()
  endif()
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_get_variable(dir gdal pluginsdir)
    if(IS_ABSOLUTE "${dir}")
      set(${out} ${dir} PARENT_SCOPE)
      return()
    endif()
  endif()
  find_package(GDAL REQUIRED)  # its targets are the driver's folder's alone
  get_target_property(library GDAL::GDAL LOCATION)
  get_filename_component(libdir "${library}" DIRECTORY)
  set(${out} ${libdir}/gdalplugins PARENT_SCOPE)
endfunction()

# The prefix GDAL itself was installed into.
function(fit_gdal_prefix out)
  find_program(FIT_GDAL_CONFIG gdal-config)
  set(prefix "")
  if(FIT_GDAL_CONFIG)
    execute_process(COMMAND ${FIT_GDAL_CONFIG} --prefix OUTPUT_VARIABLE prefix ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(${out} "${prefix}" PARENT_SCOPE)
endfunction()

if(TARGET gdal_LIBFIT)
  set(FIT_GDAL_PLUGIN_DIR "" CACHE PATH
      "Where to install the GDAL driver (empty: GDAL's own plugin folder when installing into \
GDAL's prefix, else lib/gdalplugins)")
  set(plugin_dir "${FIT_GDAL_PLUGIN_DIR}")
  if(NOT plugin_dir)
    fit_gdal_prefix(gdal_prefix)
    get_filename_component(install_prefix "${CMAKE_INSTALL_PREFIX}" REALPATH)
    if(gdal_prefix AND NOT gdal_prefix STREQUAL "/")
      get_filename_component(gdal_prefix "${gdal_prefix}" REALPATH)
    endif()
    if(gdal_prefix STREQUAL install_prefix)
      fit_gdal_own_plugin_dir(plugin_dir)
    else()
      set(plugin_dir ${FIT_INSTALL_LIBDIR}/gdalplugins)
    endif()
  endif()
  # A folder inside the prefix is kept relative, so that cmake --install
  # --prefix moves it along and the RPATH can stay relative too.
  if(IS_ABSOLUTE "${plugin_dir}")
    file(RELATIVE_PATH inside "${CMAKE_INSTALL_PREFIX}" "${plugin_dir}")
    if(NOT inside MATCHES "^\\.\\.")
      set(plugin_dir "${inside}")
    endif()
  endif()
  if(IS_ABSOLUTE "${plugin_dir}")
    set(driver_rpath "${CMAKE_INSTALL_PREFIX}/${FIT_PRIVATE_LIBDIR}")
  else()
    file(RELATIVE_PATH up "/${plugin_dir}" "/${FIT_PRIVATE_LIBDIR}")
    set(driver_rpath "$ORIGIN/${up}")
  endif()
  set(FIT_GDAL_PLUGIN_INSTALL_DIR "${plugin_dir}" CACHE INTERNAL
      "The folder the GDAL driver installs into, relative to the prefix unless absolute")
  message(STATUS "GDAL driver installs into ${plugin_dir}")
  set_target_properties(gdal_LIBFIT PROPERTIES INSTALL_RPATH "${driver_rpath}")
  install(TARGETS gdal_LIBFIT LIBRARY DESTINATION ${plugin_dir})
endif()
