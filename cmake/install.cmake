# Install rules, in two components. Runtime: dat-tool with its man page, bash completion and the
# Debian copyright and changelog (all the .deb carries). Development: the libraries, their public
# headers, the CMake package and the pkg-config files. Test support, the sample generator, the
# benchmarks and the fuzz targets are never installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QM_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillmere-tools)
set(QM_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quillmere)
set(QM_LIBRARIES quillmere_common quillmere_dat quillmere_records quillmere_render quillmere_tools quillmere_sqlite
    quillmere_store quillmere_sql)

install(TARGETS dat-tool RUNTIME COMPONENT Runtime)
install(TARGETS ${QM_LIBRARIES} EXPORT quillmereTargets
  ARCHIVE COMPONENT Development
  LIBRARY COMPONENT Runtime NAMELINK_COMPONENT Development
  FILE_SET HEADERS COMPONENT Development)

# The CMake package.
install(EXPORT quillmereTargets NAMESPACE quillmere:: DESTINATION ${QM_CMAKE_PACKAGE_DIR}
  COMPONENT Development)
configure_package_config_file(cmake/quillmereConfig.cmake.in ${PROJECT_BINARY_DIR}/quillmereConfig.cmake
  INSTALL_DESTINATION ${QM_CMAKE_PACKAGE_DIR})
# Before 1.0 a minor release may change the API, so only the same minor version is compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quillmereConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quillmereConfig.cmake ${PROJECT_BINARY_DIR}/quillmereConfigVersion.cmake
  DESTINATION ${QM_CMAKE_PACKAGE_DIR} COMPONENT Development)

# pkg-config files. They find their prefix from where they lie, so they stay right under any
# `cmake --install --prefix`. A static library's private dependencies are needed by every program
# that links it, so they are listed as public requirements then.
function(qm_install_pkg_config target name description requires requires_private)
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(QM_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(QM_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  file(RELATIVE_PATH QM_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" QM_PC_TO_PREFIX "${QM_PC_TO_PREFIX}")
  set(QM_PC_NAME ${name})
  set(QM_PC_DESCRIPTION "${description}")
  set(QM_PC_LIB ${target})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    string(STRIP "${requires} ${requires_private}" QM_PC_REQUIRES)
    set(QM_PC_REQUIRES_PRIVATE "")
  else()
    set(QM_PC_REQUIRES "${requires}")
    set(QM_PC_REQUIRES_PRIVATE "${requires_private}")
  endif()
  configure_file(cmake/quillmere.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT Development)
endfunction()
qm_install_pkg_config(quillmere_common quillmere-common "Geometry values and object property storage" "fmt" "")
qm_install_pkg_config(quillmere_dat quillmere-dat
  "DAT resource databases and QMA archives" "quillmere-common fmt tbb" "libzstd libcrypto")
qm_install_pkg_config(quillmere_records quillmere-records
  "Record families: the spell table, weenies, landblocks; their decoders, values and diffs" "quillmere-dat" "")
qm_install_pkg_config(quillmere_render quillmere-render "Landblock pictures and maps as PNG" "quillmere-dat"
  "quillmere-records libpng")
qm_install_pkg_config(quillmere_tools quillmere-tools "Native file forms, output files and packing" "quillmere-dat" "")
qm_install_pkg_config(quillmere_sqlite quillmere-sqlite "SQLite databases through one checked owner" "quillmere-dat"
  "sqlite3")
qm_install_pkg_config(quillmere_store quillmere-store "The version store: deduplicated versions of DAT and QMA files"
  "quillmere-tools" "quillmere-sqlite libzstd")
qm_install_pkg_config(quillmere_sql quillmere-sql "The records as an SQLite database, and full-text search across them"
  "quillmere-records" "quillmere-tools quillmere-sqlite")

# Man pages and Debian changelogs are installed gzipped; -n leaves name and time out of the
# header, so the package is reproducible.
find_program(QM_GZIP gzip REQUIRED)
function(qm_gzip source output)
  get_filename_component(plain ${output} NAME_WLE)
  set(plain ${PROJECT_BINARY_DIR}/share/${plain})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/share/${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${QM_GZIP} -9nf ${plain}
    DEPENDS ${source} VERBATIM)
endfunction()
qm_gzip(${PROJECT_SOURCE_DIR}/apps/dat-tool/man/dat-tool.1 dat-tool.1.gz)
qm_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog changelog.gz)
add_custom_target(qm_share_files ALL DEPENDS ${PROJECT_BINARY_DIR}/share/dat-tool.1.gz
  ${PROJECT_BINARY_DIR}/share/changelog.gz)
# Whatever builds the tool can install it.
add_dependencies(dat-tool qm_share_files)

install(FILES ${PROJECT_BINARY_DIR}/share/dat-tool.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT Runtime)
install(FILES apps/dat-tool/completion/dat-tool.bash RENAME dat-tool
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT Runtime)
install(FILES packaging/debian/copyright ${PROJECT_BINARY_DIR}/share/changelog.gz DESTINATION ${QM_DOC_DIR}
  COMPONENT Runtime)
