# Runs at install time (see install.cmake): writes the launcher entry for the
# executable under the chosen prefix and installs it, refreshing the icon
# theme's cache where the prefix already keeps one (a stale cache hides new
# icons).
cmake_path(ABSOLUTE_PATH FERNWICK_BINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE exe)
cmake_path(APPEND exe fernwick-desktop)

# One quoted Exec argument: a backslash before " ` $ and \, a percent sign
# doubled; then the file's own string escaping doubles every backslash again.
set(quoted "${exe}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
foreach(reserved IN ITEMS "\"" "`" "$")
  string(REPLACE "${reserved}" "\\${reserved}" quoted "${quoted}")
endforeach()
string(REPLACE "%" "%%" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
set(FERNWICK_ENTRY_EXEC "\"${quoted}\"")

configure_file("${FERNWICK_ENTRY_TEMPLATE}" "${FERNWICK_ENTRY_BUILD_DIR}/fernwick-desktop.desktop" @ONLY)
cmake_path(ABSOLUTE_PATH FERNWICK_DATADIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE data_dir)
file(INSTALL DESTINATION "${data_dir}/applications" TYPE FILE FILES "${FERNWICK_ENTRY_BUILD_DIR}/fernwick-desktop.desktop")

set(theme_dir "$ENV{DESTDIR}${data_dir}/icons/hicolor")
find_program(FERNWICK_ICON_CACHE_TOOL gtk-update-icon-cache)
if(EXISTS "${theme_dir}/icon-theme.cache" AND FERNWICK_ICON_CACHE_TOOL)
  execute_process(COMMAND "${FERNWICK_ICON_CACHE_TOOL}" --quiet --force --ignore-theme-index "${theme_dir}")
endif()
