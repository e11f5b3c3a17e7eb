# The Windows window host's suites (included from tests/windows/CMakeLists.txt).
set(desktop_tests ${CMAKE_CURRENT_SOURCE_DIR}/desktop)

# Stubs of the WebView2 interfaces the test implementation fills in, from the same WebView2.h.
set(stubs ${CMAKE_CURRENT_BINARY_DIR}/webview2_stubs.h)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(OUTPUT ${stubs}
  COMMAND Python3::Interpreter ${desktop_tests}/webview2_stubs.py
    ${ZANTRIVOLA_WEBVIEW2_SDK}/include/WebView2.h ${stubs}
    ICoreWebView2 ICoreWebView2Controller2 ICoreWebView2Environment ICoreWebView2WebResourceResponse
    ICoreWebView2WebResourceRequest ICoreWebView2WebResourceRequestedEventArgs
    ICoreWebView2NavigationStartingEventArgs ICoreWebView2WebMessageReceivedEventArgs
    ICoreWebView2ProcessFailedEventArgs
  DEPENDS ${desktop_tests}/webview2_stubs.py ${ZANTRIVOLA_WEBVIEW2_SDK}/include/WebView2.h
  VERBATIM)

windows_test(window_host_test
  SOURCES ${desktop_tests}/window_host_test.cc ${desktop_tests}/webview_fake.cc ${stubs}
  LIBS zantrivola_desktop_windows zantrivola_app zantrivola_tray)
target_include_directories(window_host_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR} ${desktop_tests})
# The program's own icon for the tray, read through Wine's drive for the Unix root.
target_compile_definitions(window_host_test PRIVATE APP_ICON="Z:${CMAKE_SOURCE_DIR}/packaging/icons/zantrivola.ico")
# The loader DLL beside the test, as beside the program.
add_custom_command(TARGET window_host_test POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ZANTRIVOLA_WEBVIEW2_SDK}/x64/WebView2Loader.dll
    $<TARGET_FILE_DIR:window_host_test>
  VERBATIM)
set_tests_properties(window_host_test PROPERTIES RUN_SERIAL ON)
# The stand-in installer of the runtime-installer test.
add_dependencies(window_host_test zprobe)
target_include_directories(window_host_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

# Answers the program's message boxes in the scripted tests.
add_executable(zdialog WIN32 ${desktop_tests}/dialog_helper.cc)
target_link_options(zdialog PRIVATE -municode)
