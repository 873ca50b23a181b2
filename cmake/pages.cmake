# The built-in pages and the window icon, generated at build time and
# compiled into the core (only the windowed program references them, so the
# headless executable links none of it).

# The asset tools need fontTools and brotli; Debian's python3 has them even
# where another python3 comes first on PATH.
if(NOT FERNWICK_ASSET_PYTHON)
  foreach(candidate /usr/bin/python3 python3)
    find_program(_fw_python NAMES ${candidate} NO_CACHE)
    if(_fw_python)
      execute_process(COMMAND ${_fw_python} -c "import fontTools, brotli"
        RESULT_VARIABLE _fw_rc OUTPUT_QUIET ERROR_QUIET)
      if(_fw_rc EQUAL 0)
        set(FERNWICK_ASSET_PYTHON ${_fw_python} CACHE FILEPATH "python3 with fontTools and brotli")
        break()
      endif()
    endif()
    unset(_fw_python)
  endforeach()
endif()
if(NOT FERNWICK_ASSET_PYTHON)
  message(FATAL_ERROR "no python3 with fontTools and brotli (install python3-fonttools python3-brotli)")
endif()

set(FW_GEN ${CMAKE_BINARY_DIR}/generated)
set(FW_GEN_UI ${FW_GEN}/ui)

# Fonts from Debian's font packages.
set(FW_FONTS
  ${FW_GEN_UI}/fonts/jetbrains-mono-regular.woff2
  ${FW_GEN_UI}/fonts/jetbrains-mono-medium.woff2
  ${FW_GEN_UI}/fonts/jetbrains-mono-latin.woff2
  ${FW_GEN_UI}/fonts/inter-latin.woff2)
add_custom_command(
  OUTPUT ${FW_FONTS}
  COMMAND ${FERNWICK_ASSET_PYTHON} ${CMAKE_SOURCE_DIR}/tools/make_fonts.py ${FW_GEN_UI}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/make_fonts.py
  COMMENT "Making the web fonts"
  VERBATIM)

# Every built-in file, Brotli-compressed into one generated source.
file(GLOB_RECURSE FW_UI_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
add_custom_command(
  OUTPUT ${FW_GEN}/page_assets_data.cpp
  COMMAND ${FERNWICK_ASSET_PYTHON} ${CMAKE_SOURCE_DIR}/tools/pack_pages.py
    --root ${CMAKE_SOURCE_DIR}/ui --root ${FW_GEN_UI} --out ${FW_GEN}/page_assets_data.cpp
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/pack_pages.py ${FW_UI_FILES} ${FW_FONTS}
  COMMENT "Packing the built-in pages"
  VERBATIM)

# The 32x32 window icon as constant pixels.
add_custom_command(
  OUTPUT ${FW_GEN}/window_icon_data.cpp
  COMMAND ${FERNWICK_ASSET_PYTHON} ${CMAKE_SOURCE_DIR}/tools/draw_icon.py --cpp ${FW_GEN}/window_icon_data.cpp
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/draw_icon.py
  COMMENT "Drawing the window icon"
  VERBATIM)

target_sources(fernwick_core PRIVATE ${FW_GEN}/page_assets_data.cpp ${FW_GEN}/window_icon_data.cpp)
target_compile_definitions(fernwick_core INTERFACE
  FERNWICK_UI_SOURCE_DIR="${CMAKE_SOURCE_DIR}/ui"
  FERNWICK_UI_GENERATED_DIR="${FW_GEN_UI}")
