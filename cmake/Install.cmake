# Desktop integration and the Debian package. Included from CMakeLists.txt
# after GNUInstallDirs and the program's own install rules.
#
# A package is built from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr
# (scripts/check-package.sh does so): the package installs under the same
# prefix the program was built for, so that the README address compiled in
# for the Help menu is where the package puts the README.

install(FILES Resources/tonvista.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES Resources/tonvista.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES Resources/io.github.tonvista.Tonvista.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The licence in Debian's machine-readable form, where Debian looks for it.
install(FILES Resources/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Installs the file $source compressed as $destination/$name.gz, as Debian
# wants manual pages and changelogs: gzip -n leaves out the name and time, so
# that the package's bytes do not depend on when it was built.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(compressed_files "")
function(install_compressed source name destination)
    set(compressed ${CMAKE_CURRENT_BINARY_DIR}/compressed/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND ${GZIP_PROGRAM} -9 -n -c ${source} > ${compressed}
        DEPENDS ${source}
        COMMENT "Compressing ${name}")
    install(FILES ${compressed} DESTINATION ${destination})
    set(compressed_files ${compressed_files} ${compressed} PARENT_SCOPE)
endfunction()

# The manual pages carry the project's version.
foreach(page tonvista tonvista-inspect)
    set(man_page ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1)
    configure_file(Resources/man/${page}.1.in ${man_page} @ONLY)
    install_compressed(${man_page} ${page}.1 ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install_compressed(${CMAKE_CURRENT_SOURCE_DIR}/Resources/changelog changelog ${CMAKE_INSTALL_DOCDIR})
add_custom_target(compressed-docs ALL DEPENDS ${compressed_files})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tonvista)
set(CPACK_PACKAGE_VENDOR "The Tonvista developers")
set(CPACK_PACKAGE_CONTACT "The Tonvista developers <tonvista@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live audio analyser: spectrum, waterfall and oscilloscope")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME tonvista)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/tonvista/tonvista")
# CPack puts the summary in front and indents the lines as the Debian
# control format wants; an empty line separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tonvista shows the sound arriving at an input device as a spectrum plot
with a colour waterfall of the recent spectra above it, or as a
two-channel oscilloscope. It records from any PulseAudio or PipeWire
source, the monitors of the outputs included.

Window function, relative or absolute levels, span, averaging, update rate
and an optional low-, high- or band-pass filter can be chosen; the display
can be printed, copied or saved as PDF. tonvista-inspect prints the data
format of AIFF, AIFF-C and WAVE files.")
# The libraries' packages come from dpkg-shlibdeps (dpkg-dev). The sound
# server and the font with Helvetica's metrics are not linked, so they are
# recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, fonts-liberation2")

include(CPack)
