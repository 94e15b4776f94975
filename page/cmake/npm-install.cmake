# Runs npm ci unless node_modules already holds exactly this lock's packages. Several build folders share the one
# node_modules of the source tree, so the check lives there, not in each build folder.
file(SHA256 ${PAGE_DIR}/package-lock.json lock_hash)
set(marker ${PAGE_DIR}/node_modules/.lumen-lock-sha256)
set(installed "")
if(EXISTS ${marker})
  file(READ ${marker} installed)
endif()
if(NOT installed STREQUAL lock_hash)
  message(STATUS "Installing the page's npm packages")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error WORKING_DIRECTORY ${PAGE_DIR}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${PAGE_DIR}")
  endif()
  file(WRITE ${marker} ${lock_hash})
endif()
