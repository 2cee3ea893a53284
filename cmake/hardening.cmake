# The tool and its companions run as root, so every program built here gets
# the hardening that distributions give their privileged programs. The
# options are directory-wide: a program added later cannot be left out.
include(CheckCSourceCompiles)
include(CheckPIESupported)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES C CXX)

add_compile_options(-fstack-protector-strong)

# Fortified calls check their buffers only when the compiler can see them,
# which takes optimisation (glibc warns without it, and -Werror makes that an
# error). Under ASan the fortified variants would hide calls from its
# interceptors, so the sanitizer and fuzzing builds undefine the macro, which
# some compilers define themselves when optimising.
set(OVRIK_OPTIMIZED $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
if(OVRIK_SANITIZE OR OVRIK_FUZZ)
  set(OVRIK_FORTIFY_LEVEL 0)
  add_compile_options(-U_FORTIFY_SOURCE)
elseif(APPLE)
  set(OVRIK_FORTIFY_LEVEL 2)
else()
  # Level 3 also checks buffers whose size is known only at run time; it
  # needs glibc 2.34 and a compiler with __builtin_dynamic_object_size, and
  # glibc quietly falls back to 2 without them. Ask glibc what it settled on.
  set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
  set(CMAKE_REQUIRED_QUIET ON)
  check_c_source_compiles([[
    #include <string.h>
    #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
    #error fortify level 3 not in effect
    #endif
    int main(void) { return 0; }]] OVRIK_HAVE_FORTIFY_3)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_QUIET)
  if(OVRIK_HAVE_FORTIFY_3)
    set(OVRIK_FORTIFY_LEVEL 3)
  else()
    set(OVRIK_FORTIFY_LEVEL 2)
  endif()
endif()
if(OVRIK_FORTIFY_LEVEL)
  # A compiler that defines the macro itself (Ubuntu's does) or build flags
  # that pass it would otherwise make -D a redefinition, which -Werror
  # rejects.
  add_compile_options($<${OVRIK_OPTIMIZED}:-U_FORTIFY_SOURCE>
                      $<${OVRIK_OPTIMIZED}:-D_FORTIFY_SOURCE=${OVRIK_FORTIFY_LEVEL}>)
endif()

if(NOT APPLE)
  add_compile_options(-fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    add_compile_options(-fcf-protection)
  endif()
  # Relocations done before main, then the GOT made read-only: an overwrite
  # of a function pointer there cannot redirect a root process.
  add_link_options(LINKER:-z,relro,-z,now)
endif()
# Apple's toolchain already makes position-independent executables and
# probes large stack frames; the hardened runtime comes with the signature
# (cmake/install_program.cmake).
