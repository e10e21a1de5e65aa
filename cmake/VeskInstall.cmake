# Where the program comes from, and how it is installed as a bundle that a release can replace.

set(VESK_MAKER_SITE "https://dalvo.example" CACHE STRING
    "The maker's web site: the about page's link and its /privacy and /eula pages")
set(VESK_UPDATE_ENDPOINT "${VESK_MAKER_SITE}/api/packages/public/generic/vesk/latest/update.json"
    CACHE STRING "HTTPS address of the release manifest")
set(VESK_UPDATE_PUBLIC_KEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDcwN0IwRkU1QTAyMzAwQwpSV1FNTUFKYS9yQUhSeG4rRE93aGs4UUZLWTYzSDVubnVJbUxQVWh3cEY5a3grUjZwZEZMcWV6bAo="
    CACHE STRING "Base64 text of the minisign public-key file that releases are signed with")

if(NOT VESK_MAKER_SITE MATCHES "^https://[^/:?#]+(:[0-9]+)?/?$")
  message(FATAL_ERROR "VESK_MAKER_SITE must be an https:// address without a path, not '${VESK_MAKER_SITE}'")
endif()
string(REGEX REPLACE "^https://([^/:?#]+).*$" "\\1" VESK_MAKER_HOST "${VESK_MAKER_SITE}")
string(REGEX REPLACE "/$" "" VESK_MAKER_SITE "${VESK_MAKER_SITE}")
if(NOT VESK_UPDATE_ENDPOINT MATCHES "^https://")
  message(FATAL_ERROR "VESK_UPDATE_ENDPOINT must be an https:// address, not '${VESK_UPDATE_ENDPOINT}'")
endif()
string(LENGTH "${VESK_UPDATE_PUBLIC_KEY}" key_length)
if(NOT key_length EQUAL 152)
  message(FATAL_ERROR "VESK_UPDATE_PUBLIC_KEY must be the 152-character base64 text of a minisign public-key file")
endif()

configure_file("${PROJECT_SOURCE_DIR}/support/gui/site.hpp.in"
               "${PROJECT_BINARY_DIR}/generated/support/gui/site.hpp" @ONLY)
target_include_directories(vesk_support PUBLIC "${PROJECT_BINARY_DIR}/generated")

# The bundle: a folder that only the program owns and that an update replaces as a whole.
# `make install` (the bundle tool) puts it at <prefix>/lib/vesk and links <prefix>/bin/vesk to
# its program; a release archive holds it as its one top-level folder. Installed with the
# bundle folder as the prefix:
#   bin/vesk, libexec/vesk-update-helper, share/applications/vesk.desktop (the entry that
#   make install registers with the program's absolute path), share/icons/hicolor/... (the
#   icon theme's files), share/licenses/ (the third-party works the bundle ships), and last
#   .vesk-bundle, the marker that names the folder as a bundle and lists its files.
if(TARGET vesk)
  install(TARGETS vesk RUNTIME DESTINATION bin)
endif()
install(TARGETS vesk-update-helper RUNTIME DESTINATION libexec)
install(FILES "${PROJECT_SOURCE_DIR}/cmake/vesk.desktop" DESTINATION share/applications)

set(vesk_icon_dir "${PROJECT_BINARY_DIR}/icons")
set(vesk_icon_sizes 16 22 24 32 48 64 128 256 512)
set(vesk_icon_files "${vesk_icon_dir}/hicolor/scalable/apps/vesk.svg")
foreach(n ${vesk_icon_sizes})
  list(APPEND vesk_icon_files "${vesk_icon_dir}/hicolor/${n}x${n}/apps/vesk.png")
endforeach()
add_custom_command(OUTPUT ${vesk_icon_files}
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/render-icon" "${vesk_icon_dir}"
  DEPENDS "${PROJECT_SOURCE_DIR}/assets/vesk_icon.svg" "${PROJECT_SOURCE_DIR}/scripts/render-icon"
  COMMENT "Rendering the icon theme's files"
  VERBATIM)
add_custom_target(vesk_icons ALL DEPENDS ${vesk_icon_files})
install(DIRECTORY "${vesk_icon_dir}/hicolor" DESTINATION share/icons)

# name in share/licenses | licence text. THIRD-PARTY.txt names each work and its file.
set(vesk_licenses
  "Outfit-OFL-1.1.txt|${VESK_NODE_MODULES}/@fontsource-variable/outfit/LICENSE"
  "material-icons-Apache-2.0.txt|${VESK_NODE_MODULES}/material-icons/LICENSE"
  "nlohmann-json-MIT.txt|/usr/share/doc/nlohmann-json3-dev/copyright"
  "SMPTE-metadata-registers.txt|${PROJECT_SOURCE_DIR}/cmake/licenses/SMPTE-metadata-registers.txt"
  "THIRD-PARTY.txt|${PROJECT_SOURCE_DIR}/cmake/licenses/THIRD-PARTY.txt")
foreach(entry ${vesk_licenses})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "Licence text '${file}' is missing (run scripts/setup).")
  endif()
  install(FILES "${file}" DESTINATION share/licenses RENAME "${name}")
endforeach()

# The marker comes last, listing every file installed before it.
install(CODE [[
  set(vesk_marker_text "Dalvo | Vesk bundle 1\n")
  set(vesk_marker_files ${CMAKE_INSTALL_MANIFEST_FILES})
  list(SORT vesk_marker_files)
  set(vesk_base "${CMAKE_INSTALL_PREFIX}")
  foreach(vesk_file IN LISTS vesk_marker_files)
    string(FIND "${vesk_file}" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/" vesk_at)
    if(vesk_at EQUAL 0)
      set(vesk_base "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    endif()
    file(RELATIVE_PATH vesk_rel "${vesk_base}" "${vesk_file}")
    string(APPEND vesk_marker_text "${vesk_rel}\n")
  endforeach()
  file(WRITE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/.vesk-bundle" "${vesk_marker_text}")
  message(STATUS "Marked: $ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/.vesk-bundle")
]])

# `bundle`: the release archive of the "app" format, one top-level folder holding the bundle.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(vesk_arch aarch64)
else()
  set(vesk_arch x86_64)
endif()
set(VESK_BUNDLE_ARCHIVE "${PROJECT_BINARY_DIR}/vesk-${PROJECT_VERSION}-linux-${vesk_arch}.tar.gz")
set(stage "${PROJECT_BINARY_DIR}/bundle-stage")
add_custom_target(bundle
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${stage}" "${VESK_BUNDLE_ARCHIVE}"
  COMMAND "${CMAKE_COMMAND}" --install "${PROJECT_BINARY_DIR}" --prefix "${stage}/vesk" --strip
  COMMAND tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "${stage}" -czf
          "${VESK_BUNDLE_ARCHIVE}" vesk
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${stage}"
  COMMAND "${CMAKE_COMMAND}" -E echo "${VESK_BUNDLE_ARCHIVE}"
  VERBATIM)
add_dependencies(bundle vesk-update-helper vesk_icons)
if(TARGET vesk)
  add_dependencies(bundle vesk)
endif()
