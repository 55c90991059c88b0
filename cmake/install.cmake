# SPDX-License-Identifier: MIT
# What `cmake --install` and the packages put where.
#
# Linux: the header, libVakorDLL.so.1.0.0 with its SONAME link libVakorDLL.so.1 and the
# development link libVakorDLL.so, the tools (vakor, vakor-sim), a CMake package
# (find_package(VakorDLL) gives VakorDLL::VakorDLL), the pkg-config file vakordll.pc and the
# Pascal unit (share/vakordll/pascal/VakorDLL.pas), and the manual pages. The Debian packages
# (debian/, scripts/package --deb) split this install among libvakordll1, libvakordll-dev and
# vakor-tools; python3-vakordll takes packaging/python/vakordll.py from the source.
#
# MinGW (Windows DLL): VakorDLL.dll and vakor.exe to bin, the DLL's import libraries
# libVakorDLL.dll.a (MinGW) and VakorDLL.lib (Visual C++) to lib, the module definition files to
# lib, the header to include. scripts/package zips the install trees of both MinGW builds into
# the Windows package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VAKOR_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VakorDLL)

install(FILES ${PROJECT_SOURCE_DIR}/include/VakorDLL.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(WIN32)
  if(TARGET VakorDLL)
    # RUNTIME is the DLL, ARCHIVE the import library (on i686 the one dlltool rewrote with
    # the __stdcall names, at the same path).
    install(TARGETS VakorDLL
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    # VakorDLL.lib, the import library for Visual C++, when llvm-dlltool made it.
    if(VAKOR_LLVM_DLLTOOL)
      install(FILES $<TARGET_FILE_DIR:VakorDLL>/VakorDLL.lib DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
    # The export table (names and ordinals); on i686 also the decorated names the import
    # library was made from.
    install(FILES ${PROJECT_SOURCE_DIR}/src/VakorDLL.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      install(FILES ${PROJECT_SOURCE_DIR}/src/platform/win32/VakorDLL-stdcall.def
              DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
  endif()
  # vakor.exe beside the DLL it imports.
  if(TARGET vakor)
    install(TARGETS vakor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  return()
endif()

if(NOT TARGET VakorDLL)
  message(STATUS "Install rules: no VakorDLL target (POSIX layer missing), only the header")
  return()
endif()

# The library: NAMELINK gives libVakorDLL.so -> libVakorDLL.so.1 beside the SONAME link
# libVakorDLL.so.1 -> libVakorDLL.so.1.0.0.
install(TARGETS VakorDLL EXPORT VakorDLLTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

foreach(tool vakor vakor-sim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The CMake package. The files locate the prefix from where they are installed, so the
# same files serve /usr, /usr/local and a root unpacked anywhere.
install(EXPORT VakorDLLTargets NAMESPACE VakorDLL:: DESTINATION ${VAKOR_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VakorDLLConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/VakorDLLConfig.cmake
  INSTALL_DESTINATION ${VAKOR_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/VakorDLLConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/VakorDLLConfig.cmake ${PROJECT_BINARY_DIR}/cmake/VakorDLLConfigVersion.cmake
        DESTINATION ${VAKOR_CMAKE_PACKAGE_DIR})

# The pkg-config file holds absolute paths, and the prefix is only known when installing:
# `cmake --install --prefix P` and the Debian build (DESTDIR) may differ from the
# prefix configured here. So the file is written from vakordll.pc.in at install time, with
# the prefix of that install.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "vakordll.pc: CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR must be relative to the prefix")
endif()
install(CODE "
  set(VAKOR_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(VAKOR_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(VAKOR_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VAKOR_PC_VERSION \"${PROJECT_VERSION}\")
  set(VAKOR_PC_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/vakordll.pc.in\" \"${PROJECT_BINARY_DIR}/cmake/install/vakordll.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"${PROJECT_BINARY_DIR}/cmake/install/vakordll.pc\")
")

# The manual pages: vakor(1) and vakor-sim(1) with their tools, VakorDLL(3) with the library.
foreach(tool vakor vakor-sim)
  if(TARGET ${tool})
    install(FILES ${PROJECT_SOURCE_DIR}/man/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/man/VakorDLL.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# The Pascal unit for Delphi and Free Pascal callers, as a source (Free Pascal compiles it with
# the program: fpc -Fu/usr/share/vakordll/pascal app.pas).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/pascal/VakorDLL.pas DESTINATION ${CMAKE_INSTALL_DATADIR}/vakordll/pascal)
