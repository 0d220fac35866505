# The Windows executable's resources: version information, application
# manifest and icon, compiled by windres through CMake's RC language.

# Windows wants four numbers no larger than 65535; they come from the
# leading dotted digits of the version text ("1.2.6-rc1" gives 1,2,6,0),
# which the text fields show whole.
string(REGEX MATCH "^[0-9]+(\\.[0-9]+)*" pw_version_digits "${PW_BUILD_VERSION}")
if(pw_version_digits STREQUAL "")
  message(FATAL_ERROR "PW_BUILD_VERSION must begin with a number: ${PW_BUILD_VERSION}")
endif()
string(REPLACE "." ";" pw_version_parts "${pw_version_digits}")
list(APPEND pw_version_parts 0 0 0 0)
list(SUBLIST pw_version_parts 0 4 pw_version_parts)
foreach(part IN LISTS pw_version_parts)
  if(part GREATER 65535)
    message(FATAL_ERROR "Each number of PW_BUILD_VERSION must be at most 65535: ${PW_BUILD_VERSION}")
  endif()
endforeach()
list(JOIN pw_version_parts "," PW_VERSION_QUAD)
list(JOIN pw_version_parts "." PW_VERSION_QUAD_DOTS)

set(pw_resource_dir ${PROJECT_BINARY_DIR}/resources)
# The icon is drawn by a script of ours at build time; the installer takes
# the same file, and the picture of its welcome and finish pages.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(PW_ICON_FILE ${pw_resource_dir}/quillfen-pagewick.ico)
set(PW_WIZARD_BITMAP ${pw_resource_dir}/wizard.bmp)
add_custom_command(OUTPUT ${PW_ICON_FILE} ${PW_WIZARD_BITMAP}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/packaging/windows/make-icon ${PW_ICON_FILE} ${PW_WIZARD_BITMAP}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/make-icon
  COMMENT "Drawing the icon ${PW_ICON_FILE}"
  VERBATIM)
add_custom_target(pw_icon DEPENDS ${PW_ICON_FILE})
add_dependencies(quillfen-pagewick pw_icon)
set(PW_MANIFEST_FILE ${pw_resource_dir}/quillfen-pagewick.manifest)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/quillfen-pagewick.manifest.in ${PW_MANIFEST_FILE} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/quillfen-pagewick.rc.in
               ${pw_resource_dir}/quillfen-pagewick.rc @ONLY)
target_sources(quillfen-pagewick PRIVATE ${pw_resource_dir}/quillfen-pagewick.rc)
# windres does not see that the resource script takes in the manifest and
# the icon (set where the program's target is made).
set_source_files_properties(${pw_resource_dir}/quillfen-pagewick.rc TARGET_DIRECTORY quillfen-pagewick PROPERTIES
  OBJECT_DEPENDS "${PW_MANIFEST_FILE};${PW_ICON_FILE}")
