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
