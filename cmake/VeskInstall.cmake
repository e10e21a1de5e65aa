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
