# Operating-system libraries. They hang off divadir_platform, the lowest
# subsystem that talks to the OS, so every program and test gets them.
if(WIN32)
  set(divadir_os_libs ZLIB::ZLIB winhttp crypt32 bcrypt winmm ws2_32 shell32 ole32 uuid advapi32)
else()
  find_package(PkgConfig REQUIRED)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
  set(divadir_os_libs ZLIB::ZLIB CURL::libcurl OpenSSL::SSL OpenSSL::Crypto PkgConfig::PULSE ${CMAKE_DL_LIBS})
endif()
get_target_property(_platform_type divadir_platform TYPE)
if(_platform_type STREQUAL "INTERFACE_LIBRARY")
  target_link_libraries(divadir_platform INTERFACE ${divadir_os_libs})
else()
  target_link_libraries(divadir_platform PUBLIC ${divadir_os_libs})
endif()

# Drawing: the painting code draws on GDI (+ GDI+ for the logo) on Windows
# and on Cairo + Pango on Linux, where the operator window is GTK 3 (its
# status icon speaks to the panel through GIO's D-Bus).
if(WIN32)
  set(divadir_ui_libs gdi32 gdiplus msimg32 user32 comctl32 uxtheme shell32)
else()
  pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo cairo)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  set(divadir_ui_libs PkgConfig::PANGOCAIRO PkgConfig::GTK3)
endif()
get_target_property(_ui_type divadir_ui TYPE)
if(_ui_type STREQUAL "INTERFACE_LIBRARY")
  target_link_libraries(divadir_ui INTERFACE ${divadir_ui_libs})
else()
  target_link_libraries(divadir_ui PUBLIC ${divadir_ui_libs})
endif()
