# Build settings: fixed when a program is built, written into one generated header.
# Defaults use reserved example names; the secrets here are placeholders that a release build
# replaces on the cmake command line.
set(QV_SITE_ORIGIN "https://academy.example" CACHE STRING "Academy site origin")
set(QV_SITE_WWW_HOST "www.academy.example" CACHE STRING "Academy site www host")
set(QV_RELAY_ADDR "relay.academy.example:443" CACHE STRING "Relay endpoint")
set(QV_RELAY_KEY "000000000000000000000000000000000000000000000000" CACHE STRING "Relay access key (48 hex)")
set(QV_RELAY_PIN "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING "Relay certificate pin (64 hex)")
# The default release key is a real Ed25519 public key whose private half was thrown away, so
# nothing verifies against it until a release build sets the publisher's key (an all-zero key
# would be a weak point that some signatures could be forged for).
set(QV_RELEASE_KEY "GlOmlwRYw2aKfVBMFEDqx98HIjLXJhMcKzC2RExdhGU=" CACHE STRING "Release verification key (Ed25519, Base64)")
set(QV_WEBVIEW2_URL "https://webview2.example/download" CACHE STRING "WebView2 runtime download link")
set(QV_MESSENGER_VERSION "1.6.1" CACHE STRING "Qavira-Messenger version")
set(QV_SUPPORT_VERSION "1.5.0" CACHE STRING "Qavira-Support version")
set(QV_LAUNCHER_VERSION "2.0.4" CACHE STRING "Qavira-Desktop version")
# The Messenger's suite and staging flags are not settings of the tree: each Messenger program
# target is built with its own (messenger/CMakeLists.txt), so one tree builds the plain, suite and
# staging programs side by side.
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
add_library(qv_settings INTERFACE)
target_include_directories(qv_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
