# Installs the Info.json component into PREFIX and checks "MVInstalled": true
# there and false in the build tree, with the update settings in both.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" --component MurnvaleAppInfo
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
file(READ "${PREFIX}/${FOLDER}/Info.json" installed)
file(READ "${BUILD_INFO}" built)
string(JSON installedFlag GET "${installed}" MVInstalled)
string(JSON builtFlag GET "${built}" MVInstalled)
string(JSON automatic GET "${installed}" MVUpdateAllowsAutomaticUpdates)
string(JSON feed GET "${installed}" MVUpdateFeedURL)
if(NOT installedFlag STREQUAL "ON" OR NOT builtFlag STREQUAL "OFF" OR NOT automatic STREQUAL "OFF"
   OR NOT feed MATCHES "^https://")
  message(FATAL_ERROR "installed ${installedFlag}, build tree ${builtFlag}, automatic ${automatic}, feed ${feed}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
