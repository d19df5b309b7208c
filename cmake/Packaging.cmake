# The Debian package (scripts/package-linux): install rules for what a user
# of the Linux program needs and CPack's DEB generator. Included only when
# DIVADIR_PACKAGE is on, so ordinary builds have no install rules and build
# nothing of this.
#
# Build the target divadir-package-contents (the programs and the generated
# files below), then run cpack: the install rules name only those, so
# nothing else needs to be built.
include_guard(GLOBAL)

if(WIN32)
  message(FATAL_ERROR "DIVADIR_PACKAGE makes the Linux .deb; the Windows program is a single DIVadir.exe")
endif()

set(DIVADIR_PACKAGE_MAINTAINER "Sonvale <pacotes@sonvale.example>" CACHE STRING
    "Maintainer field of the .deb (name <address>); the default is a stand-in for the real address")

# Debian's version: the program's version, and the build number as the
# revision, so a rebuild with the next build number upgrades an installed one.
set(DIVADIR_DEB_VERSION "${DIVADIR_VERSION}-${DIVADIR_BUILD_NUMBER}")
if(NOT DIVADIR_DEB_VERSION MATCHES "^[0-9][A-Za-z0-9.+~]*-[A-Za-z0-9.+~]+$")
  message(FATAL_ERROR "DIVADIR_VERSION and DIVADIR_BUILD_NUMBER do not make a Debian version: ${DIVADIR_DEB_VERSION}")
endif()

set(_pkg_src ${PROJECT_SOURCE_DIR}/assets/linux)
set(_pkg_gen ${CMAKE_BINARY_DIR}/generated/package)
file(MAKE_DIRECTORY ${_pkg_gen})

# The changelog's date: SOURCE_DATE_EPOCH when set (scripts/package-linux
# sets it to the last commit's time, so the same tree makes the same file),
# else now. CMake's TIMESTAMP reads SOURCE_DATE_EPOCH itself.
string(TIMESTAMP DIVADIR_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${_pkg_src}/changelog.Debian.in ${_pkg_gen}/changelog.Debian @ONLY)

# Compressed as Debian ships them: gzip -9 without a name or a time inside.
set(_pkg_gz)
foreach(_pair "changelog.Debian;${_pkg_gen}/changelog.Debian"
              "divadir.1;${_pkg_src}/divadir.1"
              "divadir-cli.1;${_pkg_src}/divadir-cli.1")
  list(GET _pair 0 _name)
  list(GET _pair 1 _in)
  add_custom_command(
    OUTPUT ${_pkg_gen}/${_name}.gz
    COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh ${_in} ${_pkg_gen}/${_name}.gz
    DEPENDS ${_in}
    VERBATIM)
  list(APPEND _pkg_gz ${_pkg_gen}/${_name}.gz)
endforeach()

# The icon in the desktop's icon theme sizes, drawn from the same picture as
# the Windows icon.
set(_pkg_icon_sizes 16 22 24 32 48 64 128 256)
set(_pkg_icons)
foreach(_s IN LISTS _pkg_icon_sizes)
  list(APPEND _pkg_icons ${_pkg_gen}/hicolor/${_s}x${_s}/apps/divadir.png)
endforeach()
add_custom_command(
  OUTPUT ${_pkg_icons}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/assets/draw_assets.py --hicolor ${_pkg_gen}/hicolor
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/assets/draw_assets.py
  COMMENT "Drawing the package's icons"
  VERBATIM)

add_custom_target(divadir-package-contents DEPENDS ${_pkg_gz} ${_pkg_icons})
add_dependencies(divadir-package-contents divadir divadir-cli)

# ---- what goes where (under /usr) -----------------------------------------
# Not packaged: divadir-audio-server and divadir-update-site stand in for the
# real servers in tests and demos, and divadir-render draws the windows for
# developers; a station's machine needs none of them.
install(TARGETS divadir divadir-cli RUNTIME DESTINATION bin)
# Stripped (CPACK_STRIP_FILES) and, as Debian's own packages are, without the
# compiler's version notes, which only make the files differ between builders.
install(CODE "
  foreach(_p divadir divadir-cli)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${_p}\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()")
install(FILES ${_pkg_src}/divadir.desktop DESTINATION share/applications)
foreach(_s IN LISTS _pkg_icon_sizes)
  install(FILES ${_pkg_gen}/hicolor/${_s}x${_s}/apps/divadir.png DESTINATION share/icons/hicolor/${_s}x${_s}/apps)
endforeach()
install(FILES ${_pkg_gen}/divadir.1.gz ${_pkg_gen}/divadir-cli.1.gz DESTINATION share/man/man1)
install(FILES ${_pkg_src}/copyright ${_pkg_gen}/changelog.Debian.gz DESTINATION share/doc/divadir)

# ---- the .deb ---------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME divadir)
set(CPACK_PACKAGE_VENDOR Sonvale)
set(CPACK_PACKAGE_VERSION ${DIVADIR_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${DIVADIR_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${DIVADIR_BUILD_NUMBER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # divadir_<version>-<build>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DIVADIR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "codec de áudio por IP para emissoras de rádio")
set(CPACK_PACKAGE_DESCRIPTION
    "O DI Vadir Sonvale envia um link de áudio e recebe até dois por um
servidor de áudio SRT: o envio codifica uma entrada de som em Opus ou em
AAC-LC (pelo FFmpeg), a recepção decodifica com a libVLC e toca numa saída
escolhida. A janela do operador (divadir) mostra os links, os medidores de
nível e o painel de estado; divadir-cli faz o mesmo sem janela.")

# Libraries the programs link come from dpkg-shlibdeps. The rest are loaded or
# started by the program itself at run time, which dpkg-shlibdeps cannot see:
#   libopus.so.0 and libsrt.so.1.5 (or libsrt-gnutls.so.1.5), the native Opus
#     send and the receive links' SRT input (transport/native_libraries);
#   libvlc.so.5 with the modules that read MPEG-TS and decode Opus and AAC
#     into memory (receive/vlc_api: ts, opus, avcodec, imem, amem, all in
#     vlc-plugin-base), and libvlc-bin, whose package trigger keeps the
#     modules' cache (plugins.dat) current: without it libVLC loads all of
#     its ~350 modules to learn what they do, which costs the program some
#     28 MB of memory and the first receive link part of its start-up;
#   the ffmpeg program, the AAC send link;
#   fonts: DejaVu Sans Mono draws the status panel and is the last stand-in
#     for the window's font; Open Sans, the first, is recommended.
# A sound server is recommended rather than required: the program may talk to
# one on another machine (PULSE_SERVER).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libopus0, libsrt1.5-openssl | libsrt1.5-gnutls, libvlc5, libvlc-bin, vlc-plugin-base, ffmpeg, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-open-sans, pulseaudio | pipewire-pulse")

include(CPack)
