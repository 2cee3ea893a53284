# Every program is installed through ovrik_install_program, so that each one,
# present or added later, gets the same fixed modes and, on Apple, the same
# signature.
set(OVRIK_CODESIGN_IDENTITY "" CACHE STRING
  "Apple only: sign the installed programs with this identity (hardened runtime, secure timestamp)")

# Modes are spelled out so that a root installer's umask cannot change them.
set(OVRIK_PROGRAM_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(APPLE AND NOT OVRIK_CODESIGN_IDENTITY STREQUAL "")
  # The identity is pasted into the install script as a bracket argument;
  # text that would close it or read as a generator expression is refused
  # here rather than run at install time.
  if(OVRIK_CODESIGN_IDENTITY MATCHES "\\]==\\]" OR OVRIK_CODESIGN_IDENTITY MATCHES "\\$<")
    message(FATAL_ERROR "OVRIK_CODESIGN_IDENTITY contains ']==]' or '$<': name the identity by its SHA-1 hash instead")
  endif()
  # Found now, by absolute path, so that the PATH of whoever runs the
  # install cannot choose what signs the programs.
  find_program(OVRIK_CODESIGN codesign REQUIRED)
endif()

# Installs TARGET into DESTINATION. With an identity, signs the installed copy
# for notarization: the hardened runtime (--options runtime) and a secure
# timestamp are what the notary service requires of a program in a bundle;
# --force replaces the ad-hoc signature the linker gives arm64 code.
function(ovrik_install_program target destination)
  install(TARGETS ${target} RUNTIME DESTINATION ${destination} PERMISSIONS ${OVRIK_PROGRAM_PERMISSIONS})
  if(APPLE AND NOT OVRIK_CODESIGN_IDENTITY STREQUAL "")
    install(CODE "
      execute_process(
        COMMAND [==[${OVRIK_CODESIGN}]==] --force --options runtime --timestamp
                --sign [==[${OVRIK_CODESIGN_IDENTITY}]==]
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
        COMMAND_ERROR_IS_FATAL ANY)")
  endif()
endfunction()
