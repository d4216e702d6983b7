# The window shell module: GTK 3, WebKitGTK 4.1 and the tray indicator, loaded by the
# executable in desktop mode only, so the executable itself links none of them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VYR_GTK REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libsoup-3.0)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

# The page's assets: the built web interface when it exists, else a placeholder page.
set(vyr_web_dir "${PROJECT_SOURCE_DIR}/web-ui/dist")
if(NOT EXISTS "${vyr_web_dir}/index.html")
  set(vyr_web_dir "${CMAKE_CURRENT_SOURCE_DIR}/assets")
endif()
file(GLOB_RECURSE vyr_web_files RELATIVE "${vyr_web_dir}" CONFIGURE_DEPENDS "${vyr_web_dir}/*")
set(vyr_gresource_xml "${CMAKE_CURRENT_BINARY_DIR}/web.gresource.xml")
set(vyr_gresource_body "")
foreach(f ${vyr_web_files})
  string(APPEND vyr_gresource_body "    <file>${f}</file>\n")
endforeach()
# The window tests' page joins the bundle only in builds that have those tests.
set(vyr_test_page_dir "${CMAKE_CURRENT_SOURCE_DIR}/testing/window/page")
set(vyr_test_page_files test.html test.js bench.html bench.js)
set(vyr_test_gresource "")
set(vyr_test_page_sourcedir "")
set(vyr_test_page_paths "")
if(VYR_BUILD_TESTS)
  string(APPEND vyr_test_gresource "  <gresource prefix=\"/vyr/web/test\">\n")
  foreach(f ${vyr_test_page_files})
    string(APPEND vyr_test_gresource "    <file alias=\"${f}\">vyr-window-test-page/${f}</file>\n")
    list(APPEND vyr_test_page_paths "${vyr_test_page_dir}/${f}")
  endforeach()
  string(APPEND vyr_test_gresource "  </gresource>\n")
  # A folder of its own name beside the web files, so no web file can shadow the page.
  set(vyr_test_page_link "${CMAKE_CURRENT_BINARY_DIR}/test-page-root")
  file(MAKE_DIRECTORY "${vyr_test_page_link}")
  file(CREATE_LINK "${vyr_test_page_dir}" "${vyr_test_page_link}/vyr-window-test-page" SYMBOLIC)
  set(vyr_test_page_sourcedir "--sourcedir=${vyr_test_page_link}")
endif()
file(WRITE "${vyr_gresource_xml}"
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/vyr/web\">\n${vyr_gresource_body}  </gresource>\n${vyr_test_gresource}</gresources>\n")
set(vyr_gresource_c "${CMAKE_CURRENT_BINARY_DIR}/web_gresource.c")
list(TRANSFORM vyr_web_files PREPEND "${vyr_web_dir}/" OUTPUT_VARIABLE vyr_web_paths)
add_custom_command(OUTPUT "${vyr_gresource_c}"
  COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${vyr_web_dir} ${vyr_test_page_sourcedir}
          --generate-source --target=${vyr_gresource_c} ${vyr_gresource_xml}
  DEPENDS ${vyr_gresource_xml} ${vyr_web_paths} ${vyr_test_page_paths})

add_library(vyr_shell_gtk MODULE src/lib/shell_gtk_linux.cpp "${vyr_gresource_c}")
set_target_properties(vyr_shell_gtk PROPERTIES
  PREFIX "lib" OUTPUT_NAME "vyr_shell_gtk"
  LIBRARY_OUTPUT_DIRECTORY "$<TARGET_FILE_DIR:vyr-desktop>"
  CXX_VISIBILITY_PRESET hidden)
target_include_directories(vyr_shell_gtk PRIVATE src/lib)
# Toolkit headers are not ours to keep warning-free; our code still builds with -Wall.
target_link_libraries(vyr_shell_gtk PRIVATE vyr_options PkgConfig::VYR_GTK)
set_source_files_properties("${vyr_gresource_c}" PROPERTIES COMPILE_OPTIONS "-w")
add_dependencies(vyr-desktop vyr_shell_gtk)
# The executable loads the module from its own folder.
install(TARGETS vyr_shell_gtk LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})

