# Install rules for the system package (/usr, CPack DEB) and the per-user tree. The programs live together in one
# folder because Lanterna finds its helper programs beside its own executable; /usr/bin only holds a link.
include(GNUInstallDirs)
set(LANTERNA_PROGRAMS lanterna quillion-orchestrator quillion-server zudivodu-rozaza lanterna-accounts)
install(TARGETS ${LANTERNA_PROGRAMS} RUNTIME DESTINATION lib/lanterna)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK ../lib/lanterna/lanterna \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/lanterna\" SYMBOLIC)
")

set(lanterna_pkg_dir ${CMAKE_BINARY_DIR}/packaging)
file(READ ${CMAKE_SOURCE_DIR}/packaging/lanterna.desktop desktop_text)
string(REPLACE "@LANTERNA_EXEC@" "lanterna" desktop_text "${desktop_text}")
file(WRITE ${lanterna_pkg_dir}/lanterna.desktop "${desktop_text}")
install(FILES ${lanterna_pkg_dir}/lanterna.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

string(TIMESTAMP LANTERNA_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/lanterna.metainfo.xml ${lanterna_pkg_dir}/io.lanterna.Lanterna.metainfo.xml
  @ONLY)
install(FILES ${lanterna_pkg_dir}/io.lanterna.Lanterna.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Icons: one drawing, rendered to the hicolor sizes when rsvg-convert is there (the packaging script installs it).
set(icon_svg ${CMAKE_SOURCE_DIR}/packaging/icons/lanterna.svg)
install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  set(icon_pngs)
  foreach(size 16 24 32 48 64 128 256 512)
    set(png ${lanterna_pkg_dir}/icons/${size}x${size}/lanterna.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${lanterna_pkg_dir}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${icon_svg}
      DEPENDS ${icon_svg} VERBATIM)
    list(APPEND icon_pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(lanterna_icons ALL DEPENDS ${icon_pngs})
endif()

# Debian wants its copyright and a compressed changelog in the package's doc folder.
set(changelog ${lanterna_pkg_dir}/changelog.Debian)
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${changelog} "lanterna (${PROJECT_VERSION}) stable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n -- Lanterna developers <packages@lanterna.invalid>  ${changelog_date}\n")
add_custom_command(OUTPUT ${changelog}.gz COMMAND gzip -9nkf ${changelog} DEPENDS ${changelog} VERBATIM)
add_custom_target(lanterna_changelog ALL DEPENDS ${changelog}.gz)
install(FILES ${changelog}.gz ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lanterna)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Lanterna developers")
set(CPACK_PACKAGE_CONTACT "Lanterna developers <packages@lanterna.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop app that runs the opencode agent on your folders")
set(CPACK_PACKAGE_DESCRIPTION "Lanterna runs the outside opencode AI engine on folders of your own (workspaces)\nand lets you work with it through a chat interface. The package holds the app\nand its helper programs.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://lanterna.invalid/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
