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

# The installed bundle, the layout the updater replaces as a whole:
#   bin/vesk, libexec/vesk-update-helper, share/applications/vesk.desktop, share/pixmaps/vesk.png
#   and share/licenses/ with the licences of the third-party parts built into the program.
if(TARGET vesk)
  install(TARGETS vesk RUNTIME DESTINATION bin)
endif()
install(TARGETS vesk-update-helper RUNTIME DESTINATION libexec)
install(FILES "${PROJECT_SOURCE_DIR}/cmake/vesk.desktop" DESTINATION share/applications)
if(EXISTS "${PROJECT_SOURCE_DIR}/assets/vesk_icon.png")
  install(FILES "${PROJECT_SOURCE_DIR}/assets/vesk_icon.png" DESTINATION share/pixmaps RENAME vesk.png)
endif()

# name in share/licenses | licence text
set(vesk_licenses
  "Outfit-OFL-1.1.txt|${VESK_NODE_MODULES}/@fontsource-variable/outfit/LICENSE"
  "material-icons-Apache-2.0.txt|${VESK_NODE_MODULES}/material-icons/LICENSE"
  "nlohmann-json-MIT.txt|/usr/share/doc/nlohmann-json3-dev/copyright")
foreach(entry ${vesk_licenses})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "Licence text '${file}' is missing (run scripts/setup).")
  endif()
  install(FILES "${file}" DESTINATION share/licenses RENAME "${name}")
endforeach()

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
add_dependencies(bundle vesk-update-helper)
if(TARGET vesk)
  add_dependencies(bundle vesk)
endif()
