# `cmake --install build [--prefix DIR]`: the program, its icon and its
# launcher entry.
#
# The executable and the windowed module live together in a directory of
# their own (the executable loads the module from beside its resolved path);
# bin holds a relative symlink to the executable, so the tree can be moved
# as a whole. Neither carries a run-time search path: the program needs only
# system libraries.
include(GNUInstallDirs)

set(FERNWICK_INSTALL_PKGDIR "${CMAKE_INSTALL_LIBDIR}/fernwick-desktop" CACHE STRING
  "where the executable and its windowed module are installed (relative to the prefix)")
install(TARGETS fernwick-desktop RUNTIME DESTINATION ${FERNWICK_INSTALL_PKGDIR})
install(TARGETS fernwick-desktop-app LIBRARY DESTINATION ${FERNWICK_INSTALL_PKGDIR})

cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_BINDIR BASE_DIRECTORY /prefix OUTPUT_VARIABLE bin_dir)
cmake_path(ABSOLUTE_PATH FERNWICK_INSTALL_PKGDIR BASE_DIRECTORY /prefix OUTPUT_VARIABLE pkg_dir)
file(RELATIVE_PATH link_target "${bin_dir}" "${pkg_dir}/fernwick-desktop")
set(link_dir "${CMAKE_BINARY_DIR}/install-link")
file(MAKE_DIRECTORY "${link_dir}")
file(CREATE_LINK "${link_target}" "${link_dir}/fernwick-desktop" SYMBOLIC)
install(FILES "${link_dir}/fernwick-desktop" DESTINATION ${CMAKE_INSTALL_BINDIR})

# The application icon at the sizes it comes in, named as the executable and
# its entries name it.
foreach(icon IN ITEMS "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:128x128@2" "icon.png:512x512")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES "${CMAKE_SOURCE_DIR}/icons/${file}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps"
    RENAME fernwick-desktop.png)
endforeach()

# The launcher entry names the installed executable by its absolute path, so
# it is made when the prefix is known: at install time.
install(CODE "
  set(FERNWICK_ENTRY_TEMPLATE \"${CMAKE_SOURCE_DIR}/cmake/fernwick-desktop.desktop.in\")
  set(FERNWICK_ENTRY_BUILD_DIR \"${CMAKE_BINARY_DIR}/install-entry\")
  set(FERNWICK_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(FERNWICK_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_entry.cmake\")
")
