# The page's own test suites, included by this folder's CMakeLists.txt.
# They run in the source folder with the npm packages that `npm ci` installed;
# the page tests drive the built dist/ in Debian's Chromium (headless, no
# display needed).
if(NOT DEFINED ZUB_WEBUI_DIST_DIR)
  set(ZUB_WEBUI_DIST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/dist)
endif()

find_program(ZUB_NODE node REQUIRED)
find_program(ZUB_NPX npx REQUIRED)

add_test(NAME webui_unit
         COMMAND ${ZUB_NPX} vitest run
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})

add_test(NAME webui_schema_current
         COMMAND ${ZUB_NODE} scripts/gen-proto.mjs --check
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})

add_test(NAME webui_dist_assets
         COMMAND ${ZUB_NODE} scripts/check-dist.mjs ${ZUB_WEBUI_DIST_DIR}
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})

add_test(NAME webui_page
         COMMAND ${ZUB_NODE} --test --test-reporter=spec tests/page/
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})

set_tests_properties(webui_page PROPERTIES
  ENVIRONMENT "ZUB_WEBUI_DIST=${ZUB_WEBUI_DIST_DIR}"
  TIMEOUT 300)
set_tests_properties(webui_unit PROPERTIES TIMEOUT 300)

# The page in the real window, on the harness of e2e/ (each class in its own
# session bus, like the other window tests; an outer keyring's variables are
# dropped because they belong to the outer bus).
if(ZUB_BUILD_TESTS AND EXISTS ${CMAKE_SOURCE_DIR}/e2e/harness.py)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  find_program(ZUB_DBUS_RUN_SESSION dbus-run-session REQUIRED)
  # webui_window_test(<script> <Class>): the class of a script in tests/window.
  function(webui_window_test script class)
    add_test(NAME window.${class}
             COMMAND env -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK
                     ${ZUB_DBUS_RUN_SESSION} -- ${Python3_EXECUTABLE}
                     ${CMAKE_CURRENT_SOURCE_DIR}/tests/window/${script} ${class})
    set_tests_properties(window.${class} PROPERTIES
      ENVIRONMENT "ZUB_BUNDLE_DIR=${ZUB_BUNDLE_DIR};ZUB_E2E_DIR=${CMAKE_SOURCE_DIR}/e2e;ZUB_FAKE_ZUB_SERVER=$<TARGET_FILE:fake_zub_server>;PYTHONDONTWRITEBYTECODE=1"
      LABELS window
      TIMEOUT 300)
  endfunction()
  webui_window_test(test_page_window.py PageWindowTest)
  webui_window_test(test_connect_window.py ConnectWindowTest)
  webui_window_test(test_views_window.py ViewsWindowTest)
  webui_window_test(test_settings_window.py SettingsWindowTest)
  # A first run against the stand-in suite's demo; its screenshots go to the
  # build tree.
  webui_window_test(test_first_run_window.py FirstRunWindowTest)
  set_property(TEST window.FirstRunWindowTest APPEND PROPERTY
    ENVIRONMENT "ZUB_WINDOW_SHOTS=${CMAKE_BINARY_DIR}/window-shots")
endif()
