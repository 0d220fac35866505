# Installation and packages: the program into bin/, on Linux also a systemd
# user unit (lib/systemd/user/) and a Debian package of both (cpack -G DEB);
# on Windows the per-user installer (target `installer`, by NSIS) and the
# per-user Windows Installer package (target `msi`, by wixl).
include(GNUInstallDirs)

install(TARGETS quillfen-pagewick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT WIN32)
  # The unit names the program by its installed path, which is known only
  # when installing: cpack installs under its own prefix (/usr), and
  # `cmake --install --prefix` may give another.
  set(pw_unit_in ${PROJECT_SOURCE_DIR}/packaging/linux/quillfen-pagewick.service.in)
  set(pw_unit ${PROJECT_BINARY_DIR}/systemd/quillfen-pagewick.service)
  install(CODE "
    set(PW_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(PW_DESCRIPTION \"${PW_DESCRIPTION}\")
    configure_file(\"${pw_unit_in}\" \"${pw_unit}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE FILES \"${pw_unit}\")
  ")

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quillfen-pagewick)
  set(CPACK_PACKAGE_VERSION ${PW_BUILD_VERSION})
  set(CPACK_PACKAGE_VENDOR ${PW_PUBLISHER})
  set(CPACK_PACKAGE_CONTACT ${PW_PUBLISHER})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "quillfen-pagewick – ${PW_DESCRIPTION}")
  set(CPACK_PACKAGE_DESCRIPTION
      "Serves an office suite's JavaScript add-in from a versioned on-disk cache on a loopback port, keeps it in step with its distribution server, and registers it with the suite. Start it for a user with: systemctl --user enable --now quillfen-pagewick")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The HTTP client opens libcurl and the platform crypto opens libcrypto
  # when they first run rather than linking them, so the library scan cannot
  # see them.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 | libcurl4t64, libssl3 | libssl3t64")
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
  include(CPack)
else()
  # Authenticode signing of the program, the uninstaller and the setup, when
  # a certificate is given. The password never enters the build tree: the
  # settings name a file or an environment variable that holds it.
  set(PW_SIGN_CERT "" CACHE FILEPATH
      "Code-signing certificate: PEM or DER (with PW_SIGN_KEY), or a PKCS#12 file (.p12, .pfx); empty: no signing")
  set(PW_SIGN_KEY "" CACHE FILEPATH "The certificate's private key (not for a PKCS#12 file)")
  set(PW_SIGN_PASSWORD_FILE "" CACHE FILEPATH "A file that holds the key's password")
  set(PW_SIGN_PASSWORD_ENV "" CACHE STRING "The name of an environment variable that holds the key's password")
  set(PW_SIGN_TIMESTAMP_URL "" CACHE STRING "An RFC 3161 time-stamp server for the signatures (optional)")

  # The packages ship the program without its debugging information, signed
  # when a certificate is given.
  set(pw_setup_exe ${PROJECT_BINARY_DIR}/installer/quillfen-pagewick.exe)
  set(pw_sign_program "")
  set(pw_sign_define "")
  set(pw_sign_settings "")
  if(PW_SIGN_CERT)
    find_program(PW_OSSLSIGNCODE osslsigncode REQUIRED)
    if(NOT PW_SIGN_CERT MATCHES "\\.(p12|pfx)$" AND NOT PW_SIGN_KEY)
      message(FATAL_ERROR "PW_SIGN_CERT ${PW_SIGN_CERT} needs its key in PW_SIGN_KEY")
    endif()
    set(pw_sign_settings ${PROJECT_BINARY_DIR}/signing.conf)
    file(WRITE ${pw_sign_settings}
      "CERT=${PW_SIGN_CERT}\nKEY=${PW_SIGN_KEY}\nPASSWORD_FILE=${PW_SIGN_PASSWORD_FILE}\n"
      "PASSWORD_ENV=${PW_SIGN_PASSWORD_ENV}\nTIMESTAMP_URL=${PW_SIGN_TIMESTAMP_URL}\n")
    set(pw_sign ${PROJECT_SOURCE_DIR}/packaging/windows/sign)
    set(pw_sign_program COMMAND ${pw_sign} ${pw_sign_settings} ${pw_setup_exe})
    # makensis runs it on the uninstaller and on the setup it writes.
    set(pw_sign_define "-DPW_SIGN=\"${pw_sign}\" \"${pw_sign_settings}\"")
  endif()
  add_custom_command(OUTPUT ${pw_setup_exe}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/installer
    COMMAND ${CMAKE_STRIP} -o ${pw_setup_exe} $<TARGET_FILE:quillfen-pagewick>
    ${pw_sign_program}
    # A new certificate signs it anew.
    DEPENDS quillfen-pagewick ${PW_SIGN_CERT} ${PW_SIGN_KEY}
    COMMENT "Preparing the program for the packages: ${pw_setup_exe}"
    VERBATIM)

  find_program(PW_MAKENSIS makensis)
  if(PW_MAKENSIS)
    set(pw_setup ${PROJECT_BINARY_DIR}/quillfen-pagewick-setup-${PW_BUILD_VERSION}.exe)
    set(pw_nsi ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi)
    file(GLOB pw_nsi_parts CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/nsis/*.nsh)
    add_custom_command(OUTPUT ${pw_setup}
      COMMAND ${PW_MAKENSIS} -V2 -WX -INPUTCHARSET UTF8
              -DPW_VERSION=${PW_BUILD_VERSION} -DPW_VERSION_QUAD=${PW_VERSION_QUAD_DOTS}
              -DPW_DEFAULT_UPSTREAM=${PW_DEFAULT_UPSTREAM} -DPW_PUBLISHER=${PW_PUBLISHER}
              -DPW_EXE=${pw_setup_exe} -DPW_ICON=${PW_ICON_FILE} -DPW_WIZARD_BITMAP=${PW_WIZARD_BITMAP}
              ${pw_sign_define}
              -DPW_OUTFILE=${pw_setup} ${pw_nsi}
      DEPENDS ${pw_setup_exe} ${pw_nsi} ${pw_nsi_parts} ${PW_ICON_FILE} ${PW_WIZARD_BITMAP}
      COMMENT "Building the installer ${pw_setup}"
      VERBATIM)
    add_custom_target(installer DEPENDS ${pw_setup})
  endif()

  # The per-user Windows Installer package of the same program.
  find_program(PW_WIXL wixl)
  find_program(PW_MSIBUILD msibuild)
  if(PW_WIXL AND PW_MSIBUILD)
    set(pw_msi ${PROJECT_BINARY_DIR}/quillfen-pagewick-${PW_BUILD_VERSION}.msi)
    set(pw_make_msi ${PROJECT_SOURCE_DIR}/packaging/windows/make-msi)
    set(pw_wxs ${PROJECT_SOURCE_DIR}/packaging/windows/msi/quillfen-pagewick.wxs)
    add_custom_command(OUTPUT ${pw_msi}
      COMMAND ${pw_make_msi} ${pw_msi} ${PW_VERSION_QUAD_DOTS} ${PW_BUILD_VERSION} ${pw_setup_exe}
              $<TARGET_FILE:quillfen-pagewick-actions> ${PW_ICON_FILE}
              ${PW_PUBLISHER} ${PW_DEFAULT_UPSTREAM} ${pw_sign_settings}
      DEPENDS ${pw_setup_exe} quillfen-pagewick-actions ${pw_make_msi} ${pw_wxs} ${PW_ICON_FILE}
      COMMENT "Building the MSI package ${pw_msi}"
      VERBATIM)
    add_custom_target(msi DEPENDS ${pw_msi})
  endif()
endif()
