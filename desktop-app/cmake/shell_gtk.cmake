# The window shell module: GTK 3, WebKitGTK 4.1 and the tray indicator, loaded by the
# executable in desktop mode only, so the executable itself links none of them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VYR_GTK REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libsoup-3.0)
# The module holds no page: the executable answers each request from its asset table.
add_library(vyr_shell_gtk MODULE src/shell/shell_gtk_linux.cpp)
set_target_properties(vyr_shell_gtk PROPERTIES
  PREFIX "lib" OUTPUT_NAME "vyr_shell_gtk"
  LIBRARY_OUTPUT_DIRECTORY "$<TARGET_FILE_DIR:vyr-desktop>"
  CXX_VISIBILITY_PRESET hidden)
target_include_directories(vyr_shell_gtk PRIVATE src)
# Toolkit headers are not ours to keep warning-free; our code still builds with -Wall.
target_link_libraries(vyr_shell_gtk PRIVATE vyr_options PkgConfig::VYR_GTK)
add_dependencies(vyr-desktop vyr_shell_gtk)
# The executable loads the module from its own folder.
install(TARGETS vyr_shell_gtk LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})

if(VYR_BUILD_TESTS)
  # Each window test on a display server of its own (tests/with_display.sh).
  find_program(VYR_XVFB Xvfb)
  find_program(VYR_XAUTH xauth)
  find_program(DBUS_RUN_SESSION dbus-run-session)
  set(VYR_WITH_DISPLAY ${PROJECT_SOURCE_DIR}/tests/with_display.sh)
  if(VYR_XVFB AND VYR_XAUTH AND DBUS_RUN_SESSION)
    # Window tests share one display server budget: one at a time, each time-limited.
    add_test(NAME desktop_window_starts
      COMMAND ${VYR_WITH_DISPLAY} ${DBUS_RUN_SESSION} --
              ${CMAKE_CURRENT_SOURCE_DIR}/testing/window/start_test.sh $<TARGET_FILE:vyr-desktop>)
    set_tests_properties(desktop_window_starts PROPERTIES
      RESOURCE_LOCK vyr_window TIMEOUT 60
      ENVIRONMENT "WEBKIT_DISABLE_COMPOSITING_MODE=1;NO_AT_BRIDGE=1")

    # The module in the test's own process. The leak checker's thread tracer crashes on
    # the web engine's threads at exit, so leak checking is off here (ASan stays on).
    file(GLOB vyr_window_tests CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/*_window_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/testing/window/*_window_test.cpp)
    add_executable(vyr_desktop_window_tests ${vyr_window_tests})
    vyr_unity(vyr_desktop_window_tests)
    target_include_directories(vyr_desktop_window_tests PRIVATE src)
    target_link_libraries(vyr_desktop_window_tests PRIVATE vyr_desktop_lib vyr_testing
      GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
    # The tray test plays the tray host on the bus: it alone uses the toolkit's bus library.
    target_link_libraries(vyr_desktop_window_tests PRIVATE PkgConfig::VYR_GTK)
    # A second client on the display, to read what the shell put on the clipboard.
    add_executable(vyr_clipboard_probe testing/window/clipboard_probe.cpp)
    target_link_libraries(vyr_clipboard_probe PRIVATE vyr_options PkgConfig::VYR_GTK)
    # A watcher of the display's top-level windows, to tell a minimised window from a hidden
    # one where no window manager runs.
    pkg_check_modules(VYR_X11 REQUIRED IMPORTED_TARGET x11)
    add_executable(vyr_wm_probe testing/window/wm_probe.cpp)
    target_link_libraries(vyr_wm_probe PRIVATE vyr_options PkgConfig::VYR_X11)
    add_dependencies(vyr_desktop_window_tests vyr_shell_gtk vyr-desktop vyr_clipboard_probe
                     vyr_wm_probe)
    # The tests' own page comes from the source tree through the lookup they hand the shell.
    target_compile_definitions(vyr_desktop_window_tests PRIVATE
      VYR_WINDOW_TEST_PAGE="${CMAKE_CURRENT_SOURCE_DIR}/testing/window/page"
      VYR_SHELL_MODULE="$<TARGET_FILE:vyr_shell_gtk>"
      VYR_DESKTOP_EXE="$<TARGET_FILE:vyr-desktop>"
      VYR_CLIPBOARD_PROBE="$<TARGET_FILE:vyr_clipboard_probe>")
    add_test(NAME desktop_window_tests
      COMMAND ${VYR_WITH_DISPLAY} ${DBUS_RUN_SESSION} -- $<TARGET_FILE:vyr_desktop_window_tests>)
    set_tests_properties(desktop_window_tests PROPERTIES
      RESOURCE_LOCK vyr_window TIMEOUT 240
      ENVIRONMENT "WEBKIT_DISABLE_COMPOSITING_MODE=1;NO_AT_BRIDGE=1;ASAN_OPTIONS=detect_leaks=0")

    # End to end through the platform's WebDriver, driving the real binary.
    find_program(VYR_WEBKIT_WEBDRIVER WebKitWebDriver)
    find_program(VYR_NODE_FOR_WEBDRIVER node)
    if(VYR_WEBKIT_WEBDRIVER AND VYR_NODE_FOR_WEBDRIVER)
      # One test per file, each with its own application and data folder.
      foreach(vyr_e2e IN ITEMS "desktop_webdriver=desktop" "desktop_webdriver_commands=commands"
                                "desktop_webdriver_shell=shell"
                                "desktop_webdriver_bare_session=bare_session"
                                "desktop_webdriver_sync=sync"
                                "desktop_webdriver_relaunch=relaunch")
        string(REPLACE "=" ";" vyr_e2e "${vyr_e2e}")
        list(GET vyr_e2e 0 vyr_e2e_name)
        list(GET vyr_e2e 1 vyr_e2e_file)
        add_test(NAME ${vyr_e2e_name}
          COMMAND ${VYR_WITH_DISPLAY} ${DBUS_RUN_SESSION} -- ${VYR_NODE_FOR_WEBDRIVER} --test
                  ${PROJECT_SOURCE_DIR}/tests/webdriver/${vyr_e2e_file}.test.mjs)
        # A hang guard only: every step waits for its state under a limit of its own, and
        # two window starts of a sanitizer build beside a loaded machine take minutes.
        set_tests_properties(${vyr_e2e_name} PROPERTIES
          RESOURCE_LOCK vyr_window TIMEOUT 300
          ENVIRONMENT "WEBKIT_DISABLE_COMPOSITING_MODE=1;NO_AT_BRIDGE=1;VYR_DESKTOP=$<TARGET_FILE:vyr-desktop>;WEBKIT_WEBDRIVER=${VYR_WEBKIT_WEBDRIVER};VYR_WM_PROBE=$<TARGET_FILE:vyr_wm_probe>")
      endforeach()

      # The assembled product: a daemon, the window and command-line profiles, each on its
      # own data folder and port, in a network namespace of their own with a local Pear
      # bootstrap network (skipped where no namespace can be made).
      if(TARGET vyr_pear_sidecar)
        add_test(NAME product_end_to_end
          COMMAND ${PROJECT_SOURCE_DIR}/tests/pear_namespace.sh ${VYR_PEAR_WORKER_DIR}/bare
                  ${PROJECT_SOURCE_DIR}/vyr-core/pear-sidecar
                  ${VYR_WITH_DISPLAY} ${DBUS_RUN_SESSION} -- ${VYR_NODE_FOR_WEBDRIVER} --test
                  ${PROJECT_SOURCE_DIR}/tests/e2e/product.test.mjs)
        set_tests_properties(product_end_to_end PROPERTIES
          RESOURCE_LOCK vyr_window RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 240
          ENVIRONMENT "WEBKIT_DISABLE_COMPOSITING_MODE=1;NO_AT_BRIDGE=1;VYR_DESKTOP=$<TARGET_FILE:vyr-desktop>;WEBKIT_WEBDRIVER=${VYR_WEBKIT_WEBDRIVER};VYR_WHISPER_STANDIN=${PROJECT_SOURCE_DIR}/tests/whisper-cli-standin.sh")
      endif()
    endif()
  endif()
endif()
