# `cpack --config build/CPackConfig.cmake` builds quillmere-tools_<version>_<arch>.deb: the
# Runtime component only (the tool, its man page, completion, copyright and changelog). The
# libraries are static, so the tool needs none of them at run time, and the development files
# would drag compilers' headers and package dependencies onto everyone who only wants the tool.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "quillmere-tools developers")
set(CPACK_PACKAGE_CONTACT "quillmere-tools developers <maintainers@quillmere-tools.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "inspect and convert game resource databases and QMA archives")
set(CPACK_PACKAGE_DESCRIPTION
  "dat-tool reads the block-structured DAT resource databases of an online
role-playing game client and the indexed, zstd-compressed QMA archive format.
It lists and inspects what a database holds, takes files out (raw, or as JPEG
and WAV where the format is known), packs and unpacks QMA archives, checks
every entry of a container, mounts one as a read-only folder, and decodes game
records: the spell table as JSON, object templates and landblocks.
Every read of the input is bounds-checked; a damaged file gives an error,
never a crash, and the input is never modified.")
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Runtime;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The mount needs fusermount3 to mount as an ordinary user.
if(TARGET dat_tool_mount)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fuse3)
endif()
include(CPack)