if(VYR_BUILD_TESTS)
  find_program(XVFB_RUN xvfb-run)
  find_program(DBUS_RUN_SESSION dbus-run-session)
  if(XVFB_RUN AND DBUS_RUN_SESSION)
    # Window tests share one display server budget: one at a time, each time-limited.
    add_test(NAME desktop_window_starts
      COMMAND ${XVFB_RUN} -a ${DBUS_RUN_SESSION} --
              ${CMAKE_CURRENT_SOURCE_DIR}/testing/window/start_test.sh $<TARGET_FILE:vyr-desktop>)
    set_tests_properties(desktop_window_starts PROPERTIES
      RESOURCE_LOCK vyr_window TIMEOUT 60
      ENVIRONMENT "WEBKIT_DISABLE_COMPOSITING_MODE=1;NO_AT_BRIDGE=1")

    # The module in the test's own process. The leak checker's thread tracer crashes on
    # the web engine's threads at exit, so leak checking is off here (ASan stays on).
    file(GLOB vyr_window_tests CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/src/lib/*_window_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/testing/window/*_window_test.cpp)
    add_executable(vyr_desktop_window_tests ${vyr_window_tests})
    target_include_directories(vyr_desktop_window_tests PRIVATE src/lib)
    target_link_libraries(vyr_desktop_window_tests PRIVATE vyr_desktop_lib vyr_testing
      GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
    # The tray test plays the tray host on the bus: it alone uses the toolkit's bus library.
    target_link_libraries(vyr_desktop_window_tests PRIVATE PkgConfig::VYR_GTK)
    # A second client on the display, to read what the shell put on the clipboard.
    add_executable(vyr_clipboard_probe testing/window/clipboard_probe.cpp)
    target_link_libraries(vyr_clipboard_probe PRIVATE vyr_options PkgConfig::VYR_GTK)
    add_dependencies(vyr_desktop_window_tests vyr_shell_gtk vyr-desktop vyr_clipboard_probe)
    target_compile_definitions(vyr_desktop_window_tests PRIVATE
      VYR_SHELL_MODULE="$<TARGET_FILE:vyr_shell_gtk>"
      VYR_DESKTOP_EXE="$<TARGET_FILE:vyr-desktop>"
      VYR_CLIPBOARD_PROBE="$<TARGET_FILE:vyr_clipboard_probe>")
    add_test(NAME desktop_window_tests
      COMMAND ${XVFB_RUN} -a ${DBUS_RUN_SESSION} -- $<TARGET_FILE:vyr_desktop_window_tests>)
    set_tests_properties(desktop_window_tests PROPERTIES
      RESOURCE_LOCK vyr_window TIMEOUT 90
      ENVIRONMENT "WEBKIT_DISABLE_COMPOSITING_MODE=1;NO_AT_BRIDGE=1;ASAN_OPTIONS=detect_leaks=0")

    # End to end through the platform's WebDriver, driving the real binary.
    find_program(VYR_WEBKIT_WEBDRIVER WebKitWebDriver)
    find_program(VYR_NODE_FOR_WEBDRIVER node)
    if(VYR_WEBKIT_WEBDRIVER AND VYR_NODE_FOR_WEBDRIVER)
      # One test per file, each with its own application and data folder.
      foreach(vyr_e2e IN ITEMS "desktop_webdriver=desktop" "desktop_webdriver_commands=commands")
        string(REPLACE "=" ";" vyr_e2e "${vyr_e2e}")
        list(GET vyr_e2e 0 vyr_e2e_name)
        list(GET vyr_e2e 1 vyr_e2e_file)
        add_test(NAME ${vyr_e2e_name}
          COMMAND ${XVFB_RUN} -a ${DBUS_RUN_SESSION} -- ${VYR_NODE_FOR_WEBDRIVER} --test
                  ${PROJECT_SOURCE_DIR}/tests/webdriver/${vyr_e2e_file}.test.mjs)
        set_tests_properties(${vyr_e2e_name} PROPERTIES
          RESOURCE_LOCK vyr_window TIMEOUT 120
          ENVIRONMENT "WEBKIT_DISABLE_COMPOSITING_MODE=1;NO_AT_BRIDGE=1;VYR_DESKTOP=$<TARGET_FILE:vyr-desktop>;WEBKIT_WEBDRIVER=${VYR_WEBKIT_WEBDRIVER}")
      endforeach()
    endif()
  endif()
endif()
