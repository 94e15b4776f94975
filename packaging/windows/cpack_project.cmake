# Read by CPack for each package it makes (CPACK_PROJECT_CONFIG_FILE).

# The portable copy unpacks into a folder of its own, never loose among what a downloads folder already holds.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()

# With a certificate named (packaging/windows/sign), makensis signs the installer and the uninstaller it carries
# as it writes them; lumen.exe is signed before either package takes it (sign_staged.cmake).
if(NOT "$ENV{LUMEN_SIGN_PKCS12}" STREQUAL "")
  set(CPACK_LUMEN_SIGN_INSTALLER "!finalize '\"${CPACK_LUMEN_SIGN_SCRIPT}\" \"%1\"'")
  set(CPACK_LUMEN_SIGN_UNINSTALLER "!uninstfinalize '\"${CPACK_LUMEN_SIGN_SCRIPT}\" \"%1\"'")
else()
  set(CPACK_LUMEN_SIGN_INSTALLER "; not signed: LUMEN_SIGN_PKCS12 names no certificate")
  set(CPACK_LUMEN_SIGN_UNINSTALLER "")
endif()
