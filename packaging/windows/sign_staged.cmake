# Run by CPack once the files of a package are staged (CPACK_PRE_BUILD_SCRIPTS): with a certificate named, every
# program among them is signed before it is packed.
if(NOT "$ENV{LUMEN_SIGN_PKCS12}" STREQUAL "")
  file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.exe")
  if(NOT programs)
    message(FATAL_ERROR "No program to sign in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  endif()
  foreach(program IN LISTS programs)
    execute_process(COMMAND "${CPACK_LUMEN_SIGN_SCRIPT}" "${program}" RESULT_VARIABLE failed ERROR_VARIABLE said)
    if(failed)
      message(FATAL_ERROR "Signing ${program} failed (${failed}): ${said}")
    endif()
  endforeach()
endif()
